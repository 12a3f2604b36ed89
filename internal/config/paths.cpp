/*
 * Builds the configuration directory's path from the user's configuration directory, then the
 * config, database and credentials files inside it, so all three always share one directory.
 */
#include "internal/config/paths.h"

#include <filesystem>

#include "internal/util/paths.h"

namespace pevrax::config {

std::string ConfigDir() {
  auto dir = util::UserConfigDir();
  if (!dir) return "pevrax";
  return (std::filesystem::path(*dir) / "pevrax").string();
}

std::string ConfigFilePath() {
  return (std::filesystem::path(ConfigDir()) / "config.yaml").string();
}
std::string DBFilePath() { return (std::filesystem::path(ConfigDir()) / "pevrax.db").string(); }
std::string CredentialsFilePath() {
  return (std::filesystem::path(ConfigDir()) / "credentials.json").string();
}

}  // namespace pevrax::config
