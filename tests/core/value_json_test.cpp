#include "core/value_json.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/fraction.hpp"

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
