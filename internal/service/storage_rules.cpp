/*
 * Pure helpers without I/O: they map profiles, snapshots and file paths to backend configs,
 * profile IDs, object keys and list prefixes, and format a transfer speed.
 */
#include "internal/service/storage_rules.h"

#include "internal/util/files.h"

namespace pevrax::service {

storage::StorageConfig storageConfigFromProfile(const model::StorageProfile& p) {
  return storage::StorageConfig{p.Provider,  p.AWSCLIProfile, p.AccessKey, p.SecretKey, p.Region,
                                p.AccountID, p.Endpoint,      p.Bucket,    p.Prefix};
}

std::string resolveStorageProfileForSnapshot(const model::Target& target,
                                             const model::Snapshot& snapshot) {
  if (snapshot.SnapshotType == model::kSnapshotTypeSanitized &&
      !target.SanitizedStorageProfileID.empty()) {
    return target.SanitizedStorageProfileID;
  }
  return target.StorageProfileID;
}

std::string BaseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  // A path without '/' is its own base name; "a/b/" yields an empty string.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ObjectKey(const std::string& targetName, const std::string& filePath) {
  // Target "t" and "/x/y.dump" give "t/y.dump" before CleanPath normalises the joined path.
  return util::CleanPath(targetName + "/" + BaseName(filePath));
}

std::string TargetListPrefix(const std::string& targetName) { return targetName + "/"; }

std::string transferSpeed(int64_t bytes, std::chrono::nanoseconds elapsed) {
  // Zero or negative elapsed time returns early, so there is never a division by zero.
  if (elapsed.count() <= 0) return "N/A";
  double secs = std::chrono::duration<double>(elapsed).count();
  // 10,000,000 bytes in 2 s gives 5,000,000 per second before FormatBytes renders it.
  return util::FormatBytes(static_cast<int64_t>(static_cast<double>(bytes) / secs)) + "/s";
}

}  // namespace pevrax::service
