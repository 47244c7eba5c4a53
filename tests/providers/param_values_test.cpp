// Reading node parameters for price rules: text forms, flags, clamped whole
// numbers that never overflow, exact decimals.
#include "providers/param_values.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::providers {
namespace {

using core::Value;

// The value is first reduced to a whole number and then clamped to 1 through 4, so 3.9 gives 3,
// while -0.9 gives 0 and then 1. Values too large for int64, as floats or as text, must land on
// the bound of their own sign and not wrap to the other one.
TEST(ParamValues, ClampWholeTable) {
  struct Case {
    const char* label;
    Value value;
    std::int64_t expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"inside", Value(3), 3},
      {"below", Value(-5), 1},
      {"above", Value(12), 4},
      {"float truncated toward zero", Value(3.9), 3},
      {"negative float truncated", Value(-0.9), 1},
      {"huge float", Value(1e300), 4},
      {"huge negative float", Value(-1e300), 1},
      {"infinity", Value(inf), 4},
      {"negative infinity", Value(-inf), 1},
      {"int64 maximum", Value(std::numeric_limits<std::int64_t>::max()), 4},
      {"int64 minimum", Value(std::numeric_limits<std::int64_t>::min()), 1},
      {"text", Value(" 2 "), 2},
      {"signed text", Value("+3"), 3},
      {"text beyond int64", Value("99999999999999999999999"), 4},
      {"negative text beyond int64", Value("-99999999999999999999999"), 1},
      {"boolean", Value(true), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_whole(test::map({{"n", c.value}}), "n", 1, 1, 4), c.expected) << c.label;
  }
  // The fallback is clamped as well: 7 stands in for the missing parameter and comes out as 4.
  EXPECT_EQ(clamp_whole(core::Mapping{}, "n", 7, 1, 4), 4);
  // A null value is treated like a missing one and takes the fallback.
  EXPECT_EQ(clamp_whole(test::map({{"n", Value()}}), "n", 2, 1, 4), 2);
}

// Text must spell a whole number, so "2.5" is refused although the float 3.9 is truncated. Empty
// text is refused too and does not take the fallback. NaN has no nearest bound, unlike the
// infinities, which clamp.
TEST(ParamValues, NotAWholeNumberIsRefusedByName) {
  for (const Value& value : {Value("2.5"), Value("two"), Value(""), Value(std::nan("")), Value(core::List{Value(1)})}) {
    test::expect_error<ValueError>(
        [&] {
          (void)clamp_whole(test::map({{"num_images", value}}), "num_images", 1, 1, 4);
        },
        "Parameter num_images must be a whole number");
  }
}

// Absent and null parameters take the fallback, while a present value of false must win over a
// fallback of true.
TEST(ParamValues, TextFlagsAndDecimals) {
  const core::Mapping params =
      test::map({{"t", Value("abc")}, {"n", Value(2)}, {"f", Value(0.04)}, {"b", Value(false)}, {"z", Value()}});
  EXPECT_EQ(text_param(params, "t", "x"), "abc");
  EXPECT_EQ(text_param(params, "n", "x"), "2");
  EXPECT_EQ(text_param(params, "z", "x"), "x");
  EXPECT_EQ(text_param(params, "missing", "x"), "x");
  EXPECT_FALSE(flag_param(params, "b", true));
  // The text "abc" counts as a set flag, even against a fallback of false.
  EXPECT_TRUE(flag_param(params, "t", false));
  EXPECT_TRUE(flag_param(params, "missing", true));
  // A float enters through its shortest text: exactly 0.04.
  EXPECT_EQ(decimal_param(params, "f", core::Decimal(0)), core::Decimal::parse("0.04"));
  EXPECT_EQ(decimal_param(params, "missing", core::Decimal(7)), core::Decimal(7));
  // A boolean is not read as 0 or 1 here, unlike in clamp_whole, which takes true as 1.
  EXPECT_THROW((void)decimal_param(params, "b", core::Decimal(0)), ValueError);
  EXPECT_THROW((void)decimal_param(test::map({{"x", Value(std::nan(""))}}), "x", core::Decimal(0)), ValueError);
}

}  // namespace
}  // namespace tessary::providers
