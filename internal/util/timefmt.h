// Time texts: the store's form, RFC 3339 for wire records and the local API.
//
// The store keeps times as the writer's local wall-clock text,
// "2026-01-05 14:03:22.5123 +0100 CET": date, time with the fraction of the second (trailing
// zeros removed, no point when zero), UTC offset and zone abbreviation. Local time comes from
// the C library (localtime_r), so the zone is the process's TZ as of the last tzset().
//
// All functions are thread-safe as long as no thread changes TZ at the same time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace pevrax::util {

using TimePoint = std::chrono::system_clock::time_point;

// An instant together with the UTC offset it was written with.
struct ZonedTime {
  TimePoint time;
  int utc_offset_seconds = 0;
};

// The store's text of `tp` in local time, nanosecond precision.
std::string FormatStoreTime(TimePoint tp);

// Reads a stored time. Accepts the store's form (anything from a " m=" note on is ignored),
// "YYYY-MM-DD HH:MM:SS[.frac]" as UTC (SQLite's CURRENT_TIMESTAMP), and RFC 3339 with an
// optional fraction and "Z" or a "+hh:mm" offset. Anything else fails with a message naming
// the text.
Result<TimePoint> ParseStoreTime(std::string_view text);
// As ParseStoreTime, also giving the offset the text carries (0 for UTC forms).
Result<ZonedTime> ParseStoreTimeZoned(std::string_view text);

// "2006-01-02T15:04:05Z": UTC, whole seconds.
std::string FormatRFC3339UTC(TimePoint tp);
// "2006-01-02T15:04:05.123+01:00": local time with the fraction (up to nine digits, trailing
// zeros removed) and the local offset, "Z" when the offset is zero.
std::string FormatRFC3339(TimePoint tp);
// As FormatRFC3339, in the given fixed offset instead of local time.
std::string FormatRFC3339(TimePoint tp, int utc_offset_seconds);
// "2006-01-02T15:04:05+01:00": local time, whole seconds.
std::string FormatRFC3339Local(TimePoint tp);
// "2006-01-02 15:04:05" in local time, as the terminal tables show record times.
std::string FormatLocalDateTime(TimePoint tp);

// "1.234s": a duration in seconds with three decimals, as the log records carry timings.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace pevrax::util
