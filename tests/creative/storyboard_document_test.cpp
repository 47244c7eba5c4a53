#include "creative/storyboard_document.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "creative/compositor_state.hpp"
#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using core::Json;

CompositorState state_of(std::string_view text) { return CompositorState::from_dict(core::parse_json(text)); }

TEST(StoryboardDocument, FrameStyleLaysOverridesOverTheBoardStyle) {
  const CompositorState state = state_of(R"({"layers": [{"layer_id": "board", "kind": "storyboard", "storyboard":
      {"style": {"border_width": 4, "title_color": "#112233ff"},
       "frames": [{"frame_id": "a", "overrides": {"title_color": "#ffffffff"}}, {"frame_id": "b"}]}}]})");
  const Json& board = *state.layers[0].storyboard;
  const Json first = frame_style(board, board["frames"][0]);
  const Json second = frame_style(board, board["frames"][1]);
  EXPECT_EQ(first["title_color"], "#ffffffff");
  EXPECT_EQ(first["border_width"], 4);
  EXPECT_EQ(second, board["style"]);
  EXPECT_EQ(first.size(), board["style"].size());
  // The board keeps its own style; the merge is a copy.
  EXPECT_EQ(board["style"]["title_color"], "#112233ff");
}

TEST(StoryboardDocument, ImageKeysFollowLayerAndFrameOrder) {
  const CompositorState state = state_of(R"({"layers": [
      {"layer_id": "second", "kind": "storyboard", "storyboard": {"frames": [{"frame_id": "z"}, {"frame_id": "y"}]}},
      {"layer_id": "photo"},
      {"layer_id": "first", "kind": "storyboard", "storyboard": {"frames": [{"frame_id": "x"}]}}]})");
  EXPECT_EQ(storyboard_image_keys(state),
            (std::vector<std::string>{"storyboard.second.z.image", "storyboard.second.y.image", "storyboard.first.x.image"}));
  EXPECT_TRUE(storyboard_image_keys(state_of("{}")).empty());

  const CompositorState bad = state_of(
      R"({"layers": [{"layer_id": "bad id", "kind": "storyboard", "storyboard": {"frames": [{"frame_id": "x"}]}}]})");
  EXPECT_EQ(test::outcome_of([&] { storyboard_image_keys(bad); }),
            (test::Outcome{"ValueError", "Invalid storyboard group identity"}));
}

TEST(StoryboardDocument, FingerprintIsSixteenHexDigitsStableAcrossCalls) {
  const std::string fingerprint = storyboard_implementation_fingerprint();
  EXPECT_EQ(fingerprint.size(), 16u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(storyboard_implementation_fingerprint(), fingerprint);
}

}  // namespace
}  // namespace tessary::creative
