/*
 * Turns values into truth values and text, and trims, maps, cuts, classifies and parses UTF-8
 * text. decode_at does the decoding for the trimming helpers and for next_code_point, while
 * code_point_length and cut_code_points merely skip continuation bytes. The three Unicode case
 * mappings share case_mapped, which validates the text before ICU runs. float_from_text strips its
 * input, rebuilds it as a plain literal and hands that to from_chars. No function keeps state
 * between calls.
 */
#include "core/text_rules.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>
#include <unicode/uchar.h>

#include "core/error.hpp"
#include "core/fraction.hpp"
#include "core/value_json.hpp"

namespace tessary::core {

namespace {

// Continuation bytes have the form 10xxxxxx, so the top two bits decide: 0xA9 & 0xC0 is 0x80 and
// matches, while the lead byte 0xC3 gives 0xC0 and does not.
bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0u) == 0x80u; }

// Decodes the well-formed UTF-8 sequence starting at text[i]; returns its
// length, or 0 when the bytes there are not one.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& code_point) noexcept {
  // The lead byte is read before any length check, so i must be below text.size(). code_point is
  // written on success alone; after a result of 0 it keeps whatever the caller had in it.
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80u) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2u && lead <= 0xDFu) {
    // 0xC0 and 0xC1 could start nothing but overlong forms, so the range begins at 0xC2. minimum
    // is the smallest code point that needs this many bytes. "é" is C3 A9: 0xC3 & 0x1F is 3, and
    // (3 << 6) | 0x29 is 0xE9, which passes the minimum of 0x80.
    length = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0u && lead <= 0xEFu) {
    length = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0u && lead <= 0xF4u) {
    length = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the view counts as malformed, and the loop below may then
  // index without further checks.
  if (text.size() - i < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[i + k]);
    if (!is_continuation(byte)) return 0;
    value = (value << 6) | (byte & 0x3Fu);
  }
  // The bit pattern alone admits values that are not characters: E0 80 80 decodes to 0, below the
  // minimum of 0x800; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, past the
  // last code point.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  code_point = value;
  return length;
}

// Bytes of white space at the start of `text`.
std::size_t leading_space(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t code_point = 0;
    const std::size_t length = decode_at(text, i, code_point);
    // A malformed byte ends the trim and stays in the text, as any other non-space character does.
    if (length == 0 || !is_space(code_point)) break;
    i += length;
  }
  return i;
}

// Bytes of white space at the end of `text`.
std::size_t trailing_space(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    // Walks back over at most three continuation bytes to the place where a lead byte should be.
    // With U+3000 (E3 80 80) at the end, start moves two steps, from the last 80 to E3.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start]))) --start;
    char32_t code_point = 0;
    // The view is cut at `end` so that the decoder cannot reach into bytes already counted as
    // trimmed.
    const std::size_t length = decode_at(text.substr(0, end), start, code_point);
    // The decoded sequence must fill start to end exactly. For the bytes 20 80 the walk back lands
    // on the space, whose length of 1 is not 2, so the stray byte stops the trim and the space
    // before it is kept.
    if (length != end - start || !is_space(code_point)) break;
    end = start;
  }
  return text.size() - end;
}

void require_utf8(std::string_view text) {
  if (!is_valid_utf8(text)) throw ValueError("Text is not valid UTF-8");
}

// Runs one ICU UTF-8 case mapping into a fresh string.
template <typename Mapping>
std::string case_mapped(std::string_view text, Mapping&& mapping) {
  require_utf8(text);
  std::string out;
  // The input size is a first guess, and the sink lets the string grow past it: the upper case of
  // "ŉ" takes three bytes instead of two.
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  // ICU functions return at once when they are entered with a failure code, so the status must
  // start out as success.
  UErrorCode status = U_ZERO_ERROR;
  mapping(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())), sink, status);
  if (U_FAILURE(status)) throw ValueError("Text could not be case mapped");
  return out;
}

// The root locale: no Turkish, Lithuanian or other language-specific rules,
// whatever the process locale is.
constexpr char ROOT_LOCALE[] = "";

// JSON has no spelling for non-finite numbers, so they are settled before the JSON formatter is
// called. The sign of a NaN is dropped.
std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return format_json_float(value);
}

