// Exact ceilings and nano-dollar conversions of the price rules.
#include "providers/price_arithmetic.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace tessary::providers {
namespace {

using core::Decimal;

// The ceiling goes toward positive infinity, so -1.5 gives -1 and -0.2 gives 0. A double would
// lose the tail of 2.0000000000000000000001 and answer 2, and the 30-digit value would not fit an
// int64.
TEST(PriceArithmetic, CeilingsAreExact) {
  struct Case {
    const char* value;
    const char* ceiling;
  };
  for (const Case& c : {Case{"0", "0"}, Case{"2", "2"}, Case{"2.0000000000000000000001", "3"}, Case{"2.359296", "3"},
                        Case{"-1.5", "-1"}, Case{"-0.2", "0"}, Case{"7.91015625", "8"}, Case{"1e-30", "1"},
                        Case{"123456789012345678901234567890.1", "123456789012345678901234567891"}}) {
    EXPECT_EQ(ceil_whole(Decimal::parse(c.value)), Decimal::parse(c.ceiling)) << c.value;
  }
}

TEST(PriceArithmetic, QuotientCeilingsNeverPassThroughAFloat) {
  // 2048 x 2048 x 9 / (16 x 1,000,000) is 2.359296: three megapixels.
  EXPECT_EQ(ceil_quotient(Decimal(2048 * 2048) * Decimal(9), Decimal(16) * Decimal(1000000)), Decimal(3));
  // A third is never rounded down to a finite decimal first.
  EXPECT_EQ(ceil_quotient(Decimal(1), Decimal(3)), Decimal(1));
  // An exact quotient must not be pushed up to the next whole number.
  EXPECT_EQ(ceil_quotient(Decimal(6), Decimal(3)), Decimal(2));
  EXPECT_EQ(ceil_quotient(Decimal::parse("2.35"), Decimal(1)), Decimal(3));
  // A zero divisor is reported as a ValueError, so no price is derived from it.
  EXPECT_THROW((void)ceil_quotient(Decimal(1), Decimal(0)), ValueError);
}

// Rounding happens in whole nano-dollars before the division by 1,000,000,000: 2.5 becomes 3 and
// then 0.000000003 dollars, while 60,000,000 is already whole and gives exactly 0.06.
TEST(PriceArithmetic, NanoDollarsRoundUpToWholeNanoDollars) {
  EXPECT_EQ(usd_from_nano(Decimal::parse("2.5")), Decimal::parse("0.000000003"));
  EXPECT_EQ(usd_from_nano(Decimal(60000000)), Decimal::parse("0.06"));
  EXPECT_EQ(usd_from_nano(Decimal(0)), Decimal(0));
  EXPECT_TRUE(is_whole(Decimal(12)));
  EXPECT_FALSE(is_whole(Decimal::parse("12.5")));
}

}  // namespace
}  // namespace tessary::providers
