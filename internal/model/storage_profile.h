// A storage profile: where snapshot archives are pushed to and pulled from, with the
// credentials to reach it. A plain value; database::StorageProfileRepo stores it.
#pragma once

#include <string>

#include "internal/util/timefmt.h"

namespace pevrax::model {

inline constexpr const char* kProviderS3 = "s3";
inline constexpr const char* kProviderR2 = "r2";
inline constexpr const char* kProviderFilesystem = "filesystem";
inline constexpr const char* kProviderLocal = "local";

struct StorageProfile {
  std::string ID;
  std::string Name;
  // "s3", "r2", "filesystem" or "local".
  std::string Provider;
  // Shared-configuration profile for S3 credentials, or empty.
  std::string AWSCLIProfile;
  // Always plain in the record; never displayed whole.
  std::string AccessKey;
  std::string SecretKey;
  std::string Region;
  std::string AccountID;
  std::string Endpoint;
  // Bucket name; for the filesystem and local providers the base directory.
  std::string Bucket;
  std::string Prefix;
  util::TimePoint CreatedAt{};
  util::TimePoint UpdatedAt{};

  bool operator==(const StorageProfile&) const = default;
};

}  // namespace pevrax::model
