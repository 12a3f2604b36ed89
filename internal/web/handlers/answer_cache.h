// An encoded answer kept in memory while the store is unchanged, for lists that every page
// asks for and that cost a decryption per field to make. Only the masked answer is kept,
// never on disk; any committed write, of this process or another, makes it stale.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace pevrax::web::handlers {

class AnswerCache {
 public:
  // The answer made at `version` of the store, if that is the one kept (shared, not copied).
  std::shared_ptr<const std::string> Get(int64_t version) const;
  // Keeps `body` as the answer at `version`.
  void Put(int64_t version, std::string body);

 private:
  mutable std::mutex mu_;  // guards version_ and body_
  std::optional<int64_t> version_;
  std::shared_ptr<const std::string> body_;
};

}  // namespace pevrax::web::handlers
