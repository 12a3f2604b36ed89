#include "internal/storage/storage.h"

#include <algorithm>

#include "internal/model/storage_profile.h"
#include "internal/util/files.h"
#include "internal/util/http.h"
#include "internal/util/strings.h"
#include "internal/util/url.h"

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

std::string PlainHTTPWarning(const StorageConfig& config) {
  if (config.Provider != model::kProviderS3 && config.Provider != model::kProviderR2) return "";
  auto u = util::ParseURL(config.Endpoint);
  if (!u || util::ToLower(u->scheme) != "http" || util::IsLoopbackHost(u->Hostname())) return "";
  return fmt::format(
      "endpoint {} is plain http to another machine: snapshot archives and requests travel "
      "unencrypted (use an https endpoint)",
      util::RedactURL(config.Endpoint));
}

int64_t UploadPartSize(int64_t size, const TransferTuning& tuning) {
  int64_t part = std::max<int64_t>(tuning.part_size, 1);
  int64_t max_parts = std::max(tuning.max_parts, 1);
  if ((size + part - 1) / part <= max_parts) return part;
  constexpr int64_t kMiB = 1 << 20;
  int64_t need = (size + max_parts - 1) / max_parts;
  return (need + kMiB - 1) / kMiB * kMiB;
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
