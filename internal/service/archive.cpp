/*
 * Writes snapshot archives of a target's dump into its target directory, places pulled archives
 * there, and resolves snapshot references against the snapshot store. Both archive writers hand
 * WriteArchive a producer. WriteArchive sweeps stale partial files and creates a locked hidden
 * file through PartialArchive. It lets the producer zip into that file, then records the snapshot
 * and renames the file to the first free name without replacing anything; when the name was taken
 * meanwhile, it deletes the record and tries the next attempt. Pulls go through TargetDirLock,
 * SweepPartialDownloads and PlacePulledArchive, which moves a download into place only when no
 * differing archive is there, and references resolve as latest, index or ID through
 * ResolveLatestOrIndex.
 */
#include "internal/service/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <random>
#include <thread>

#include "internal/storage/fileio.h"
#include "internal/util/checksum.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"
#include "internal/util/zip.h"

namespace pevrax::service {
namespace {

// Far more than one second's worth of archives of one target.
constexpr int kMaxNameAttempts = 10000;

// The three progress and error texts of one archive write, chosen once per call by TextsFor so
// that logs and errors name sanitized archives as such.
struct ArchiveTexts {
  const char* compressing;
  const char* zipping;
  const char* recording;
};

// Only kSnapshotTypeSanitized gets the sanitized wording; every other type, an unknown one
// included, gets the plain texts.
ArchiveTexts TextsFor(std::string_view snapshotType) {
  if (snapshotType == model::kSnapshotTypeSanitized) {
    return {"compressing sanitized snapshot", "zipping sanitized snapshot",
            "recording sanitized snapshot"};
  }
  return {"compressing snapshot", "zipping snapshot", "recording snapshot"};
}

// A decimal integer as Go's strconv.Atoi reads it: an optional sign and digits, no spaces,
// within 64 bits.
std::optional<int64_t> ParseIndex(std::string_view ref) {
  // std::from_chars accepts a leading '-' but not '+', so the sign is stripped here, the rest is
  // checked to be digits only, and '-' is put back below. Examples: "+7" gives 7, "+-7", " 7" and
  // "7x" give nothing, and "9223372036854775808" fails in from_chars as out of range.
  std::string_view digits = ref;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with the sign so that the most negative value fits.
  std::string text = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The archive is zipped under this hidden name in the target directory, locked by its
// writer, and renamed to its snapshot name once recorded.
constexpr std::string_view kPartialPrefix = ".pevrax-partial-";

// A partial archive file: removed on the way out unless it was renamed into place.
class PartialArchive {
 public:
  PartialArchive() = default;
  PartialArchive(const PartialArchive&) = delete;
  PartialArchive& operator=(const PartialArchive&) = delete;
  // The name is unlinked before the descriptor closes, so the file vanishes while its lock is
  // still held; closing first would let a sweep remove it and a new writer create the same name,
  // which this unlink could then remove.
  ~PartialArchive() {
    if (!path_.empty()) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
  }
  // Creates it exclusively and takes its lock; `shown` names the archive in errors.
  util::Status Create(const std::string& targetDir, const std::string& shown) {
    // One generator per thread, seeded once, so writers in different threads draw names
    // independently; names are numbers below 2^32, and O_EXCL below makes a taken one fail with
    // EEXIST and try again.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      std::string path = util::CleanPath(
          fmt::format("{}/{}{}.zip", targetDir, kPartialPrefix, rng() % 4294967296ULL));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        path_ = path;
        fd_ = fd;
        // path_ is already set here, so when the lock fails the destructor still removes the file
        // just created.
        if (!util::TryLockFile(fd_)) return std::unexpected(util::PathError("flock", path, errno));
        return util::Ok();
      }
      // Any error other than a taken name ends the search; its text names `shown`, the final
      // archive path, rather than the hidden one.
      if (errno != EEXIST) return std::unexpected(util::PathError("open", shown, errno));
    }
    return util::Failf("open {}: too many names taken", shown);
  }
  const std::string& path() const { return path_; }
  // Renamed into place: nothing is removed any more.
  void Release() { path_.clear(); }

