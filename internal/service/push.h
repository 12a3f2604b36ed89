// Push and pull with storage profiles: PushService uploads one recorded snapshot of a
// target to the profile its type selects; PullService downloads one object of the target's
// part of its profile into the working directory and records it as a local snapshot.
//
// Objects live under "<target>/<archive file name>" below the profile's prefix. Both make a
// backend through storageFactory for each call and move bytes through a TransferManager
// (retries, checksums). A download lands in a temporary file beside its final path and is
// given that path (mode 0600, in a target directory of mode 0700) only once verified and
// only when no archive with other bytes is there, so a failed or cancelled pull leaves no
// file and never damages an existing archive; it records nothing either.
//
// Ownership: callers fill the fields; the services keep no state between calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/database/snapshot_repo.h"
#include "internal/database/storage_profile_repo.h"
#include "internal/database/target_repo.h"
#include "internal/storage/storage.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"

namespace pevrax::service {

// What the web API's push route sees of the push.
class PushServiceInterface {
 public:
  virtual ~PushServiceInterface() = default;
  virtual util::Status Push(const util::Context& ctx, const std::string& targetName,
                            const std::string& ref, bool checksum) const = 0;
  // Pushes this record of `target` as Push does once it has resolved a reference.
  virtual util::Status PushSnapshot(const util::Context& ctx, const model::Target& target,
                                    const model::Snapshot& snap, bool checksum) const = 0;
};

struct PushService : PushServiceInterface {
  std::shared_ptr<const database::TargetRepo> targetRepo;
  std::shared_ptr<const database::SnapshotRepo> snapRepo;
  std::shared_ptr<const database::StorageProfileRepo> spRepo;
  // Null: nothing is logged.
  std::shared_ptr<const util::Logger> logger;
  // Empty: storage::New.
  storage::StorageFactory storageFactory;
  // Waits between transfer attempts start here; tests shorten it.
  std::chrono::nanoseconds retryBaseDelay = std::chrono::seconds(1);

  // `ref`: "" for the newest snapshot, else a decimal index, newest first. With `checksum`
  // the file's SHA-256 is stored on the record. Failures, in step order: "target %q not
  // found: %w"; "no snapshots found for target %q"; "invalid snapshot reference %q:
  // expected index number"; "listing snapshots: %w"; "snapshot index %d out of range
  // (0-%d)"; "target %q has no storage profile configured"; "storage profile not found:
  // %w"; "snapshot file not found: %s"; "creating storage client: %w"; "push failed: %w".
  util::Status Push(const util::Context& ctx, const std::string& targetName, const std::string& ref,
                    bool checksum) const override;
  // The failures of Push from "target %q has no storage profile configured" on.
  util::Status PushSnapshot(const util::Context& ctx, const model::Target& target,
                            const model::Snapshot& snap, bool checksum) const override;
};

struct PullService {
  std::shared_ptr<const database::TargetRepo> targetRepo;
  std::shared_ptr<const database::SnapshotRepo> snapRepo;
  std::shared_ptr<const database::StorageProfileRepo> spRepo;
  // "~/" already expanded.
  std::string workingDir;
  std::shared_ptr<const util::Logger> logger;
  storage::StorageFactory storageFactory;
  std::chrono::nanoseconds retryBaseDelay = std::chrono::seconds(1);

  // `ref`: "" for the archive under "<target>/" that was made last (by the second and
  // attempt in its name; the last one listed when no name carries them), else an index
  // into that listing (read as formatted input reads an integer: "1x" is 1, "010" is 8).
  // `type` ("", "original", "sanitized") only picks the profile. With `verify` a download
  // is compared with a checksum recorded for the same file name, and a checksum is
  // recorded. An archive already there is never replaced by other bytes (PlacePulledArchive);
  // the same bytes leave it as it is. Failures: "target %q not found: %w"; "target %q has no
  // storage profile configured"; "storage profile not found: %w"; "creating storage client:
  // %w"; "listing remote objects: %w"; "no remote snapshots found for target %q"; "invalid
  // snapshot reference %q"; "snapshot index %d out of range (0-%d)"; "creating target
  // directory: %w"; "getting remote file info: %w"; "pull failed: %w"; "a different snapshot
  // named %q already exists locally".
  util::Status Pull(const util::Context& ctx, const std::string& targetName, const std::string& ref,
                    bool verify, const std::string& type) const;
};

// The index at the start of `text` as formatted input reads an integer, or nothing.
std::optional<int64_t> ScanInteger(const std::string& text);

}  // namespace pevrax::service
