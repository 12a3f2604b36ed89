/*
 * Keeps one encoded answer with the store version it was made at; Get hands it out only while the
 * asked version matches, and returns null before any Put.
 */
#include "internal/web/handlers/answer_cache.h"

namespace pevrax::web::handlers {

std::shared_ptr<const std::string> AnswerCache::Get(int64_t version) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (version_ != version) return nullptr;
  return body_;
}

void AnswerCache::Put(int64_t version, std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  version_ = version;
  body_ = std::make_shared<const std::string>(std::move(body));
}

}  // namespace pevrax::web::handlers
