/*
 * Converts JSON documents and the program's own values to numbers and text, with conversions and
 * error messages in the manner of Python's float() and int(). Booleans count as 1 and 0, text is
 * parsed, and a kind that cannot be converted raises TypeError, while a bad or oversized number
 * raises ValueError. The overloads for both value types share the same helpers for text and
 * doubles, so equal input gives equal results.
 */
#include "core/json_numbers.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "core/value.hpp"

namespace tessary::core {
namespace {

// Names only the kinds that get as far as a refusal; numbers, booleans and text are converted
// before.
const char* type_name_of(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "NoneType";
  if (value.is_array()) return "list";
  if (value.is_object()) return "dict";
  return "object";
}

// The function name also selects the wording: "real number" for float, "number" for the rest.
[[noreturn]] void refuse_type(const char* function, const nlohmann::ordered_json& value) {
  throw TypeError(std::string(function) + "() argument must be a string or a " +
                  (std::string(function) == "float" ? "real number" : "number") + ", not '" + type_name_of(value) + "'");
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A decimal integer text: optional sign, digits with single underscores
// between them, white space around it.
std::optional<std::int64_t> int_from_text(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    // White space was removed before the sign only, so "- 5" fails later at the space.
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the most negative value fits.
  std::int64_t total = 0;
  // An underscore needs a digit before it and something after it: "1_000" is 1000, while "_1",
  // "1_" and "1__0" are refused.
  bool previous_digit = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      if (!previous_digit || i + 1 == text.size()) return std::nullopt;
      previous_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, because signed overflow is undefined. Division rounds toward zero,
    // which makes the bound exact: at -922337203685477580 a final 8 still fits and a 9 throws. The
    // throw comes before later characters are looked at, so an overlong number followed by a
    // letter is reported as out of range.
    if (total < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
      throw ValueError("integer out of range");
    }
    total = total * 10 - digit;
    previous_digit = true;
  }
  if (!negative) {
    // The lowest value has no positive counterpart: "-9223372036854775808" is accepted, the same
    // digits without the sign are not.
    if (total == std::numeric_limits<std::int64_t>::min()) throw ValueError("integer out of range");
    total = -total;
  }
  return total;
}

double float_of_text(const std::string& text) {
  if (const auto number = float_from_text(text)) return *number;
  throw ValueError("could not convert string to float: " + quoted_repr(text));
}

// Malformed text is reported here, with the text quoted; a number that is too large has already
// thrown inside int_from_text.
std::int64_t int_of_text(const std::string& text) {
  if (const auto number = int_from_text(text)) return *number;
  throw ValueError("invalid literal for int() with base 10: " + quoted_repr(text));
}

std::int64_t int_of_double(double number) {
  if (std::isnan(number)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(number)) throw ValueError("cannot convert float infinity to integer");
  // Drops the fraction toward zero, so -2.7 gives -2. The range must be checked before the cast,
  // which is undefined for values that do not fit.
  const double truncated = std::trunc(number);
  // 2^63 is exactly representable; every double below it converts exactly.
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) {
    throw ValueError("integer out of range");
  }
  return static_cast<std::int64_t>(truncated);
}

}  // namespace

std::string quoted_repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping: it's becomes "it's", but a text with both
  // kinds gets single quotes and a backslash before each inner one.
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (const char c : text) {
    // Only backslashes and the chosen quote are escaped; line breaks and other control characters
    // pass through unchanged.
    if (c == '\\' || c == quote) out.push_back('\\');
    out.push_back(c);
  }
  out.push_back(quote);
  return out;
}

bool json_truthy(const nlohmann::ordered_json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  // NaN differs from zero and so counts as true; negative zero equals zero and counts as false.
  if (value.is_number_float()) return value.get<double>() != 0.0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() != 0;
  if (value.is_number()) return value.get<std::int64_t>() != 0;
  return !value.empty();
}

std::string text_of(const nlohmann::ordered_json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // Numbers, arrays and objects come out as compact JSON. The dump throws when text inside them is
  // not valid UTF-8.
  return value.dump();
}

double float_of(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return float_of_text(value.get_ref<const std::string&>());
  refuse_type("float", value);
}

std::int64_t int_of(const nlohmann::ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Unsigned values also answer yes to is_number_integer; they are left to the next branch, which
  // checks their range.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw ValueError("integer out of range");
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_float()) return int_of_double(value.get<double>());
  if (value.is_string()) return int_of_text(value.get_ref<const std::string&>());
  refuse_type("int", value);
}

double float_of(const Value& value) {
  if (value.is_bool()) return value.as_bool() ? 1.0 : 0.0;
  if (value.is_number()) return value.as_number();
  if (value.is_text()) return float_of_text(value.as_text());
  throw TypeError("float() argument must be a string or a real number, not '" + type_name(value) + "'");
}

std::int64_t int_of(const Value& value) {
  if (value.is_bool()) return value.as_bool() ? 1 : 0;
  // Integers are returned directly, since a detour through double would lose digits beyond 2^53.
  if (value.is_int()) return value.as_int();
  if (value.is_float()) return int_of_double(value.as_float());
  if (value.is_text()) return int_of_text(value.as_text());
  throw TypeError("int() argument must be a string or a number, not '" + type_name(value) + "'");
}

}  // namespace tessary::core
