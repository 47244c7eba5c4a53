// time_text.hpp — the texts and numbers in which the system writes times.
//
// One helper per format, so no component improvises one:
// - `iso_utc_millis`: ISO-8601 UTC with exactly three fraction digits and "Z",
//   "2026-12-14T14:00:53.123Z" (reports, consents, saved workflows, ledgers);
// - `iso_utc_offset`: ISO-8601 UTC with "+00:00" as datetime.isoformat()
//   writes it, microseconds only when not zero: "2026-12-14T14:00:53+00:00",
//   "2026-12-14T14:00:53.000123+00:00" (projects, assets, drafts);
// - `epoch_seconds`: seconds since 1970-01-01 UTC as a double (job, event and
//   journal records).
// Finer digits are cut off, never rounded up, so a written time never lies in
// the future of the instant it describes.
//
// `parse_iso_time` reads both ISO forms back: "YYYY-MM-DDTHH:MM:SS", an
// optional fraction of 1 to 9 digits, then "Z" or a "+HH:MM" / "-HH:MM"
// offset. A text without an offset is refused (its zone would be a guess), as
// is any malformed or impossible date or time (February 30, hour 24, second
// 60) and any instant the clock cannot hold; the failure is ValueError
// "Invalid ISO-8601 time" or "Time is out of range", never echoing the text.
//
// Only std::chrono calendar arithmetic is used: no locale, no time zone
// database, no shared state. Any thread may call any function.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tessary::core {

using TimePoint = std::chrono::system_clock::time_point;

std::string iso_utc_millis(TimePoint time);
std::string iso_utc_offset(TimePoint time);
double epoch_seconds(TimePoint time) noexcept;

TimePoint parse_iso_time(std::string_view text);

}  // namespace tessary::core
