/*
 * Pins the text rules for graph names with two tables. The first runs each text through five
 * pattern checks side by side, so it also shows where the patterns overlap or exclude each other.
 * The second splits port handles such as tiles::1 into a logical name and a numeric slot,
 * including handles that have no slot or one too large to hold.
 */
#include "graph/name_rules.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace tessary::graph {
namespace {

TEST(NameRules, PatternsMatchWholeAsciiText) {
  struct Case {
    std::string text;
    bool identifier, node_type, suffix, storyboard, handle;
  };
  // Limits are tested from both sides: a dot plus 12 letters is a cache suffix, a dot plus 13 is
  // not. Patterns may overlap: storyboard.a.b.title is both a node type and a storyboard port,
  // while the capital G in storyboard.G-1.f_2.image rules out the node type.
  const std::vector<Case> cases = {
      {"prompt", true, true, false, false, true},
      {"a1_b", true, true, false, false, true},
      {"Prompt", false, false, false, false, false},
      {"1abc", false, false, false, false, false},
      {"", false, false, false, false, false},
      {"plugin.ns.my-node", false, true, false, false, false},
      {"caf\xC3\xA9", false, false, false, false, false},
      {".npy", false, false, true, false, false},
      {".abcdefghijkl", false, false, true, false, false},
      {".abcdefghijklm", false, false, false, false, false},
      {".", false, false, false, false, false},
      {"storyboard.G-1.f_2.image", false, false, false, true, false},
      {"storyboard.a.b.title", false, true, false, true, false},
      {"storyboard.a.b.c.image", false, true, false, false, false},
      {"storyboard.a.b.video", false, true, false, false, false},
      {"storyboard..b.image", false, true, false, false, false},
      {"storyboard." + std::string(97, 'a') + ".b.image", false, true, false, false, false},
      {"tiles::1", false, false, false, false, true},
      {"tiles::", false, false, false, false, false},
      {"tiles::a", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_identifier(c.text), c.identifier);
    EXPECT_EQ(is_node_type_id(c.text), c.node_type);
    EXPECT_EQ(is_cache_suffix(c.text), c.suffix);
    EXPECT_EQ(is_storyboard_port_name(c.text), c.storyboard);
    EXPECT_EQ(is_port_handle(c.text), c.handle);
  }
}

TEST(NameRules, HandlesHaveLogicalNamesAndSlots) {
  struct Case {
    std::string handle, logical;
    std::optional<std::int64_t> slot;
  };
  // The capital in Tiles::1 makes it no valid handle, so it stays whole and has no slot. Leading
  // zeros do not matter: 01 is slot 1.
  const std::vector<Case> cases = {
      {"tiles::1", "tiles", 1},
      {"tiles::01", "tiles", 1},
      {"tiles", "tiles", std::nullopt},
      {"Tiles::1", "Tiles::1", std::nullopt},
      {"storyboard.a.b.image", "storyboard.a.b.image", std::nullopt},
      {"reference::9223372036854775807", "reference", 9223372036854775807},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    EXPECT_EQ(logical_port_name(c.handle), c.logical);
    EXPECT_EQ(port_slot(c.handle), c.slot);
  }
  // A slot beyond int64 is refused cleanly.
  EXPECT_THROW(port_slot("tiles::99999999999999999999999"), ValueError);
  // The logical name must stay readable even when the slot number cannot be converted.
  EXPECT_EQ(logical_port_name("tiles::99999999999999999999999"), "tiles");
}

}  // namespace
}  // namespace tessary::graph
