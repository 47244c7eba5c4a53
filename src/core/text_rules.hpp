// text_rules.hpp — value rules phrased in a dynamic language's terms.
//
// The system's rules say "its truth value", "its text form", "trimmed",
// "case-folded", "N characters", "rounded half to even". Each rule lives here
// once, and every component calls these helpers instead of improvising:
//
// - truth value: null, false, 0, 0.0 (either sign), the zero fraction and
//   empty text, tuple, list or mapping are false; everything else, NaN, paths
//   and records included, is true;
// - text form: "null", "true", "false", integers in decimal, floats in the
//   project float layout ("100.0", "1e+16") with "nan", "inf" and "-inf" for
//   non-finite values, text as itself, fractions as "n/d" (or "n" when whole),
//   paths as their text, containers as compact JSON of their JSON-ready form
//   (TypeError or ValueError where that form does not exist);
// - trimming with the full Unicode white-space set of str.strip();
// - case mapping through ICU's full, locale-independent mappings (casefold of
//   "Straße" is "strasse", upper of "ß" is "SS");
// - lengths and cuts in code points, never splitting a UTF-8 sequence;
// - letter and digit classes by Unicode general category;
// - rounding half to even, on doubles, with the exact semantics of round(x)
//   and round(x, n) (round(2.675, 2) is 2.67: the double is 2.67499999...);
// - the number a text converts to, read as float() reads it.
//
// Text is UTF-8. The case mappings refuse malformed UTF-8 with ValueError
// "Text is not valid UTF-8"; the other text helpers never fail and treat a
// malformed byte as one non-space character. All functions are pure and may be
// called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::core {

bool truth_value(const Value& value);
bool truth_value(const Json& value);

std::string text_form(const Value& value);
std::string text_form(const Json& value);

// True for U+0009-U+000D, U+001C-U+001F, U+0020, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_space(char32_t code_point) noexcept;

std::string strip_text(std::string_view text);
std::string lstrip_text(std::string_view text);
std::string rstrip_text(std::string_view text);

std::string casefold(std::string_view text);
// ASCII letters only, every other byte as it is: for protocol words, media
// types, schemes and file extensions, which are compared without regard to
// case in ASCII alone (never the user's text, which `to_lower` folds).
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// One byte: A-Z and a-z mapped, every other byte as it is (never the
// process locale's table, which GTK sets).
constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// The code point whose UTF-8 sequence starts at text[i] (i < text.size())
// and the length of that sequence; a byte that does not start a well-formed
// sequence gives U+FFFD and length 1, so a walk always advances.
std::size_t next_code_point(std::string_view text, std::size_t i, char32_t& code_point) noexcept;

// Number of code points (for malformed text: of bytes that do not continue a
// sequence).
std::size_t code_point_length(std::string_view text) noexcept;
// The first `count` code points of `text` (all of it when shorter).
std::string cut_code_points(std::string_view text, std::size_t count);

// General category L* (Lu, Ll, Lt, Lm, Lo).
bool is_alpha(char32_t code_point) noexcept;
// General category Nd.
bool is_decimal(char32_t code_point) noexcept;
// A letter or any character with a numeric value (Nd, Nl, No and the
// ideographic numerals), as str.isalnum() counts them.
bool is_alnum(char32_t code_point) noexcept;

// True when `text` is one or more ASCII digits 0-9 and nothing else (no sign,
// no white space, no other script's digits).
bool is_ascii_digits(std::string_view text) noexcept;
// The value of `text` when it is ASCII digits alone, at most `max_digits` of
// them (at most 19, so the value always fits); else nothing.
std::optional<std::uint64_t> ascii_digits_value(std::string_view text, std::size_t max_digits = 19) noexcept;
// The value of ASCII digits of any length, a value past 2^64 - 1 read as
// 2^64 - 1 (a declared length too large for any cap); else nothing.
std::optional<std::uint64_t> ascii_digits_saturated(std::string_view text) noexcept;

// The number `text` converts to, as the dynamic language's float() reads a
// text: white space around it ignored (the set of `strip_text`), an optional
// sign, then decimal digits with an optional point and an optional exponent
// ("12", "-0.5", ".5", "5.", "1e-3", "1_000.25"; an underscore only between
// two digits), or "inf", "infinity" or "nan" in any case. A value beyond the
// double range becomes an infinity of its sign, one below it a zero of its
// sign. Nothing for any other text (empty, hexadecimal, thousands commas,
// non-ASCII digits).
std::optional<double> float_from_text(std::string_view text);

}  // namespace tessary::core
