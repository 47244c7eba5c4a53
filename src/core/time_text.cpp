/*
 * Writes a clock instant as ISO-8601 text or as a double, and reads such text back into an
 * instant. Both text writers take the part up to the second from date_and_seconds and the rest
 * from subsecond; both of these round down, so the two parts belong to the same second.
 * parse_iso_time moves through the text from left to right, checks the calendar once the whole
 * shape has matched, and then computes in integers.
 */
#include "core/time_text.hpp"

#include <cstdint>

#include "core/error.hpp"

namespace tessary::core {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr char INVALID_TIME[] = "Invalid ISO-8601 time";

// Digits come out last first and are then copied in reverse: 7 with width 3 becomes "007". The do
// loop gives zero one digit, and a value wider than `width` is written in full. The value must not
// be negative, since the remainders are added to '0'.
void append_padded(std::string& out, long long value, int width) {
  char buffer[20];
  int length = 0;
  do {
    buffer[length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int k = length; k < width; ++k) out += '0';
  while (length > 0) out += buffer[--length];
}

// "YYYY-MM-DDTHH:MM:SS" of the whole second that holds `time`.
std::string date_and_seconds(TimePoint time) {
  // floor, unlike duration_cast, rounds down before 1970 too. One millisecond before the epoch
  // belongs to day -1, and the clock part becomes 23:59:59 instead of a negative time.
  const auto day = floor<days>(time);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss clock{floor<seconds>(time) - day};
  std::string out;
  out.reserve(32);
  append_padded(out, static_cast<int>(date.year()), 4);
  out += '-';
  append_padded(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  append_padded(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  append_padded(out, clock.hours().count(), 2);
  out += ':';
  append_padded(out, clock.minutes().count(), 2);
  out += ':';
  append_padded(out, clock.seconds().count(), 2);
  return out;
}

// The part of `time` after its whole second, always at least zero.
nanoseconds subsecond(TimePoint time) { return time - floor<seconds>(time); }

// Reads exactly `count` ASCII digits at text[at]; false when they are not all digits.
bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  // The length is checked before any character is read. After a false result `value` may hold 0 or
  // a partly read number and must not be used.
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const char c = text[at + k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string iso_utc_millis(TimePoint time) {
  std::string out = date_and_seconds(time);
  out += '.';
  // Rounding down keeps the result at 999 or below; rounding to nearest could give 1000, which
  // does not fit three digits.
  append_padded(out, floor<milliseconds>(subsecond(time)).count(), 3);
  out += 'Z';
  return out;
}

std::string iso_utc_offset(TimePoint time) {
  std::string out = date_and_seconds(time);
  const auto micros = floor<microseconds>(subsecond(time)).count();
  // The test looks at the microseconds after the cut, so an instant 500 ns past a whole second is
  // written without a fraction.
  if (micros != 0) {
    out += '.';
    append_padded(out, micros, 6);
  }
  out += "+00:00";
  return out;
}

// Around 2026 neighbouring doubles are about a quarter of a microsecond apart, so finer parts of
// the instant are lost.
double epoch_seconds(TimePoint time) noexcept { return std::chrono::duration<double>(time.time_since_epoch()).count(); }

TimePoint parse_iso_time(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The conditions run from left to right and stop at the first failure, so each separator is read
  // only after its index has been checked against the size.
  const bool shape =
      read_digits(text, 0, 4, year) && text.size() > 4 && text[4] == '-' && read_digits(text, 5, 2, month) &&
      text.size() > 7 && text[7] == '-' && read_digits(text, 8, 2, day) && text.size() > 10 && text[10] == 'T' &&
      read_digits(text, 11, 2, hour) && text.size() > 13 && text[13] == ':' && read_digits(text, 14, 2, minute) &&
      text.size() > 16 && text[16] == ':' && read_digits(text, 17, 2, second);
  if (!shape) throw ValueError(INVALID_TIME);

  std::size_t at = 19;
  std::int64_t fraction_ns = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // A tenth digit is refused, not cut off, so fraction_ns stays below one second.
      if (++digits > 9) throw ValueError(INVALID_TIME);
      fraction_ns = fraction_ns * 10 + (text[at] - '0');
      ++at;
    }
    if (digits == 0) throw ValueError(INVALID_TIME);
    // Scales the digits to nanoseconds: ".5" gives 5 with one digit, and eight multiplications by
    // ten make it 500000000.
    for (std::size_t k = digits; k < 9; ++k) fraction_ns *= 10;
  }

  std::int64_t offset_seconds = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const bool behind = text[at] == '-';
    int offset_hours = 0, offset_minutes = 0;
    if (!read_digits(text, at + 1, 2, offset_hours) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !read_digits(text, at + 4, 2, offset_minutes) || offset_hours > 23 || offset_minutes > 59) {
      throw ValueError(INVALID_TIME);
    }
    // The sign applies to hours and minutes together: "-05:30" is -19800 seconds. As the offset is
    // subtracted below, 2026-01-01T00:30:00+02:00 becomes 22:30 on 31 December 2025. The six
    // characters of the offset are then skipped.
    offset_seconds = (offset_hours * 3600 + offset_minutes * 60) * (behind ? -1 : 1);
    at += 6;
  } else {
    throw ValueError(INVALID_TIME);
  }
  if (at != text.size()) throw ValueError(INVALID_TIME);

  // Building the date checks nothing; ok() below does, leap years included. Two digits reach at
  // most 99, which month and day store as given, so ok() judges the numbers that were read.
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) throw ValueError(INVALID_TIME);

  // Local wall time minus the offset is UTC.
  const std::int64_t total_seconds = std::int64_t{std::chrono::sys_days(date).time_since_epoch().count()} * 86400 +
                                     hour * 3600 + minute * 60 + second - offset_seconds;
  // The check comes before the conversion because signed overflow there would be undefined. One
  // second is held back at the end of the range to leave room for the fraction.
  constexpr auto MAGNITUDE_LIMIT = floor<seconds>(TimePoint::duration::max()).count() - 1;
  if (total_seconds > MAGNITUDE_LIMIT || total_seconds < -MAGNITUDE_LIMIT) throw ValueError("Time is out of range");
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(total_seconds) + nanoseconds(fraction_ns)));
}

}  // namespace tessary::core