template <typename I>
std::string integer_text(I value) {
  // The longest 64-bit texts, "-9223372036854775808" and "18446744073709551615", have 20
  // characters, so to_chars cannot run out of room. It writes no terminating zero, which is why
  // the length comes from result.ptr.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Reads one run of digits at `at`, single underscores allowed between two
// digits, appending the digits alone to `out`; false when no digit starts the
// run or an underscore does not stand between two digits.
bool read_digit_run(std::string_view text, std::size_t& at, std::string& out) {
  // A missing first digit is the one case that returns false, and then nothing has moved. At a
  // misplaced underscore the run simply ends: "1__0" yields "1" with `at` on the first underscore,
  // and float_from_text refuses the text because characters are left over.
  if (at >= text.size() || !is_ascii_digit(text[at])) return false;
  while (at < text.size()) {
    if (is_ascii_digit(text[at])) {
      out.push_back(text[at++]);
    } else if (text[at] == '_' && at + 1 < text.size() && is_ascii_digit(text[at + 1])) {
      // Skips the underscore alone. The digit after it has just been checked and is read on the
      // next pass, so a run cannot end on an underscore.
      ++at;
    } else {
      break;
    }
  }
  return true;
}

// Only `text` is folded, so `lower` must already be in lower case or nothing can match it.
bool equals_ascii_lower(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace

bool truth_value(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return false;
    case Value::Kind::Bool: return value.as_bool();
    case Value::Kind::Int: return value.as_int() != 0;
    case Value::Kind::Float: return value.as_float() != 0.0;  // NaN is true
    case Value::Kind::Text: return !value.as_text().empty();
    case Value::Kind::Fraction: return !fraction_of(value).is_zero();
    case Value::Kind::Path: return true;
    case Value::Kind::Tuple: return !value.as_tuple().items.empty();
    case Value::Kind::List: return !value.as_list().empty();
    case Value::Kind::Mapping: return !value.as_mapping().items.empty();
    case Value::Kind::FrozenDict: return !value.as_frozen().empty();
    case Value::Kind::Record: return true;
  }
  return true;
}

bool truth_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // Both zeros compare equal to 0.0 and are false; NaN differs from everything and is therefore
    // true.
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    // empty() treats a string as a single value, so look at the text itself.
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary: return !value.empty();
    case Json::value_t::discarded: return false;
  }
  return true;
}

// Scalars are written here directly, and a text comes back bare. Inside a container the same text
// is quoted, because containers go through the JSON writer.
std::string text_form(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return value.as_bool() ? "true" : "false";
    case Value::Kind::Int: return integer_text(value.as_int());
    case Value::Kind::Float: return float_text(value.as_float());
    case Value::Kind::Text: return value.as_text();
    case Value::Kind::Fraction: {
      const Rational& fraction = fraction_of(value);
      // A Rational is held in lowest terms with its sign on the numerator, so 6/8 is written "3/4"
      // and -4/2 has the denominator 1 and is written "-2".
      std::string out = boost::multiprecision::numerator(fraction).str();
      if (boost::multiprecision::denominator(fraction) != 1) {
        out += '/';
        out += boost::multiprecision::denominator(fraction).str();
      }
      return out;
    }
    case Value::Kind::Path: return value.as_path().text;
    // Tuples, lists, mappings, frozen dicts and records end here. What json_ready throws for a
    // value without a JSON form passes through to the caller.
    default: return to_compact_json(json_ready(value));
  }
}

std::string text_form(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer: return integer_text(value.get<std::int64_t>());
    // Unsigned numbers are read in their own type: 18446744073709551615 read as a signed 64-bit
    // integer would print as -1.
    case Json::value_t::number_unsigned: return integer_text(value.get<std::uint64_t>());
    case Json::value_t::number_float: return float_text(value.get<double>());
    case Json::value_t::string: return value.get_ref<const std::string&>();
    default: return to_compact_json(value);
  }
}

