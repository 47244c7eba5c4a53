#include "creative/storyboard_document.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_numbers.hpp"
#include "core/json_text.hpp"
#include "creative/compositor_state.hpp"
#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using core::Json;

CompositorState state_from_text(std::string_view text) { return CompositorState::from_dict(core::parse_json(text)); }

TEST(StoryboardDocument, FrameStyleLaysOverridesOverTheBoardStyle) {
  const CompositorState state = state_from_text(R"({"layers": [{"layer_id": "board", "kind": "storyboard", "storyboard":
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
  const CompositorState state = state_from_text(R"({"layers": [
      {"layer_id": "second", "kind": "storyboard", "storyboard": {"frames": [{"frame_id": "z"}, {"frame_id": "y"}]}},
      {"layer_id": "photo"},
      {"layer_id": "first", "kind": "storyboard", "storyboard": {"frames": [{"frame_id": "x"}]}}]})");
  EXPECT_EQ(storyboard_image_keys(state),
            (std::vector<std::string>{"storyboard.second.z.image", "storyboard.second.y.image", "storyboard.first.x.image"}));
  EXPECT_TRUE(storyboard_image_keys(state_from_text("{}")).empty());

  const CompositorState bad = state_from_text(
      R"({"layers": [{"layer_id": "bad id", "kind": "storyboard", "storyboard": {"frames": [{"frame_id": "x"}]}}]})");
  EXPECT_EQ(test::outcome_of([&] { storyboard_image_keys(bad); }),
            (test::Outcome{"ValueError", "Invalid storyboard group identity"}));
}

TEST(StoryboardDocument, DefaultsAreTheDocumentCheckOwnRecords) {
  const Json board = graph::normalize_storyboard(core::parse_json(R"({"frames": [{"frame_id": "a"}]})"));
  EXPECT_TRUE(core::json_equal(DEFAULTS()["layout"], board["layout"]));
  EXPECT_TRUE(core::json_equal(DEFAULTS()["style"], board["style"]));
  EXPECT_TRUE(core::json_equal(DEFAULTS()["image"], board["frames"][0]["image"]));
  EXPECT_EQ(core::to_compact_json(DEFAULTS()["style"]), core::to_compact_json(board["style"]));
  EXPECT_EQ(DEFAULTS()["style"].size(), 100u);
}

// Every enumerated or bounded field exists in a default record and its
// default is one of its values, so a misspelt table entry cannot pass unseen.
TEST(StoryboardDocument, TablesNameOnlyRealFieldsAndHoldTheirDefaults) {
  const auto default_of = [](std::string_view field) -> const Json* {
    for (const char* record : {"layout", "style", "image"}) {
      if (const Json* found = core::find_member(DEFAULTS()[record], field)) return found;
    }
    return nullptr;
  };
  for (const auto& [field, choices] : ENUMS()) {
    const Json* value = default_of(field);
    ASSERT_NE(value, nullptr) << field;
    EXPECT_NE(std::find(choices.begin(), choices.end(), value->get<std::string>()), choices.end()) << field;
  }
  EXPECT_EQ(ENUMS().size(), 17u);
  for (const auto& [field, range] : BOUNDS()) {
    const Json* value = default_of(field);
    ASSERT_NE(value, nullptr) << field;
    EXPECT_GE(value->get<double>(), range.minimum) << field;
    EXPECT_LE(value->get<double>(), range.maximum) << field;
  }
  // Every numeric style field has a range, listed or from its name.
  for (const auto& item : DEFAULTS()["style"].items()) {
    if (item.value().is_number()) {
      EXPECT_TRUE(graph::storyboard_field_bounds(item.key()).has_value()) << item.key();
    }
  }
  EXPECT_EQ(graph::storyboard_field_bounds("timing_line_height"), (graph::StoryboardRange{0.5, 4}));
  EXPECT_EQ(graph::storyboard_field_bounds("caption_spacing"), (graph::StoryboardRange{-0.25, 1}));
  EXPECT_EQ(graph::storyboard_field_bounds("padding"), (graph::StoryboardRange{0, 0.25}));
  EXPECT_FALSE(graph::storyboard_field_bounds("number_prefix").has_value());
}

TEST(StoryboardDocument, IdentityPatternAgreesWithTheCheck) {
  const auto pattern = ::testing::MatchesRegex(std::string(IDENTITY));
  for (const std::string& text : {std::string("a"), std::string("A_z-09"), std::string(96, 'x'), std::string(97, 'x'),
                                  std::string(""), std::string("a.b"), std::string("a b"), std::string("\u00e9")}) {
    EXPECT_EQ(::testing::Value(text, pattern), graph::is_storyboard_identity(text)) << text;
  }
}

TEST(StoryboardDocument, FieldsChecksRecordsAgainstTheirDefaults) {
  EXPECT_TRUE(core::json_equal(fields(Json::object(), DEFAULTS()["layout"], "layout"), DEFAULTS()["layout"]));
  EXPECT_EQ(fields(Json::object(), DEFAULTS()["style"], "overrides", true), Json::object());
  // Sparse keeps the given order; the full record keeps the default order.
  const Json given = core::parse_json(R"({"title_size": 30, "background": "#FFFFFFFF"})");
  EXPECT_EQ(core::to_compact_json(fields(given, DEFAULTS()["style"], "overrides", true)),
            R"({"title_size":30,"background":"#FFFFFFFF"})");
  const Json full = fields(core::parse_json(R"({"columns": 3.0})"), DEFAULTS()["layout"], "layout");
  EXPECT_EQ(core::to_compact_json(full["columns"]), "3.0");
  EXPECT_EQ(full.begin().key(), "preset");

  struct Case {
    const char* raw;
    const char* record;
    const char* label;
    const char* message;
  };
  const Case cases[] = {
      {R"([])", "layout", "layout", "Unknown or invalid layout fields"},
      {R"(null)", "image", "image", "Unknown or invalid image fields"},
      {R"({"nope": 1})", "style", "overrides", "Unknown or invalid overrides fields"},
      {R"({"columns": 2.5})", "layout", "layout", "Invalid layout.columns"},
      {R"({"columns": 25})", "layout", "layout", "Invalid layout.columns"},
      {R"({"padding": true})", "layout", "layout", "Invalid layout.padding"},
      {R"({"alignment": "middle"})", "layout", "layout", "Invalid layout.alignment"},
      {R"({"scale": 32.000001})", "image", "image", "Invalid image.scale"},
      {R"({"fit": "Cover"})", "image", "image", "Invalid image.fit"},
      {R"({"title_size": 0})", "style", "overrides", "Invalid overrides.title_size"},
      {R"({"timing_align": "justify"})", "style", "style", "Invalid style.timing_align"},
      {R"({"border_color": "#aabbcc"})", "style", "style", "Invalid style.border_color"},
      {R"({"number_background": "#aabbccdd0"})", "style", "style", "Invalid style.number_background"},
      {R"({"number_padding": 7})", "style", "style", "Invalid style.number_padding"},
      {R"({"aspect_lock": 1})", "style", "style", "Invalid style.aspect_lock"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::outcome_of([&] { fields(core::parse_json(c.raw), DEFAULTS()[c.record], c.label); }),
              (test::Outcome{"ValueError", c.message}))
        << c.raw;
  }
}

TEST(StoryboardDocument, FingerprintIsSixteenHexDigitsStableAcrossCalls) {
  const std::string fingerprint = storyboard_implementation_fingerprint();
  EXPECT_EQ(fingerprint.size(), 16u);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(storyboard_implementation_fingerprint(), fingerprint);
}

}  // namespace
}  // namespace tessary::creative
