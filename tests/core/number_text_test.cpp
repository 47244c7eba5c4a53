/*
 * Formats numbers through the text functions and compares them with one table of expected strings,
 * first in the locale the process starts with and again after the C and the C++ global locale have
 * both been switched to a decimal comma. The formatters must therefore follow neither. Non-finite
 * values are expected to raise ValueError from the seconds and shortest forms.
 */
#include "core/number_text.hpp"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <locale>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tessary::core {
namespace {

struct NumberTextCase {
  const char* name;
  // Called at check time, so the same row can be written again under another locale.
  std::string (*write)();
  const char* expected;
};

// Seconds are rounded to twelve decimals and lose trailing zeros: 1001/30000 = 0.0333666...
// becomes 0.033366666667, and 1e-13 becomes 0. The shortest form keeps a decimal on whole values,
// 1.0, where seconds give 2. The magnitude of INT64_MIN does not fit in int64_t, so a grouping
// that negated it first would overflow.
const NumberTextCase NUMBER_TEXT_CASES[] = {
    {"whole seconds", [] { return seconds_text(2.0); }, "2"},
    {"a third", [] { return seconds_text(1.0 / 3.0); }, "0.333333333333"},
    {"one NTSC frame", [] { return seconds_text(1001.0 / 30000.0); }, "0.033366666667"},
    {"zero", [] { return seconds_text(0.0); }, "0"},
    {"below the twelfth decimal", [] { return seconds_text(1e-13); }, "0"},
    {"long", [] { return seconds_text(5400.25); }, "5400.25"},
    {"general, four digits", [] { return general_text(1.0 / 3.0, 4); }, "0.3333"},
    {"general, large", [] { return general_text(1234567.0, 6); }, "1.23457e+06"},
    {"general, whole", [] { return general_text(0.5, 6); }, "0.5"},
    {"fixed, six decimals", [] { return fixed_text(0.5, 6); }, "0.500000"},
    {"fixed, negative", [] { return fixed_text(-2.25, 6); }, "-2.250000"},
    {"shortest, whole", [] { return shortest_text(1.0); }, "1.0"},
    {"shortest, fraction", [] { return shortest_text(0.05); }, "0.05"},
    {"shortest, small", [] { return shortest_text(1e-05); }, "1e-05"},
    {"shortest, contrast", [] { return shortest_text(1.2); }, "1.2"},
    {"grouped, small", [] { return grouped_text(999); }, "999"},
    {"grouped, thousand", [] { return grouped_text(1001); }, "1,001"},
    {"grouped, negative", [] { return grouped_text(-12345); }, "-12,345"},
    {"grouped, six digits", [] { return grouped_text(100000); }, "100,000"},
    {"grouped, int64 minimum", [] { return grouped_text(INT64_MIN); }, "-9,223,372,036,854,775,808"},
};

void expect_number_texts() {
  for (const auto& c : NUMBER_TEXT_CASES) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.write(), c.expected);
  }
}

TEST(NumberText, VideoFormsTable) {
  expect_number_texts();
  for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(test::outcome_of([&] { seconds_text(bad); }).kind, "ValueError");
    EXPECT_EQ(test::outcome_of([&] { shortest_text(bad); }).kind, "ValueError");
  }
}

struct CommaNumbers : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The string holds the byte value 3, not the digit: groups of three, with the last size
  // repeating.
  std::string do_grouping() const override { return "\3"; }
};

// A locale whose numbers use a decimal comma, compiled for the test: the
// desktop toolkit sets the user's locale, and command lines and digests
// must not change with it.
TEST(NumberText, ADecimalCommaLocaleChangesNothing) {
  test::TempDir dir{"comma-locale"};
  const auto source = dir.path() / "comma.src";
  {
    std::ofstream out(source);
    out << "LC_CTYPE\ncopy \"POSIX\"\nEND LC_CTYPE\n"
           "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n";
    for (const char* category : {"LC_COLLATE", "LC_MONETARY", "LC_TIME", "LC_MESSAGES"}) {
      out << category << "\ncopy \"POSIX\"\nEND " << category << "\n";
    }
  }
  const std::string command = "localedef -i '" + source.string() + "' -f UTF-8 '" +
                              (dir.path() / "tessary_comma").string() + "' >/dev/null 2>&1";
  static_cast<void>(std::system(command.c_str()));  // warns about the categories left out
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  // setlocale finds the compiled locale through LOCPATH, set just before. A null here means
  // localedef left nothing usable, which is why its exit status can be ignored.
  ASSERT_NE(std::setlocale(LC_ALL, "tessary_comma"), nullptr);
  // The C++ streams get the same numbers through a facet: a named C++ locale
  // is opened with newlocale, which never frees its copy of LOCPATH.
  std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
  char printed[32];
  std::snprintf(printed, sizeof printed, "%.1f", 0.5);
  const std::string seen = printed;
  expect_number_texts();
  // Both global locales are process-wide, so they go back before the test ends; later tests in the
  // same process would otherwise inherit the comma.
  std::setlocale(LC_ALL, "C");
  std::locale::global(std::locale::classic());
  ::unsetenv("LOCPATH");
  EXPECT_EQ(seen, "0,5");  // the locale really was in force
}

}  // namespace
}  // namespace tessary::core