 private:
  // The hidden path while this object owns the file; empty after Release, which keeps the
  // destructor from unlinking the renamed archive.
  std::string path_;
  // Kept open until destruction so the lock lasts even after Release; -1 when Create never opened
  // a file.
  int fd_ = -1;
};

// Partial archives whose writer has ended without removing them (killed outright).
void SweepPartials(const std::string& targetDir) {
  // A directory that cannot be opened is skipped without an error; Create then reports its own
  // open failure.
  DIR* dir = ::opendir(targetDir.c_str());
  if (dir == nullptr) return;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (!util::StartsWith(name, kPartialPrefix)) continue;
    // O_NOFOLLOW makes a symbolic link with the prefix fail to open, and the S_ISREG check skips
    // anything else that is not a plain file.
    int fd = ::openat(::dirfd(dir), e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    // A writer holds its partial's lock for its whole life, so the lock succeeds only on files
    // whose writer has ended; the unlink happens while this descriptor still holds it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && util::TryLockFile(fd)) {
      ::unlinkat(::dirfd(dir), e->d_name, 0);
    }
    ::close(fd);
  }
  ::closedir(dir);
}

// Example: "work/app" and "1700_app-2.san" give "work/app/1700_app-2.san.zip", passed through
// CleanPath.
std::string ArchivePath(const std::string& targetDir, const std::string& name) {
  return util::CleanPath(targetDir + "/" + name + ".zip");
}

// The first attempt whose archive name is free right now.
int FirstFreeAttempt(const std::string& targetDir, std::string_view targetName,
                     std::string_view snapshotType, int64_t unixSeconds, int from) {
  // Any lstat failure other than ENOENT, such as a permission error, counts as taken, as does a
  // dangling symbolic link since lstat does not follow it. With nothing free up to
  // kMaxNameAttempts, kMaxNameAttempts + 1 comes back and the caller's loop does not run.
  for (int attempt = from; attempt <= kMaxNameAttempts; ++attempt) {
    std::string path =
        ArchivePath(targetDir, SnapshotName(unixSeconds, targetName, snapshotType, attempt));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return attempt;
  }
  return kMaxNameAttempts + 1;
}

// Has `produce` write a new archive under a partial name in `targetDir`, then records it
// and gives it its snapshot name. `produce` returns its failures as they are to be shown.
util::Result<model::Snapshot> WriteArchive(
    const util::Context& ctx, const database::SnapshotRepo& snapRepo, const model::Target& target,
    std::string_view snapshotType, const std::string& targetDir, int64_t unixSeconds,
    const util::Logger& logger,
    const std::function<util::Status(const std::string& partialPath)>& produce) {
  const ArchiveTexts texts = TextsFor(snapshotType);
  // Runs before every write, so files of killed writers last only until the next archive written
  // to this directory.
  SweepPartials(targetDir);
  // A first guess at the name, used in the log and in error texts; only the rename below claims a
  // name, and it is looked up again when another writer takes it meanwhile.
  int attempt = FirstFreeAttempt(targetDir, target.Name, snapshotType, unixSeconds, 1);
  std::string path =
      ArchivePath(targetDir, SnapshotName(unixSeconds, target.Name, snapshotType, attempt));

  PartialArchive partial;
  // Passing `path` makes open errors name the final archive, not the random hidden name.
  if (auto st = partial.Create(targetDir, path); !st) {
    return std::unexpected(st.error().Wrap("creating zip file").Wrap(texts.zipping));
  }
  logger.Info(texts.compressing, {{"dest", path}});
  // produce writes into the hidden file; its failure returns as it is, and the PartialArchive
  // destructor removes whatever was written.
  PEVRAX_TRY(produce(partial.path()));
  // An interrupted command records nothing, however far the zip got.
  if (auto err = ctx.Err()) return util::Wrap(*err, texts.zipping);
  auto size = util::FileSize(partial.path());
  if (!size) return util::Wrap(size.error(), "getting snapshot size");

  // Recorded first, then renamed into place without replacing anything: no archive is ever
  // there that the store does not list. A name taken meanwhile (another writer of the same
  // second) moves on to the next.
  for (; attempt <= kMaxNameAttempts;
       attempt = FirstFreeAttempt(targetDir, target.Name, snapshotType, unixSeconds, attempt + 1)) {
    model::Snapshot snapshot;
    snapshot.TargetID = target.ID;
    snapshot.Name = SnapshotName(unixSeconds, target.Name, snapshotType, attempt);
    snapshot.SnapshotType = std::string(snapshotType);
    snapshot.Filename = ArchivePath(targetDir, snapshot.Name);
    snapshot.Size = *size;
    // Recording before the rename keeps every file under a snapshot name listed by the store; when
    // Create fails, nothing is renamed and the partial file is removed.
    PEVRAX_TRY_WRAP(snapRepo.Create(snapshot), texts.recording);
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting when another writer got this name
    // after FirstFreeAttempt looked. Example: two writers in second 1700 both see 1700_app free;
    // the second's rename fails, its record is deleted, and it tries 1700_app-2.
    if (::renameat2(AT_FDCWD, partial.path().c_str(), AT_FDCWD, snapshot.Filename.c_str(),
                    RENAME_NOREPLACE) == 0) {
      partial.Release();
      return snapshot;
    }
    // errno is saved before Delete, which may change it.
    int err = errno;
    (void)snapRepo.Delete(snapshot.ID);  // the record of a name we did not get; best effort
    // Only a taken name moves on; any other rename error ends the call, and the partial file is
    // removed.
    if (err != EEXIST) {
      return std::unexpected(util::PathError("rename", snapshot.Filename, err)
                                 .Wrap("finalizing zip")
                                 .Wrap(texts.zipping));
    }
  }
  // Reached when attempts run out; the plain attempt-1 name stands for the whole series in the
  // message.
  return util::Failf("{}: creating zip file: every name for {} in {} is taken", texts.zipping,
                     SnapshotName(unixSeconds, target.Name, snapshotType), targetDir);
}

}  // namespace

