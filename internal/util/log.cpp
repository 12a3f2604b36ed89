/*
 * Builds one log record per call, either as a JSON object with time, level and msg followed by the
 * attributes in order, or as a key=value line, and writes it to the stream under a lock. The four
 * level methods all pass through Log, which drops a record below the minimum level or when there
 * is no stream. The mutex is held through a shared_ptr, so copies of a Logger share one lock.
 * DiscardLogger has no stream, and OrDiscard hands it out with a deleter that does nothing.
 */
#include "internal/util/log.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <iostream>
#include <sstream>

#include "internal/util/signals.h"
#include "internal/util/strings.h"

namespace pevrax::util {
namespace {

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return "DEBUG";
    case LogLevel::kInfo:
      return "INFO";
    case LogLevel::kWarn:
      return "WARN";
    case LogLevel::kError:
      return "ERROR";
  }
  // An enum value outside the four names falls back to this label.
  return "INFO";
}

// Local time with its UTC offset, to the millisecond; an offset of -19800 seconds gives sign '-',
// 19800/3600 = 5 hours and 1800/60 = 30 minutes, so "-05:30".
std::string NowText() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, sign,
                     off / 3600, (off % 3600) / 60);
}

// Quoting keeps a key=value line splittable: empty values, spaces, control bytes, '=', '"' and DEL
// force quotes, but bytes of 0x80 and up do not.
bool NeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
  }
  return false;
}

// Strings are taken raw and anything else is dumped as compact JSON with bad UTF-8 replaced, so 42
// prints as 42 and ["a b"] gets quoted.
std::string TextValue(const nlohmann::ordered_json& v) {
  std::string s = v.is_string() ? v.get<std::string>()
                                : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return NeedsQuote(s) ? Quote(s) : s;
}

}  // namespace

Logger::Logger(LogLevel min_level, bool json) : Logger(min_level, json, &std::cerr) {}

Logger::Logger(LogLevel min_level, bool json, std::ostream* out)
    : min_level_(min_level), json_(json), out_(out), mu_(std::make_shared<std::mutex>()) {}

// Lower-casing first makes "WARN" give kWarn, while "warning" falls through to kInfo.
LogLevel Logger::ParseLevel(std::string_view text) {
  std::string l = ToLower(text);
  if (l == "debug") return LogLevel::kDebug;
  if (l == "warn") return LogLevel::kWarn;
  if (l == "error") return LogLevel::kError;
  return LogLevel::kInfo;
}

void Logger::Debug(std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  Log(LogLevel::kDebug, msg, attrs);
}
void Logger::Info(std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  Log(LogLevel::kInfo, msg, attrs);
}
void Logger::Warn(std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  Log(LogLevel::kWarn, msg, attrs);
}
void Logger::Error(std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  Log(LogLevel::kError, msg, attrs);
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  if (!Enabled(level) || out_ == nullptr) return;
  std::string line;
  if (json_) {
    nlohmann::ordered_json rec;
    rec["time"] = NowText();
    rec["level"] = LevelName(level);
    rec["msg"] = ValidUTF8(msg);
    // ordered_json keeps a key at its first position, so a repeated key, or one named time, level
    // or msg, overwrites that value.
    for (const auto& a : attrs) rec[a.key] = a.value;
    line = rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    line = fmt::format("time={} level={} msg={}", NowText(), LevelName(level),
                       TextValue(std::string(msg)));
    for (const auto& a : attrs) line += fmt::format(" {}={}", a.key, TextValue(a.value));
  }
  line += '\n';
  // Only the write is locked; the formatting above runs unlocked.
  std::lock_guard lock(*mu_);
  *out_ << line << std::flush;
  // Standard error piped into a program that has exited: the command stops, as on Ctrl-C.
  if (!*out_) StopForClosedOutput();
}

const Logger& DiscardLogger() {
  // The null stream makes Log return before formatting, whatever the level.
  static const Logger logger(LogLevel::kError, false, nullptr);
  return logger;
}

std::shared_ptr<const Logger> OrDiscard(std::shared_ptr<const Logger> logger) {
  if (logger) return logger;
  // The no-op deleter keeps the static logger from being freed when the last pointer goes.
  return std::shared_ptr<const Logger>(&DiscardLogger(), [](const Logger*) {});
}

}  // namespace pevrax::util
