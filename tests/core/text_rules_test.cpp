/*
 * Pins down the rules that turn values and text into truth values, text forms, trimmed or
 * case-mapped text, character classes and numbers. Cases sit mainly in tables, so a new rule
 * usually needs just a new row. Malformed UTF-8 fares differently by function: trimming carries
 * bad bytes along, decoding turns them into U+FFFD, and the Unicode case mappings throw
 * ValueError. Number parsing reports a refusal through an empty optional, not an exception.
 */
#include "core/text_rules.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/fraction.hpp"

namespace tessary::core {
namespace {

// NaN never equals itself, so an equality check on it would fail even for a right answer; the
// tests look at its text or use std::isnan.
const double NA_N = std::numeric_limits<double>::quiet_NaN();
const double INFINITE = std::numeric_limits<double>::infinity();

// Zero is false as an integer, float or fraction, and so is an empty string, list, tuple or
// mapping. Emptiness goes by member count, not content: a list holding one null is true. NaN is
// true, and so are a Path with empty text and a Record without members.
TEST(TextRules, TruthValueOfValues) {
  Mapping one_member;
  one_member.set("a", 1);
  const struct {
    Value value;
    bool truth;
  } cases[] = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {-3, true},
      {0.0, false},
      {-0.0, false},
      {NA_N, true},
      {0.25, true},
      {"", false},
      {" ", true},
      {"0", true},
      {Tuple{}, false},
      {Tuple{{0}}, true},
      {List{}, false},
      {List{nullptr}, true},
      {Mapping{}, false},
      {one_member, true},
      {FrozenDict(), false},
      {FrozenDict(one_member), true},
      {make_fraction(0, 5), false},
      {make_fraction(1, 3), true},
      {Path{""}, true},
      {Record{"Thing", {}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(truth_value(c.value), c.truth) << type_name(c.value);
}

TEST(TextRules, TruthValueOfJson) {
  const struct {
    const char* document;
    bool truth;
  } cases[] = {
      {"null", false}, {"false", false}, {"true", true}, {"0", false},           {"0.0", false},
      {"-0.0", false}, {"-1", true},     {"1.5", true},  {"\"\"", false},        {"\"0\"", true},
      {"[]", false},   {"[0]", true},    {"{}", false},  {"{\"a\":null}", true},
  };
  for (const auto& c : cases) EXPECT_EQ(truth_value(parse_json(c.document)), c.truth) << c.document;
  EXPECT_FALSE(truth_value(Json(std::uint64_t{0})));
  EXPECT_TRUE(truth_value(Json(std::numeric_limits<std::uint64_t>::max())));
}

// A string on its own comes out bare, but inside a list or mapping it is quoted as JSON. The
// mapping keeps its insertion order, b before a, whereas the FrozenDict made from it writes a
// first. Fractions appear reduced: 6/4 gives 3/2, and -4/2 gives -2 with no denominator.
TEST(TextRules, TextFormOfValues) {
  Mapping mapping;
  mapping.set("b", 1);
  mapping.set("a", List{2.0, "\xC3\xA9"});
  const struct {
    Value value;
    const char* text;
  } cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {-42, "-42"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {100.0, "100.0"},
      {1e16, "1e+16"},
      {1e-5, "1e-05"},
      {0.1, "0.1"},
      {-0.0, "-0.0"},
      {NA_N, "nan"},
      {INFINITE, "inf"},
      {-INFINITE, "-inf"},
      {"h\xC3\xA9llo", "h\xC3\xA9llo"},
      {Tuple{{1, "a"}}, "[1,\"a\"]"},
      {mapping, "{\"b\":1,\"a\":[2.0,\"\xC3\xA9\"]}"},
      {FrozenDict(mapping), "{\"a\":[2.0,\"\xC3\xA9\"],\"b\":1}"},
      {make_fraction(6, 4), "3/2"},
      {make_fraction(-4, 2), "-2"},
      {Path{"/tmp/x y"}, "/tmp/x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_form(c.value), c.text) << type_name(c.value);
  EXPECT_THROW(text_form(Value(Record{"Thing", {}})), TypeError);
  // Inside a container the stricter JSON rules apply. A fraction has a text of its own but no JSON
  // form, hence the TypeError, and NaN, which gives nan when alone, raises ValueError in a list.
  EXPECT_THROW(text_form(Value(List{make_fraction(1, 2)})), TypeError);
  EXPECT_THROW(text_form(Value(List{NA_N})), ValueError);
}

TEST(TextRules, TextFormOfJson) {
  EXPECT_EQ(text_form(Json(nullptr)), "null");
  EXPECT_EQ(text_form(Json(false)), "false");
  EXPECT_EQ(text_form(Json(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(text_form(Json(-7)), "-7");
  EXPECT_EQ(text_form(Json(-1.5)), "-1.5");
  EXPECT_EQ(text_form(Json(3.0)), "3.0");
  EXPECT_EQ(text_form(Json(NA_N)), "nan");
  EXPECT_EQ(text_form(Json(-INFINITE)), "-inf");
  EXPECT_EQ(text_form(Json("x \"y\"")), "x \"y\"");
  EXPECT_EQ(text_form(parse_json(R"({"k": [1, null, "\u00e9"], "a": {}})")), "{\"k\":[1,null,\"\xC3\xA9\"],\"a\":{}}");
}

TEST(TextRules, StripUsesTheFullWhiteSpaceSet) {
  // The columns after the input are the results of trimming both ends, the left end and the right
  // end.
  const struct {
    const char *text, *both, *left, *right;
  } cases[] = {
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"", "", "", ""},
      {" \t\n ", "", "", ""},
      {"\t\n\v\f\r\x1C\x1D\x1E\x1Fx\x1F", "x", "x\x1F", "\t\n\v\f\r\x1C\x1D\x1E\x1Fx"},
      // U+00A0, U+2000 ... U+3000, U+205F
      {"\xC2\xA0\xE2\x80\x80x\xE3\x80\x80\xE2\x81\x9F", "x", "x\xE3\x80\x80\xE2\x81\x9F", "\xC2\xA0\xE2\x80\x80x"},
      // U+0085, U+2028, U+2029, U+202F, U+1680, U+200A
      {"\xC2\x85x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE1\x9A\x80\xE2\x80\x8A", "x",
       "x\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE1\x9A\x80\xE2\x80\x8A", "\xC2\x85x"},
      // Zero-width space U+200B, U+FEFF and U+180E are not white space.
      {"\xE2\x80\x8B x \xE2\x80\x8B", "\xE2\x80\x8B x \xE2\x80\x8B", "\xE2\x80\x8B x \xE2\x80\x8B",
       "\xE2\x80\x8B x \xE2\x80\x8B"},
      {"\xEF\xBB\xBFx ", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx ", "\xEF\xBB\xBFx"},
      {"\xE1\xA0\x8E", "\xE1\xA0\x8E", "\xE1\xA0\x8E", "\xE1\xA0\x8E"},
      // An astral character between ideographic spaces.
      {"\xE3\x80\x80\xF0\x9F\x98\x80\xE3\x80\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80\xE3\x80\x80",
       "\xE3\x80\x80\xF0\x9F\x98\x80"},
      // Text whose last character is multi-byte but not white space.
      {" caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9", " caf\xC3\xA9"},
      // Malformed bytes count as ordinary characters.
      {" x\xFF ", "x\xFF", "x\xFF ", " x\xFF"},
      {"\xA0 ", "\xA0", "\xA0 ", "\xA0"},
      {" \xC2", "\xC2", "\xC2", " \xC2"},
      {"\x80\x80\x80\x80 ", "\x80\x80\x80\x80", "\x80\x80\x80\x80 ", "\x80\x80\x80\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_text(c.text), c.both) << c.text;
    EXPECT_EQ(lstrip_text(c.text), c.left) << c.text;
    EXPECT_EQ(rstrip_text(c.text), c.right) << c.text;
  }
}

TEST(TextRules, WhiteSpaceCodePoints) {
  for (char32_t c : {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,  0x85,
                     0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Many refused points sit right beside accepted ones, such as 0x84 and 0x86 around 0x85, to
  // catch a range that is one too wide. 0x110000 lies past the last code point and must still give
  // false.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1B, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF, 0x200B, 0x2027, 0x202A,
                     0x205E, 0x2060, 0x3001, 0xFEFF, 0x110000}) {
    EXPECT_FALSE(is_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(TextRules, CaseMappingsUseFullUnicodeRules) {
  // Some literals are split because a hex escape swallows as many hex digits as follow: in one
  // piece, \x9F and the letter e would form a single escape too large for a char.
  const struct {
    const char *text, *folded, *lower, *upper;
  } cases[] = {
      {"Stra\xC3\x9F"
       "e",
       "strasse",
       "stra\xC3\x9F"
       "e",
       "STRASSE"},
      {"HeLLo", "hello", "hello", "HELLO"},
      // Final sigma: lower-casing sees the word end, folding does not.
      {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x83", "\xCE\xB1\xCF\x82", "\xCE\x91\xCE\xA3"},
      // The ligature fi folds and upper-cases to two letters.
      {"\xEF\xAC\x81", "fi", "\xEF\xAC\x81", "FI"},
      // Capital I with dot above lowers to i and a combining dot (no Turkish rules).
      {"\xC4\xB0", "i\xCC\x87", "i\xCC\x87", "\xC4\xB0"},
      {"I", "i", "i", "I"},
      // Deseret capital long I (astral).
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},
      // Apostrophe n upper-cases to two characters.
      {"\xC5\x89", "\xCA\xBCn", "\xC5\x89", "\xCA\xBCN"},
      {"", "", "", ""},
      {"123 _-", "123 _-", "123 _-", "123 _-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(casefold(c.text), c.folded) << c.text;
    EXPECT_EQ(to_lower(c.text), c.lower) << c.text;
    EXPECT_EQ(to_upper(c.text), c.upper) << c.text;
  }
  EXPECT_EQ(casefold("Stra\xC3\x9F"
                     "e"),
            casefold("STRASSE"));
  for (const char* bad : {"\xFF", "a\xC3", "\xED\xA0\x80"}) {
    EXPECT_THROW(casefold(bad), ValueError);
    EXPECT_THROW(to_lower(bad), ValueError);
    EXPECT_THROW(to_upper(bad), ValueError);
  }
}

// Counts are in code points, not bytes. With the accented e of the fourth row, a count of 2 keeps
// three bytes, the h and both bytes of the e. A count beyond the end returns the whole text.
TEST(TextRules, LengthsAndCutsCountCodePoints) {
  const struct {
    const char* text;
    std::size_t length;
    std::size_t count;
    const char* cut;
  } cases[] = {
      {"", 0, 3, ""},
      {"abc", 3, 0, ""},
      {"abc", 3, 10, "abc"},
      {"h\xC3\xA9llo", 5, 2, "h\xC3\xA9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 3, 1, "\xE6\x97\xA5"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 3, 2, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80"},
      {"a\xF0\x9F\x98\x80"
       "b",
       3, 2, "a\xF0\x9F\x98\x80"},
      // A combining accent is a code point of its own.
      {"e\xCC\x81", 2, 1, "e"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_point_length(c.text), c.length) << c.text;
    EXPECT_EQ(cut_code_points(c.text, c.count), c.cut) << c.text;
  }
}

// Malformed input consumes one byte, so a loop stepping by the returned length makes progress. For
// E2 80 the first step gives U+FFFD with length 1, leaving 80 to be read on its own.
TEST(TextRules, NextCodePointAlwaysAdvances) {
  const struct {
    const char* text;
    std::size_t size;
    char32_t code_point;
    std::size_t length;
  } cases[] = {
      {"a", 1, U'a', 1},
      {"\x01", 1, 0x01, 1},
      {"", 1, 0, 1},  // a NUL byte is a code point of its own
      {"\xC3\xA9", 2, 0xE9, 2},
      {"\xE2\x80\x8B", 3, 0x200B, 3},
      {"\xF0\x9F\x98\x80", 4, 0x1F600, 4},
      // Malformed: a lone continuation, a cut sequence, an overlong NUL, a
      // surrogate and a lead byte beyond U+10FFFF each give U+FFFD, one byte.
      {"\x80", 1, 0xFFFD, 1},
      {"\xE2\x80", 2, 0xFFFD, 1},
      {"\xC0\x80", 2, 0xFFFD, 1},
      {"\xED\xA0\x80", 3, 0xFFFD, 1},
      {"\xF5\x80\x80\x80", 4, 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    char32_t code_point = 0;
    // The size is passed apart from the pointer so that the NUL row reads the terminator of its
    // literal as one real byte; a view made from the pointer alone would be empty.
    EXPECT_EQ(next_code_point(std::string_view(c.text, c.size), 0, code_point), c.length) << c.text;
    EXPECT_EQ(code_point, c.code_point) << c.text;
  }
}

// Alnum is wider than alpha and decimal together: superscript two, one half and the Roman numeral
// eight are alnum yet neither of the others. The combining mark, the emoji and the value past
// U+10FFFF belong to none.
TEST(TextRules, LetterAndDigitClasses) {
  const struct {
    char32_t code_point;
    bool alpha, decimal, alnum;
  } cases[] = {
      {U'a', true, false, true},      {U'Z', true, false, true},       {0xE9, true, false, true},  // e acute
      {0xDF, true, false, true},                                                                   // sharp s
      {0x1C5, true, false, true},                                                                  // title-case DZ (Lt)
      {0x2B0, true, false, true},                                                                  // modifier h (Lm)
      {0x4E2D, true, false, true},                                                                 // an ideograph (Lo)
      {0x1D400, true, false, true},                                // mathematical bold A (astral Lu)
      {U'0', false, true, true},      {0x660, false, true, true},  // Arabic-Indic zero
      {0xFF11, false, true, true},                                 // fullwidth one
      {0x1D7CE, false, true, true},                                // mathematical bold zero (astral Nd)
      {0xB2, false, false, true},                                  // superscript two (No, a digit)
      {0xBD, false, false, true},                                  // one half (No)
      {0x2167, false, false, true},                                // Roman numeral eight (Nl)
      {U'_', false, false, false},    {U'-', false, false, false},     {U' ', false, false, false},
      {0x301, false, false, false},  // combining acute (Mn)
      {0x1F600, false, false, false}, {0x110000, false, false, false},
  };
  for (const auto& c : cases) {
    const auto hex = static_cast<unsigned>(c.code_point);
    EXPECT_EQ(is_alpha(c.code_point), c.alpha) << std::hex << hex;
    EXPECT_EQ(is_decimal(c.code_point), c.decimal) << std::hex << hex;
    EXPECT_EQ(is_alnum(c.code_point), c.alnum) << std::hex << hex;
  }
}

// An underscore must stand between two digits, so 1_000.25 is 1000.25, while 1__0, 1_ and 1._5 are
// refused. Range is judged on the whole number, not the exponent: 0.000001e310 is 1e304 and fits,
// although 1e310 would not.
TEST(TextRules, FloatFromTextReadsWhatFloatReads) {
  const struct {
    const char* text;
    std::optional<double> number;
  } cases[] = {
      {"12", 12.0},
      {" -0.5 ", -0.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e-3", 0.001},
      {"1E+2", 100.0},
      {"1_000.25", 1000.25},
      {"5e+5_0", 5e50},
      {"+7", 7.0},
      {"\u00a01.5\u2003", 1.5},
      {"0.000001e310", 1e304},
      {"", std::nullopt},
      {" ", std::nullopt},
      {".", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1._5", std::nullopt},
      {"0x10", std::nullopt},
      {"1,000", std::nullopt},
      {"1.5.2", std::nullopt},
      {"++1", std::nullopt},
      {"- 1", std::nullopt},
      {"1 2", std::nullopt},
      {"abc", std::nullopt},
      {"infinit", std::nullopt},
      {"\u0661", std::nullopt},  // Arabic-Indic one: ASCII digits only
  };
  for (const auto& c : cases) EXPECT_EQ(float_from_text(c.text), c.number) << c.text;
}

// Numbers too large become infinity and those too small become zero, with their sign kept, and
// they still count as read. For example, 0.00001e-320 means 1e-325, below the smallest subnormal
// double of about 4.9e-324. A zero mantissa stays zero even with a huge exponent.
TEST(TextRules, FloatFromTextBeyondTheRange) {
  const struct {
    const char* text;
    double number;
  } cases[] = {
      {"inf", INFINITE},     {"-Infinity", -INFINITE},    {"1e400", INFINITE}, {"-1e400", -INFINITE},
      {"1e-400", 0.0},       {"-1e-400", -0.0},           {"0e99999999", 0.0}, {"123456e-400", 0.0},
      {"0.00001e-320", 0.0}, {"1e99999999999", INFINITE},
  };
  for (const auto& c : cases) {
    const auto number = float_from_text(c.text);
    ASSERT_TRUE(number.has_value()) << c.text;
    EXPECT_EQ(*number, c.number) << c.text;
    // Equality cannot tell -0.0 from 0.0, so the sign is compared separately.
    EXPECT_EQ(std::signbit(*number), std::signbit(c.number)) << c.text;
  }
  // A refused text falls back to 0.0, which is not NaN, so a refusal fails the check as well.
  EXPECT_TRUE(std::isnan(float_from_text("NaN").value_or(0.0)));
  EXPECT_TRUE(std::isnan(float_from_text(" -nan ").value_or(0.0)));
}

TEST(TextRules, AsciiCaseLeavesOtherBytesAlone) {
  EXPECT_EQ(ascii_lower("Content-TYPE: Ärger \xC3\x84"), "content-type: \xC3\x84rger \xC3\x84");
  EXPECT_EQ(ascii_upper("image/png ß"), "IMAGE/PNG \xC3\x9F");
  EXPECT_EQ(ascii_lower(std::string("A\0B", 3)), std::string("a\0b", 3));
}

TEST(TextRules, AsciiCaseOfOneByteIgnoresTheLocale) {
  for (int b = 0; b < 256; ++b) {
    // Bytes from 128 up become negative where char is signed, and they must come back unchanged.
    // The two cases of an ASCII letter lie 32 apart: A is 65 and a is 97.
    const char c = static_cast<char>(b);
    const char lower = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    const char upper = b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c;
    EXPECT_EQ(ascii_lower(c), lower) << b;
    EXPECT_EQ(ascii_upper(c), upper) << b;
  }
}

TEST(TextRules, AsciiDigitsAndTheirValue) {
  // A text can consist of digits and still have no value, as when ten digits meet a limit of nine.
  // The cap of nineteen holds even if a larger limit is asked for: nineteen nines stay below 2^64,
  // about 1.8e19, whereas twenty digits can overflow.
  struct Case {
    std::string text;
    std::size_t max_digits;
    bool digits;
    std::optional<std::uint64_t> value;
  };
  const std::vector<Case> cases = {
      {"0", 19, true, 0},
      {"007", 19, true, 7},
      {"123456789", 9, true, 123456789},
      {"1234567890", 9, true, std::nullopt},
      {"9999999999999999999", 19, true, 9999999999999999999u},
      {"99999999999999999999", 25, true, std::nullopt},  // never more than 19
      {"", 19, false, std::nullopt},
      {"+1", 19, false, std::nullopt},
      {"-1", 19, false, std::nullopt},
      {" 1", 19, false, std::nullopt},
      {"1.0", 19, false, std::nullopt},
      {"1e3", 19, false, std::nullopt},
      {"\xd9\xa3", 19, false, std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_ascii_digits(c.text), c.digits) << c.text;
    EXPECT_EQ(ascii_digits_value(c.text, c.max_digits), c.value) << c.text;
  }
  // The saturating reader takes texts longer than nineteen digits: 2^64-1 is read exactly, 2^64 is
  // clamped to the same result, and leading zeros do not disturb 42. Empty text and text with a
  // space are still refused.
  EXPECT_EQ(ascii_digits_saturated("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(ascii_digits_saturated("18446744073709551616"), UINT64_MAX);
  EXPECT_EQ(ascii_digits_saturated("000000000000000000000000042"), 42u);
  EXPECT_EQ(ascii_digits_saturated(" 42"), std::nullopt);
  EXPECT_EQ(ascii_digits_saturated(""), std::nullopt);
}

}  // namespace
}  // namespace tessary::core
