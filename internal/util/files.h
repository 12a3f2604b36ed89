// Small file-system helpers: existence, sizes, sizes for people, temporary directories, and
// the "op path: reason" error texts of failed system calls. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/util/error.h"

namespace pevrax::util {

// "open /x/y: no such file or directory" for errno ENOENT.
Error PathError(std::string_view op, std::string_view path, int err);
// The system's text for an errno value, with a lower-case first letter.
std::string ErrnoText(int err);

// The shortest lexical form of a slash-separated path: "a/./b/../c/" gives "a/c", "" gives
// ".", "/.." gives "/". No link is resolved.
std::string CleanPath(std::string_view path);

// True exactly when the path can be looked up (following links); any error gives false.
bool FileExists(const std::string& path);

// mkdir -p: the directories it makes get `mode`; existing ones are left as they are.
// Fails with the system call's text, such as "mkdir /x/app: permission denied".
Status MakeDirs(const std::string& dir, unsigned mode);

// The size in bytes, following links.
Result<int64_t> FileSize(const std::string& path);

// "512 B", "1.5 KB", "1024.0 KB", "2.0 GB": units of 1024, one decimal above bytes.
std::string FormatBytes(int64_t n);

// The whole content of a file. Fails with the system call's text ("open PATH: ...").
Result<std::string> ReadWholeFile(const std::string& path);

// Creates `path` (which must not exist) with mode 0600 and writes `data` into it.
Status WritePrivateFile(const std::string& path, std::string_view data);

// A fresh directory (mode 0700) in the system's temporary directory ($TMPDIR, else /tmp)
// named `prefix` and a random part. The clean-up function removes it with everything in
// it, ignoring errors; it may be called more than once. Failure: "creating temp dir: ...".
// While the handle (or a copy of its clean-up) lives, the directory holds the lock file
// kTempDirLock, locked by this process, which tells SweepStaleTempDirs it is in use.
inline constexpr const char* kTempDirLock = ".pevrax-owner.lock";
struct TempDirHandle {
  std::string path;
  std::function<void()> cleanup;
};
Result<TempDirHandle> TempDir(std::string_view prefix);

// The directory TempDir creates its directories in: $TMPDIR, else /tmp.
std::string TempBase();

// Removes the directories named "pevrax-*" in TempBase() that a process which has ended
// without its clean-up (killed with SIGKILL, a crash) left behind: ours (same user), holding
// kTempDirLock, and nobody holds that lock. Directories without the lock file are left
// alone, so those being created right now and other programs' are safe. Safe to run while
// other processes create, use and sweep such directories. Returns how many it removed.
int SweepStaleTempDirs();

// Takes `fd`'s exclusive flock when nobody holds it, without waiting.
bool TryLockFile(int fd);

}  // namespace pevrax::util
