// The local image node handlers called directly, for what a validated graph
// cannot reach: parameter values outside the declared choices and bounds
// (compositor layers, saved graphs of older builds, other callers), and the
// parameter readers they share.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/value_json.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_store.hpp"
#include "nodes/resize_nodes.hpp"
#include "nodes/solid_color_node.hpp"
#include "support/graph_run_support.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

using core::Json;
using executor::NodeContext;
using executor::testing::RecordingContext;
using executor::testing::TestServices;

core::Mapping mapping_of(const Json& document) { return core::value_from_json(document).as_mapping(); }

class ImageNodeHandlers : public ::testing::Test {
 protected:
  NodeContext context() {
    NodeContext::Setup setup;
    setup.job_context = &run_;
    setup.item = executor::EventItem{.node_id = "node-1", .index = 0, .count = 1};
    return NodeContext(std::move(setup));
  }

  core::Value solid(const Json& params) {
    NodeContext node = context();
    return solid_color_handler(node, mapping_of(params), {});
  }

  TestServices stores_;
  RecordingContext run_{stores_.services()};
};

TEST_F(ImageNodeHandlers, ScaleStretchRefusesAnUnreadableAspectRatio) {
  const core::Value image = solid({{"color", "#102030"}, {"width", 10}, {"height", 10}});
  core::Mapping inputs;
  inputs.set("image", image);
  for (const char* ratio : {"16:0", "abc", "x:9", "16", "-16:9", ""}) {
    SCOPED_TRACE(ratio);
    NodeContext node = context();
    const auto outcome = test::outcome_of([&] {
      scale_stretch_handler(node, mapping_of({{"mode", "aspect"}, {"aspect_ratio", ratio}}), inputs);
    });
    EXPECT_EQ(outcome.kind, "ValueError");
    EXPECT_EQ(outcome.message, "Fit to Aspect Ratio requires a valid ratio.");
  }
  // Real numbers are ratios too.
  NodeContext node = context();
  const auto fitted = image_io::ImageResult::from_value(scale_stretch_handler(
      node, mapping_of({{"mode", "aspect"}, {"aspect_ratio", "1.5:1"}, {"width", 30}, {"height", 30}}), inputs));
  EXPECT_EQ(fitted.width, 30);
  EXPECT_EQ(fitted.height, 20);
}

TEST_F(ImageNodeHandlers, SolidColorChecksItsSizeAgainstFreeMemoryFirst) {
  const auto outcome = test::outcome_of([&] { solid({{"color", "#808080"}, {"width", 200000}, {"height", 200000}}); });
  EXPECT_EQ(outcome.kind, "ValueError");
  EXPECT_TRUE(outcome.message.starts_with("The result would be 200000x200000 pixels (40.00 gigapixels"))
      << outcome.message;
  // A very thin canvas is refused as well (by the memory it needs or, on a
  // machine with that much free, by the side a pixel array can hold).
  const auto thin = test::outcome_of([&] { solid({{"color", "#808080"}, {"width", 1}, {"height", 3000000000LL}}); });
  EXPECT_EQ(thin.kind, "ValueError");
  EXPECT_TRUE(thin.message.starts_with("The result would be 1x3000000000 pixels")) << thin.message;
}

TEST(HexColors, SixDigitColoursOfMatchColor) {
  const struct {
    Json value;
    bool ok;
    std::array<std::uint8_t, 3> bgr;
  } cases[] = {
      {"#ACB39B", true, {0x9b, 0xb3, 0xac}},
      {"acb39b", true, {0x9b, 0xb3, 0xac}},
      {"  #acB39b\t", true, {0x9b, 0xb3, 0xac}},
      {123456, true, {0x56, 0x34, 0x12}},
      {"#ACB39", false, {}},
      {"##ACB39B", false, {}},
      {"#ACB39BFF", false, {}},
      {"#ACB3 9B", false, {}},
      {"#GGB39B", false, {}},
      {nullptr, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const core::Value value = core::value_from_json(c.value);
    if (c.ok) {
      EXPECT_EQ(hex_color_bgr(value, "Target Color"), c.bgr);
    } else {
      EXPECT_EQ(test::outcome_of([&] { hex_color_bgr(value, "Target Color"); }).message,
                "Target Color must be a six-digit hex colour such as #ACB39B.");
    }
  }
}

TEST(HexColors, SolidColorTextsOfSixOrEightDigits) {
  EXPECT_EQ(solid_color_bgra("#ff000080"), (std::array<std::uint8_t, 4>{0, 0, 255, 128}));
  EXPECT_EQ(solid_color_bgra("00ff00"), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_EQ(solid_color_bgra("###0A0b0C"), (std::array<std::uint8_t, 4>{0x0c, 0x0b, 0x0a, 255}));
  for (const char* text : {"#", "#12345", "#1234567", "#123456789", "#12345g", "#12 456", "123456 "}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(test::outcome_of([&] { solid_color_bgra(text); }).message,
              "Color must be a hex colour such as #808080 or #808080ff.");
  }
}

}  // namespace
}  // namespace tessary::nodes
