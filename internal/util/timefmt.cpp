/*
 * Formats instants as the store's local text and as RFC 3339, and reads the store's text back.
 * Formatting splits an instant into floored seconds and nanoseconds, turns the seconds into civil
 * fields either in UTC through std::chrono or locally through localtime_r, which also yields the
 * offset and zone abbreviation, and assembles the parts with fmt. Parsing moves a Scanner cursor
 * over the text field by field, reads an optional offset in one of several layouts, checks field
 * ranges only after the whole text is consumed, and subtracts the offset to get the instant.
 */
#include "internal/util/timefmt.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdint>
#include <ctime>
#include <optional>

#include "internal/util/strings.h"

namespace pevrax::util {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Broken-down wall-clock fields; month and day count from 1.
struct Civil {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

struct UnixTime {
  int64_t secs;   // whole seconds since the epoch, rounded down
  int64_t nanos;  // 0..999999999
};

// Flooring keeps nanos non-negative before the epoch: 0.1 s before it gives secs -1 and nanos
// 900000000.
UnixTime SplitTime(TimePoint tp) {
  auto ns = std::chrono::duration_cast<nanoseconds>(tp.time_since_epoch());
  auto s = std::chrono::floor<seconds>(ns);
  return {s.count(), (ns - s).count()};
}

Civil CivilFromUnix(int64_t secs) {
  std::chrono::sys_seconds st{seconds(secs)};
  // Flooring to whole days also works for negative seconds; the remainder is the time of day,
  // 0..86399 seconds.
  auto day_point = std::chrono::floor<days>(st);
  std::chrono::year_month_day ymd{day_point};
  std::chrono::hh_mm_ss hms{st - day_point};
  return {int(ymd.year()),          int(unsigned(ymd.month())), int(unsigned(ymd.day())),
          int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count())};
}

// Local broken-down time; falls back to UTC when the C library cannot convert.
Civil LocalCivil(int64_t secs, long* gmtoff, std::string* zone) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  // When conversion fails the text shows the UTC fields with offset 0.
  if (localtime_r(&t, &tm) == nullptr) {
    *gmtoff = 0;
    *zone = "UTC";
    return CivilFromUnix(secs);
  }
  *gmtoff = tm.tm_gmtoff;
  *zone = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// ".5123" for 512300000 ns; empty for zero.
std::string Fraction(int64_t nanos) {
  if (nanos == 0) return "";
  // Zero-padded to nine digits so place values hold before trailing zeros go: 512300000 gives
  // "5123", 1 gives "000000001".
  std::string digits = fmt::format("{:09d}", nanos);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return "." + digits;
}

// "+0100" (store form) or "+01:00" (RFC 3339); seconds of the offset are dropped.
std::string Offset(long gmtoff, bool colon) {
  char sign = gmtoff < 0 ? '-' : '+';
  // The sign is written apart from the magnitude: -12600 gives abs 12600, so 03 hours, 30 minutes,
  // "-0330".
  long abs = gmtoff < 0 ? -gmtoff : gmtoff;
  return fmt::format("{}{:02d}{}{:02d}", sign, abs / 3600, colon ? ":" : "", (abs % 3600) / 60);
}

std::string DateTime(const Civil& c, char sep) {
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, sep,
                     c.hour, c.minute, c.second);
}

std::string RFC3339(const Civil& c, int64_t nanos, long gmtoff, bool with_fraction) {
  // A zero offset is written as Z, a non-zero one as "+hh:mm".
  return DateTime(c, 'T') + (with_fraction ? Fraction(nanos) : "") +
         (gmtoff == 0 ? "Z" : Offset(gmtoff, true));
}

