// File descriptors for the backends' streaming: owned, closed on every way out.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/util/error.h"
#include "internal/util/files.h"

namespace pevrax::storage {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (0 or -1 with errno); the destructor then does nothing.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

struct OpenFile {
  UniqueFd fd;
  int64_t size = 0;
};

// Opens a file for reading and learns its size; failures read "<open_ctx>: open ..." and
// "<stat_ctx>: stat ...".
inline util::Result<OpenFile> OpenForRead(const std::string& path, std::string_view open_ctx,
                                          std::string_view stat_ctx) {
  OpenFile f{UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), 0};
  if (f.fd.get() < 0) return util::Wrap(util::PathError("open", path, errno), open_ctx);
  struct stat st {};
  if (::fstat(f.fd.get(), &st) != 0)
    return util::Wrap(util::PathError("stat", path, errno), stat_ctx);
  f.size = st.st_size;
  return f;
}

}  // namespace pevrax::storage
