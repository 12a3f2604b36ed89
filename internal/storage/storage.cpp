#include "internal/storage/storage.h"

#include "internal/model/storage_profile.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"

namespace pevrax::storage {

std::string FullKey(const std::string& prefix, const std::string& key) {
  if (prefix.empty()) return key;
  return util::CleanPath(prefix + "/" + key);
}

std::string ListPrefix(const std::string& prefix, const std::string& listing_prefix) {
  if (prefix.empty()) return listing_prefix;
  std::string joined = util::CleanPath(prefix + "/" + listing_prefix);
  // Keeps "app/" from matching "app2/...".
  if (util::EndsWith(listing_prefix, "/") && !util::EndsWith(joined, "/")) joined += "/";
  return joined;
}

std::string StripPrefix(const std::string& prefix, const std::string& key) {
  if (prefix.empty()) return key;
  std::string p = util::CleanPath(prefix) + "/";
  if (util::StartsWith(key, p)) return key.substr(p.size());
  return key;
}

util::Result<std::unique_ptr<Storage>> New(const util::Context& ctx, const StorageConfig& config) {
  return New(ctx, config, TransferTuning{});
}

util::Result<std::unique_ptr<Storage>> New(const util::Context& ctx, const StorageConfig& config,
                                           const TransferTuning& tuning) {
  const std::string& p = config.Provider;
  if (p == model::kProviderR2) return NewR2Storage(ctx, config, tuning);
  if (p == model::kProviderS3) return NewS3Storage(ctx, config, tuning);
  if (p == model::kProviderFilesystem || p == model::kProviderLocal) {
    return NewFilesystemStorage(config);
  }
  return util::Failf(util::ErrorKind::kInvalidArgument, "unsupported storage provider: {}", p);
}

}  // namespace pevrax::storage
