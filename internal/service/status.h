// Storage and snapshot status: can each storage profile be listed, and is each snapshot on
// disk and in the profile where a push puts it. Reads only; changes nothing anywhere.
//
// Reachability problems are reported inside the records, never as errors: only a missing
// profile, target or snapshot and a failed read of the store are errors. A target's list
// makes at most two listings (one per distinct profile), never one request per snapshot.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/database/snapshot_repo.h"
#include "internal/database/storage_profile_repo.h"
#include "internal/database/target_repo.h"
#include "internal/storage/storage.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"

namespace pevrax::service {

inline constexpr const char* kRemoteSynced = "synced";
inline constexpr const char* kRemoteNotSynced = "not_synced";
inline constexpr const char* kRemoteError = "error";
inline constexpr const char* kRemoteNA = "n/a";

struct StorageProfileStatus {
  std::string ProfileID;
  std::string ProfileName;
  bool OK = false;
  std::string Error;
};

struct SnapshotStatus {
  std::string SnapshotID;
  bool LocalExists = false;
  // "synced", "not_synced", "error" or "n/a".
  std::string RemoteSync;
  std::string RemoteError;
};

// profile_id, profile_name, ok, error (left out when empty).
nlohmann::ordered_json ToJSON(const StorageProfileStatus& s);
// snapshot_id, local_exists, remote_sync, remote_error (left out when empty).
nlohmann::ordered_json ToJSON(const SnapshotStatus& s);

struct StatusService {
  std::shared_ptr<const database::TargetRepo> targetRepo;
  std::shared_ptr<const database::SnapshotRepo> snapRepo;
  std::shared_ptr<const database::StorageProfileRepo> spRepo;
  std::shared_ptr<const util::Logger> logger;
  // Empty: storage::New.
  storage::StorageFactory storageFactory;

  // Lists the whole profile. Error only: "storage profile not found: %w".
  util::Result<StorageProfileStatus> CheckStorageProfile(const util::Context& ctx,
                                                         const std::string& profileID) const;
  // Every profile by name, one after the other. Error only: "listing storage profiles: %w".
  util::Result<std::vector<StorageProfileStatus>> CheckAllStorageProfiles(
      const util::Context& ctx) const;
  // Newest first. Errors: "target not found: %w", "listing snapshots: %w".
  util::Result<std::vector<SnapshotStatus>> CheckSnapshotStatuses(
      const util::Context& ctx, const std::string& targetID) const;
  // "not_synced" only when the object is absent; any other failure of the metadata
  // request is "error". Error only: "snapshot not found: %w".
  util::Result<SnapshotStatus> CheckSnapshotStatus(const util::Context& ctx,
                                                   const std::string& snapshotID) const;

 private:
  util::Result<std::unique_ptr<storage::Storage>> Backend(const util::Context& ctx,
                                                          const model::StorageProfile& p) const;
};

}  // namespace pevrax::service
