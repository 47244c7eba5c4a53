/*
 * Builds the full node registry and checks which reviewed-plan role chosen node types carry after
 * registration. A small lookup fetches a type's role, and the expectations compare single fields
 * of it. Two checks guard values that a type's own declaration sets, so a role added to the same
 * type must not overwrite them.
 */
#include "nodes/reviewed_plan_roles.hpp"

#include <gtest/gtest.h>

#include "graph/node_registry.hpp"
#include "nodes/catalogue.hpp"

namespace tessary::nodes {
namespace {

using graph::GptImage2PlanTier;
using graph::PlanMainImage;
using graph::PlanPromptRule;

TEST(ReviewedPlanRoles, CatalogueTypesCarryTheirPlanRoles) {
  const auto registry = build_registry();
  // The deduced return type is a plain value, so each call hands back a copy of the role that does
  // not depend on the looked-up definition staying alive.
  const auto role = [&](const char* type) { return registry->get(type)->fields().reviewed_plan; };
  EXPECT_EQ(role("skin_fal").prompt, PlanPromptRule::TILE_EDIT);
  EXPECT_TRUE(role("skin_fal").counts_edited_image);
  EXPECT_EQ(role("image_to_image").gpt_image2, GptImage2PlanTier::EDIT);
  EXPECT_EQ(role("skin_openai").prompt, PlanPromptRule::TILE_EDIT);
  EXPECT_EQ(role("skin_openai").openai_image, graph::OpenAiImagePlan::EDIT) << "the declaration's own role stays";
  EXPECT_EQ(role("seedream_image_to_image").prompt, PlanPromptRule::TILE_EDIT_AS_BYTEPLUS_EDIT);
  EXPECT_EQ(role("fal_text_to_image").gpt_image2, GptImage2PlanTier::GENERATION);
  EXPECT_TRUE(role("text_agent").text_agent);
  EXPECT_EQ(role("text_agent").model, graph::PlanModelRule::PER_PROVIDER) << "the declaration's own rule stays";
  for (const char* video : {"text_to_video", "image_to_video", "video_fal_text_to_video", "video_fal_image_to_video"}) {
    EXPECT_EQ(role(video).main_image, PlanMainImage::START_IMAGE) << video;
    EXPECT_TRUE(role(video).duration_priced) << video;
  }
  EXPECT_TRUE(role("generate_3d").pbr_quality_tier);
  EXPECT_TRUE(registry->get("video_fal_upscale")->fields().renders_video_for_plan);
  // Every other type keeps the plain role.
  const graph::ReviewedPlanRole plain = role("crop");
  EXPECT_EQ(plain.prompt, PlanPromptRule::PLAIN);
  // The four flags are joined, so a failure here says that one of them is set on crop but not
  // which.
  EXPECT_FALSE(plain.text_agent || plain.duration_priced || plain.pbr_quality_tier || plain.counts_edited_image);
}

}  // namespace
}  // namespace tessary::nodes