bool is_space(char32_t c) noexcept {
  // This line settles everything up to the space, and the next one the rest of ASCII, so the
  // longer list is tested only from U+0085 on. U+200B lies just outside the range that ends at
  // U+200A and is not white space here.
  if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string strip_text(std::string_view text) {
  // The front is removed before the end is measured. For a text of two spaces the view is then
  // empty and the second count is 0; measured on the original text, both counts would be 2 and
  // would remove more than there is.
  text.remove_prefix(leading_space(text));
  text.remove_suffix(trailing_space(text));
  return std::string(text);
}

// For a text that is all white space the offset equals the size, which substr accepts and answers
// with an empty view.
std::string lstrip_text(std::string_view text) { return std::string(text.substr(leading_space(text))); }

std::string rstrip_text(std::string_view text) {
  return std::string(text.substr(0, text.size() - trailing_space(text)));
}

// The default folding option leaves out the Turkic rules, so "I" folds to "i". The null argument
// means that no record of the edits is kept.
std::string casefold(std::string_view text) {
  return case_mapped(text, [](icu::StringPiece source, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, source, sink, nullptr, status);
  });
}

// Lower casing looks at context where folding does not: a capital sigma at the end of a word
// becomes "ς" here and "σ" in casefold. The two results are therefore not interchangeable as
// comparison keys.
std::string to_lower(std::string_view text) {
  return case_mapped(text, [](icu::StringPiece source, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToLower(ROOT_LOCALE, 0, source, sink, nullptr, status);
  });
}

std::string to_upper(std::string_view text) {
  return case_mapped(text, [](icu::StringPiece source, icu::ByteSink& sink, UErrorCode& status) {
    icu::CaseMap::utf8ToUpper(ROOT_LOCALE, 0, source, sink, nullptr, status);
  });
}

std::size_t code_point_length(std::string_view text) noexcept {
  std::size_t count = 0;
  // Counts the bytes that start something, without decoding: "aé" is 61 C3 A9, and A9 adds
  // nothing, so the result is 2.
  for (char c : text) count += is_continuation(static_cast<unsigned char>(c)) ? 0 : 1;
  return count;
}

