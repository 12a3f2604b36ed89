#include "internal/service/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include "internal/util/files.h"
#include "internal/util/strings.h"
#include "internal/util/zip.h"

namespace pevrax::service {
namespace {

// Far more than one second's worth of archives of one target.
constexpr int kMaxNameAttempts = 10000;

struct ArchiveTexts {
  const char* compressing;
  const char* zipping;
  const char* recording;
};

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

// Creates the archive file exclusively under the first free name. The empty file holds the
// name while the zip is written into it.
struct Reserved {
  std::string name;
  std::string path;
};

util::Result<Reserved> ReserveArchive(const std::string& targetDir, std::string_view targetName,
                                      std::string_view snapshotType, int64_t unixSeconds) {
  for (int attempt = 1; attempt <= kMaxNameAttempts; ++attempt) {
    std::string name = SnapshotName(unixSeconds, targetName, snapshotType, attempt);
    std::string path = util::CleanPath(targetDir + "/" + name + ".zip");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return Reserved{name, path};
    }
    if (errno != EEXIST) {
      return util::Wrap(util::PathError("open", path, errno), "creating zip file");
    }
  }
  return util::Failf("creating zip file: every name for {} in {} is taken",
                     SnapshotName(unixSeconds, targetName, snapshotType), targetDir);
}

}  // namespace

int64_t UnixSeconds(const Clock& clock) {
  auto now = clock ? clock() : std::chrono::system_clock::now();
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

std::string TargetDir(std::string_view workingDir, std::string_view targetName) {
  if (workingDir.empty()) return util::CleanPath(targetName);
  return util::CleanPath(std::string(workingDir) + "/" + std::string(targetName));
}

// Archives hold production data: only their owner may list or read them.
util::Status MakeTargetDir(const std::string& dir) {
  PEVRAX_TRY(util::MakeDirs(dir, 0700));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(util::PathError("chmod", dir, errno));
  return util::Ok();
}

std::string SnapshotName(int64_t unixSeconds, std::string_view targetName,
                         std::string_view snapshotType, int attempt) {
  std::string name = fmt::format("{}_{}", unixSeconds, targetName);
  if (attempt > 1) name += fmt::format("-{}", attempt);
  if (snapshotType == model::kSnapshotTypeSanitized) name += ".san";
  return name;
}

util::Result<model::Snapshot> WriteSnapshotArchive(const database::SnapshotRepo& snapRepo,
                                                   const model::Target& target,
                                                   std::string_view snapshotType,
                                                   const std::string& targetDir,
                                                   const std::string& dumpDir, int64_t unixSeconds,
                                                   const util::Logger& logger) {
  const ArchiveTexts texts = TextsFor(snapshotType);
  auto reserved = ReserveArchive(targetDir, target.Name, snapshotType, unixSeconds);
  if (!reserved) return util::Wrap(reserved.error(), texts.zipping);
  const std::string& path = reserved->path;

  logger.Info(texts.compressing, {{"dest", path}});
  // ZipDirectory leaves no file behind when it fails.
  PEVRAX_TRY_WRAP(util::ZipDirectory(dumpDir, path), texts.zipping);

  auto size = util::FileSize(path);
  if (!size) {
    ::unlink(path.c_str());
    return util::Wrap(size.error(), "getting snapshot size");
  }

  model::Snapshot snapshot;
  snapshot.TargetID = target.ID;
  snapshot.Name = reserved->name;
  snapshot.SnapshotType = std::string(snapshotType);
  snapshot.Filename = path;
  snapshot.Size = *size;
  if (auto st = snapRepo.Create(snapshot); !st) {
    // An archive without a record would be invisible to every command and never cleaned up.
    ::unlink(path.c_str());
    return util::Wrap(st.error(), texts.recording);
  }
  return snapshot;
}

util::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::PathError("open", path, errno));
  std::string text;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(util::PathError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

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
    auto count = static_cast<int64_t>(all->size());
    if (*index < 0 || *index >= count) {
      return util::Failf("snapshot index {} out of range (0-{})", *index, count - 1);
    }
    return (*all)[static_cast<size_t>(*index)];
  }
  return otherwise(ref);
}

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
