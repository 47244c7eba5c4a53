#include "core/json_rules.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::core {
namespace {

TEST(SortedMembers, ObjectsAreSortedByCodePointAtEveryLevel) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {R"({"a":1,"B":2,"":3,"ab":4,"a\u0000":5})", R"({"":3,"B":2,"a":1,"a\u0000":5,"ab":4})"},
      // UTF-8 byte order is code-point order: U+00E9 after "z", U+1F600 after U+FFFF.
      {"{\"\xC3\xA9\":1,\"z\":2,\"\xF0\x9F\x98\x80\":3,\"\xEF\xBF\xBF\":4}",
       "{\"z\":2,\"\xC3\xA9\":1,\"\xEF\xBF\xBF\":4,\"\xF0\x9F\x98\x80\":3}"},
      // Arrays keep their order; objects inside them are sorted.
      {R"([3,{"y":[{"d":1,"c":2}],"x":null},1])", R"([3,{"x":null,"y":[{"c":2,"d":1}]},1])"},
      // Scalars are copied as they are.
      {R"({"f":1.0,"i":1,"s":"t","n":null,"b":false})", R"({"b":false,"f":1.0,"i":1,"n":null,"s":"t"})"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"7", "7"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(to_compact_json(sorted_members(parse_json(text))), expected) << text;
  }
}

TEST(SortedMembers, AMillionMembersAreSortedInOnePass) {
  constexpr int MEMBERS = 1'000'000;
  Json doc = Json::object();
  auto& members = doc.get_ref<Json::object_t&>();
  members.reserve(MEMBERS);
  for (int i = MEMBERS - 1; i >= 0; --i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%07d", i);
    members.emplace_back(name, i);
  }
  const Json sorted = sorted_members(doc);
  ASSERT_EQ(sorted.size(), static_cast<std::size_t>(MEMBERS));
  for (const int position : {0, 1, 500000, MEMBERS - 1}) {
    const auto member = std::next(sorted.begin(), position);
    char name[16];
    std::snprintf(name, sizeof name, "m%07d", position);
    EXPECT_EQ(member.key(), name);
    EXPECT_EQ(member.value(), position);
  }
}

TEST(SortedMembers, DeepValuesAreRefusedBeforeGoingDeeper) {
  constexpr std::size_t DEPTH = 100'000;
  std::string objects;
  for (std::size_t i = 0; i < DEPTH; ++i) objects += "{\"a\":";
  objects += "null" + std::string(DEPTH, '}');
  for (const std::string& text : {std::string(DEPTH, '[') + std::string(DEPTH, ']'), objects}) {
    const Json deep = parse_json(text, {.max_depth = DEPTH});
    test::run_with_stack(1 << 20, [&] {
      test::expect_error<ValueError>([&] { sorted_members(deep); }, "JSON value is nested too deeply");
    });
  }
  // As deep as the writers go is still copied.
  const std::string deepest = std::string(MAX_JSON_WRITE_DEPTH + 1, '[') + std::string(MAX_JSON_WRITE_DEPTH + 1, ']');
  const Json doc = parse_json(deepest, {.max_depth = MAX_JSON_WRITE_DEPTH + 1});
  EXPECT_EQ(to_compact_json(sorted_members(doc)), deepest);
  const Json deeper = Json::array({doc});
  test::expect_error<ValueError>([&] { sorted_members(deeper); }, "JSON value is nested too deeply");
  test::expect_error<ValueError>([&] { to_compact_json(deeper); }, "JSON value is nested too deeply");
}

}  // namespace
}  // namespace tessary::core