std::string cut_code_points(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // The cut falls on the first byte of the next code point, so the previous one keeps all its
    // bytes. For "aéb" and a count of 2 the bytes are 61 C3 A9 62; at i = 3 two have been seen,
    // and the first three bytes are returned.
    if (seen == count) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

bool is_alpha(char32_t code_point) noexcept {
  // u_charType gives a category number, U_MASK turns it into a single bit, and U_GC_L_MASK has the
  // bits of all the letter categories set.
  return (U_MASK(u_charType(static_cast<UChar32>(code_point))) & U_GC_L_MASK) != 0;
}

bool is_decimal(char32_t code_point) noexcept {
  return u_charType(static_cast<UChar32>(code_point)) == U_DECIMAL_DIGIT_NUMBER;
}

std::size_t next_code_point(std::string_view text, std::size_t i, char32_t& code_point) noexcept {
  const std::size_t length = decode_at(text, i, code_point);
  if (length != 0) return length;
  // decode_at leaves code_point untouched on failure, so the replacement is set here. A real
  // U+FFFD in the text has length 3, which tells it apart from a malformed byte with length 1.
  code_point = 0xFFFD;
  return 1;
}

bool is_alnum(char32_t code_point) noexcept {
  // The numeric type covers more than decimal digits: "²" and "½" count here, although is_decimal
  // refuses them.
  return is_alpha(code_point) ||
         u_getIntPropertyValue(static_cast<UChar32>(code_point), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::optional<double> float_from_text(std::string_view text) {
  const std::string stripped = strip_text(text);
  std::string_view body = stripped;
  bool negative = false;
  // from_chars takes no leading plus, and the words below may carry a sign too, so the sign comes
  // off here and signed_value puts it back, also on zero and infinity. A second sign, as in "+-1",
  // is met where a digit or point must stand and is refused.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  const auto signed_value = [negative](double value) { return negative ? -value : value; };
  if (equals_ascii_lower(body, "inf") || equals_ascii_lower(body, "infinity")) {
    return signed_value(std::numeric_limits<double>::infinity());
  }
  if (equals_ascii_lower(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // The literal again without underscores, in the form from_chars reads.
  std::string literal;
  std::size_t at = 0;
  const bool whole_digits = read_digit_run(body, at, literal);
  // The number of digits before the point, needed if from_chars reports a range error: "1_000.25"
  // becomes the literal "1000.25" with a whole_length of 4.
  const std::size_t whole_length = literal.size();
  bool fraction_digits = false;
  if (at < body.size() && body[at] == '.') {
    literal.push_back('.');
    ++at;
    fraction_digits = read_digit_run(body, at, literal);
  }
  // Digits on one side of the point are enough, so ".5" and "5." pass, while a lone "." or an
  // empty text ends here.
  if (!whole_digits && !fraction_digits) return std::nullopt;
  long exponent = 0;
  if (at < body.size() && (body[at] == 'e' || body[at] == 'E')) {
    ++at;
    bool negative_exponent = false;
    if (at < body.size() && (body[at] == '+' || body[at] == '-')) negative_exponent = body[at++] == '-';
    std::string exponent_digits;
    if (!read_digit_run(body, at, exponent_digits)) return std::nullopt;
    // Long runs of exponent digits only say "far beyond the range".
    const std::size_t first = std::min(exponent_digits.find_first_not_of('0'), exponent_digits.size());
    const std::string_view significant = std::string_view(exponent_digits).substr(first);
    // Leading zeros are gone by now, so "0000012" is 12 and a run of zeros alone is 0. At most six
    // digits reach stol, which therefore cannot overflow; a longer run becomes 1000000.
    exponent = significant.size() > 6 ? 1000000 : (significant.empty() ? 0 : std::stol(std::string(significant)));
    if (negative_exponent) exponent = -exponent;
    literal += 'e' + std::to_string(exponent);
  }
  // Anything left over refuses the whole text: the comma in "1,000", the x in "0x10" or a space
  // between two numbers.
  if (at != body.size()) return std::nullopt;

  double value = 0.0;
  const auto [end, error] =
      std::from_chars(literal.data(), literal.data() + literal.size(), value, std::chars_format::general);
  // On a range error from_chars leaves value unchanged, so the result has to be worked out from
  // the literal.
  if (error == std::errc::result_out_of_range) {
    // Beyond the range or below it: the decimal order of the first
    // significant digit tells which.
    const std::string_view mantissa = std::string_view(literal).substr(0, literal.find('e'));
    const std::size_t first_significant = mantissa.find_first_of("123456789");
    // A mantissa of zeros is zero whatever the exponent says.
    if (first_significant == std::string_view::npos) return signed_value(0.0);
    // The power of ten of the first non-zero digit. In "123e400" it is 3 - 0 - 1 = 2, and 402 is
    // positive, so the result is infinite. In ".001e-400" the digit 1 is at index 3 and
    // whole_length is 0, which gives -3, and -403 means zero. The point itself takes up one index,
    // so the second case needs no correction by one.
    const long digit_order = first_significant < whole_length ? static_cast<long>(whole_length - first_significant) - 1
                                                              : -static_cast<long>(first_significant - whole_length);
    return signed_value(digit_order + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0);
  }
  if (error != std::errc() || end != literal.data() + literal.size()) return std::nullopt;
  return signed_value(value);
}

bool is_ascii_digits(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint64_t> ascii_digits_value(std::string_view text, std::size_t max_digits) noexcept {
  // Nineteen digits reach at most 9999999999999999999, below 2^64, so the loop cannot wrap even if
  // a caller passes a larger limit. Leading zeros count towards the limit: "007" with max_digits 2
  // gives nothing.
  if (text.size() > std::min<std::size_t>(max_digits, 19) || !is_ascii_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

std::optional<std::uint64_t> ascii_digits_saturated(std::string_view text) noexcept {
  if (!is_ascii_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test is turned round because value * 10 + digit could itself wrap. With value
    // 1844674407370955161, a digit 5 still fits and gives exactly 2^64 - 1, while a digit 6 lowers
    // the bound to 1844674407370955160 and saturates. Once reached, the maximum stays, as it
    // exceeds the bound for every digit.
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  // The argument is a char, so this calls the one-byte overload and does not recurse. The bytes of
  // multi-byte UTF-8 sequences lie outside A-Z and pass unchanged.
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

}  // namespace tessary::core
