#include "internal/util/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

namespace pevrax::util {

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

std::string CleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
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

std::string FormatBytes(int64_t n) {
  constexpr int64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  if (n >= kGB) return fmt::format("{:.1f} GB", static_cast<double>(n) / kGB);
  if (n >= kMB) return fmt::format("{:.1f} MB", static_cast<double>(n) / kMB);
  if (n < kKB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", static_cast<double>(n) / kKB);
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
  const char* env = std::getenv("TMPDIR");
  std::string base = env != nullptr && *env != '\0' ? env : "/tmp";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // mkdir fails on a name that exists, so a clash just takes another number.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = fmt::format("{}/{}{}", base, prefix, rng() % 4294967296ULL);
    if (::mkdir(path.c_str(), 0700) == 0) {
      return TempDirHandle{path, [path] {
                             std::error_code ec;
                             std::filesystem::remove_all(path, ec);
                           }};
    }
    if (errno != EEXIST) {
      return Wrap(PathError("mkdir", path, errno), "creating temp dir");
    }
  }
  return Fail("creating temp dir: too many names taken");
}

}  // namespace pevrax::util
