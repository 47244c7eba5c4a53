#include "core/json_members.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"

namespace tessary::core {
namespace {

// Every member reader over one document: absent, null and each other kind
// read as "not this kind", and a value that is not an object has no members.
TEST(JsonMembers, ReadersTellAbsentNullAndWrongKinds) {
  const Json document =
      Json::parse(R"({"text": " x ", "empty": "", "yes": true, "no": false, "null": null, "object": {"k": 1},)"
                  R"( "array": [1], "number": 0})");
  struct Case {
    std::string key;
    bool found, object, array, text, nonempty;
    std::string as_sent, trimmed;
    std::optional<bool> boolean;
  };
  const std::vector<Case> cases = {
      {"absent", false, false, false, false, false, "", "", std::nullopt},
      {"null", true, false, false, false, false, "", "", std::nullopt},
      {"text", true, false, false, true, true, " x ", "x", std::nullopt},
      {"empty", true, false, false, true, false, "", "", std::nullopt},
      {"yes", true, false, false, false, false, "", "", true},
      {"no", true, false, false, false, false, "", "", false},
      {"object", true, true, false, false, false, "", "", std::nullopt},
      {"array", true, false, true, false, false, "", "", std::nullopt},
      {"number", true, false, false, false, false, "", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_member(document, c.key) != nullptr, c.found) << c.key;
    EXPECT_EQ(object_member(document, c.key) != nullptr, c.object) << c.key;
    EXPECT_EQ(array_member(document, c.key) != nullptr, c.array) << c.key;
    EXPECT_EQ(text_member(document, c.key) != nullptr, c.text) << c.key;
    EXPECT_EQ(nonempty_text_member(document, c.key) != nullptr, c.nonempty) << c.key;
    EXPECT_EQ(text_or_empty(document, c.key), c.as_sent) << c.key;
    EXPECT_EQ(trimmed_text_member(document, c.key), c.trimmed) << c.key;
    EXPECT_EQ(boolean_member(document, c.key), c.boolean) << c.key;
    EXPECT_EQ(is_true_member(document, c.key), c.boolean == true) << c.key;
  }
  EXPECT_EQ(find_member(document, "null"), &document["null"]);  // the member itself, not a copy
  for (const Json& other : {Json(), Json::array({"text"}), Json("text"), Json(1)}) {
    EXPECT_EQ(find_member(other, "text"), nullptr) << other.dump();
    EXPECT_EQ(text_member(other, "text"), nullptr) << other.dump();
    EXPECT_EQ(boolean_member(other, "text"), std::nullopt) << other.dump();
    EXPECT_EQ(trimmed_text_member(other, "text"), "") << other.dump();
  }
}

// The member itself or a null value; integers only when they fit 64 bits.
TEST(JsonMembers, MemberOrNullAndIntegerMembers) {
  const Json document = Json::parse(R"({"int": -3, "big": 18446744073709551615, "max": 9223372036854775807,)"
                                    R"( "float": 2.0, "text": "4", "flag": true, "null": null})");
  EXPECT_EQ(&member_or_null(document, "int"), &document["int"]);
  EXPECT_TRUE(member_or_null(document, "absent").is_null());
  EXPECT_TRUE(member_or_null(Json::array({1}), "int").is_null());
  struct Case {
    const char* key;
    std::optional<std::int64_t> value;
  };
  for (const Case& c : std::vector<Case>{{"int", -3},
                                         {"big", std::nullopt},
                                         {"max", INT64_MAX},
                                         {"float", std::nullopt},
                                         {"text", std::nullopt},
                                         {"flag", std::nullopt},
                                         {"null", std::nullopt},
                                         {"absent", std::nullopt}}) {
    EXPECT_EQ(integer_member(document, c.key), c.value) << c.key;
  }
  EXPECT_EQ(integer_member(Json(5), "int"), std::nullopt);
}

}  // namespace
}  // namespace tessary::core
