// Push and pull through the hosted service: the service hands out a presigned URL for one
// upload or one download, the file moves straight to or from that URL (3 attempts, waits
// of 1 and 2 seconds), and the service keeps the catalogue of cloud snapshots.
//
// Presigned URLs must be https, or http to a loopback host, as sent. A pull lands in a
// temporary file in the target's directory and gets its name only once its size equals
// the reported one and, with verify, its SHA-256 matches; it never replaces an archive of
// the same name whose content differs. After any failure or a cancel no partial file is
// left, an existing archive is untouched and nothing is recorded. Pulled archives are 0600
// in a target directory of mode 0700.
//
// Both run on the caller's thread and keep no state between calls.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/cloud/client.h"
#include "internal/database/snapshot_repo.h"
#include "internal/database/target_repo.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"

namespace pevrax::service {

inline constexpr int kCloudTransferAttempts = 3;

// `ref`: "" for the newest snapshot, else a decimal index, newest first. With `checksum`
// the file's SHA-256 is sent, confirmed and stored on the record. Failures, in step order:
// "target %q not found: %w"; the snapshot reference's errors; "snapshot file not found:
// %s"; "getting file size: %w"; "computing checksum: %w"; "requesting upload URL: %w";
// "cloud push failed: %w"; "confirming upload: %w". `retryBase` is the first wait.
util::Status PushToCloud(const util::Context& ctx, const database::TargetRepo& targetRepo,
                         const database::SnapshotRepo& snapRepo, const cloud::Client& client,
                         std::shared_ptr<const util::Logger> logger, const std::string& targetName,
                         bool checksum, const std::string& ref,
                         std::chrono::nanoseconds retryBase = std::chrono::seconds(1));

// The whole id of the cloud snapshot that `ref` names: a whole id as it is, else the one
// listed snapshot whose id begins with `ref` (as `cloud snapshots` shows it), else `ref`.
// Failures: "looking up snapshot id %q: %w"; "cloud snapshot id prefix %q is ambiguous:
// matches %s".
util::Result<std::string> ResolveCloudSnapshotID(const util::Context& ctx,
                                                 const cloud::Client& client,
                                                 const std::string& ref);

// Downloads cloud snapshot `snapshotID` (a whole id or a prefix, ResolveCloudSnapshotID)
// into the target's directory in `workingDir` ("~/" already replaced) and records it (type
// "original", the service's checksum). Failures, in step order: the id's lookup;
// "requesting download URL: %w"; "target %q not found locally: %w"; "creating
// target directory: %w"; "invalid object key from server: %q"; "path traversal detected in
// object key: %q"; "cloud pull failed: %w"; "getting downloaded file size: %w";
// "downloaded %d bytes but the service reported %d"; "a different snapshot named %q
// already exists locally"; "saving download: %w".
util::Status PullFromCloud(const util::Context& ctx, const database::TargetRepo& targetRepo,
                           const database::SnapshotRepo& snapRepo, const cloud::Client& client,
                           const std::string& workingDir,
                           std::shared_ptr<const util::Logger> logger, bool verify,
                           const std::string& targetName, const std::string& snapshotID,
                           std::chrono::nanoseconds retryBase = std::chrono::seconds(1));

}  // namespace pevrax::service
