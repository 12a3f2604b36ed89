/*
 * Formats build version details and builds the application logger. A debug flag overrides the
 * configured level, and a case-insensitive "json" format selects JSON output.
 */
#include "internal/app/app.h"

#include <fmt/format.h>

#include "internal/util/strings.h"

namespace pevrax::app {

std::string VersionInfo::String() const {
  // Commit hashes longer than 12 characters are cut, so a 40-character hash prints only its first
  // 12.
  std::string commit = Commit.empty() ? "unknown" : Commit.substr(0, 12);
  std::string date = Date.empty() ? "unknown" : Date;
  return fmt::format("{} ({}) Build Date: {}", Version, commit, date);
}

std::shared_ptr<util::Logger> SetupLogger(const std::string& level, const std::string& format,
                                          bool debug) {
  util::LogLevel l = debug ? util::LogLevel::kDebug : util::Logger::ParseLevel(level);
  return std::make_shared<util::Logger>(l, util::ToLower(format) == "json");
}

}  // namespace pevrax::app