// Forward-only cursor; Digits, FractionNanos and Accept leave the position unmoved when they fail.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool AtEnd() const { return pos_ == s_.size(); }
  std::optional<char> Peek() const {
    if (AtEnd()) return std::nullopt;
    return s_[pos_];
  }
  bool Accept(char c) {
    if (AtEnd() || s_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // Exactly `n` decimal digits.
  std::optional<int> Digits(size_t n) {
    // Checking the remaining length first keeps reads inside the text; "2026-1-05" fails when
    // Digits(2) meets '-'.
    if (s_.size() - pos_ < n) return std::nullopt;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s_[pos_ + i];
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos_ += n;
    return v;
  }
  // One or more digits as nanoseconds; digits past the ninth are dropped.
  std::optional<int64_t> FractionNanos() {
    size_t start = pos_;
    int64_t v = 0;
    int used = 0;
    while (!AtEnd() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
      // Digits past the ninth are still consumed, so they are not left as trailing text.
      if (used < 9) {
        v = v * 10 + (s_[pos_] - '0');
        ++used;
      }
      ++pos_;
    }
    if (pos_ == start) return std::nullopt;
    // Scales to nanoseconds: ".5123" reads 5123 with four digits used, then five multiplications
    // give 512300000.
    for (; used < 9; ++used) v *= 10;
    return v;
  }
  // A zone abbreviation such as "CET", "UTC" or "+03".
  bool Abbreviation() {
    size_t start = pos_;
    while (!AtEnd()) {
      char c = s_[pos_];
      // Signs are allowed so numeric abbreviations such as "-0430" are read.
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-') break;
      ++pos_;
    }
    return pos_ > start;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// "+hh:mm" or "+hhmm" after the sign has been seen.
std::optional<int> OffsetSeconds(Scanner& sc, int sign) {
  auto hh = sc.Digits(2);
  if (!hh) return std::nullopt;
  // The colon is optional, so "+01:00" and "+0100" both read; "+0" fails for want of two hour
  // digits.
  sc.Accept(':');
  auto mm = sc.Digits(2);
  if (!mm || *hh > 23 || *mm > 59) return std::nullopt;
  // The sign applies to the whole: "-05:30" gives -19800.
  return sign * (*hh * 3600 + *mm * 60);
}

}  // namespace

std::string FormatStoreTime(TimePoint tp) {
  auto [secs, nanos] = SplitTime(tp);
  long gmtoff = 0;
  std::string zone;
  Civil c = LocalCivil(secs, &gmtoff, &zone);
  // Without an abbreviation from the C library the zone column falls back to "UTC" or the numeric
  // offset, so it is never empty.
  if (zone.empty()) zone = gmtoff == 0 ? "UTC" : Offset(gmtoff, false);
  return fmt::format("{}{} {} {}", DateTime(c, ' '), Fraction(nanos), Offset(gmtoff, false), zone);
}

Result<ZonedTime> ParseStoreTimeZoned(std::string_view text) {
  std::string_view s = text;
  // Cuts the note before scanning, while messages still quote the full text.
  if (auto note = s.find(" m="); note != std::string_view::npos) s = s.substr(0, note);
  auto bad = [&](std::string_view why) {
    return Failf(ErrorKind::kInvalidArgument, "parsing time {}: {}", Quote(text), why);
  };

  Scanner sc(s);
  auto year = sc.Digits(4);
  if (!year || !sc.Accept('-')) return bad("invalid date");
  auto month = sc.Digits(2);
  if (!month || !sc.Accept('-')) return bad("invalid date");
  auto day = sc.Digits(2);
  if (!day) return bad("invalid date");
  // A date alone, with no separator and time, fails here.
  if (!sc.Accept(' ') && !sc.Accept('T') && !sc.Accept('t')) return bad("missing time of day");
  auto hour = sc.Digits(2);
  if (!hour || !sc.Accept(':')) return bad("invalid time of day");
  auto minute = sc.Digits(2);
  if (!minute || !sc.Accept(':')) return bad("invalid time of day");
  auto second = sc.Digits(2);
  if (!second) return bad("invalid time of day");
  int64_t nanos = 0;
  // A point or comma with no digits after it, as in "13:03:22.", fails.
  if (sc.Accept('.') || sc.Accept(',')) {
    auto frac = sc.FractionNanos();
    if (!frac) return bad("invalid fraction of a second");
    nanos = *frac;
  }

  int offset = 0;
  auto sign_of = [](char c) { return c == '-' ? -1 : 1; };
  // Without Z, a sign or a space after the seconds, the text counts as UTC with offset 0, the
  // SQLite form.
  if (sc.Accept('Z') || sc.Accept('z')) {
    // UTC.
  } else if (auto c = sc.Peek(); c == '+' || c == '-') {
    // RFC 3339 offset right after the time.
    sc.Accept(*c);
    auto off = OffsetSeconds(sc, sign_of(*c));
    if (!off) return bad("invalid UTC offset");
    offset = *off;
  } else if (sc.Accept(' ')) {
    // The store's " +hhmm ZONE".
    auto sign = sc.Peek();
    // After a space a signed offset is required, so "13:03:22 CET" fails.
    if (sign != '+' && sign != '-') return bad("invalid UTC offset");
    sc.Accept(*sign);
    auto off = OffsetSeconds(sc, sign_of(*sign));
    if (!off) return bad("invalid UTC offset");
    offset = *off;
    // The abbreviation is optional but a space must be followed by one; it is not compared with
    // the offset.
    if (sc.Accept(' ') && !sc.Abbreviation()) return bad("invalid zone abbreviation");
  }
  // Anything left over, such as "junk" after Z, rejects the whole text.
  if (!sc.AtEnd()) return bad("unexpected text after the time");

  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(unsigned(*month)),
                                  std::chrono::day(unsigned(*day))};
  // Checks month and day against the calendar: 2026-02-29 and month 13 fail, 2024-02-29 passes.
  if (!ymd.ok()) return bad("day out of range");
  // Second 60 is rejected here, after scanning, as are hour 24 and minute 60.
  if (*hour > 23 || *minute > 59 || *second > 59) return bad("time of day out of range");
  // Wall clock minus offset gives UTC: 14:03:22 at +0100 is 13:03:22.
  auto secs = std::chrono::sys_days(ymd).time_since_epoch() + std::chrono::hours(*hour) +
              std::chrono::minutes(*minute) + seconds(*second) - seconds(offset);
  // duration_cast truncates to the system clock's tick.
  TimePoint tp{std::chrono::duration_cast<TimePoint::duration>(secs + nanoseconds(nanos))};
  return ZonedTime{tp, offset};
}

Result<TimePoint> ParseStoreTime(std::string_view text) {
  auto zoned = ParseStoreTimeZoned(text);
  if (!zoned) return std::unexpected(std::move(zoned.error()));
  return zoned->time;
}

std::string FormatRFC3339UTC(TimePoint tp) {
  auto [secs, nanos] = SplitTime(tp);
  // Offset 0 always yields Z; the fraction is dropped, not rounded: 12:00:05.25 gives 12:00:05Z.
  return RFC3339(CivilFromUnix(secs), nanos, 0, false);
}

std::string FormatRFC3339(TimePoint tp) {
  auto [secs, nanos] = SplitTime(tp);
  long gmtoff = 0;
  std::string zone;
  Civil c = LocalCivil(secs, &gmtoff, &zone);
  // The offset is the local one at that instant, so summer and winter texts differ.
  return RFC3339(c, nanos, gmtoff, true);
}

std::string FormatRFC3339(TimePoint tp, int utc_offset_seconds) {
  auto [secs, nanos] = SplitTime(tp);
  // Shifts the seconds by the offset and renders them as UTC fields labelled with it: 12:00:05 at
  // -10800 gives 09:00:05-03:00.
  return RFC3339(CivilFromUnix(secs + utc_offset_seconds), nanos, utc_offset_seconds, true);
}

std::string FormatRFC3339Local(TimePoint tp) {
  auto [secs, nanos] = SplitTime(tp);
  long gmtoff = 0;
  std::string zone;
  Civil c = LocalCivil(secs, &gmtoff, &zone);
  return RFC3339(c, nanos, gmtoff, false);
}

std::string FormatLocalDateTime(TimePoint tp) {
  // to_time_t drops the fraction; no offset or zone is written.
  std::time_t t = std::chrono::system_clock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string DurationText(std::chrono::nanoseconds d) {
  // Rounded to three decimals: 1234567890 ns gives "1.235s".
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

}  // namespace pevrax::util
