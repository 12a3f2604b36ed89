// Snapshot archives and snapshot references, shared by the workflows that write archives
// (build, sanitize, the ephemeral run) and those that read them (load, sanitize, push).
//
// Layout: each target has a directory, the working directory joined with the target's name,
// holding its archives. An archive is a zip of a dump directory (ZipDirectory): for
// PostgreSQL the directory-format files at the top level, for MySQL the one file "dump.sql"
// (which the build streams into the archive as mysqldump writes it: the same entry).
//
// Names, from the Unix time in whole seconds N and the target's name app:
//   original   N_app      in N_app.zip
//   sanitized  N_app.san  in N_app.san.zip
// Archives never replace a file: when the name is taken (a second archive of the same target
// and type within one second, from another thread or process), the next free one of
// N_app-2, N_app-3, ... (sanitized: N_app-2.san, ...) is used, so a sanitized name always
// ends in ".san" and no two records ever share a file. An archive is zipped under a hidden
// name (".pevrax-partial-*.zip", locked by its writer) and gets its snapshot name only
// once complete and recorded, so no file there is ever one that the store does not list;
// partial files whose writer was killed are removed by the next archive written there.
//
// Everything here is stateless and safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/database/snapshot_repo.h"
#include "internal/engine/tools.h"
#include "internal/model/snapshot.h"
#include "internal/model/target.h"
#include "internal/util/context.h"
#include "internal/util/error.h"
#include "internal/util/log.h"

