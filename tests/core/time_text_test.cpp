/*
 * Checks writing time points as ISO text in two forms, turning them into epoch seconds, and
 * reading the text back. Writing cuts digits the form cannot hold, so a round trip returns the
 * time floored to milliseconds or microseconds. Reading is strict and throws ValueError, with one
 * message for a bad text and another for a time out of range.
 */
#include "core/time_text.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace tessary::core {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Builds a UTC time by adding the time of day to the count of days since 1970, which is negative
// for earlier dates.
TimePoint at(int y, unsigned m, unsigned d, hours h = 0h, minutes min = 0min, seconds s = 0s,
             nanoseconds fraction = 0ns) {
  return TimePoint(sys_days(year(y) / month(m) / day(d)).time_since_epoch() + h + min + s + fraction);
}

// Cutting goes towards the past, also before 1970: 500 microseconds before the epoch is
// 23:59:59.9995 and shows as .999. Cutting towards zero would give midnight of the next day.
TEST(TimeText, IsoWithMillisecondsAndZ) {
  const struct {
    TimePoint time;
    const char* text;
  } cases[] = {
      {at(2026, 12, 14, 14h, 0min, 53s, 123456789ns), "2026-12-14T14:00:53.123Z"},
      {at(1970, 1, 1), "1970-01-01T00:00:00.000Z"},
      {at(2024, 2, 29, 23h, 59min, 59s, 999999999ns), "2024-02-29T23:59:59.999Z"},  // cut, not rounded
      {at(2000, 2, 29, 12h), "2000-02-29T12:00:00.000Z"},
      {at(1970, 1, 1) - 500us, "1969-12-31T23:59:59.999Z"},
      {at(1969, 7, 20, 20h, 17min, 40s, 7ms), "1969-07-20T20:17:40.007Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_utc_millis(c.time), c.text);
}

// The fraction is either absent or six digits long; 999 nanoseconds make no whole microsecond, so
// none is shown.
TEST(TimeText, IsoWithOffsetShowsMicrosecondsOnlyWhenPresent) {
  const struct {
    TimePoint time;
    const char* text;
  } cases[] = {
      {at(2026, 12, 14, 14h, 0min, 53s), "2026-12-14T14:00:53+00:00"},
      {at(2026, 12, 14, 14h, 0min, 53s, 123us), "2026-12-14T14:00:53.000123+00:00"},
      {at(2026, 12, 14, 14h, 0min, 53s, 999ns), "2026-12-14T14:00:53+00:00"},
      {at(2026, 12, 14, 14h, 0min, 53s, 500ms), "2026-12-14T14:00:53.500000+00:00"},
      {at(1970, 1, 1) - 1us, "1969-12-31T23:59:59.999999+00:00"},
      {at(2100, 3, 1), "2100-03-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_utc_offset(c.time), c.text);
}

TEST(TimeText, EpochSeconds) {
  EXPECT_EQ(epoch_seconds(at(1970, 1, 1)), 0.0);
  EXPECT_EQ(epoch_seconds(at(1970, 1, 1, 0h, 0min, 1s, 500ms)), 1.5);
  EXPECT_EQ(epoch_seconds(at(1970, 1, 1) - 250ms), -0.25);
  // The fraction .123 has no exact binary form, so this comparison allows rounding, unlike the
  // exact 1.5 and -0.25 above.
  EXPECT_DOUBLE_EQ(epoch_seconds(at(2026, 12, 14, 14h, 0min, 53s, 123ms)), 1797256853.123);
}

TEST(TimeText, ParsesBothIsoFormsAndOffsets) {
  const TimePoint base = at(2026, 12, 14, 14h, 0min, 53s);
  // The offset is subtracted to reach UTC: 16:00:53+02:00 and 09:30:53-04:30 both mean 14:00:53,
  // and +23:59 moves the date back a day. Fraction digits count from the left, so .1 is 100
  // milliseconds.
  const struct {
    const char* text;
    TimePoint time;
  } cases[] = {
      {"2026-12-14T14:00:53.123Z", base + 123ms},
      {"2026-12-14T14:00:53Z", base},
      {"2026-12-14T14:00:53+00:00", base},
      {"2026-12-14T14:00:53-00:00", base},
      {"2026-12-14T14:00:53.000123+00:00", base + 123us},
      {"2026-12-14T14:00:53.1Z", base + 100ms},
      {"2026-12-14T14:00:53.123456789Z", base + 123456789ns},
      {"2026-12-14T16:00:53+02:00", base},
      {"2026-12-14T09:30:53-04:30", base},
      {"2026-12-15T13:59:53+23:59", base},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29)},
      {"2000-02-29T23:59:59.999Z", at(2000, 2, 29, 23h, 59min, 59s, 999ms)},
      {"1969-12-31T23:59:59.5Z", at(1970, 1, 1) - 500ms},
      {"1970-01-01T01:00:00+01:00", at(1970, 1, 1)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_iso_time(c.text), c.time) << c.text;

  for (const TimePoint time :
       {base + 123456789ns, at(1970, 1, 1) - 1ns, at(2000, 2, 29, 23h, 59min, 59s, 999999999ns)}) {
    EXPECT_EQ(parse_iso_time(iso_utc_millis(time)), floor<milliseconds>(time));
    EXPECT_EQ(parse_iso_time(iso_utc_offset(time)), floor<microseconds>(time));
  }
}

TEST(TimeText, RefusesMalformedOrImpossibleTimes) {
  const char* cases[] = {
      "",
      "2026-12-14T14:00:53",   // no zone
      "2026-12-14 14:00:53Z",  // space separator
      "2026-12-14t14:00:53Z",
      "2026-12-14T14:00:53z",
      "2023-02-29T00:00:00Z",  // not a leap year
      "1900-02-29T00:00:00Z",  // century, not a leap year
      "2026-04-31T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-12-00T00:00:00Z",
      "2026-12-14T24:00:00Z",
      "2026-12-14T14:60:00Z",
      "2026-12-14T14:00:60Z",  // no leap seconds
      "2026-12-14T14:00:53.Z",
      "2026-12-14T14:00:53.1234567890Z",
      "2026-12-14T14:00:53+0000",
      "2026-12-14T14:00:53+00",
      "2026-12-14T14:00:53+24:00",
      "2026-12-14T14:00:53+05:60",
      "2026-12-14T14:00:53Zjunk",
      "2026-12-14T14:00:53+00:00 ",
      " 2026-12-14T14:00:53Z",
      "0000-01-01T00:00:00Z",
      "2026-1-14T14:00:53Z",
      "+2026-12-14T14:00:53Z",
      "2026-12-14T14:00:5Z",
      "2026/12/14T14:00:53Z",
      "2026-12-14T14:00:53.12a4Z",
  };
  for (const char* text : cases) {
    try {
      parse_iso_time(text);
      // Reached when nothing was thrown; the failure is recorded and the loop goes on to the next
      // text.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Invalid ISO-8601 time") << text;
    }
  }
  // These are well-formed dates, so the message differs. A signed 64-bit count of nanoseconds from
  // 1970 covers roughly the years 1677 to 2262, and all three lie outside.
  for (const char* text : {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "1600-01-01T00:00:00+00:00"}) {
    try {
      parse_iso_time(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Time is out of range") << text;
    }
  }
}

}  // namespace
}  // namespace tessary::core
