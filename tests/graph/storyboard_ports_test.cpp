/*
 * Checks how a loosely written storyboard becomes a complete document and which ports are read off
 * it. Raw JSON text goes through the json helper into normalize_storyboard, and results are
 * compared as compact text where key order or number form matters. The tables of accepted and
 * refused input meet at the limits, for example 24 frames against 25. The port tests take a
 * core::Value board that has already been normalized and pass it to storyboard_ports. The tests
 * share no state, so their order does not matter.
 */
#include "graph/storyboard_ports.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/value_json.hpp"

namespace tessary::graph {
namespace {

core::Json json(std::string_view text) { return core::parse_json(text); }

// Objects are written in their stored key order, so comparing two of these texts also compares the
// order of keys at every level.
std::string normalized_text(std::string_view raw) { return core::to_compact_json(normalize_storyboard(json(raw))); }

// Numbers the ids from 0, so 2 gives [{"frame_id":"f0"},{"frame_id":"f1"}]. The ids have to
// differ: with a repeated id the 24-frame case would be refused for a duplicate identity instead
// of showing that 24 is allowed.
std::string frames_json(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i) out += ",";
    out += "{\"frame_id\":\"f" + std::to_string(i) + "\"}";
  }
  return out + "]";
}

TEST(NormalizeStoryboard, MinimalBoardGetsEveryDefaultInOrder) {
  const core::Json board = normalize_storyboard(json(R"({"frames":[{"frame_id":"a"}]})"));
  std::vector<std::string> keys;
  for (const auto& item : board.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"fps", "heading", "caption", "placeholders", "locked", "layout", "style",
                                            "frames", "port_filter"}));
  // Comparing text rather than values also fixes the number form: a gap_x of 0.0 would fail here,
  // although it equals 0 as a JSON number.
  EXPECT_EQ(core::to_compact_json(board["layout"]),
            R"({"preset":"auto_grid","columns":0,"direction":"rows","padding":0.02,"gap_x":0,"gap_y":0,)"
            R"("pack_rows":true,"row_distance":0,"alignment":"center"})");
  EXPECT_EQ(core::to_compact_json(board["frames"]),
            R"([{"frame_id":"a","name":"","title":"","description":"","camera":"","dialogue":"","duration":3,)"
            R"("image":{"ignore_transparent_padding":false,"fit":"","x":0,"y":0,"scale":1,"rotation":0,)"
            R"("flip_h":false,"flip_v":false},"overrides":{}}])");
  const core::Json& style = board["style"];
  // The size, the first and last keys and a few values stand in for the full style list. Adding or
  // removing a style key changes this count.
  EXPECT_EQ(style.size(), 100u);
  EXPECT_EQ(style.begin().key(), "group_background");
  EXPECT_EQ(core::to_compact_json(style["image_aspect"]), "1.7777777777777777");
  EXPECT_EQ(style["timing_font"], "Courier");
  EXPECT_EQ(style["timing_align"], "right");
  EXPECT_EQ(style["number_line_height"], 1);
  EXPECT_EQ((--style.end()).key(), "timing_background");
  EXPECT_EQ(board["fps"], 30);
  EXPECT_EQ(board["port_filter"], "all");
}

// The input has its keys out of order and leaves most fields out, so the first pass must reorder
// and fill in. The second pass gets a complete document and must not change it.
TEST(NormalizeStoryboard, IsIdempotentWithTheSameKeyOrder) {
  const std::string once = normalized_text(
      R"({"port_filter":"text","frames":[{"overrides":{"title_size":30,"background":"#FFFFFFFF"},"frame_id":"b",)"
      R"("duration":0.5}],"style":{"radius":4.5},"layout":{"columns":3.0}})");
  EXPECT_EQ(normalized_text(once), once);
}

