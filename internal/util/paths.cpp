#include "internal/util/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace pevrax::util {

std::optional<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  return std::nullopt;
}

std::optional<std::string> UserConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && *x != '\0') {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
    if (x[0] == '/') return std::string(x);
  }
  auto home = HomeDir();
  if (!home) return std::nullopt;
  return (std::filesystem::path(*home) / ".config").string();
}

std::string ExpandHome(const std::string& path) {
  if (path.rfind("~/", 0) != 0) return path;
  std::string rest = path.substr(2);
  auto home = HomeDir();
  if (!home) return rest;
  return (std::filesystem::path(*home) / rest).string();
}

}  // namespace pevrax::util
