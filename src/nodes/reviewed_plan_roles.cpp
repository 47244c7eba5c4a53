/*
 * Matches a definition's type id against a constant table and, on a hit, returns a definition
 * whose `reviewed_plan` is the row's role with two fields carried over from the declaration. Types
 * that do not match pass through as the same pointer.
 */
#include "nodes/reviewed_plan_roles.hpp"

#include <string_view>

namespace tessary::nodes {
namespace {

using graph::GptImage2PlanTier;
using graph::PlanMainImage;
using graph::PlanPromptRule;

struct PlanRoleRow {
  std::string_view type_id;
  // Everything but the model rule and the OpenAI image role, which the
  // declarations choose.
  graph::ReviewedPlanRole role;
};

// The scan stops at the first match, so a second row with the same type id would have no effect.
// Fields a row leaves out keep the defaults of `ReviewedPlanRole`.
constexpr PlanRoleRow PLAN_ROLES[] = {
    {"skin_fal",
     {.prompt = PlanPromptRule::TILE_EDIT, .counts_edited_image = true, .gpt_image2 = GptImage2PlanTier::EDIT}},
    {"skin_gemini", {.prompt = PlanPromptRule::TILE_EDIT}},
    {"skin_openai", {.prompt = PlanPromptRule::TILE_EDIT}},
    {"image_to_image",
     {.prompt = PlanPromptRule::TILE_EDIT, .counts_edited_image = true, .gpt_image2 = GptImage2PlanTier::EDIT}},
    {"seedream_image_to_image", {.prompt = PlanPromptRule::TILE_EDIT_AS_BYTEPLUS_EDIT}},
    {"text_to_image", {.gpt_image2 = GptImage2PlanTier::GENERATION}},
    {"fal_text_to_image", {.gpt_image2 = GptImage2PlanTier::GENERATION}},
    {"text_agent", {.text_agent = true}},
    {"text_to_video", {.main_image = PlanMainImage::START_IMAGE, .duration_priced = true}},
    {"image_to_video", {.main_image = PlanMainImage::START_IMAGE, .duration_priced = true}},
    {"video_fal_text_to_video", {.main_image = PlanMainImage::START_IMAGE, .duration_priced = true}},
    {"video_fal_image_to_video", {.main_image = PlanMainImage::START_IMAGE, .duration_priced = true}},
    {"generate_3d", {.pbr_quality_tier = true}},
};

}  // namespace

graph::NodeDefinitionPtr with_reviewed_plan_role(const graph::NodeDefinitionPtr& definition) {
  for (const PlanRoleRow& row : PLAN_ROLES) {
    if (definition->type_id() != row.type_id) continue;
    return definition->replaced([&row](graph::NodeDefinition::Fields& fields) {
      // Works on a copy because the table is constant. Both declaration choices must be read
      // before the assignment below, which overwrites the whole role: for "text_agent" the result
      // is `text_agent` true, the declared model rule and image role, and defaults elsewhere.
      graph::ReviewedPlanRole role = row.role;
      role.model = fields.reviewed_plan.model;
      role.openai_image = fields.reviewed_plan.openai_image;
      fields.reviewed_plan = role;
    });
  }
  return definition;
}

}  // namespace tessary::nodes
