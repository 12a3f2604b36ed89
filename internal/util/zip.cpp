#include "internal/util/zip.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "internal/util/files.h"
#include "internal/util/strings.h"

namespace pevrax::util {
namespace {

constexpr size_t kCopyBuffer = 1 << 20;
constexpr zip_uint32_t kDeflateLevel = 6;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now, reporting the error that close may carry for written data.
  int Close() {
    int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

std::string LibzipText(int code, int sys_err) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_error_set(&ze, code, sys_err);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// The time libzip writes as the format's earliest date, 1980-01-01 00:00 local time.
time_t EarliestZipTime() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// What the reading side of a file entry failed with, kept with its path for the message.
struct FirstFailure {
  std::optional<Error> error;
  void Set(Error e) {
    if (!error.has_value()) error = std::move(e);
  }
};

// A libzip source that opens its file only when libzip writes the entry, so at most one
// file is open at a time, and refuses to follow a link put there since the walk.
struct FileSource {
  std::string path;
  time_t mtime;
  FirstFailure* failure;
  Fd fd;
  zip_error_t error;

  static zip_int64_t Callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<FileSource*>(userdata);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: {
        Fd fd(::open(self->path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.ok()) return self->Failed(ZIP_ER_OPEN, PathError("open", self->path, errno));
        struct stat st;
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
          return self->Failed(ZIP_ER_OPEN, Error(self->path + ": not a regular file"));
        }
        self->fd = std::move(fd);
        return 0;
      }
      case ZIP_SOURCE_READ: {
        while (true) {
          ssize_t n = ::read(self->fd.get(), data, len);
          if (n >= 0) return n;
          if (errno != EINTR)
            return self->Failed(ZIP_ER_READ, PathError("read", self->path, errno));
        }
      }
      case ZIP_SOURCE_CLOSE:
        self->fd.Close();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &self->error);
        if (st == nullptr) return -1;
        zip_stat_init(st);
        struct stat fs;
        if (::lstat(self->path.c_str(), &fs) != 0) {
          return self->Failed(ZIP_ER_READ, PathError("lstat", self->path, errno));
        }
        st->size = static_cast<zip_uint64_t>(fs.st_size);
        st->mtime = self->mtime;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(*st);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&self->error, data, len);
      case ZIP_SOURCE_FREE:
        zip_error_fini(&self->error);
        delete self;
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE;
      default:
        zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  zip_int64_t Failed(int code, Error err) {
    zip_error_set(&error, code, 0);
    failure->Set(std::move(err));
    return -1;
  }
};

struct ZipWriter {
  zip_t* archive;
  time_t mtime;
  FirstFailure* failure;
  size_t entries = 0;

  Status AddEntryMeta(zip_int64_t index, const std::string& name) {
    auto idx = static_cast<zip_uint64_t>(index);
    if (zip_file_set_mtime(archive, idx, mtime, 0) != 0 ||
        zip_file_set_external_attributes(archive, idx, 0, ZIP_OPSYS_DOS, 0) != 0) {
      return Failf("{}: {}", name, zip_strerror(archive));
    }
    ++entries;
    return Ok();
  }

  Status AddDir(const std::string& name) {
    zip_int64_t index = zip_dir_add(archive, name.c_str(), ZIP_FL_ENC_GUESS);
    if (index < 0) return Failf("{}: {}", name, zip_strerror(archive));
    return AddEntryMeta(index, name);
  }

  Status AddFile(const std::string& path, const std::string& name) {
    // Surface a file that cannot be opened now, as the walk would, not at the final write.
    Fd probe(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!probe.ok()) return std::unexpected(PathError("open", path, errno));
    probe.Close();

    auto* src_state = new FileSource{path, mtime, failure, Fd(), {}};
    zip_error_init(&src_state->error);
    zip_source_t* src = zip_source_function(archive, &FileSource::Callback, src_state);
    if (src == nullptr) {
      zip_error_fini(&src_state->error);
      delete src_state;
      return Failf("{}: {}", name, zip_strerror(archive));
    }
    zip_int64_t index = zip_file_add(archive, name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(src);
      return Failf("{}: {}", name, zip_strerror(archive));
    }
    // libzip's default level is 9, much slower on large dumps for little gain.
    if (zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE,
                                 kDeflateLevel) != 0) {
      return Failf("{}: {}", name, zip_strerror(archive));
    }
    return AddEntryMeta(index, name);
  }

