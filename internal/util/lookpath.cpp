/*
 * Resolves a program name to a file path the way a shell does, with a name holding "/" checked
 * directly and any other name tried in each $PATH directory in order. A candidate counts only if
 * it is a regular file that access() allows executing.
 */
#include "internal/util/lookpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/util/strings.h"

namespace pevrax::util {
namespace {

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutable(name)) return name;
    return Failf(ErrorKind::kNotFound, "exec: {}: executable file not found", Quote(name));
  }
  const char* path = std::getenv("PATH");
  for (const auto& dir : Split(path ? path : "", ':')) {
    // An empty $PATH entry stands for the current directory, so "/bin::/usr/bin" tries "./name"
    // second.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (IsExecutable(candidate)) return candidate;
  }
  return Failf(ErrorKind::kNotFound, "exec: {}: executable file not found in $PATH", Quote(name));
}

}  // namespace pevrax::util
