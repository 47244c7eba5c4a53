/*
 * Reads loosely typed node parameters into text, flags, whole numbers, decimals and doubles. Each
 * reader looks the name up, settles the absent case with the caller's fallback and then converts
 * by the kind of value found. Whole numbers go through one shared conversion that also serves
 * values already read. Callers must pass `low` not above `high`, since the bounds go to
 * std::clamp.
 */
#include "providers/param_values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/error.hpp"
#include "core/text_rules.hpp"

namespace tessary::providers {
namespace {

[[noreturn]] void not_whole(std::string_view name) {
  throw ValueError("Parameter " + std::string(name) + " must be a whole number");
}

std::int64_t bounded(double value, std::int64_t low, std::int64_t high) {
  // Compared as doubles first, so a magnitude beyond int64 never converts.
  if (value <= static_cast<double>(low)) return low;
  // The largest int64 becomes 2^63 as a double, one more than the type holds. Comparing with >=
  // stops that value before the cast, which would be undefined. Infinities end at these two
  // comparisons too.
  if (value >= static_cast<double>(high)) return high;
  // 3.9 becomes 3 and -3.9 becomes -3. The second clamp works on exact integers, because large
  // bounds may have been rounded as doubles.
  return std::clamp(static_cast<std::int64_t>(std::trunc(value)), low, high);
}

}  // namespace

const core::Value* find_param(const core::Mapping& params, std::string_view name) noexcept { return params.find(name); }

std::string text_param(const core::Mapping& params, std::string_view name, std::string_view fallback) {
  const core::Value* value = params.find(name);
  if (value == nullptr || value->is_null()) return std::string(fallback);
  return core::text_form(*value);
}

bool flag_param(const core::Mapping& params, std::string_view name, bool fallback) {
  const core::Value* value = params.find(name);
  // Unlike the other readers, a null that is present does not take the fallback; its truth value
  // is used.
  if (value == nullptr) return fallback;
  return core::truth_value(*value);
}

std::int64_t clamp_whole_value(const core::Value& value, std::string_view name, std::int64_t low, std::int64_t high) {
  // True counts as 1 and false as 0, still within the bounds: true with a low of 2 gives 2.
  if (value.is_bool()) return std::clamp<std::int64_t>(value.as_bool() ? 1 : 0, low, high);
  if (value.is_int()) return std::clamp(value.as_int(), low, high);
  if (value.is_float()) {
    const double number = value.as_float();
    // NaN compares false with both bounds and would reach the integer cast.
    if (std::isnan(number)) not_whole(name);
    return bounded(number, low, high);
  }
  if (value.is_text()) {
    // A whole number written as text, as the dynamic language's int() reads
    // it: optional sign and ASCII digits, white space around allowed.
    const std::string text = core::strip_text(value.as_text());
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      digits.remove_prefix(1);
    }
    // Only one sign was removed, so "+-5" is refused here.
    if (!core::is_ascii_digits(digits)) not_whole(name);
    std::int64_t parsed = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
    // Only digits are left, so a failure here means too large a number, and the sign picks the
    // bound. The magnitude is parsed without its sign, so the smallest int64 also lands here and
    // correctly gives `low`.
    if (error == std::errc::result_out_of_range || end != digits.data() + digits.size()) return negative ? low : high;
    return std::clamp(negative ? -parsed : parsed, low, high);
  }
  not_whole(name);
}

std::int64_t clamp_whole(const core::Mapping& params, std::string_view name, std::int64_t fallback, std::int64_t low,
                         std::int64_t high) {
  const core::Value* value = params.find(name);
  // The fallback is clamped here, while `clamp_number` returns its fallback untouched even outside
  // the range.
  if (value == nullptr || value->is_null()) return std::clamp(fallback, low, high);
  return clamp_whole_value(*value, name, low, high);
}

core::Decimal decimal_param(const core::Mapping& params, std::string_view name, const core::Decimal& fallback) {
  const core::Value* value = params.find(name);
  if (value == nullptr || value->is_null()) return fallback;
  if (value->is_int()) return core::Decimal(value->as_int());
  if (value->is_float()) return core::Decimal::from_double(value->as_float());
  if (value->is_text()) return core::Decimal::parse(value->as_text());
  throw ValueError("Parameter " + std::string(name) + " must be a number");
}

double clamp_number(const core::Mapping& params, std::string_view name, double fallback, double low, double high) {
  const core::Value* value = params.find(name);
  if (value == nullptr || value->is_null()) return fallback;
  std::optional<double> number;
  if (value->is_number()) number = value->as_number();
  if (value->is_text()) number = core::float_from_text(value->as_text());
  // Infinity is an error here, whereas `clamp_whole_value` turns it into the nearer bound.
  if (!number || !std::isfinite(*number)) {
    throw ValueError("Parameter " + std::string(name) + " must be a number");
  }
  return std::clamp(*number, low, high);
}

}  // namespace tessary::providers
