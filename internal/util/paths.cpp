/*
 * Finds the home and configuration directories from the environment and turns user-given paths
 * into absolute, cleaned ones. ExpandHome feeds AbsolutePath, which resolves against the current
 * directory.
 */
#include "internal/util/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/util/files.h"

namespace pevrax::util {

// Only $HOME is consulted; an unset or empty value gives nothing.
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
  if (path == "~") return HomeDir().value_or(path);
  // Forms such as "~user/x" or "a/~/b" pass through unchanged.
  if (path.rfind("~/", 0) != 0) return path;
  std::string rest = path.substr(2);
  auto home = HomeDir();
  // With no home, "~/a/b" becomes "a/b", which then resolves against the current directory.
  if (!home) return rest;
  return (std::filesystem::path(*home) / rest).string();
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty()) return path;
  std::string expanded = ExpandHome(path);
  std::error_code ec;
  // If absolute() fails, the expanded path is cleaned as it stands.
  auto abs = std::filesystem::absolute(expanded, ec);
  return CleanPath(ec ? expanded : abs.string());
}

}  // namespace pevrax::util
