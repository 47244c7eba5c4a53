/*
 * Holds 64-bit fractions to the arbitrary-precision Rational: each sum and product is computed
 * both ways, and the small one must be equal, or absent exactly when the exact one does not fit.
 * The text and sameness helpers are checked against the big numerator and denominator. Since
 * SmallFraction::of also judges what fits in these comparisons, its refusals are asserted directly
 * too.
 */
#include "core/fraction.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::core {
namespace {

constexpr std::int64_t MOST = std::numeric_limits<std::int64_t>::max();

Rational q(std::int64_t n, std::int64_t d = 1) { return Rational(BigInt(n), BigInt(d)); }

// Each small result is the Rational result, or nothing exactly when that
// result does not fit in 64-bit parts.
void expect_exact(const std::optional<SmallFraction>& small, const Rational& exact) {
  // The exact value is already reduced when it is judged: MOST/2 + 1/2 is 2^63 over 2, which
  // reduces to 2^62 and fits, though the unreduced numerator does not.
  const std::optional<SmallFraction> fitting = SmallFraction::of(exact);
  // An ASSERT here ends only this helper, which keeps the dereference below sound while the caller
  // goes on to its next check.
  ASSERT_EQ(small.has_value(), fitting.has_value()) << exact.str();
  if (small) {
    EXPECT_EQ(*small, *fitting);
    EXPECT_EQ(small->rational(), exact);
  }
}

TEST(SmallFraction, ArithmeticIsExactOrSaysItDoesNotFit) {
  struct Case {
    Rational a;
    Rational b;
    std::int64_t n;
  };
  const std::vector<Case> cases = {
      {q(1001, 30000), q(2002, 30000), 7},
      {q(-3, 20), q(3, 20), -4},
      {q(0), q(5, 7), 0},
      {q(1, MOST), q(1, MOST - 1), MOST},               // denominators multiply beyond 64 bits
      {q(MOST), q(MOST), 2},                            // sums and products beyond 64 bits
      {q(MOST, 2), q(1, 2), 1},                         // a sum that reduces back within 64 bits
      {q(-MOST), q(-1), -1},                            // the most negative part is never held
      {Rational(BigInt(1) << 70, BigInt(3)), q(1), 1},  // parts that never fit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a.str() + " " + c.b.str());
    const auto a = SmallFraction::of(c.a);
    const auto b = SmallFraction::of(c.b);
    // small_multiple takes the exact value itself, so it can still be asked when there is no small
    // form to multiply.
    if (!a) {
      EXPECT_FALSE(small_multiple(c.a, c.n).has_value());
    }
    if (!a || !b) continue;
    expect_exact(add(*a, *b), c.a + c.b);
    expect_exact(multiply(*a, *b), c.a * c.b);
    expect_exact(multiply(*a, c.n), c.a * c.n);
    expect_exact(small_multiple(c.a, c.n), c.a * c.n);
  }
  EXPECT_FALSE(SmallFraction::of(Rational(BigInt(1) << 70, BigInt(3))).has_value());
  EXPECT_FALSE(SmallFraction::of(q(std::numeric_limits<std::int64_t>::min())).has_value());
}

TEST(SmallFraction, TextAndSamenessMatchTheExactValue) {
  for (const Rational& value : {q(12), q(1001, 30), q(-3, 20), q(0), q(MOST, MOST - 1),
                                Rational(BigInt(1) << 70, BigInt(3)), Rational(-(BigInt(1) << 64), BigInt(1))}) {
    const std::string expected =
        boost::multiprecision::denominator(value) == 1
            ? boost::multiprecision::numerator(value).str()
            : boost::multiprecision::numerator(value).str() + "/" + boost::multiprecision::denominator(value).str();
    EXPECT_EQ(fraction_text(value), expected);
    if (const auto small = SmallFraction::of(value)) {
      EXPECT_EQ(fraction_text(*small), expected);
    }
    // The copy is a separate object, so sameness has to come from the value and not the address.
    EXPECT_TRUE(same_fraction(value, Rational(value)));
    EXPECT_FALSE(same_fraction(value, value + q(1, 3)));
  }
  // One pair differs only in the numerator, the next only in the denominator, so comparing a
  // single part would fail one of them.
  EXPECT_FALSE(same_fraction(q(1, 3), q(2, 3)));
  EXPECT_FALSE(same_fraction(q(1, 3), q(1, 4)));
}

}  // namespace
}  // namespace tessary::core