TEST(NormalizeStoryboard, AcceptedValuesKeepTheirForm) {
  struct Case {
    std::string raw;
    std::string pointer;
    std::string expected;
  };
  // Several rows sit exactly on a limit: durations of 0.1 and 600, 24 frames, an id of 96
  // characters. Others show that a value is not rewritten: 3.0 does not become 3, and colours keep
  // the letter case they came with.
  const std::vector<Case> cases = {
      {R"({"frames":[{"frame_id":"a","duration":0.1}]})", "/frames/0/duration", "0.1"},
      {R"({"frames":[{"frame_id":"a","duration":600}]})", "/frames/0/duration", "600"},
      {R"({"frames":[{"frame_id":"a"}],"layout":{"columns":3.0}})", "/layout/columns", "3.0"},
      {R"({"frames":[{"frame_id":"a"}],"style":{"border_color":"#AABBCCDD"}})", "/style/border_color", "\"#AABBCCDD\""},
      {R"({"frames":[{"frame_id":"a","overrides":{}}]})", "/frames/0/overrides", "{}"},
      {R"({"frames":[{"frame_id":"a","overrides":{"background":"#ffffffff","title_size":30}}]})", "/frames/0/overrides",
       R"({"background":"#ffffffff","title_size":30})"},
      {R"({"frames":[{"frame_id":"a","image":{}}]})", "/frames/0/image/scale", "1"},
      {R"({"frames":[{"frame_id":"A_b-9"}],"fps":24})", "/fps", "24"},
      {R"({"frames":[{"frame_id":"a"}],"style":{"title_position":"above","fit":""}})", "/style/title_position",
       "\"above\""},
      {R"({"frames":[{"frame_id":"a"}],"style":{"number_spacing":-0.25}})", "/style/number_spacing", "-0.25"},
      {"{\"frames\":" + frames_json(24) + "}", "/frames/23/frame_id", "\"f23\""},
      {"{\"frames\":[{\"frame_id\":\"" + std::string(96, 'x') + "\"}]}", "/frames/0/duration", "3"},
  };
  for (const auto& c : cases) {
    const core::Json board = normalize_storyboard(json(c.raw));
    EXPECT_EQ(core::to_compact_json(board.at(core::Json::json_pointer(c.pointer))), c.expected) << c.raw;
  }
}

TEST(NormalizeStoryboard, RefusalsCarryTheirMessages) {
  // A valid frames member without the outer braces, so a row can append another member: adding
  // ,"fps":29 gives {"frames":[{"frame_id":"a"}],"fps":29}. The refusal then comes from what was
  // added.
  const std::string one = R"("frames":[{"frame_id":"a"}])";
  struct Case {
    std::string raw;
    std::string message;
  };
  // Booleans stand where numbers belong because true must not pass as 1, which would be a valid
  // duration. The frame rate is stricter than the column count: 30.0 is refused here, while
  // columns accepts 3.0 in the test above. A null dialogue is refused, though leaving the field
  // out gives an empty string.
  const std::vector<Case> cases = {
      {"null", "Unknown storyboard fields"},
      {"[]", "Unknown storyboard fields"},
      {"{" + one + R"(,"extra":1})", "Unknown storyboard fields"},
      {R"({"frames":[]})", "Storyboard requires 1 through 24 frames"},
      {R"({})", "Storyboard requires 1 through 24 frames"},
      {R"({"frames":"a"})", "Storyboard requires 1 through 24 frames"},
      {"{\"frames\":" + frames_json(25) + "}", "Storyboard requires 1 through 24 frames"},
      {R"({"frames":[1]})", "Unknown frame fields"},
      {R"({"frames":[{"frame_id":"a","speed":1}]})", "Unknown frame fields"},
      {R"({"frames":[{}]})", "Missing or duplicate frame identity"},
      {R"({"frames":[{"frame_id":"a"},{"frame_id":"a"}]})", "Missing or duplicate frame identity"},
      {R"({"frames":[{"frame_id":"a.b"}]})", "Missing or duplicate frame identity"},
      {"{\"frames\":[{\"frame_id\":\"" + std::string(97, 'x') + "\"}]}", "Missing or duplicate frame identity"},
      {R"({"frames":[{"frame_id":"a","title":3}]})", "Invalid frame title"},
      {R"({"frames":[{"frame_id":"a","dialogue":null}]})", "Invalid frame dialogue"},
      {R"({"frames":[{"frame_id":"a","duration":true}]})", "Invalid shot duration"},
      {R"({"frames":[{"frame_id":"a","duration":0.09}]})", "Invalid shot duration"},
      {R"({"frames":[{"frame_id":"a","duration":600.5}]})", "Invalid shot duration"},
      {R"({"frames":[{"frame_id":"a","image":{"scale":33}}]})", "Invalid image.scale"},
      {R"({"frames":[{"frame_id":"a","image":null}]})", "Unknown or invalid image fields"},
      {R"({"frames":[{"frame_id":"a","overrides":{"title_size":0}}]})", "Invalid overrides.title_size"},
      {R"({"frames":[{"frame_id":"a","overrides":{"zoom":1}}]})", "Unknown or invalid overrides fields"},
      {R"({"frames":[{"frame_id":"a","overrides":{"title_color":"red"}}]})", "Invalid overrides.title_color"},
      {"{" + one + R"(,"port_filter":"none"})", "Unknown port filter"},
      {"{" + one + R"(,"locked":1})", "Invalid storyboard lock"},
      {"{" + one + R"(,"caption":5})", "Invalid storyboard text"},
      {"{" + one + R"(,"placeholders":"yes"})", "Invalid placeholders"},
      {"{" + one + R"(,"fps":30.0})", "Invalid storyboard frame rate"},
      {"{" + one + R"(,"fps":true})", "Invalid storyboard frame rate"},
      {"{" + one + R"(,"fps":29})", "Invalid storyboard frame rate"},
      {"{" + one + R"(,"layout":{"columns":2.5}})", "Invalid layout.columns"},
      {"{" + one + R"(,"layout":{"preset":"spiral"}})", "Invalid layout.preset"},
      {"{" + one + R"(,"layout":{"width":1}})", "Unknown or invalid layout fields"},
      {"{" + one + R"(,"style":{"number_padding":7}})", "Invalid style.number_padding"},
      {"{" + one + R"(,"style":{"border_color":"#000000"}})", "Invalid style.border_color"},
      {"{" + one + R"(,"style":{"border_width":true}})", "Invalid style.border_width"},
      {"{" + one + R"(,"style":{"aspect_lock":1}})", "Invalid style.aspect_lock"},
      {"{" + one + R"(,"style":{"title_weight":950}})", "Invalid style.title_weight"},
      {"{" + one + R"(,"style":{"fit":"zoom"}})", "Invalid style.fit"},
      // The first broken rule wins: frames before the port filter, layout before style.
      {R"({"frames":[],"port_filter":"none"})", "Storyboard requires 1 through 24 frames"},
      {"{" + one + R"(,"style":{"fit":"zoom"},"layout":{"columns":-1}})", "Invalid layout.columns"},
  };
  for (const auto& c : cases) {
    try {
      normalize_storyboard(json(c.raw));
      // Reached only when nothing was thrown. It records the failure and lets the remaining rows
      // run, whereas an exception of another type escapes the catch and ends the test.
      ADD_FAILURE() << "accepted: " << c.raw;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), c.message) << c.raw;
    }
  }
}

TEST(NormalizeStoryboard, FrozenInputGivesTheSameDocument) {
  const core::Json raw =
      json(R"({"frames":[{"frame_id":"a","overrides":{"radius":3}},{"frame_id":"b"}],"heading":"H"})");
  const core::Value frozen = core::freeze_json(core::value_from_json(raw));
  // Without this check the comparison below could pass on an ordinary dictionary and prove nothing
  // about frozen input.
  ASSERT_EQ(frozen.kind(), core::Value::Kind::FrozenDict);
  EXPECT_EQ(core::to_compact_json(core::json_ready(normalize_storyboard(frozen))),
            core::to_compact_json(normalize_storyboard(raw)));
}

TEST(StoryboardPorts, ListsThreeRolesPerFrameInOrder) {
  const core::Value board =
      normalize_storyboard(core::value_from_json(json(R"({"frames":[{"frame_id":"a"},{"frame_id":"b"}]})")));
  // An identity joins the group, the frame id and the role with dots. The number in the label is
  // the frame's position counted from 1 and padded to two digits, so frame b at index 1 gets 02.
  const std::vector<StoryboardPort> expected = {
      {"storyboard.g1.a.image", "image", "01 Image"},
      {"storyboard.g1.a.title", "title", "01 Title"},
      {"storyboard.g1.a.description", "description", "01 Description"},
      {"storyboard.g1.b.image", "image", "02 Image"},
      {"storyboard.g1.b.title", "title", "02 Title"},
      {"storyboard.g1.b.description", "description", "02 Description"},
  };
  EXPECT_EQ(storyboard_ports("g1", board), expected);
}

// The group becomes one dotted part of a port identity, so a group with its own dot would blur the
// parts: g.1 would give storyboard.g.1.a.image. The length limit is tested from both sides, 97
// refused and 96 accepted.
TEST(StoryboardPorts, GroupIdentityIsChecked) {
  const core::Value board = normalize_storyboard(core::value_from_json(json(R"({"frames":[{"frame_id":"a"}]})")));
  for (const std::string& group : std::vector<std::string>{"", "g 1", "g.1", std::string(97, 'g')}) {
    try {
      storyboard_ports(group, board);
      ADD_FAILURE() << "accepted group " << group;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Invalid storyboard group identity");
    }
  }
  EXPECT_EQ(storyboard_ports(std::string(96, 'g'), board).size(), 3u);
}

}  // namespace
}  // namespace tessary::graph
