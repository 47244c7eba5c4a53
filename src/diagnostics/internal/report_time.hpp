// report_time.hpp — the time texts of reports, consents and decisions.
//
// Clocks answer epoch seconds as doubles. A time is written the way the rest
// of the reports' world writes one: rounded to whole microseconds (ties to
// even, so 0.1239996 s is 124 ms and not 123) and then cut to milliseconds,
// "YYYY-MM-DDTHH:MM:SS.mmmZ". Pure; any thread.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>

#include "core/decimal.hpp"
#include "core/time_text.hpp"

namespace tessary::diagnostics {

inline std::string report_timestamp_at(double epoch_seconds) {
  const double whole = std::floor(epoch_seconds);
  const auto micros = static_cast<std::int64_t>(core::round_half_even((epoch_seconds - whole) * 1e6));
  const std::int64_t total = static_cast<std::int64_t>(whole) * 1'000'000 + micros;
  return core::iso_utc_millis(core::TimePoint(std::chrono::microseconds(total)));
}

}  // namespace tessary::diagnostics