// An empty clock falls back to the system clock; floor rounds toward earlier times, so half a
// second before the epoch gives -1, not 0.
int64_t UnixSeconds(const Clock& clock) {
  auto now = clock ? clock() : std::chrono::system_clock::now();
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Example: "work" and "app" give "work/app"; "" and "app" give "app", relative to the process's
// current directory.
std::string TargetDir(std::string_view workingDir, std::string_view targetName) {
  if (workingDir.empty()) return util::CleanPath(targetName);
  return util::CleanPath(std::string(workingDir) + "/" + std::string(targetName));
}

// Archives hold production data: only their owner may list or read them.
util::Status MakeTargetDir(const std::string& dir) {
  // The chmod after MakeDirs sets 0700 on the directory whatever mode it had before, including one
  // that already existed.
  PEVRAX_TRY(util::MakeDirs(dir, 0700));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(util::PathError("chmod", dir, errno));
  return util::Ok();
}

// Example: 1700, "app", sanitized, attempt 3 gives "1700_app-3.san"; an original at attempt 1
// gives "1700_app".
std::string SnapshotName(int64_t unixSeconds, std::string_view targetName,
                         std::string_view snapshotType, int attempt) {
  std::string name = fmt::format("{}_{}", unixSeconds, targetName);
  if (attempt > 1) name += fmt::format("-{}", attempt);
  if (snapshotType == model::kSnapshotTypeSanitized) name += ".san";
  return name;
}

// Reverses SnapshotName on a file name. Example: "1700_app-3.san.zip" for "app" loses ".zip" and
// ".san", splits at the first '_' into 1700 and "app-3", and gives (1700, 3); "1700_app.zip" gives
// (1700, 1); "1700_app-1.zip" and "1700_app-x.zip" give nothing.
std::optional<std::pair<int64_t, int>> ArchiveMadeOrder(std::string_view fileName,
                                                        std::string_view targetName) {
  // Unlike ParseIndex alone, signs are refused here, so "-5_app.zip" and "1700_app-+2.zip" give
  // nothing.
  auto number = [](std::string_view digits) -> std::optional<int64_t> {
    if (digits.empty() || digits[0] == '+' || digits[0] == '-') return std::nullopt;
    return ParseIndex(digits);
  };
  std::string_view name = fileName;
  if (!util::EndsWith(name, ".zip")) return std::nullopt;
  name.remove_suffix(4);
  if (util::EndsWith(name, ".san")) name.remove_suffix(4);
  // The first underscore ends the seconds, so a target name that holds underscores itself is still
  // matched whole against `rest`.
  auto underscore = name.find('_');
  if (underscore == std::string_view::npos) return std::nullopt;
  auto seconds = number(name.substr(0, underscore));
  if (!seconds) return std::nullopt;
  std::string_view rest = name.substr(underscore + 1);
  if (rest == targetName) return std::pair<int64_t, int>{*seconds, 1};
  if (!util::StartsWith(rest, targetName) || rest.size() <= targetName.size() ||
      rest[targetName.size()] != '-') {
    return std::nullopt;
  }
  auto attempt = number(rest.substr(targetName.size() + 1));
  // Attempts 2 to kMaxNameAttempts are exactly the suffixes SnapshotName is asked for by the
  // writers above.
  if (!attempt || *attempt < 2 || *attempt > kMaxNameAttempts) return std::nullopt;
  return std::pair<int64_t, int>{*seconds, static_cast<int>(*attempt)};
}

util::Status PlacePulledArchive(const util::Context& ctx, const std::string& downloaded,
                                const std::string& localPath, const std::string& name,
                                const std::string& recordedSum, std::string sum) {
  // Removes the download on every return, early failures of the checksum macros included, unless a
  // successful rename set keep.
  struct Remover {
    const std::string& path;
    bool keep = false;
    ~Remover() {
      if (!keep) ::unlink(path.c_str());
    }
  } remover{downloaded};
  // Hashes the download at most once, caching the result in the by-value `sum`, and only on paths
  // that need it: a move with no recordedSum hashes nothing.
  auto downloadedSum = [&]() -> util::Result<std::string> {
    if (sum.empty()) {
      PEVRAX_TRY_ASSIGN(sum, util::SHA256File(ctx, downloaded));
    }
    return sum;
  };
  auto different = [&] {
    return util::Failf("a different snapshot named {} already exists locally", util::Quote(name));
  };
  // recordedSum is checked only on this path; an archive already at localPath is judged by equal
  // bytes with the download alone.
  if (!util::FileExists(localPath)) {
    if (!recordedSum.empty()) {
      PEVRAX_TRY_ASSIGN(auto got, downloadedSum());
      if (got != recordedSum) {
        return util::Failf(
            "the downloaded archive does not match the checksum recorded for snapshot {}",
            util::Quote(name));
      }
    }
    // Archives hold unsanitized data, whatever mode the backend gave the file.
    if (::chmod(downloaded.c_str(), 0600) != 0) {
      return util::Wrap(util::PathError("chmod", downloaded, errno), "saving download");
    }
    // The mode is set before the rename, so the file never appears at localPath with the backend's
    // mode; RENAME_NOREPLACE keeps a concurrent pull's archive from being overwritten and sends
    // that case to the comparison below.
    if (::renameat2(AT_FDCWD, downloaded.c_str(), AT_FDCWD, localPath.c_str(), RENAME_NOREPLACE) ==
        0) {
      remover.keep = true;
      return util::Ok();
    }
    if (errno != EEXIST) {
      return util::Wrap(util::PathError("rename", localPath, errno), "saving download");
    }
    // Another pull placed it meanwhile: judged like any archive that is there.
  }
  // Equal hashes succeed with the existing archive untouched; unequal ones fail. Either way the
  // download is removed.
  PEVRAX_TRY_ASSIGN(auto held, util::SHA256File(ctx, localPath));
  PEVRAX_TRY_ASSIGN(auto got, downloadedSum());
  if (got != held) return different();
  return util::Ok();
}

// A moved-from lock has fd_ -1 and closes nothing; closing the descriptor drops the lock.
TargetDirLock::~TargetDirLock() {
  if (fd_ >= 0) ::close(fd_);
}

util::Result<TargetDirLock> TargetDirLock::Take(const util::Context& ctx, const std::string& dir,
                                                const util::Logger& log) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::PathError("open", dir, errno));
  // The lock owns fd from here, so every early return below closes it.
  TargetDirLock lock(fd);
  bool logged = false;
  // Polls every 100 ms instead of blocking, so an ended ctx can stop the wait; only EWOULDBLOCK,
  // another holder, keeps waiting, and the wait is logged once.
  while (!util::TryLockFile(fd)) {
    if (errno != EWOULDBLOCK) return std::unexpected(util::PathError("flock", dir, errno));
    if (!logged) {
      log.Info("waiting for another pull into the same target directory", {{"dir", dir}});
      logged = true;
    }
    if (!ctx.SleepFor(std::chrono::milliseconds(100))) return std::unexpected(*ctx.Err());
  }
  return lock;
}

