#include "core/value_json.hpp"

#include <cmath>
#include <limits>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/fraction.hpp"
#include "support/test_support.hpp"

namespace tessary::core {
namespace {

TEST(ValueJson, RoundTripKeepsKindsAndOrder) {
  const Json document = parse_json(R"({"b":[1,2.0,"x",null,true],"a":{"z":1,"y":-0.5}})");
  const Value value = value_from_json(document);
  const Mapping& mapping = value.as_mapping();
  EXPECT_EQ(mapping.items[0].first, "b");
  EXPECT_TRUE(mapping.items[0].second.as_list()[0].is_int());
  EXPECT_TRUE(mapping.items[0].second.as_list()[1].is_float());
  EXPECT_EQ(to_compact_json(json_ready(value)), R"({"b":[1,2.0,"x",null,true],"a":{"z":1,"y":-0.5}})");
  // A frozen value comes back as sorted objects and arrays.
  EXPECT_EQ(to_compact_json(json_ready(freeze_json(value))), R"({"a":{"y":-0.5,"z":1},"b":[1,2.0,"x",null,true]})");
}

// The checks refuse exactly what converting and writing (or converting
// alone) refuse, with the same first failure, and keep nothing.
TEST(ValueJson, CheckingRefusesWhatWritingRefuses) {
  Mapping bad_key;
  bad_key.set("\xC3", 1);
  Value deep(std::int64_t{1});
  for (std::size_t i = 0; i <= MAX_VALUE_DEPTH; ++i) deep = Value(List{std::move(deep)});
  const Value cases[] = {
      List{1, "a", Tuple{{nullptr}}, FrozenDict(Pairs{Member{"k", 2.5}})},
      List{"\xFF", std::nan("")},         // the float is met before the writer sees the text
      List{"\xFF", make_fraction(1, 2)},  // likewise the fraction
      List{"ok", "\xE2\x82"},             // a cut sequence
      Value(bad_key),
      List{std::numeric_limits<double>::infinity()},
      Value(Path{"/x"}),
      deep,
  };
  for (const Value& value : cases) {
    const test::Outcome written = test::outcome_of([&] { (void)to_compact_json(json_ready(value)); });
    EXPECT_EQ(test::outcome_of([&] { (void)check_json(value); }), written) << written;
    // Converting alone keeps bad text for the writer to refuse.
    const test::Outcome converted = test::outcome_of([&] { (void)json_ready(value); });
    EXPECT_EQ(test::outcome_of([&] { check_json_ready(value); }), converted) << converted;
  }
}

// Freezing straight from the document gives what reading it and then
// freezing it gives: the same value, or the same first failure.
TEST(ValueJson, FrozenFromJsonIsReadingThenFreezing) {
  Json nan_first = parse_json(R"([1, 2])");
  nan_first[0] = std::nan("");
  nan_first[1] = std::numeric_limits<std::uint64_t>::max();
  Json deep = Json::array();
  for (std::size_t i = 0; i < MAX_VALUE_DEPTH; ++i) deep = Json::array({std::move(deep)});
  const Json cases[] = {
      parse_json(R"({"b": [1, 2.5, "x", null, true, {"z": -0.0, "a": [[]]}], "a": {}})"),
      parse_json(R"([{"k": 1}, {"k": 2}])"),
      parse_json(R"("text")"),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(std::numeric_limits<double>::infinity()),
      nan_first,  // reading refuses the integer before freezing meets the float
      deep,
      Json::array({deep}),
  };
  for (const Json& document : cases) {
    std::optional<Value> expected;
    const test::Outcome reading = test::outcome_of([&] { expected = freeze_json(value_from_json(document)); });
    std::optional<Value> direct;
    EXPECT_EQ(test::outcome_of([&] { direct = frozen_from_json(document); }), reading) << document.dump();
    ASSERT_EQ(direct.has_value(), expected.has_value()) << document.dump();
    if (direct) {
      EXPECT_EQ(*direct, *expected) << document.dump();
      EXPECT_EQ(canonical_json_bytes(*direct), canonical_json_bytes(*expected)) << document.dump();
    }
  }
}

TEST(ValueJson, NonJsonValuesAreRefused) {
  EXPECT_THROW(check_json(make_fraction(1, 2)), TypeError);
  EXPECT_THROW(check_json(Value(Path{"/x"})), TypeError);
  EXPECT_THROW(check_json(List{std::nan("")}), ValueError);
  EXPECT_THROW(check_json(Value("\xFF")), ValueError);
  const Value fine = List{1, "a", Tuple{{nullptr}}};
  EXPECT_EQ(&check_json(fine), &fine);
  try {
    json_ready(make_fraction(1, 3));
    FAIL();
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Object of type Fraction is not JSON serializable");
  }
}

}  // namespace
}  // namespace tessary::core
