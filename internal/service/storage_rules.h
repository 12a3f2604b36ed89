// The rules that push, pull and the status checks share: which profile a snapshot uses,
// where its object lives inside the profile, and how a profile becomes a backend config.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/model/snapshot.h"
#include "internal/model/storage_profile.h"
#include "internal/model/target.h"
#include "internal/storage/storage.h"

namespace pevrax::service {

// The profile's nine backend fields, copied unchanged (the keys are already plain).
storage::StorageConfig storageConfigFromProfile(const model::StorageProfile& profile);

// A "sanitized" snapshot uses the target's sanitized storage profile when it has one;
// every other snapshot the target's storage profile. Empty: none.
std::string resolveStorageProfileForSnapshot(const model::Target& target,
                                             const model::Snapshot& snapshot);

// "<target name>/<base name of the archive file>", cleaned as a slash path.
std::string ObjectKey(const std::string& targetName, const std::string& filePath);
// What a target's objects are listed under: its name followed by "/".
std::string TargetListPrefix(const std::string& targetName);

// "N/A" for no time, else bytes per second for people ("5.0 MB/s").
std::string transferSpeed(int64_t bytes, std::chrono::nanoseconds elapsed);

// The last element of a slash path.
std::string BaseName(const std::string& path);

}  // namespace pevrax::service
