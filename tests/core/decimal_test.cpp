/*
 * Checks exact decimal arithmetic and half-to-even rounding by running tables of inputs against
 * expected text, values or errors. Most cases go through D, which parses a literal, and then
 * compare to_string() output, so the spelling of a result is tested along with its value. Doubles
 * enter Decimal by two routes, their shortest text or their full binary expansion, and leave
 * through to_double. The last tests cover round_half_even on plain doubles and finally use Decimal
 * as the reference for it. The tests share no state, so they can run in any order.
 */
#include "core/decimal.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tessary::core {
namespace {

// Parse errors are not caught here, so a mistyped literal in a table makes its test fail with an
// exception instead of passing as some default value.
Decimal D(const char* text) { return Decimal::parse(text); }

TEST(Decimal, ParsesLiteralsToTheirExactValue) {
  // The plain column pins the normal form: no exponent, no padding zeros, no plus sign and no
  // minus on zero. For "12.5e-1" the digits 125 carry one fraction place plus the exponent -1,
  // which gives 1.25. Zero is accepted even with a huge exponent, while a nonzero number with one
  // is refused. The no-break space literal is split before its 1 because a hex escape would
  // otherwise swallow that digit.
  const struct {
    const char* text;
    const char* plain;
  } cases[] = {
      {"12", "12"},
      {"-0.5", "-0.5"},
      {"1e-3", "0.001"},
      {"1.25E+2", "125"},
      {"+.5", "0.5"},
      {"5.", "5"},
      {"0001.2300", "1.23"},
      {"1000", "1000"},
      {"1e3", "1000"},
      {"0.000", "0"},
      {"-0", "0"},
      {"-0.0e-7", "0"},
      {"0e99999999999999999999", "0"},
      {"1E0", "1"},
      {"12.5e-1", "1.25"},
      {"123456789012345678901234567890.123456789", "123456789012345678901234567890.123456789"},
      {"-98765432109876543210987654321e-10", "-9876543210987654321.0987654321"},
      // Surrounding white space of any Unicode kind is ignored.
      {"  7.50\n", "7.5"},
      {"\xC2\xA0"
       "1\xE3\x80\x80",
       "1"},
      {"\t-2\r\n", "-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.text).to_string(), c.plain) << c.text;
  }
}

TEST(Decimal, RefusesMalformedLiteralsWithoutEchoingThem) {
  // Only ASCII digits count, and white space is ignored at the ends but not inside, so "1 2" is
  // refused. An exponent mark needs digits on both sides, and a point needs a digit on at least
  // one.
  const char* cases[] = {"",
                         "   ",
                         "abc",
                         "1.2.3",
                         "1e",
                         "e5",
                         ".",
                         "-",
                         "+-1",
                         "--1",
                         "1 2",
                         "0x10",
                         "1_000",
                         "1,5",
                         "1e+",
                         "1e1.5",
                         "1e-",
                         "1..",
                         "\xEF\xBC\x91",  // a fullwidth digit one
                         "\xE2\x80\x8B"
                         "1",  // a zero-width space is not white space
                         "secret-token-value"};
  for (const char* text : cases) {
    try {
      Decimal::parse(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const NonFiniteDecimalError&) {
      // Handlers are tried in order, so the narrower error has to stand before ValueError to be
      // told apart from it.
      ADD_FAILURE() << "reported as non-finite: " << text;
    } catch (const ValueError& error) {
      // The whole message is compared, so a message that quoted its input, such as the token-like
      // last case, would fail here.
      EXPECT_STREQ(error.what(), "Invalid decimal number") << text;
      EXPECT_STREQ(error.kind(), "ValueError");
    }
  }
}

TEST(Decimal, NonFiniteSpellingsAreTheirOwnValueError) {
  // Letter case, a sign, outer white space and digits after nan do not stop a spelling from being
  // recognised as non-finite.
  for (const char* text : {"NaN", "nan", "-inf", "+Infinity", "INF", "sNaN", "nan123", " -Infinity "}) {
    try {
      Decimal::parse(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const NonFiniteDecimalError& error) {
      // kind() gives the same text as for malformed input, so only the C++ type separates the two
      // errors.
      EXPECT_STREQ(error.kind(), "ValueError");
    }
  }
  // Close relatives are merely malformed.
  for (const char* text : {"infinit", "nana", "nan-1", "in"}) {
    // The inner handler swallows a NonFiniteDecimalError, so the block then ends without throwing
    // and EXPECT_THROW fails as well. A plain ValueError passes through and satisfies it.
    EXPECT_THROW(
        {
          try {
            Decimal::parse(text);
          } catch (const NonFiniteDecimalError&) {
            ADD_FAILURE() << "non-finite: " << text;
          }
        },
        ValueError)
        << text;
  }
}

TEST(Decimal, OutsideInputIsCapped) {
  // A run of sevens has no zeros to drop, so the text keeps its full length, and the longest
  // permitted literal must survive unshortened.
  EXPECT_EQ(Decimal::parse(std::string(Decimal::MAX_LITERAL_LENGTH, '7')).to_string().size(),
            Decimal::MAX_LITERAL_LENGTH);
  try {
    Decimal::parse(std::string(Decimal::MAX_LITERAL_LENGTH + 1, '7'));
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Decimal number is too long");
  }
  // One digit followed by 1000 zeros makes 1001 characters.
  EXPECT_EQ(D("1e1000").to_string().size(), 1001u);
  EXPECT_EQ(D("10e999"), D("1e1000"));
  EXPECT_NO_THROW(D("1e-1000"));
  // The limit applies after the fraction digits are folded into the exponent: "0.1e-1000" is
  // 1e-1001 and is refused although the written exponent is within range.
  for (const char* text : {"1e1001", "1e-1001", "0.1e-1000", "1e99999999999999999999999"}) {
    try {
      Decimal::parse(text);
      ADD_FAILURE() << text;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Decimal exponent is out of range") << text;
    }
  }
}

TEST(Decimal, ArithmeticIsExact) {
  const struct {
    const char *a, *b, *sum, *difference, *product;
  } cases[] = {
      {"0.1", "0.2", "0.3", "-0.1", "0.02"},
      {"1.5", "-1.5", "0", "3", "-2.25"},
      {"-2.5", "0", "-2.5", "-2.5", "0"},
      {"0", "0", "0", "0", "0"},
      {"1e20", "1e-20", "100000000000000000000.00000000000000000001", "99999999999999999999.99999999999999999999", "1"},
      {"123456789012345678901234567890", "0.000000000000000000001",
       "123456789012345678901234567890.000000000000000000001", "123456789012345678901234567889.999999999999999999999",
       "123456789.01234567890123456789"},
      {"1000000000000000000000000000001", "999999999999999999999999999999", "2000000000000000000000000000000", "2",
       "999999999999999999999999999999999999999999999999999999999999"},
      {"0.000001", "0.000001", "0.000002", "0", "0.000000000001"},
  };
  // Besides the three expected texts, each row checks that addition commutes and that swapping the
  // operands of a subtraction only flips the sign.
  for (const auto& c : cases) {
    const Decimal a = D(c.a), b = D(c.b);
    EXPECT_EQ((a + b).to_string(), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ((a - b).to_string(), c.difference) << c.a << " - " << c.b;
    EXPECT_EQ((a * b).to_string(), c.product) << c.a << " * " << c.b;
    EXPECT_EQ(b + a, a + b);
    EXPECT_EQ(-(a - b), b - a);
  }
  // A default Decimal is zero, so it can start a sum. Ten additions of 0.1 must reach exactly 1,
  // which binary doubles miss. The compound operators then go from 1 to -3 to -3.5.
  Decimal total;
  for (int i = 0; i < 10; ++i) total += D("0.1");
  EXPECT_EQ(total, Decimal(1));
  total *= D("-3");
  total -= D("0.5");
  EXPECT_EQ(total.to_string(), "-3.5");
}

TEST(Decimal, EqualityAndOrderAreNumeric) {
  EXPECT_EQ(D("1.0"), D("1.00"));
  EXPECT_EQ(D("1.0"), Decimal(1));
  EXPECT_EQ(D("100"), D("1e2"));
  EXPECT_EQ(D("-0.0"), Decimal());
  EXPECT_NE(D("0.1"), D("0.10000000000000000000001"));

  // Keep this list strictly ascending and free of equal values, because the loops below take the
  // index order as the expected answer.
  const std::vector<Decimal> ascending = {D("-1e30"), D("-100000"),    D("-10"), D("-1.5"),
                                          D("-1.49"), D("-0.0001"),    D("0"),   D("1e-30"),
                                          D("0.1"),   D("0.10000001"), D("1"),   D("1.000000000000000000000000001"),
                                          D("99"),    D("100"),        D("1e30")};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      // All 225 ordered pairs are compared, so both directions and each value against itself are
      // covered.
      EXPECT_EQ(ascending[i] <=> ascending[j], i <=> j)
          << ascending[i].to_string() << " vs " << ascending[j].to_string();
      EXPECT_EQ(ascending[i] == ascending[j], i == j);
    }
  }
  EXPECT_TRUE(D("2.50") > D("2.499999"));
  EXPECT_TRUE(D("-2.50") <= D("-2.5"));
  EXPECT_EQ(D("-7").sign(), -1);
  EXPECT_EQ(D("0.00").sign(), 0);
  EXPECT_TRUE(D("0.00").is_zero());
  EXPECT_EQ(D("3e-9").sign(), 1);
}

TEST(Decimal, IntegersAreExact) {
  // The magnitude of the smallest int64 does not fit in an int64, so negating it in that type
  // would overflow. The largest uint64 would turn negative if it passed through a signed type.
  EXPECT_EQ(Decimal(std::numeric_limits<std::int64_t>::min()).to_string(), "-9223372036854775808");
  EXPECT_EQ(Decimal(std::numeric_limits<std::uint64_t>::max()).to_string(), "18446744073709551615");
  EXPECT_EQ(Decimal(0).to_string(), "0");
  EXPECT_EQ(Decimal(-1200).to_string(), "-1200");
  // An unsigned char has to be read as a number, not as a character.
  EXPECT_EQ(Decimal(static_cast<unsigned char>(200)).to_string(), "200");
}

TEST(Decimal, QuantizeRoundsHalfToEven) {
  // Places count digits after the point, and negative places round to the left of it: 1250 at -2
  // is 12.5 hundreds, a tie that goes to 12, giving 1200. Any digit beyond the tie decides
  // instead, so 0.12500000001 becomes 0.13. A carry may run through the whole number, as in
  // 999.9995 to 1000. Results are not padded: 5 at six places stays "5".
  const struct {
    const char* value;
    int places;
    const char* rounded;
  } cases[] = {
      {"0.125", 2, "0.12"},
      {"0.135", 2, "0.14"},
      {"-0.125", 2, "-0.12"},
      {"-0.135", 2, "-0.14"},
      {"2.5", 0, "2"},
      {"3.5", 0, "4"},
      {"-2.5", 0, "-2"},
      {"-3.5", 0, "-4"},
      {"0.1234565", 6, "0.123456"},
      {"0.1234575", 6, "0.123458"},
      {"0.12500000001", 2, "0.13"},
      {"1250", -2, "1200"},
      {"1350", -2, "1400"},
      {"1249.99", -2, "1200"},
      {"0.0000004", 6, "0"},
      {"0.0000005", 6, "0"},
      {"0.0000015", 6, "0.000002"},
      {"-0.0000005", 6, "0"},
      {"999.9995", 3, "1000"},
      {"5", 6, "5"},
      {"1e-900", 2, "0"},
      {"4e-3", 2, "0"},
      {"6e-3", 2, "0.01"},
      {"5e-3", 2, "0"},
      {"12345678901234567890.5", 0, "12345678901234567890"},
      {"12345678901234567891.5", 0, "12345678901234567892"},
      {"7", -5, "0"},
      {"50000", -5, "0"},
      {"150000", -5, "200000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.value).quantize(c.places).to_string(), c.rounded) << c.value << " to " << c.places;
  }
  EXPECT_THROW(D("1").quantize(Decimal::MAX_EXPONENT + 1), ValueError);
}

TEST(Decimal, FixedTextHasExactlyTheGivenPlaces) {
  // Unlike quantize, to_fixed pads with zeros. The sign depends on the rounded value: -0.0000005
  // ties to zero and loses its minus, while -0.0000006 becomes -0.000001. At one place 0.05 is
  // half a tenth and goes to 0.0, and 0.15 is one and a half tenths and goes to 0.2.
  const struct {
    const char* value;
    int places;
    const char* text;
  } cases[] = {
      {"5", 6, "5.000000"},
      {"0.000001", 6, "0.000001"},
      {"-1.5", 6, "-1.500000"},
      {"-0.0000004", 6, "0.000000"},
      {"-0.0000005", 6, "0.000000"},
      {"-0.0000006", 6, "-0.000001"},
      {"0.1234565", 6, "0.123456"},
      {"0.1234575", 6, "0.123458"},
      {"99.9999995", 6, "100.000000"},
      {"1e21", 2, "1000000000000000000000.00"},
      {"123.456", 1, "123.5"},
      {"0.05", 1, "0.0"},
      {"0.15", 1, "0.2"},
      {"0.5", 0, "0"},
      {"-0.5", 0, "0"},
      {"1.5", 0, "2"},
      {"-12.5", 0, "-12"},
      {"0", 3, "0.000"},
      {"0", 0, "0"},
      {"1e-1000", 6, "0.000000"},
      {"0.07", 3, "0.070"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.value).to_fixed(c.places), c.text) << c.value << " with " << c.places;
  }
  // Negative places are valid for quantize but not here, since text cannot have fewer than zero
  // fraction digits.
  EXPECT_THROW(D("1").to_fixed(-1), ValueError);
}

TEST(Decimal, DoublesReadThroughTheirShortestText) {
  // from_double takes the shortest decimal that reads back as the same double, so 0.1 gives "0.1"
  // and not its long binary expansion.
  const struct {
    double value;
    const char* plain;
  } cases[] = {
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {-2.5, "-2.5"},
      {1e16, "10000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "0"},
      {123456.789, "123456.789"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decimal::from_double(c.value).to_string(), c.plain) << c.value;
  // The extremes are compared as Decimals because their plain text would run to hundreds of
  // characters.
  EXPECT_EQ(Decimal::from_double(5e-324), D("5e-324"));
  EXPECT_EQ(Decimal::from_double(1.7976931348623157e308), D("1.7976931348623157e308"));
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_THROW(Decimal::from_double(bad), NonFiniteDecimalError);
    EXPECT_THROW(Decimal::exact_from_double(bad), NonFiniteDecimalError);
  }
}

TEST(Decimal, ExactExpansionOfDoubles) {
  // A finite double is an integer times a power of two, so its decimal expansion ends and can be
  // written in full. 1e23 has no exact double, and the expected text is the neighbour actually
  // stored.
  const struct {
    double value;
    const char* plain;
  } cases[] = {
      {0.1, "0.1000000000000000055511151231257827021181583404541015625"},
      {2.675, "2.67499999999999982236431605997495353221893310546875"},
      {-0.5, "-0.5"},
      {1e23, "99999999999999991611392"},
      {-3.0, "-3"},
      {0.0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decimal::exact_from_double(c.value).to_string(), c.plain) << c.value;
  // The smallest subnormal has 751 significant digits after 323 zeros.
  const std::string tiny = Decimal::exact_from_double(5e-324).to_string();
  // The value is 2 to the power -1074, which needs exactly 1074 fraction digits, plus two
  // characters for "0.".
  EXPECT_EQ(tiny.size(), 2u + 1074u);
  EXPECT_EQ(tiny.substr(0, 330), "0." + std::string(323, '0') + "49406");
}

TEST(Decimal, ToDoubleIsTheNearestDouble) {
  for (double value : {0.1, -2.675, 1e23, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 1234.5678,
                       std::nextafter(1.0, 2.0)}) {
    // Both routes into Decimal must lead back to the same double, including the subnormal and the
    // largest finite value.
    EXPECT_EQ(Decimal::exact_from_double(value).to_double(), value);
    EXPECT_EQ(Decimal::from_double(value).to_double(), value);
  }
  EXPECT_EQ(D("0.1").to_double(), 0.1);
  // Exactly halfway between 1 and the next double: ties to even.
  EXPECT_EQ(D("1.00000000000000011102230246251565404236316680908203125").to_double(), 1.0);
  // One unit more in the 53rd decimal place breaks the tie, so to_double must take the whole digit
  // string into account, not a shortened prefix.
  EXPECT_EQ(D("1.00000000000000011102230246251565404236316680908203126").to_double(), std::nextafter(1.0, 2.0));
  // Values beyond the range of double become a signed infinity or a signed zero instead of
  // throwing. The zeros need signbit, because -0.0 compares equal to 0.0.
  EXPECT_EQ(D("1e400").to_double(), HUGE_VAL);
  EXPECT_EQ(D("-1e400").to_double(), -HUGE_VAL);
  EXPECT_EQ(D("1e-400").to_double(), 0.0);
  EXPECT_FALSE(std::signbit(D("1e-400").to_double()));
  EXPECT_TRUE(std::signbit(D("-1e-400").to_double()));
  EXPECT_EQ(Decimal().to_double(), 0.0);
}

TEST(Decimal, JsonValuesBecomeExactDecimals) {
  EXPECT_EQ(Decimal::from_json(Json(5)).to_string(), "5");
  // This value exceeds the int64 range, so from_json has to read it as unsigned. Floating values
  // go by their shortest text, and strings follow the rules of parse.
  EXPECT_EQ(Decimal::from_json(Json(std::numeric_limits<std::uint64_t>::max())).to_string(), "18446744073709551615");
  EXPECT_EQ(Decimal::from_json(Json(0.1)).to_string(), "0.1");
  EXPECT_EQ(Decimal::from_json(parse_json("[1e-7]")[0]).to_string(), "0.0000001");
  EXPECT_EQ(Decimal::from_json(Json("2.50")).to_string(), "2.5");
  EXPECT_EQ(Decimal::from_json(Json(" 3 ")).to_string(), "3");
  EXPECT_THROW(Decimal::from_json(Json("NaN")), NonFiniteDecimalError);
  EXPECT_THROW(Decimal::from_json(Json(std::nan(""))), NonFiniteDecimalError);
  EXPECT_THROW(Decimal::from_json(Json("five")), ValueError);
  // The wrong JSON type is a TypeError, while text that is not a number is a ValueError. A bool is
  // refused rather than read as 0 or 1, and an array is refused even when it holds a single
  // number.
  for (const Json& bad : {Json(true), Json(nullptr), Json::array({1}), Json::object()}) {
    try {
      Decimal::from_json(bad);
      ADD_FAILURE() << to_compact_json(bad);
    } catch (const TypeError& error) {
      EXPECT_STREQ(error.what(), "Decimal value must be a number or numeric text");
    }
  }
}

TEST(Decimal, DivisionRoundsToThePlacesAsked) {
  // A quotient such as 1/3 never ends, so the caller names the places. Ties are judged on the
  // exact quotient: 1/8 is 0.125 and goes to 0.12, 3/8 is 0.375 and goes to 0.38.
  const struct {
    const char *dividend, *divisor;
    int places;
    const char* quotient;
  } cases[] = {
      {"1", "3", 6, "0.333333"}, {"2", "3", 6, "0.666667"},
      {"1", "8", 2, "0.12"},     {"3", "8", 2, "0.38"},
      {"-1", "8", 2, "-0.12"},   {"1", "-3", 2, "-0.33"},
      {"-2", "-3", 2, "0.67"},   {"25", "1e9", 9, "0.000000025"},
      {"7", "2", 0, "4"},        {"5", "2", 0, "2"},
      {"0", "7", 3, "0"},        {"1234", "0.01", -2, "123400"},
      {"0.000001", "3", 6, "0"}, {"1e-5", "4", 10, "0.0000025"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(D(c.dividend).divide_to_places(D(c.divisor), c.places).to_string(), c.quotient)
        << c.dividend << " / " << c.divisor;
  }
  // A zero divisor is refused however it is spelled.
  EXPECT_THROW(D("1").divide_to_places(D("0.000"), 2), ValueError);
}

TEST(Decimal, ExponentGrowthIsBounded) {
  Decimal value = D("1e1000");
  // Squaring doubles the exponent: 1000, 2000, and so on up to 64000 after six rounds. The seventh
  // would need 128000 and throws, so products may go well past the limit of 1000 that parse
  // applies, but not without bound.
  EXPECT_THROW(
      {
        for (int i = 0; i < 10; ++i) value = value * value;
      },
      ValueError);
  // The throwing product never reaches the assignment, so value still holds the result of the
  // sixth round.
  EXPECT_EQ(value.to_string(), "1" + std::string(64000, '0'));
}

TEST(RoundHalfEven, ToIntegers) {
  // 0.49999999999999994 guards against rounding by adding 0.5, since that sum is 1.0 in double
  // arithmetic. 4503599627370497 is 2 to the power 52 plus 1, where doubles have no fraction left
  // and the same addition would move the value to the next even integer.
  const struct {
    double value, rounded;
  } cases[] = {
      {0.5, 0.0},
      {1.5, 2.0},
      {2.5, 2.0},
      {3.5, 4.0},
      {-0.5, -0.0},
      {-1.5, -2.0},
      {-2.5, -2.0},
      {2.4, 2.0},
      {2.6, 3.0},
      {-0.4, -0.0},
      {0.49999999999999994, 0.0},
      {4503599627370497.0, 4503599627370497.0},
      {1e300, 1e300},
      {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()},
      {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    const double rounded = round_half_even(c.value);
    EXPECT_EQ(rounded, c.rounded) << c.value;
    // The equality above cannot tell -0.0 from 0.0, so the sign is checked on its own.
    EXPECT_EQ(std::signbit(rounded), std::signbit(c.rounded)) << c.value;
  }
  // NaN is unequal to itself and so cannot be a row in the table.
  EXPECT_TRUE(std::isnan(round_half_even(std::numeric_limits<double>::quiet_NaN())));
}

TEST(RoundHalfEven, ToPlacesUsesTheExactDouble) {
  // The smallest subnormal is about 4.94e-324: at 323 places that is less than half a unit and
  // gives 0, at 324 it is nearly five units and gives 5e-324 again. Very large places leave a
  // value as it is, very negative ones give a zero that keeps the sign.
  const struct {
    double value;
    int places;
    double rounded;
  } cases[] = {
      {2.675, 2, 2.67},  // really 2.67499999...
      {0.285, 2, 0.28},
      {1.005, 2, 1.0},
      {0.125, 2, 0.12},  // an exact tie goes to the even digit
      {0.375, 2, 0.38},
      {-0.125, 2, -0.12},
      {2.5, 0, 2.0},
      {0.1 + 0.2, 15, 0.3},
      {1234.5678, -2, 1200.0},
      {1250.0, -2, 1200.0},
      {1350.0, -2, 1400.0},
      {-0.001, 2, -0.0},
      {0.0, 3, 0.0},
      {5e-324, 323, 0.0},
      {5e-324, 324, 5e-324},
      {123.456, 400, 123.456},
      {-123.456, -400, -0.0},
      {1e308, -308, 1e308},
      {1.7976931348623157e308, 0, 1.7976931348623157e308},
      {std::numeric_limits<double>::infinity(), 2, std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    const double rounded = round_half_even(c.value, c.places);
    EXPECT_EQ(rounded, c.rounded) << c.value << " to " << c.places;
    EXPECT_EQ(std::signbit(rounded), std::signbit(c.rounded)) << c.value << " to " << c.places;
  }
  EXPECT_TRUE(std::isnan(round_half_even(std::numeric_limits<double>::quiet_NaN(), 2)));
  try {
    // Rounding to units of 1e308 gives 2e308, above the largest double. A finite input then throws
    // instead of turning into infinity, whereas an infinite input is returned unchanged.
    round_half_even(1.7976931348623157e308, -308);
    FAIL();
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Rounded value is too large to represent");
  }
}

// Ties and near-ties among many values: every result equals the exact decimal
// rounding of the double, converted back once.
TEST(RoundHalfEven, ToPlacesAgreesWithTheExactDecimalEverywhere) {
  std::vector<double> values = {0.05, 0.15, 0.25, 0.35, 2.675, 1.005, 1e-30, 4503599627370495.5, 0.5, 1.5, 2.5};
  // The fixed seed makes each run use the same values, so a failure can be repeated. The state
  // must not be zero, because shifts and xors would keep it at zero.
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = next();
    // Short decimals (the ties and near-ties), milliseconds, and arbitrary doubles.
    values.push_back(static_cast<double>(static_cast<std::int64_t>(bits % 2000001) - 1000000) / 1000.0);
    values.push_back(static_cast<double>(bits % 100000000) / 1e6 + 0.05);
    double any = 0.0;
    // Replaces the 11 exponent bits with a value from 0 to 0x7fd and keeps the sign and fraction
    // bits. An exponent field of 0x7ff would mean infinity or NaN, which exact_from_double
    // refuses.
    const std::uint64_t finite = (bits & ~(std::uint64_t{0x7ff} << 52)) | (std::uint64_t{(bits >> 52) % 0x7fe} << 52);
    // Copying the bytes reinterprets the bits as a double without breaking the aliasing rules.
    std::memcpy(&any, &finite, sizeof any);
    values.push_back(any);
  }
  for (const double value : values) {
    // 10 to the power 22 is the largest power of ten that a double holds exactly, so the last two
    // entries fall on either side of that limit.
    for (const int places : {0, 1, 2, 3, 6, 9, 15, 16, 22, 23}) {
      // Decimal has no negative zero, so the sign is copied back from the input: -0.001 at two
      // places is 0 as a Decimal but must be -0.0 here.
      const double expected = std::copysign(Decimal::exact_from_double(value).quantize(places).to_double(), value);
      const double rounded = round_half_even(value, places);
      // ASSERT ends the test at the first mismatch instead of flooding the log from some 600,000
      // comparisons, and hexfloat prints the failing double exactly.
      ASSERT_EQ(rounded, expected) << std::hexfloat << value << " to " << places;
      ASSERT_EQ(std::signbit(rounded), std::signbit(expected)) << std::hexfloat << value << " to " << places;
    }
  }
}

}  // namespace
}  // namespace tessary::core
