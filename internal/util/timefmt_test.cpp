/*
 * Tests the time texts under fixed zones set by ScopedTZ: store-form formatting and its round trip
 * through parsing, offsets with minutes and negative signs, each accepted parse form with the
 * offset it reports, rejected inputs and their messages, the sort order of store texts, and the
 * RFC 3339 variants. Instants are built from UTC fields by a helper, so expected values do not
 * depend on the zone under test.
 */
#include "internal/util/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/strings.h"
#include "tests/testenv/testenv.h"

namespace pevrax::util {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

using testenv::ScopedTZ;

// An instant given as UTC civil time plus nanoseconds.
TimePoint UTC(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  // Start of the UTC day plus the time fields, the same sum the parser makes once the offset is
  // removed.
  auto day = std::chrono::sys_days(std::chrono::year(y) / mo / d);
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      day.time_since_epoch() + std::chrono::hours(h) + std::chrono::minutes(mi) + seconds(s) +
      nanoseconds(ns)));
}

TEST(StoreTimeTest, FormatsLocalTimeWithZone) {
  ScopedTZ tz("Europe/Berlin");
  struct Case {
    TimePoint tp;
    std::string want;
  } cases[] = {
      {UTC(2026, 1, 5, 13, 3, 22, 512300000), "2026-01-05 14:03:22.5123 +0100 CET"},
      {UTC(2026, 7, 1, 12, 0, 0), "2026-07-01 14:00:00 +0200 CEST"},
      {UTC(2026, 7, 1, 12, 0, 0, 1), "2026-07-01 14:00:00.000000001 +0200 CEST"},
      // The hour repeated when clocks go back, told apart by the offset.
      {UTC(2025, 10, 26, 0, 30, 0), "2025-10-26 02:30:00 +0200 CEST"},
      {UTC(2025, 10, 26, 1, 30, 0), "2025-10-26 02:30:00 +0100 CET"},
      {UTC(1969, 12, 31, 22, 59, 59, 900000000), "1969-12-31 23:59:59.9 +0100 CET"},
  };
  // Each case formats and then reads back; the 1969 case checks that a floored second with
  // fraction .9 survives both ways.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatStoreTime(c.tp), c.want);
    auto back = ParseStoreTime(c.want);
    ASSERT_TRUE(back) << back.error().message();
    // Comparing instants, not texts, shows that the offset tells apart the two 02:30 readings of
    // the repeated hour.
    EXPECT_EQ(*back, c.tp) << c.want;
  }
}

TEST(StoreTimeTest, OffsetsWithMinutesAndNegativeSigns) {
  {
    ScopedTZ tz("Asia/Kolkata");
    // An offset of 19800 s gives "+0530" in the store form and "+05:30" in RFC 3339.
    EXPECT_EQ(FormatStoreTime(UTC(2026, 3, 1, 0, 0, 0)), "2026-03-01 05:30:00 +0530 IST");
    EXPECT_EQ(FormatRFC3339(UTC(2026, 3, 1, 0, 0, 0)), "2026-03-01T05:30:00+05:30");
  }
  {
    ScopedTZ tz("America/St_Johns");
    // A negative offset with minutes: -12600 s gives "-0330".
    EXPECT_EQ(FormatStoreTime(UTC(2026, 1, 1, 12, 0, 0)), "2026-01-01 08:30:00 -0330 NST");
    // The local RFC form drops the 5 ns; only whole seconds appear.
    EXPECT_EQ(FormatRFC3339Local(UTC(2026, 1, 1, 12, 0, 0, 5)), "2026-01-01T08:30:00-03:30");
  }
  {
    ScopedTZ tz("UTC");
    EXPECT_EQ(FormatStoreTime(UTC(2026, 1, 1, 12, 0, 0)), "2026-01-01 12:00:00 +0000 UTC");
    // 120 ns pads to "000000120" and loses its trailing zero, giving ".00000012"; a zero offset
    // gives Z.
    EXPECT_EQ(FormatRFC3339(UTC(2026, 1, 1, 12, 0, 0, 120)), "2026-01-01T12:00:00.00000012Z");
  }
}

