// SHA-256 checksums of files, streamed so that archives of any size fit in memory.
// Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/util/context.h"
#include "internal/util/error.h"

namespace pevrax::util {

// A SHA-256 fed piece by piece; Hex() ends it.
class SHA256Stream {
 public:
  SHA256Stream();
  ~SHA256Stream();
  SHA256Stream(const SHA256Stream&) = delete;
  SHA256Stream& operator=(const SHA256Stream&) = delete;
  void Update(std::string_view data);
  // 64 lower-case hex characters.
  std::string Hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The file's SHA-256 digest as 64 lower-case hex characters.
// Failures: "opening file for checksum: ..." and "computing checksum: ...".
Result<std::string> SHA256File(const std::string& path);
// As above; an ended Context stops the reading with its error (a large archive takes
// seconds).
Result<std::string> SHA256File(const Context& ctx, const std::string& path);

// Whether the file's checksum equals `expected` exactly (case-sensitive). A checksum that
// cannot be computed is returned as the error, unwrapped.
Result<bool> VerifyChecksum(const std::string& path, std::string_view expected);

}  // namespace pevrax::util
