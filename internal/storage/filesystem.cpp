// The filesystem backend: objects are files below a base directory.
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "internal/storage/fileio.h"
#include "internal/storage/storage.h"
#include "internal/util/files.h"
#include "internal/util/strings.h"

namespace pevrax::storage {
namespace {

namespace fs = std::filesystem;

// Temporary upload files carry this name start; listings skip them.
constexpr const char* kTempMark = ".pevrax-upload-";

// Copies everything from `in` to `out`, in the kernel where it can.
util::Result<int64_t> CopyAll(const util::Context& ctx, int in, int out) {
  int64_t total = 0;
  bool kernel = true;
  std::vector<char> buf;
  while (true) {
    // Large files stop promptly on Ctrl-C.
    if (auto err = ctx.Err()) return std::unexpected(*err);
    ssize_t n;
    if (kernel) {
      n = ::copy_file_range(in, nullptr, out, nullptr, 64 << 20, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        kernel = false;
        continue;
      }
    } else {
      if (buf.empty()) buf.resize(1 << 20);
      n = ::read(in, buf.data(), buf.size());
      if (n > 0) {
        ssize_t done = 0;
        while (done < n) {
          ssize_t w = ::write(out, buf.data() + done, n - done);
          if (w < 0 && errno == EINTR) continue;
          if (w < 0) return util::Fail(util::ErrnoText(errno));
          done += w;
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::Fail(util::ErrnoText(errno));
    if (n == 0) return total;
    total += n;
  }
}

std::string RandomSuffix() {
  unsigned char b[6];
  if (RAND_bytes(b, sizeof b) != 1) {
    for (auto& c : b) c = static_cast<unsigned char>(std::rand());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

// Creates `stem` + a random suffix (mode 0600: archives hold unsanitized data) and locks
// it. A sweeper that removed the name between the two steps makes it try another name.
util::Status CreateLockedTemp(const std::string& stem, std::string& path, UniqueFd& fd) {
  for (int attempt = 0;; ++attempt) {
    path = stem + RandomSuffix();
    UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (f.get() < 0) return std::unexpected(util::PathError("open", path, errno));
    struct stat held {
    }, named{};
    if (util::TryLockFile(f.get()) && ::fstat(f.get(), &held) == 0 &&
        ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      fd = std::move(f);
      return util::Ok();
    }
    if (attempt >= 3) return util::Failf("{}: removed while being created", path);
  }
}

// Removes the files in `dir` whose names start with `mark` and that no live writer locks.
void RemoveDeadTemps(const std::string& dir, const std::string& mark) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!util::StartsWith(name, mark)) continue;
    std::string path = it->path().string();
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.get() < 0) continue;
    if (!util::TryLockFile(f.get())) continue;  // its writer runs
    ::unlink(path.c_str());
  }
}

util::TimePoint ModTime(const struct stat& st) {
  return util::TimePoint(std::chrono::duration_cast<util::TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

class FilesystemStorage : public Storage {
 public:
  FilesystemStorage(std::string root, std::string prefix)
      : root_(std::move(root)), prefix_(std::move(prefix)) {}

  util::Status Delete(const util::Context&, const std::string& key) override {
    auto path = Resolve(key);
    if (!path) return std::unexpected(path.error());
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return util::Wrapf(util::PathError("unlink", *path, errno), "deleting {}", key);
    }
    return util::Ok();
  }

  util::Result<int64_t> Download(const util::Context& ctx, const std::string& key,
                                 const std::string& localPath) override {
    auto path = Resolve(key);
    if (!path) return std::unexpected(path.error());
    UniqueFd in(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) return util::Wrapf(util::PathError("open", *path, errno), "opening {}", key);
    // Downloads are archives: private from the first byte.
    UniqueFd out(::open(localPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.get() < 0) {
      return util::Wrap(util::PathError("open", localPath, errno), "creating download file");
    }
    auto n = CopyAll(ctx, in.get(), out.get());
    if (!n) {
      out.Close();
      ::unlink(localPath.c_str());
      return util::Wrapf(n.error(), "downloading {}", key);
    }
    if (out.Close() != 0) {
      int err = errno;
      ::unlink(localPath.c_str());
      return util::Wrap(util::PathError("close", localPath, err), "closing download file");
    }
    return *n;
  }

  util::Result<ObjectInfo> HeadObject(const util::Context&, const std::string& key) override {
    auto path = Resolve(key);
    if (!path) return std::unexpected(path.error());
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      int e = errno;
      util::Error err(util::PathError("stat", *path, e).message(),
                      e == ENOENT ? util::ErrorKind::kNotFound : util::ErrorKind::kUnknown);
      return util::Wrapf(err, "head object {}", key);
    }
    return ObjectInfo{key, static_cast<int64_t>(st.st_size), "", ModTime(st), ""};
  }

  util::Result<std::vector<ObjectInfo>> ListObjects(const util::Context&,
                                                    const std::string& prefix) override {
    std::string lp = ListPrefix(prefix_, prefix);
    std::vector<ObjectInfo> out;
    auto st = Walk(root_, "", lp, out);
    if (!st) return util::Wrap(st.error(), "listing objects");
    return out;
  }

  util::Status Upload(const util::Context& ctx, const std::string& localPath,
                      const std::string& key, const std::string&) override {
    auto path = Resolve(key);
    if (!path) return std::unexpected(path.error());
    UniqueFd in(::open(localPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
      return util::Wrap(util::PathError("open", localPath, errno), "opening file for upload");
    }
    std::string dir = fs::path(*path).parent_path().string();
    PEVRAX_TRY_WRAP(util::MakeDirs(dir, 0750), "creating destination dir");
    // Written beside the object and renamed, so no reader ever sees half an object. The
    // name carries the object's, and the writer holds a lock on it: what a killed upload of
    // this object left is found and removed, never a file another upload is writing.
    const std::string mark = kTempMark + fs::path(*path).filename().string() + "-";
    RemoveDeadTemps(dir, mark);
    std::string tmp;
    UniqueFd out;
    PEVRAX_TRY_WRAP(CreateLockedTemp(dir + "/" + mark, tmp, out), "creating destination file");
    auto n = CopyAll(ctx, in.get(), out.get());
    if (!n) {
      out.Close();
      ::unlink(tmp.c_str());
      return util::Wrapf(n.error(), "writing {}", key);
    }
    if (out.Close() != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return util::Wrapf(util::PathError("close", tmp, err), "writing {}", key);
    }
    if (::rename(tmp.c_str(), path->c_str()) != 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return util::Wrapf(util::PathError("rename", *path, err), "writing {}", key);
    }
    return util::Ok();
  }

  bool StoresChecksum() const override { return false; }

 private:
  util::Result<std::string> Resolve(const std::string& key) const {
    std::string full = FullKey(prefix_, key);
    std::string slashed = full;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    for (const auto& part : util::Split(slashed, '/')) {
      if (part == "..") {
        return util::Failf(util::ErrorKind::kInvalidArgument,
                           "object key must not contain '..': {}", util::Quote(key));
      }
    }
    std::string rel = util::CleanPath("/" + full).substr(1);
    std::string path = rel.empty() ? root_ : root_ + "/" + rel;
    if (path != root_ && !util::StartsWith(path, root_ + "/")) {
      return util::Failf(util::ErrorKind::kInvalidArgument, "object key escapes storage root: {}",
                         util::Quote(key));
    }
    return path;
  }

  util::Status Walk(const std::string& dir, const std::string& rel, const std::string& lp,
                    std::vector<ObjectInfo>& out) const {
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    if (ec) return util::Fail(fmt::format("open {}: {}", dir, util::ErrnoText(ec.value())));
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string path = dir + "/" + name;
      std::string key = rel.empty() ? name : rel + "/" + name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0)
        return std::unexpected(util::PathError("stat", path, errno));
      if (S_ISDIR(st.st_mode)) {
        PEVRAX_TRY(Walk(path, key, lp, out));
        continue;
      }
      if (util::StartsWith(name, kTempMark)) continue;
      if (!lp.empty() && !util::StartsWith(key, lp)) continue;
      out.push_back(ObjectInfo{StripPrefix(prefix_, key), static_cast<int64_t>(st.st_size), "",
                               ModTime(st), ""});
    }
    return util::Ok();
  }

  std::string root_;
  std::string prefix_;
};

}  // namespace

util::Result<std::unique_ptr<Storage>> NewFilesystemStorage(const StorageConfig& config) {
  if (config.Bucket.empty()) {
    return util::Fail("filesystem storage requires a base directory (set bucket to a local path)",
                      util::ErrorKind::kInvalidArgument);
  }
  std::error_code ec;
  fs::path abs = fs::absolute(config.Bucket, ec);
  if (ec) {
    return util::Wrap(util::Error(util::ErrnoText(ec.value())), "resolving base directory");
  }
  std::string root = util::CleanPath(abs.string());
  PEVRAX_TRY_WRAP(util::MakeDirs(root, 0750), "creating base directory");
  return std::make_unique<FilesystemStorage>(root, config.Prefix);
}

}  // namespace pevrax::storage