  // `rel` is "" for the source directory itself, else "a/b" without a trailing "/".
  Status Walk(const std::string& dir, const std::string& rel) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return std::unexpected(PathError("open", dir, errno));
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    int read_err = errno;
    ::closedir(d);
    if (read_err != 0) return std::unexpected(PathError("readdirent", dir, read_err));
    std::sort(names.begin(), names.end());

    for (const auto& n : names) {
      std::string path = dir + "/" + n;
      std::string name = rel.empty() ? n : rel + "/" + n;
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) return std::unexpected(PathError("lstat", path, errno));
      if (S_ISDIR(st.st_mode)) {
        PEVRAX_TRY(AddDir(name + "/"));
        PEVRAX_TRY(Walk(path, name));
      } else if (S_ISREG(st.st_mode)) {
        PEVRAX_TRY(AddFile(path, name));
      } else {
        return Failf("{}: not a regular file or directory", path);
      }
    }
    return Ok();
  }
};

Status WriteEmptyArchive(const std::string& archive_path) {
  // libzip deletes an archive left with no entries; an empty zip is its end record alone.
  static constexpr char kEnd[22] = {'P', 'K', 5, 6};
  Fd fd(::open(archive_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(PathError("open", archive_path, errno));
  if (::write(fd.get(), kEnd, sizeof kEnd) != static_cast<ssize_t>(sizeof kEnd)) {
    return std::unexpected(PathError("write", archive_path, errno));
  }
  if (fd.Close() != 0) return std::unexpected(PathError("close", archive_path, errno));
  return Ok();
}

Status ZipDirectoryImpl(const std::string& source_dir, const std::string& archive_path) {
  Fd created(::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!created.ok()) {
    return Wrap(PathError("open", archive_path, errno), "creating zip file");
  }
  created.Close();

  int zerr = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (archive == nullptr) {
    return Failf("creating zip file: {}: {}", archive_path, LibzipText(zerr, errno));
  }
  FirstFailure failure;
  ZipWriter writer{archive, EarliestZipTime(), &failure};

  Status walked = [&]() -> Status {
    struct stat st;
    if (::stat(source_dir.c_str(), &st) != 0) {
      return std::unexpected(PathError("lstat", source_dir, errno));
    }
    if (!S_ISDIR(st.st_mode)) return Failf("{}: not a directory", source_dir);
    return writer.Walk(source_dir, "");
  }();
  if (!walked) {
    zip_discard(archive);
    return Wrap(walked.error(), "zipping directory");
  }
  if (writer.entries == 0) {
    zip_discard(archive);
    return WriteEmptyArchive(archive_path);
  }
  if (zip_close(archive) != 0) {
    std::string reason = failure.error ? failure.error->message() : zip_strerror(archive);
    zip_discard(archive);
    return Failf("finalizing zip: {}", reason);
  }
  return Ok();
}

// Directory components of a cleaned relative name, opened one by one without following
// links, creating the missing ones.
Result<Fd> OpenParent(int root, const std::string& dest, const std::vector<std::string>& parts,
                      size_t count) {
  Fd current(::dup(root));
  if (!current.ok()) return std::unexpected(PathError("dup", dest, errno));
  std::string shown = dest;
  for (size_t i = 0; i < count; ++i) {
    const std::string& part = parts[i];
    shown += "/" + part;
    if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(PathError("mkdir", shown, errno));
    }
    Fd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.ok()) {
      int err = errno;
      struct stat st;
      if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return Failf("{}: refusing to follow a symbolic link", shown);
      }
      return std::unexpected(PathError("open", shown, err));
    }
    current = std::move(next);
  }
  return current;
}

enum class EntryKind { kFile, kDirectory, kLink, kSpecial };

struct EntryMode {
  EntryKind kind = EntryKind::kFile;
  mode_t perm = 0666;
};

EntryMode ModeOf(zip_t* archive, zip_uint64_t index, std::string_view name) {
  EntryMode m;
  zip_uint8_t opsys = ZIP_OPSYS_DOS;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attr) != 0) attr = 0;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
    auto mode = static_cast<mode_t>(attr >> 16);
    switch (mode & S_IFMT) {
      case 0:
      case S_IFREG:
        break;
      case S_IFDIR:
        m.kind = EntryKind::kDirectory;
        break;
      case S_IFLNK:
        m.kind = EntryKind::kLink;
        break;
      default:
        m.kind = EntryKind::kSpecial;
    }
    // Set-user-id, set-group-id and sticky are never carried over.
    if ((mode & 0777) != 0) m.perm = mode & 0777;
  } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
    if ((attr & 0x10) != 0) m.kind = EntryKind::kDirectory;
    if ((attr & 0x01) != 0) m.perm = 0444;
  }
  if (EndsWith(name, "/") && m.kind == EntryKind::kFile) m.kind = EntryKind::kDirectory;
  return m;
}