namespace pevrax::service {

// Prefixes of the workflows' temporary directories (util::TempDir, in $TMPDIR or /tmp).
// Each is removed with its contents on every way out of the workflow that made it.
inline constexpr const char* kBuildTempPrefix = "pevrax-build-";
inline constexpr const char* kLoadTempPrefix = "pevrax-load-";
inline constexpr const char* kSanitizeRestorePrefix = "pevrax-sanitize-restore-";
inline constexpr const char* kSanitizeDumpPrefix = "pevrax-sanitize-dump-";
inline constexpr const char* kEphemeralRestorePrefix = "pevrax-ephemeral-restore-";
inline constexpr const char* kEphemeralDumpPrefix = "pevrax-ephemeral-dump-";
// The dump goes to this subdirectory of a dump temporary directory; the dump makes it.
inline constexpr const char* kDumpSubdir = "dump";

// The time source of the workflows that name archives; empty means the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
int64_t UnixSeconds(const Clock& clock);

// The working directory joined with the target's name (a bare name when `workingDir` is "").
std::string TargetDir(std::string_view workingDir, std::string_view targetName);
// Creates the directory and its missing parents with mode 0755. Fails with the system
// call's text, such as "mkdir /x/app: permission denied".
util::Status MakeTargetDir(const std::string& dir);

// The snapshot name for `attempt` (1 for the plain name, n >= 2 for the suffix "-n").
std::string SnapshotName(int64_t unixSeconds, std::string_view targetName,
                         std::string_view snapshotType, int attempt = 1);

// Where an archive file name of `targetName` stands in the order archives are made: the
// Unix second and the attempt its name carries ("N_app.zip" gives N and 1, "N_app-2.san.zip"
// N and 2). Nothing for a name the program does not give.
std::optional<std::pair<int64_t, int>> ArchiveMadeOrder(std::string_view fileName,
                                                        std::string_view targetName);

// Gives a pulled archive `downloaded` (a file beside `localPath`) its place as the snapshot
// `name`, never replacing an archive that holds other bytes:
//   nothing at `localPath`     moved there with mode 0600, unless `recordedSum` (the
//                              checksum of the snapshot's record, "" for none) differs:
//                              "the downloaded archive does not match the checksum
//                              recorded for snapshot %q"
//   the same bytes there       that archive is left as it is
//   other bytes there          "a different snapshot named %q already exists locally"
// `sum` is the download's SHA-256 when known ("": computed when needed, stopped by `ctx`).
// `downloaded` is removed on every way out unless it was moved into place.
util::Status PlacePulledArchive(const util::Context& ctx, const std::string& downloaded,
                                const std::string& localPath, const std::string& name,
                                const std::string& recordedSum, std::string sum);

// The lock of a target's directory that pulls into it hold from their first download byte
// to their record: pulls of one target run one after the other, so one archive gets one
// record, and the hidden downloads found there under the lock belong to pulls that were
// killed. Waits for the lock (logging once) until `ctx` ends.
class TargetDirLock {
 public:
  TargetDirLock() = default;
  TargetDirLock(TargetDirLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  TargetDirLock& operator=(TargetDirLock&&) = delete;
  TargetDirLock(const TargetDirLock&) = delete;
  ~TargetDirLock();
  static util::Result<TargetDirLock> Take(const util::Context& ctx, const std::string& dir,
                                          const util::Logger& log);

 private:
  explicit TargetDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Removes the hidden partial downloads of archive `base` in `dir` (storage::DownloadTempPath
// names) that killed pulls left. Call it only under the directory's TargetDirLock.
void SweepPartialDownloads(const std::string& dir, const std::string& base);

// Zips `dumpDir` into a new archive in `targetDir` (which must exist) and records it as a
// snapshot of `target` of `snapshotType`; returns the record as the repository stored it.
// Logs "compressing snapshot" (sanitized: "compressing sanitized snapshot") with dest.
// Failures: "zipping snapshot: %w" / "zipping sanitized snapshot: %w" (also when no archive
// file could be created), "getting snapshot size: %w", "recording snapshot: %w" /
// "recording sanitized snapshot: %w". No archive file survives a failure.
// An ended `ctx` fails the call before anything is recorded ("zipping snapshot: context
// canceled"). Without a Context, as with one that never ends. With `consumeDump` each file
// of `dumpDir` is removed as soon as it is packed (for a dump that is thrown away after).
util::Result<model::Snapshot> WriteSnapshotArchive(
    const util::Context& ctx, const database::SnapshotRepo& snapRepo, const model::Target& target,
    std::string_view snapshotType, const std::string& targetDir, const std::string& dumpDir,
    int64_t unixSeconds, const util::Logger& logger, bool consumeDump = false);
util::Result<model::Snapshot> WriteSnapshotArchive(const database::SnapshotRepo& snapRepo,
                                                   const model::Target& target,
                                                   std::string_view snapshotType,
                                                   const std::string& targetDir,
                                                   const std::string& dumpDir, int64_t unixSeconds,
                                                   const util::Logger& logger);

// Writes a dump that is one file into the descriptor it is given, as the dump runs.
using StreamedDump = std::function<util::Status(const util::Context& ctx, int fd)>;

// As WriteSnapshotArchive for a dump of one file that never lands on disk: `dump` writes it
// into a pipe whose other end is deflated into the archive's entry `entryName` while it
// runs. A failing `dump` leaves no archive and no record, its failure returned unchanged;
// a failing zip ends the dump and fails with "zipping snapshot: %w".
util::Result<model::Snapshot> WriteStreamedSnapshotArchive(
    const util::Context& ctx, const database::SnapshotRepo& snapRepo, const model::Target& target,
    std::string_view snapshotType, const std::string& targetDir, const std::string& entryName,
    const StreamedDump& dump, int64_t unixSeconds, const util::Logger& logger);

// The snapshot of `target` that `ref` names, as sanitize and the ephemeral run read it:
//   ""             the newest: "no snapshots found for target %q" when there is none
//   "0", "+1", "-1" (a decimal integer) an index, newest first: "listing snapshots: %w",
//                  "snapshot index %d out of range (0-%d)"
//   anything else  a snapshot id: "invalid snapshot reference %q: not an index or known
//                  snapshot ID", "snapshot %q does not belong to target %q"
util::Result<model::Snapshot> resolveSnapshot(const database::SnapshotRepo& snapRepo,
                                              const model::Target& target, const std::string& ref);

// As resolveSnapshot for "" and an index; any other reference fails with `otherwise`
// called with it. LoadService uses it with its own message.
util::Result<model::Snapshot> ResolveLatestOrIndex(
    const database::SnapshotRepo& snapRepo, const model::Target& target, const std::string& ref,
    const std::function<util::Result<model::Snapshot>(const std::string& ref)>& otherwise);

// Drops and recreates the database of `url` for the dump unpacked in `dir`, with the
// defaults (character set, collation) that the dump records; a dump that records none gets
// the server's. Fails with "reading the snapshot's database defaults: %w" or the drop's
// error.
util::Status DropAndCreateForDump(const util::Context& ctx, const engine::DatabaseTools& tools,
                                  const std::string& url, const std::string& dir);

// The whole content of a file. Fails with the system call's text ("open PATH: ...").
util::Result<std::string> ReadWholeFile(const std::string& path);

// Removes a temporary directory when it goes out of scope.
class TempDirGuard {
 public:
  explicit TempDirGuard(std::function<void()> cleanup) : cleanup_(std::move(cleanup)) {}
  TempDirGuard(const TempDirGuard&) = delete;
  TempDirGuard& operator=(const TempDirGuard&) = delete;
  ~TempDirGuard() {
    if (cleanup_) cleanup_();
  }

 private:
  std::function<void()> cleanup_;
};

}  // namespace pevrax::service
