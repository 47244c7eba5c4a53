// Every walk over a JSON document or a value either refuses what is nested
// too deeply with a clean error or walks it without recursion: a 100,000-deep
// input must never exhaust the stack.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/json_rules.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"
#include "core/value_json.hpp"

namespace tessary::core {
namespace {

constexpr std::size_t DEEP = 100'000;
// Values (unlike documents) are only ever built this deep in code: the readers
// refuse deeper input long before. Deep enough to cross every limit.
constexpr std::size_t DEEP_VALUE = 4 * MAX_VALUE_DEPTH;

Json deep_json(std::size_t depth) {
  Json root = Json::array();
  Json* cursor = &root;
  for (std::size_t i = 0; i < depth; ++i) {
    cursor->push_back(Json::object());
    cursor = &(*cursor)[0];
    (*cursor)["k"] = Json::array();
    cursor = &(*cursor)["k"];
  }
  return root;
}

// Nested lists, or nested tuples (the frozen form) when `frozen`.
Value deep_value(std::size_t depth, bool frozen = false) {
  Value value(std::int64_t{1});
  for (std::size_t i = 0; i < depth; ++i) {
    List list;
    list.push_back(std::move(value));
    value = frozen ? Value(Tuple{std::move(list)}) : Value(std::move(list));
  }
  return value;
}

TEST(DeepValues, EveryWalkRefusesOrSurvivesAHundredThousandLevels) {
  const Json deep = deep_json(DEEP);
  const Json same = deep_json(DEEP);
  const Value value = deep_value(DEEP_VALUE);
  const Value frozen = deep_value(DEEP_VALUE, true);
  const std::string text = std::string(DEEP, '[') + std::string(DEEP, ']');

  const struct {
    const char* name;
    std::function<void()> walk;
  } refusing[] = {
      {"parse_json", [&] { (void)parse_json(text); }},
      {"to_compact_json", [&] { (void)to_compact_json(deep); }},
      {"to_indented_json", [&] { (void)to_indented_json(deep); }},
      {"to_canonical_json", [&] { (void)to_canonical_json(deep); }},
      {"sorted_members", [&] { (void)sorted_members(deep); }},
      {"value_from_json", [&] { (void)value_from_json(deep); }},
      {"frozen_from_json", [&] { (void)frozen_from_json(deep); }},
      {"json_ready", [&] { (void)json_ready(value); }},
      {"check_json", [&] { (void)check_json(value); }},
      {"freeze_json", [&] { (void)freeze_json(value); }},
      {"thaw_json", [&] { (void)thaw_json(frozen); }},
      {"canonical_json_bytes", [&] { (void)canonical_json_bytes(value); }},
      {"canonical_value", [&] { (void)canonical_value(value); }},
      {"semantic_digest", [&] { (void)semantic_digest(value); }},
  };
  for (const auto& c : refusing) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.walk(), ValueError);
  }
  // Comparison needs no limit: it walks with its own stack.
  EXPECT_TRUE(json_equal(deep, same));
}

// Objects past the size where the comparison indexes names by hash.
TEST(DeepValues, LargeObjectsCompareByName) {
  Json a = Json::object();
  Json b = Json::object();
  for (int i = 0; i < 1000; ++i) a["m" + std::to_string(i)] = i;
  for (int i = 1000 - 1; i >= 0; --i) b["m" + std::to_string(i)] = static_cast<double>(i);
  EXPECT_TRUE(json_equal(a, b));
  b["m7"] = 8;
  EXPECT_FALSE(json_equal(a, b));
  b.erase("m7");
  b["n7"] = 7;
  EXPECT_FALSE(json_equal(a, b));
}

}  // namespace
}  // namespace tessary::core