// Removes every entry with either prefix without checking for a live owner; the caller's
// TargetDirLock is what makes each one a leftover. unlinkat without AT_REMOVEDIR leaves
// directories in place. Example: base "1700_app.zip" matches ".1700_app.zip.download-x" and
// "..1700_app.zip.download-x".
void SweepPartialDownloads(const std::string& dir, const std::string& base) {
  // A pull's download goes to ".<base>.download-*", the transfer's own temporary file
  // beside that one to "..<base>.download-*".
  const std::string marks[] = {"." + base + ".download-", ".." + base + ".download-"};
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    for (const auto& mark : marks) {
      if (util::StartsWith(name, mark)) {
        ::unlinkat(::dirfd(d), e->d_name, 0);
        break;
      }
    }
  }
  ::closedir(d);
}

// Runs with a background context and consumeDump false, so the dump directory is left intact.
util::Result<model::Snapshot> WriteSnapshotArchive(const database::SnapshotRepo& snapRepo,
                                                   const model::Target& target,
                                                   std::string_view snapshotType,
                                                   const std::string& targetDir,
                                                   const std::string& dumpDir, int64_t unixSeconds,
                                                   const util::Logger& logger) {
  return WriteSnapshotArchive(util::Context::Background(), snapRepo, target, snapshotType,
                              targetDir, dumpDir, unixSeconds, logger);
}