TEST(StoreTimeTest, ParsesEveryAcceptedForm) {
  // Parsing uses only the offset written in the text, so the Berlin zone must not change any
  // result.
  ScopedTZ tz("Europe/Berlin");  // must not influence parsing
  const TimePoint want = UTC(2026, 1, 5, 13, 3, 22, 512300000);
  const TimePoint whole = UTC(2026, 1, 5, 13, 3, 22);
  struct Case {
    std::string text;
    TimePoint want;
    int offset;
  } cases[] = {
      {"2026-01-05 14:03:22.5123 +0100 CET", want, 3600},
      {"2026-01-05 14:03:22.5123 +0100 CET m=+0.012345678", want, 3600},
      {"2026-01-05 08:33:22.5123 -0430 -0430", want, -16200},
      {"2026-01-05 14:03:22.5123 +0100", want, 3600},
      {"2026-01-05 13:03:22", whole, 0},  // SQLite's CURRENT_TIMESTAMP, UTC
      {"2026-01-05 13:03:22.5123", want, 0},
      {"2026-01-05T13:03:22Z", whole, 0},
      {"2026-01-05T13:03:22.5123Z", want, 0},
      {"2026-01-05T14:03:22.512300000+01:00", want, 3600},
      {"2026-01-05T07:33:22.5123-05:30", want, -19800},
      {"2026-01-05T13:03:22.51230000099Z", want, 0},  // digits past nanoseconds dropped
  };
  // Every case checks both the instant and the reported offset; UTC forms report 0, and "-0430
  // -0430" checks a numeric abbreviation.
  for (const auto& c : cases) {
    auto got = ParseStoreTimeZoned(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->time, c.want) << c.text;
    EXPECT_EQ(got->utc_offset_seconds, c.offset) << c.text;
  }
}

TEST(StoreTimeTest, RejectsMalformedText) {
  for (std::string text : {
           "",
           "yesterday",
           "2026-01-05",
           "2026-1-05 13:03:22",
           "2026-13-05 13:03:22",
           "2026-02-29 13:03:22",
           "2026-01-05 24:00:00",
           "2026-01-05 13:60:00",
           "2026-01-05 13:03:22.",
           "2026-01-05T13:03:22+0",
           "2026-01-05 13:03:22 CET",
           "2026-01-05 13:03:22 +0100 CET trailing",
           "2026-01-05T13:03:22Zjunk",
       }) {
    auto got = ParseStoreTime(text);
    // Each text must fail, and its message must name the quoted input.
    ASSERT_FALSE(got) << Quote(text);
    EXPECT_TRUE(got.error().Contains("parsing time " + Quote(text))) << got.error().message();
  }
  // Contrast with 2026-02-29 above: the leap year makes the same day valid.
  EXPECT_TRUE(ParseStoreTime("2024-02-29 00:00:00"));  // leap day
}

TEST(StoreTimeTest, TextOrderFollowsTimeWithinOneOffset) {
  ScopedTZ tz("Europe/Berlin");
  // Same second: a whole second sorts before its fractions, shorter fractions before longer.
  std::vector<TimePoint> ordered = {
      UTC(2026, 1, 5, 13, 3, 22),
      UTC(2026, 1, 5, 13, 3, 22, 5000),
      UTC(2026, 1, 5, 13, 3, 22, 500000000),
      UTC(2026, 1, 5, 13, 3, 22, 510000000),
      UTC(2026, 1, 5, 13, 3, 23),
  };
  for (size_t i = 1; i < ordered.size(); ++i) {
    // Byte order decides: after "22", ' ' (0x20) sorts before '.' (0x2E), so the whole second
    // comes first, and ".5 " sorts before ".51" because ' ' is below '1'.
    EXPECT_LT(FormatStoreTime(ordered[i - 1]), FormatStoreTime(ordered[i])) << i;
  }
  // Across the autumn change the wall-clock text decides: 02:10 CET, written later, sorts
  // before 02:50 CEST.
  std::string earlier = FormatStoreTime(UTC(2025, 10, 26, 0, 50, 0));
  std::string later = FormatStoreTime(UTC(2025, 10, 26, 1, 10, 0));
  EXPECT_EQ(earlier, "2025-10-26 02:50:00 +0200 CEST");
  EXPECT_EQ(later, "2025-10-26 02:10:00 +0100 CET");
  // With different offsets the wall-clock text, not the instant, decides the order.
  EXPECT_LT(later, earlier);
}

TEST(RFC3339Test, Formats) {
  ScopedTZ tz("Europe/Berlin");
  TimePoint tp = UTC(2026, 7, 1, 12, 0, 5, 250000000);
  EXPECT_EQ(FormatRFC3339UTC(tp), "2026-07-01T12:00:05Z");
  // Summer offset +02:00, and 250000000 ns prints as .25.
  EXPECT_EQ(FormatRFC3339(tp), "2026-07-01T14:00:05.25+02:00");
  EXPECT_EQ(FormatRFC3339Local(tp), "2026-07-01T14:00:05+02:00");
  // Offset 0 gives Z in the fixed-offset form as well.
  EXPECT_EQ(FormatRFC3339(tp, 0), "2026-07-01T12:00:05.25Z");
  EXPECT_EQ(FormatRFC3339(tp, -3 * 3600), "2026-07-01T09:00:05.25-03:00");
  // Zero nanoseconds give no fraction.
  EXPECT_EQ(FormatRFC3339(UTC(2026, 7, 1, 12, 0, 5), 3600), "2026-07-01T13:00:05+01:00");

  // What FormatRFC3339 writes reads back as the same instant.
  auto back = ParseStoreTime(FormatRFC3339(tp));
  // The local RFC text with its fraction and offset reads back as the same instant.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tp);
}

}  // namespace
}  // namespace pevrax::util
