#include "nodes/local_video_nodes.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "nodes/catalogue.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

using core::Json;
using test::params_of;

TEST(LocalVideoDeclarations, TwentyEightTypesInOrderAfterImageInput) {
  const auto& ids = local_video_type_ids();
  ASSERT_EQ(ids.size(), 28u);
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], REGISTRATION_ORDER[i + 1].type_id);
  const auto registry = build_registry();
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    const auto definition = registry->get(id);
    EXPECT_EQ(definition->category(), "Video");
    const bool interchange = id == "video_edl_export" || id == "video_fcpxml_export" || id == "video_lut_export";
    EXPECT_EQ(definition->fields().required_capabilities,
              interchange ? std::vector<std::string>{} : std::vector<std::string>{"ffmpeg"});
    // Every Video port is list-shaped.
    for (const auto& port : definition->outputs()) {
      if (port.port_type() == graph::PortType::VIDEO) {
        EXPECT_TRUE(port.many());
      }
    }
  }
}

TEST(LocalVideoDeclarations, ParameterBoundsTable) {
  const auto registry = build_registry();
  const struct {
    const char* type;
    Json params;
    bool accepted;
  } cases[] = {
      {"video_resize", {{"width", 1081}}, true},  // only the bounds are checked
      {"video_resize", {{"width", 16386}}, false},
      {"video_resize", {{"width", 1}}, false},
      {"video_trim", {{"out_seconds", ""}}, true},
      {"video_trim", {{"in_seconds", -0.5}}, false},
      {"video_input", Json::object(), false},
      {"video_input", {{"path", "/v.mp4"}}, true},
      {"video_folder_input", Json::object(), false},
      {"video_text_overlay", Json::object(), false},
      {"video_text_overlay", {{"text", "Hello"}}, true},
      {"video_lut_export", {{"cube_size", 129}}, true},
      {"video_lut_export", {{"cube_size", 130}}, false},
      {"video_edl_export", {{"cube_size", 33}}, false},
      {"video_crop_rotate", {{"rotation", "45"}}, false},
      {"video_scene_split", {{"detector", "adaptive"}}, true},
      {"video_shot_match", Json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.params.dump());
    const auto outcome = test::outcome_of([&] { registry->get(c.type)->resolve_params(params_of(c.params)); });
    EXPECT_EQ(outcome.kind.empty(), c.accepted) << outcome;
  }
}

TEST(LocalVideoDeclarations, InterchangeExportsRunTheirHandlers) {
  const auto registry = build_registry();
  const auto lut = registry->get("video_lut_export");
  EXPECT_EQ(lut->fields().help_text, "Write a CUBE interchange file without changing the clip.");
  EXPECT_EQ(lut->find_param("filename")->default_value(), core::Value("{name}.cube"));
  EXPECT_TRUE(lut->manual_only());
  EXPECT_FALSE(lut->cacheable());
  EXPECT_EQ(registry->get("video_edl_export")->find_param("cube_size"), nullptr);
  EXPECT_EQ(registry->get("video_export")->find_param("output_dir")->help_text(),
            "Blank uses Settings \u2192 Default output folder.");
  executor::NodeContext context(executor::NodeContext::Setup{.item = {.node_id = "v", .index = 0, .count = 1}});
  for (const char* type : {"video_edl_export", "video_fcpxml_export", "video_lut_export"}) {
    const auto definition = registry->get(type);
    EXPECT_EQ(test::outcome_of([&] { definition->handler()(context, {}, {}); }).message,
              "Interchange export requires a video clip");
  }
  EXPECT_EQ(test::outcome_of([] { local_video_definition("video_teleport"); }).kind, "KeyError");
}

}  // namespace
}  // namespace tessary::nodes