util::Result<model::Snapshot> WriteSnapshotArchive(
    const util::Context& ctx, const database::SnapshotRepo& snapRepo, const model::Target& target,
    std::string_view snapshotType, const std::string& targetDir, const std::string& dumpDir,
    int64_t unixSeconds, const util::Logger& logger, bool consumeDump) {
  const ArchiveTexts texts = TextsFor(snapshotType);
  // ZipDirectory gets ctx so it can stop early; WriteArchive then checks ctx again before
  // recording.
  return WriteArchive(
      ctx, snapRepo, target, snapshotType, targetDir, unixSeconds, logger,
      [&](const std::string& partialPath) -> util::Status {
        PEVRAX_TRY_WRAP(
            util::ZipDirectory(dumpDir, partialPath, {.remove_sources = consumeDump, .ctx = &ctx}),
            texts.zipping);
        return util::Ok();
      });
}

util::Result<model::Snapshot> WriteStreamedSnapshotArchive(
    const util::Context& ctx, const database::SnapshotRepo& snapRepo, const model::Target& target,
    std::string_view snapshotType, const std::string& targetDir, const std::string& entryName,
    const StreamedDump& dump, int64_t unixSeconds, const util::Logger& logger) {
  const ArchiveTexts texts = TextsFor(snapshotType);
  return WriteArchive(ctx, snapRepo, target, snapshotType, targetDir, unixSeconds, logger,
                      [&](const std::string& partialPath) -> util::Status {
                        // The dump writes into fds[1] on this thread while a second thread
                        // deflates fds[0] into the hidden file, so the dump never lands on disk
                        // uncompressed.
                        int fds[2];
                        if (::pipe2(fds, O_CLOEXEC) != 0) {
                          return util::Wrap(util::PathError("pipe", entryName, errno),
                                            texts.zipping);
                        }
                        // Fewer wake-ups for both sides; the default size works too.
                        (void)::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
                        // Both ends are owned from here on, so every return below closes what is
                        // still open.
                        storage::UniqueFd readEnd(fds[0]);
                        storage::UniqueFd writeEnd(fds[1]);
                        // A failed zip ends the dump at once instead of letting it run into a
                        // closed pipe.
                        util::Context dumpCtx = ctx.WithCancel();
                        util::Status zipped = util::Ok();
                        // zipped is written only by this thread and read only after join, which
                        // orders the two.
                        std::thread zipper([&] {
                          zipped = util::ZipStream(readEnd.get(), entryName, partialPath);
                          (void)readEnd.Close();  // nothing was written through it
                          // The read end is closed first, so a dump still writing gets write
                          // errors instead of blocking on a full pipe, and the cancel then stops
                          // it.
                          if (!zipped) dumpCtx.Cancel();
                        });
                        // The dump runs on this thread with dumpCtx, which ends with ctx or when
                        // the zip fails.
                        util::Status dumped = dump(dumpCtx, writeEnd.get());
                        // The end of the input for the zip, also when the dump could not start.
                        (void)writeEnd.Close();  // a pipe: nothing to lose on close
                        zipper.join();
                        // A zip failure is reported before the dump's, since the cancel it caused
                        // can make the dump fail too; a dump failure alone returns unchanged, and
                        // WriteArchive records nothing.
                        if (!zipped) return util::Wrap(zipped.error(), texts.zipping);
                        return dumped;
                      });
}

