#include "core/json_numbers.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "support/test_support.hpp"

namespace tessary::core {
namespace {

using test::Outcome;
using test::outcome_of;

TEST(JsonNumbers, FloatOfReadsNumbersBooleansAndNumericText) {
  EXPECT_EQ(float_of(Json(2)), 2.0);
  EXPECT_EQ(float_of(Json(-0.25)), -0.25);
  EXPECT_EQ(float_of(Json(true)), 1.0);
  EXPECT_EQ(float_of(Json(false)), 0.0);
  EXPECT_EQ(float_of(Json(" 1_000.5 ")), 1000.5);
  EXPECT_EQ(float_of(Json(std::numeric_limits<std::uint64_t>::max())), 18446744073709551616.0);
  EXPECT_TRUE(std::isinf(float_of(Json("-inf"))));
  EXPECT_TRUE(std::isnan(float_of(Json("nan"))));
}

TEST(JsonNumbers, FloatOfRefusalsCarryTheConversionMessage) {
  const struct {
    Json value;
    Outcome expected;
  } cases[] = {
      {Json("abc"), {"ValueError", "could not convert string to float: 'abc'"}},
      {Json(""), {"ValueError", "could not convert string to float: ''"}},
      {Json("it's"), {"ValueError", "could not convert string to float: \"it's\""}},
      {Json(nullptr), {"TypeError", "float() argument must be a string or a real number, not 'NoneType'"}},
      {Json::array(), {"TypeError", "float() argument must be a string or a real number, not 'list'"}},
      {Json::object(), {"TypeError", "float() argument must be a string or a real number, not 'dict'"}},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(outcome_of([&] { float_of(item.value); }), item.expected) << item.value.dump();
  }
}

TEST(JsonNumbers, IntOfTruncatesAndRefusesWhatDoesNotFit) {
  EXPECT_EQ(int_of(Json(7.9)), 7);
  EXPECT_EQ(int_of(Json(-7.9)), -7);
  EXPECT_EQ(int_of(Json(-0.5)), 0);
  EXPECT_EQ(int_of(Json(true)), 1);
  EXPECT_EQ(int_of(Json(" -42 ")), -42);
  EXPECT_EQ(int_of(Json("1_000")), 1000);
  EXPECT_EQ(int_of(Json("-9223372036854775808")), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(int_of(Json(std::numeric_limits<std::int64_t>::max())), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(int_of(Json(-9223372036854775808.0)), std::numeric_limits<std::int64_t>::min());

  const struct {
    Json value;
    Outcome expected;
  } cases[] = {
      {Json(1e30), {"ValueError", "integer out of range"}},
      {Json(-1e300), {"ValueError", "integer out of range"}},
      {Json(9223372036854775808.0), {"ValueError", "integer out of range"}},
      {Json(std::numeric_limits<std::uint64_t>::max()), {"ValueError", "integer out of range"}},
      {Json("9223372036854775808"), {"ValueError", "integer out of range"}},
      {Json("1.5"), {"ValueError", "invalid literal for int() with base 10: '1.5'"}},
      {Json("1__0"), {"ValueError", "invalid literal for int() with base 10: '1__0'"}},
      {Json("-"), {"ValueError", "invalid literal for int() with base 10: '-'"}},
      {Json(nullptr),
       {"TypeError", "int() argument must be a string or a number, not 'NoneType'"}},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(outcome_of([&] { int_of(item.value); }), item.expected) << item.value.dump();
  }
  EXPECT_EQ(outcome_of([] { int_of(Json(std::nan(""))); }),
            (Outcome{"ValueError", "cannot convert float NaN to integer"}));
  EXPECT_EQ(outcome_of([] { int_of(Json(-std::numeric_limits<double>::infinity())); }),
            (Outcome{"ValueError", "cannot convert float infinity to integer"}));
}

TEST(JsonNumbers, ValueModelReadsTheSameWay) {
  EXPECT_EQ(float_of(Value("2.5")), 2.5);
  EXPECT_EQ(float_of(Value(true)), 1.0);
  EXPECT_EQ(int_of(Value(-3.9)), -3);
  EXPECT_EQ(int_of(Value(" 12 ")), 12);
  EXPECT_EQ(outcome_of([] { float_of(Value("abc")); }), (Outcome{"ValueError", "could not convert string to float: 'abc'"}));
  EXPECT_EQ(outcome_of([] { int_of(Value(1e300)); }), (Outcome{"ValueError", "integer out of range"}));
  EXPECT_EQ(outcome_of([] { int_of(Value()); }).kind, "TypeError");
}

}  // namespace
}  // namespace tessary::core