// Creates the file afresh: an existing file or link at the name is removed first, so
// the data never goes through a link (symbolic or hard) to somewhere else.
Result<Fd> CreateFile(int parent, const std::string& base, const std::string& shown, mode_t perm) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd(
        ::openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (fd.ok()) return fd;
    if (errno != EEXIST) return std::unexpected(PathError("open", shown, errno));
    struct stat st;
    if (::fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(PathError("lstat", shown, errno));
    }
    if (S_ISDIR(st.st_mode)) return std::unexpected(PathError("open", shown, EISDIR));
    if (::unlinkat(parent, base.c_str(), 0) != 0) {
      return std::unexpected(PathError("remove", shown, errno));
    }
  }
  return std::unexpected(PathError("open", shown, EEXIST));
}

Status CopyEntry(zip_t* archive, zip_uint64_t index, const std::string& name, int out,
                 const std::string& shown) {
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen_index(archive, index, 0),
                                                       zip_fclose);
  if (!in) return Failf("{}: {}", name, zip_strerror(archive));
  std::vector<char> buf(kCopyBuffer);
  while (true) {
    zip_int64_t n = zip_fread(in.get(), buf.data(), buf.size());
    if (n < 0) return Failf("{}: {}", name, zip_file_strerror(in.get()));
    if (n == 0) break;
    const char* p = buf.data();
    auto left = static_cast<size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(PathError("write", shown, errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  return Ok();
}

}  // namespace

Status ZipDirectory(const std::string& source_dir, const std::string& archive_path) {
  Status st = ZipDirectoryImpl(source_dir, archive_path);
  if (!st) ::unlink(archive_path.c_str());
  return st;
}

Status UnzipToDirectory(const std::string& archive_path, const std::string& dest_dir) {
  int zerr = 0;
  zip_t* raw = zip_open(archive_path.c_str(), ZIP_RDONLY, &zerr);
  if (raw == nullptr) {
    int sys_err = errno;
    if (zerr == ZIP_ER_NOENT) {
      return Wrap(PathError("open", archive_path, ENOENT), "opening zip file");
    }
    if (zerr == ZIP_ER_OPEN || zerr == ZIP_ER_READ) {
      return Wrap(PathError("open", archive_path, sys_err), "opening zip file");
    }
    return Failf("opening zip file: {}: {}", archive_path, ToLower(LibzipText(zerr, 0)));
  }
  std::unique_ptr<zip_t, void (*)(zip_t*)> archive(raw, zip_discard);

  std::error_code ec;
  std::filesystem::create_directories(dest_dir, ec);
  if (ec) return Failf("mkdir {}: {}", dest_dir, ec.message());
  Fd root(::open(dest_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return std::unexpected(PathError("open", dest_dir, errno));
  std::string dest = CleanPath(dest_dir);

  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    if (raw_name == nullptr) return Failf("zip entry {}: {}", i, zip_strerror(archive.get()));
    std::string name = raw_name;

    // Checked on the name alone, so that a destination of "." works as well as any other.
    std::string rel = CleanPath(name);
    if (StartsWith(name, "/") || rel == "." || rel == ".." || StartsWith(rel, "../")) {
      return Failf("illegal file path in zip: {}", name);
    }
    EntryMode mode = ModeOf(archive.get(), index, name);
    if (mode.kind == EntryKind::kLink) {
      return Failf("symbolic link in zip refused: {}", name);
    }
    if (mode.kind == EntryKind::kSpecial) {
      return Failf("special file in zip refused: {}", name);
    }

    std::vector<std::string> parts = Split(rel, '/');
    std::string shown = dest + "/" + rel;
    if (mode.kind == EntryKind::kDirectory) {
      auto dir = OpenParent(root.get(), dest, parts, parts.size());
      if (!dir) return std::unexpected(dir.error());
      continue;
    }
    auto parent = OpenParent(root.get(), dest, parts, parts.size() - 1);
    if (!parent) return std::unexpected(parent.error());
    auto out = CreateFile(parent->get(), parts.back(), shown, mode.perm);
    if (!out) return std::unexpected(out.error());
    PEVRAX_TRY(CopyEntry(archive.get(), index, name, out->get(), shown));
    if (out->Close() != 0) return std::unexpected(PathError("close", shown, errno));
  }
  return Ok();
}

}  // namespace pevrax::util
