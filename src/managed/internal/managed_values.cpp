/*
 * Reads parameters and JSON members into exact C++ values, answering with an empty optional where
 * a value does not fit. The parameter readers share one lookup that treats null as absent, and
 * whole_or passes what it finds to whole_of, the central conversion. The JSON readers are
 * stricter: they check the stored type and never parse text into numbers. The remaining helpers
 * map case, presize objects and print tiers.
 */
#include "managed/internal/managed_values.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/json_numbers.hpp"
#include "core/text_rules.hpp"

namespace tessary::managed::internal {

const core::Value* given(const core::Mapping& params, std::string_view name) noexcept {
  const core::Value* value = params.find(name);
  return value == nullptr || value->is_null() ? nullptr : value;
}

std::string text_or(const core::Mapping& params, std::string_view name, std::string_view fallback) {
  const core::Value* value = given(params, name);
  return value == nullptr ? std::string(fallback) : core::text_form(*value);
}

bool flag_or(const core::Mapping& params, std::string_view name, bool fallback) {
  const core::Value* value = given(params, name);
  return value == nullptr ? fallback : core::truth_value(*value);
}

std::optional<std::int64_t> whole_of(const core::Value& value) noexcept {
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  if (value.is_int()) return value.as_int();
  if (value.is_float()) {
    // Truncated before the range test: 2.9 gives 2 and -2.9 gives -2. NaN and infinities survive
    // trunc and are refused next.
    const double number = std::trunc(value.as_float());
    // Both bounds compared as doubles: 2^63 itself is out of range.
    if (!std::isfinite(number) || number < -9.223372036854775808e18 || number >= 9.223372036854775808e18) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  if (!value.is_text()) return std::nullopt;
  // The function is noexcept, so an exception leaving it would end the process; the copy made for
  // stripping can throw.
  try {
    const std::string text = core::strip_text(value.as_text());
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
      negative = digits.front() == '-';
      // The sign is removed by hand because from_chars does not accept a plus. A lone sign leaves
      // an empty range, which from_chars would reject too.
      digits.remove_prefix(1);
    }
    if (!core::is_ascii_digits(digits)) return std::nullopt;
    std::uint64_t magnitude = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    // Digits beyond the unsigned 64-bit range are reported as an error here; the sign decides the
    // tighter limit below.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (negative) {
      // The negative side reaches one further: a magnitude of 2^63 is allowed and becomes
      // INT64_MIN.
      if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1u) return std::nullopt;
      // Negated while unsigned, where wrapping is defined; negating 2^63 as a signed number would
      // overflow.
      return static_cast<std::int64_t>(0u - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  } catch (...) {
    return std::nullopt;  // only allocation can fail here
  }
}

std::optional<std::int64_t> strict_whole_of(const core::Value& value) noexcept {
  if (value.is_bool()) return std::nullopt;
  // 2.0 passes and 2.5 does not. NaN differs from itself and stops here, while an infinity equals
  // its own truncation and is refused by whole_of.
  if (value.is_float() && value.as_float() != std::trunc(value.as_float())) return std::nullopt;
  return whole_of(value);
}

// The fallback covers only a missing or null parameter; text such as "abc" gives nothing, so
// callers can tell a default from a bad value.
std::optional<std::int64_t> whole_or(const core::Mapping& params, std::string_view name, std::int64_t fallback) {
  const core::Value* value = given(params, name);
  return value == nullptr ? std::optional<std::int64_t>(fallback) : whole_of(*value);
}

std::optional<std::int64_t> json_integer(const core::Json* value) noexcept {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // nlohmann keeps non-negative parsed integers as unsigned, so values above INT64_MAX can occur
  // and would turn negative if cast unchecked.
  if (value->is_number_unsigned()) {
    const auto unsigned_value = value->get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(unsigned_value);
  }
  return value->get<std::int64_t>();
}

std::optional<std::string> json_text(const core::Json& object, std::string_view key) {
  const core::Json* value = core::find_member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // Returns a copy, which stays valid after the object is gone, unlike the result of text_view.
  return value->get<std::string>();
}

std::optional<std::string_view> text_view(const core::Json& object, std::string_view key) noexcept {
  const std::string* text = core::text_member(object, key);
  if (text == nullptr) return std::nullopt;
  return std::string_view(*text);
}

std::optional<double> json_number(const core::Json* value) noexcept {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  // Integers are converted too, and above 2^53 may lose their last digits.
  const double number = value->get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

namespace {

bool is_ascii(std::string_view text) noexcept {
  // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
  // the cast.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string lower(std::string_view text) { return is_ascii(text) ? core::ascii_lower(text) : core::to_lower(text); }

std::string upper(std::string_view text) { return is_ascii(text) ? core::ascii_upper(text) : core::to_upper(text); }

core::Json object_with(std::size_t members) {
  core::Json object = core::Json::object();
  // Needs an object type that has reserve, which nlohmann's default std::map storage lacks.
  object.get_ref<core::Json::object_t&>().reserve(members);
  return object;
}

std::string tier_text(std::int64_t tier) { return std::to_string(tier); }

}  // namespace tessary::managed::internal
