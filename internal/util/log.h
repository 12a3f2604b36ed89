// The one structured logger: levels debug/info/warn/error, key/value attributes, text
// (key=value) or JSON records, one per line, to standard error by default.
// Never pass a secret as an attribute: mask URLs first. Thread-safe.
#pragma once

#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>

namespace pevrax::util {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct LogAttr {
  std::string key;
  nlohmann::ordered_json value;
};

class Logger {
 public:
  // Writes to standard error.
  Logger(LogLevel min_level, bool json);
  // Writes to `out`, which must outlive the logger.
  Logger(LogLevel min_level, bool json, std::ostream* out);

  // "debug", "warn", "error" (any case) pick those levels; anything else is info.
  static LogLevel ParseLevel(std::string_view text);

  void Debug(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const;

  bool Enabled(LogLevel level) const { return level >= min_level_; }
  LogLevel level() const { return min_level_; }
  bool json() const { return json_; }

 private:
  LogLevel min_level_;
  bool json_;
  std::ostream* out_;
  std::shared_ptr<std::mutex> mu_;
};

// A logger that drops everything, for callers that were given none.
const Logger& DiscardLogger();
// `logger`, or the discarding one (not owned) when it is null.
std::shared_ptr<const Logger> OrDiscard(std::shared_ptr<const Logger> logger);

}  // namespace pevrax::util
