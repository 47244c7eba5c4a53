/*
 * Turns numbers into text that is the same on every machine. The floating-point writers first
 * refuse non-finite values, then go through std::to_chars or the JSON float writer, while whole
 * numbers are grouped by hand from their decimal digits.
 */
#include "core/number_text.hpp"

#include <charconv>
#include <cmath>

#include "core/error.hpp"
#include "core/json_text.hpp"

namespace tessary::core {

namespace {

void require_finite(double value) {
  if (!std::isfinite(value)) throw ValueError("Numbers in media commands must be finite");
}

std::string with_precision(double value, std::chars_format format, int precision) {
  require_finite(value);
  // A fixed double below 1e308 with up to 17 decimals, or any general form,
  // fits comfortably.
  char buffer[400];
  // A precision too large for the buffer makes to_chars report an error, which becomes a
  // ValueError rather than cut-off text.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
  if (written.ec != std::errc()) throw ValueError("Number cannot be written");
  return std::string(buffer, written.ptr);
}

}  // namespace

std::string seconds_text(double seconds) {
  std::string text = with_precision(seconds, std::chars_format::fixed, 12);
  const auto point = text.find('.');
  // The loop stops at the point at the latest, so zeros of the whole part survive:
  // "100.000000000000" becomes "100." and then "100".
  if (point != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  return text;
}

std::string general_text(double value, int significant_digits) {
  return with_precision(value, std::chars_format::general, significant_digits < 1 ? 1 : significant_digits);
}

std::string fixed_text(double value, int decimals) {
  return with_precision(value, std::chars_format::fixed, decimals < 0 ? 0 : decimals);
}

std::string shortest_text(double value) {
  require_finite(value);
  return format_json_float(value);
}

std::string grouped_text(std::int64_t value) {
  const std::string digits = std::to_string(value);
  const std::size_t start = value < 0 ? 1 : 0;
  std::string out = digits.substr(0, start);
  for (std::size_t i = start; i < digits.size(); ++i) {
    // Counts the digits still to come: in "-12345" the comma falls at i = 3, where 6 - 3 = 3.
    // Without `i > start`, "-123" would become "-,123".
    if (i > start && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace tessary::core