// The defaults are read before anything is dropped, so failing to read them leaves the database as
// it was.
util::Status DropAndCreateForDump(const util::Context& ctx, const engine::DatabaseTools& tools,
                                  const std::string& url, const std::string& dir) {
  auto defaults = tools.ArchiveDatabaseDefaults(ctx, dir);
  if (!defaults) return util::Wrap(defaults.error(), "reading the snapshot's database defaults");
  return tools.DropAndCreateWith(ctx, url, *defaults);
}

util::Result<std::string> ReadWholeFile(const std::string& path) {
  return util::ReadWholeFile(path);
}

// Example with three snapshots: "" gives the latest, "0" and "+0" the first listed, "2" the third;
// "-1" and "3" fail with "out of range (0-2)"; "abc" and "1.5" go to `otherwise`.
util::Result<model::Snapshot> ResolveLatestOrIndex(
    const database::SnapshotRepo& snapRepo, const model::Target& target, const std::string& ref,
    const std::function<util::Result<model::Snapshot>(const std::string& ref)>& otherwise) {
  if (ref.empty()) {
    auto latest = snapRepo.GetLatestByTargetID(target.ID);
    if (!latest) return util::Failf("no snapshots found for target {}", util::Quote(target.Name));
    return latest;
  }
  if (std::optional<int64_t> index = ParseIndex(ref)) {
    auto all = snapRepo.GetByTargetID(target.ID);
    if (!all) return util::Wrap(all.error(), "listing snapshots");
    // With no snapshots every index fails, the message then reading "(0--1)".
    auto count = static_cast<int64_t>(all->size());
    if (*index < 0 || *index >= count) {
      return util::Failf("snapshot index {} out of range (0-{})", *index, count - 1);
    }
    // The index counts in the order GetByTargetID returns the snapshots.
    return (*all)[static_cast<size_t>(*index)];
  }
  return otherwise(ref);
}

// A reference that is not an index is looked up as an ID, and an existing snapshot of another
// target is refused.
util::Result<model::Snapshot> resolveSnapshot(const database::SnapshotRepo& snapRepo,
                                              const model::Target& target, const std::string& ref) {
  return ResolveLatestOrIndex(
      snapRepo, target, ref, [&](const std::string& id) -> util::Result<model::Snapshot> {
        auto snapshot = snapRepo.GetByID(id);
        if (!snapshot) {
          return util::Failf("invalid snapshot reference {}: not an index or known snapshot ID",
                             util::Quote(id));
        }
        if (snapshot->TargetID != target.ID) {
          return util::Failf("snapshot {} does not belong to target {}", util::Quote(id),
                             util::Quote(target.Name));
        }
        return snapshot;
      });
}

}  // namespace pevrax::service
