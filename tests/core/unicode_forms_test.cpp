#include "core/unicode_forms.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tessary::core {
namespace {

TEST(UnicodeForms, ComposesDecomposedTextAndKeepsComposedText) {
  struct Case {
    std::string input;
    std::string composed;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii\n\t", "plain ascii\n\t"},
      {"e\xcc\x81", "\xc3\xa9"},  // e + combining acute -> é
      {"\xc3\xa9", "\xc3\xa9"},   // already composed
      {"A\xcc\x8a"
       "ngstr\xc3\xb6m",
       "\xc3\x85ngstr\xc3\xb6m"},                        // Å from A + ring
      {"\xe2\x84\xab", "\xc3\x85"},                      // ANGSTROM SIGN is a singleton: Å
      {"\xef\xac\x81", "\xef\xac\x81"},                  // the "fi" ligature is only compatibility-equal
      {"\xe1\x84\x80\xe1\x85\xa1", "\xea\xb0\x80"},      // Hangul jamo compose to one syllable
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},          // beyond the BMP, unchanged
      {std::string("a\0b", 3), std::string("a\0b", 3)},  // NUL is text like any other
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nfc(c.input), c.composed) << c.input;
    EXPECT_EQ(is_nfc(c.input), c.input == c.composed) << c.input;
    EXPECT_TRUE(is_nfc(nfc(c.input))) << c.input;
  }
}

TEST(UnicodeForms, RefusesMalformedUtf8) {
  for (const std::string& bad : {std::string("\xff"), std::string("e\xcc"), std::string("\xed\xa0\x80"),
                                 std::string("\xc0\xaf"), std::string("ok \xf4\x90\x80\x80")}) {
    EXPECT_EQ(test::outcome_of([&] { nfc(bad); }), (test::Outcome{"ValueError", "Text is not valid UTF-8"}));
    EXPECT_EQ(test::outcome_of([&] { is_nfc(bad); }), (test::Outcome{"ValueError", "Text is not valid UTF-8"}));
  }
}

// A long text of combining sequences composes in one pass, whatever its size.
TEST(UnicodeForms, ComposesLongTexts) {
  std::string decomposed;
  std::string composed;
  for (int i = 0; i < 200000; ++i) {
    decomposed += "e\xcc\x81";
    composed += "\xc3\xa9";
  }
  EXPECT_EQ(nfc(decomposed), composed);
  EXPECT_FALSE(is_nfc(decomposed));
}

}  // namespace
}  // namespace tessary::core
