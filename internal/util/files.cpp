/*
 * Wraps POSIX calls for paths, files and private temporary directories, and reports failures as
 * "op path: reason" errors. TempDir makes a 0700 directory under a random name, then LockTempDir
 * puts a flock-held lock file in it. The clean-up that TempDir returns removes the tree first and
 * drops the lock after. SweepStaleTempDirs scans the same base and removes a "pevrax-" directory
 * only when it can take that lock itself. That happens once every holder's descriptor is closed,
 * as when the creating process has ended.
 */
#include "internal/util/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <vector>

namespace pevrax::util {

// A leading capital becomes lower case, so "No such file" gives "no such file". When the second
// letter is a capital too, the text keeps its case, so a leading abbreviation is left intact.
std::string ErrnoText(int err) {
  char buf[256];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// A ".." removes the last kept name. With nothing to remove, it is kept on a relative path and
// dropped on a rooted one. Trace "a/b/../../../c": a and b are popped, the third ".." is kept, and
// the result is "../c".
std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The <= also visits the part after the last slash; for "" it sees one empty part and stops.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    i = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Only a missing path is cleaned and built, parents first. The recursion stops before a slash in
// first place, so "/" is never made. EEXIST is accepted because another process may make the same
// directory in between.
Status MakeDirs(const std::string& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return std::unexpected(PathError("mkdir", dir, ENOTDIR));
  }
  std::string clean = CleanPath(dir);
  if (size_t slash = clean.rfind('/'); slash != std::string::npos && slash > 0) {
    PEVRAX_TRY(MakeDirs(clean.substr(0, slash), mode));
  }
  if (::mkdir(clean.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return std::unexpected(PathError("mkdir", clean, errno));
  }
  return Ok();
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<int64_t> FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  return static_cast<int64_t>(st.st_size);
}

// Units are tried from the largest down, and anything under 1024, negatives included, prints as
// bytes. One-decimal rounding can show 1024.0 of the smaller unit, as 1048575 does.
std::string FormatBytes(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGB);
  if (n >= kMB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMB);
  if (n < kKB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / kKB);
}

namespace {

// Holds the owner lock of a temporary directory; closing it releases the lock.
struct OwnerLock {
  // -1 means no descriptor. TempDir's clean-up closes early and resets this to -1, so the
  // destructor does not close it a second time.
  int fd = -1;
  ~OwnerLock() {
    if (fd >= 0) ::close(fd);
  }
};

// The lock file is made and locked under another name and then renamed into place, so a
// sweeper never sees an unlocked kTempDirLock.
Result<std::shared_ptr<OwnerLock>> LockTempDir(const std::string& dir) {
  auto lock = std::make_shared<OwnerLock>();
  std::string fresh = dir + "/" + kTempDirLock + ".new";
  // O_EXCL refuses a leftover file and O_NOFOLLOW refuses a link in its place. Any early return
  // destroys the lock, which closes the descriptor.
  lock->fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock->fd < 0) return std::unexpected(PathError("open", fresh, errno));
  if (!TryLockFile(lock->fd)) return std::unexpected(PathError("flock", fresh, errno));
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::write(lock->fd, pid.data(), pid.size()) < 0) {
    return std::unexpected(PathError("write", fresh, errno));
  }
  std::string final_name = dir + "/" + kTempDirLock;
  if (::rename(fresh.c_str(), final_name.c_str()) != 0) {
    return std::unexpected(PathError("rename", fresh, errno));
  }
  return lock;
}

void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

// Retries only when a signal interrupts flock. A lock held elsewhere, or any other failure, gives
// false.
bool TryLockFile(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

std::string TempBase() {
  const char* env = std::getenv("TMPDIR");
  return env != nullptr && *env != '\0' ? env : "/tmp";
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  std::string text;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(PathError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

Status WritePrivateFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(PathError("open", path, errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(PathError("write", path, err));
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(PathError("close", path, errno));
  return Ok();
}

Result<TempDirHandle> TempDir(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos) {
    return Fail("creating temp dir: pattern contains path separator");
  }
  std::string base = TempBase();
  // One generator per thread, seeded once, so concurrent calls share no state. The modulus keeps
  // the numeric suffix below 2^32.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // mkdir fails on a name that exists, so a clash just takes another number.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = fmt::format("{}/{}{}", base, prefix, rng() % 4294967296ULL);
    if (::mkdir(path.c_str(), 0700) == 0) {
      auto lock = LockTempDir(path);
      if (!lock) {
        RemoveTree(path);
        return Wrap(lock.error(), "creating temp dir");
      }
      // The lock goes only after the tree: a sweeper never removes a directory in use.
      return TempDirHandle{path, [path, lock = *lock] {
                             RemoveTree(path);
                             if (lock->fd >= 0) ::close(lock->fd);
                             lock->fd = -1;
                           }};
    }
    // Only a name clash tries again; any other mkdir failure, such as a missing base, ends at
    // once.
    if (errno != EEXIST) {
      return Wrap(PathError("mkdir", path, errno), "creating temp dir");
    }
  }
  return Fail("creating temp dir: too many names taken");
}

int SweepStaleTempDirs() {
  const std::string base = TempBase();
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return 0;
  int removed = 0;
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name.substr(0, 7) != "pevrax-") continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link named "pevrax-*" fail the directory check, so the sweep
    // follows no link out of the base.
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    std::string path = base + "/" + std::string(name);
    std::string lock_path = path + "/" + kTempDirLock;
    // A directory without the final lock name is skipped, including one whose lock file still has
    // its ".new" name.
    int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // Holding the lock while removing keeps a second sweeper from racing this one.
    if (TryLockFile(fd)) {
      RemoveTree(path);
      ++removed;
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace pevrax::util
