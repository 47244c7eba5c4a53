#include "nodes/cloud_image_tools.hpp"

#include "nodes/declaration_tables.hpp"
#include "nodes/image_source.hpp"
#include "nodes/provider_prices.hpp"
#include "providers/param_values.hpp"

namespace tessary::nodes {

std::vector<graph::PortSchema> cloud_ports() {
  return ports_from_json(R"([
    {"name": "image", "port_type": "Image", "label": "Image", "accepts_many": true, "map_many": true},
    {"name": "reference", "port_type": "References", "label": "References", "required": false,
     "accepts_many": true, "collect_many": true},
    {"name": "prompt", "port_type": "Text", "label": "Prompt", "required": false}])");
}

std::vector<graph::ParamSchema> cloud_match_color() {
  return params_from_json(R"([
    {"name": "prompt", "label": "Inline Prompt", "kind": "text", "default": "", "multiline": true, "hidden": true,
     "help_text": "Fallback prompt used only when no Prompt node is connected."},
    {"name": "match_color", "label": "Match color", "kind": "boolean", "default": false}])");
}

std::vector<graph::ParamSchema> cloud_common() {
  std::vector<graph::ParamSchema> params = params_from_json(R"([
    {"name": "strength", "label": "Strength", "kind": "number", "default": 0.3, "minimum": 0, "maximum": 1,
     "step": 0.05, "control": "slider",
     "help_text": "Move higher for a stronger reinterpretation of the image. Move lower to preserve more of the original pixels and identity."}])");
  append(params, cloud_match_color());
  return params;
}

core::Decimal image_expand_cost(const core::Mapping& params) {
  return providers::text_param(params, "model", "bria_expand") == "bria_expand" ? core::Decimal::parse("0.04")
                                                                                : core::Decimal::parse("0.03");
}

std::int64_t sam3_mask_count(const core::Mapping& params, std::int64_t) {
  if (!providers::flag_param(params, "return_multiple_masks", false)) return 1;
  return providers::clamp_whole(params, "max_masks", 3, 1, 32);
}

graph::NodeDefinitionPtr image_expand_definition() {
  auto f = provider_node_fields(
      {.type_id = "image_expand",
       .label = "Image Expand, FAL",
       .category = "Transform",
       .behavior = graph::Behavior::MAP,
       .version = "1",
       .help_text =
           "Expand beyond the original borders with Bria or FLUX.2 Pro, then restore the complete original rectangle "
           "locally with identical decoded pixel values.",
       .generative = true});
  f.inputs = ports_from_json(
      R"([{"name": "image", "port_type": "Image", "label": "Image", "accepts_many": true, "map_many": true}])");
  f.outputs = ports_from_json(R"([{"name": "image", "port_type": "Image", "label": "Expanded Image"}])");
  f.params = params_from_json(R"([
    {"name": "model", "label": "Model", "kind": "select", "default": "bria_expand", "choices": ["bria_expand", "flux_2_pro"],
     "help_text": "Bria is the licensed-data, predictable default. FLUX.2 Pro is the premium photorealistic quality tier."},
    {"name": "aspect_ratio", "label": "Target Aspect Ratio", "kind": "select", "default": "16:9",
     "choices": ["1:1", "3:2", "2:3", "4:3", "3:4", "5:4", "4:5", "16:9", "9:16"],
     "help_text": "Expands the source without cropping until the canvas reaches this ratio."},
    {"name": "anchor", "label": "Source Anchor", "kind": "select", "default": "center",
     "choices": ["top_left", "top", "top_right", "left", "center", "right", "bottom_left", "bottom", "bottom_right"],
     "help_text": "Pins the untouched source within the larger generated canvas."},
    {"name": "prompt", "label": "Expansion Prompt", "kind": "text", "default": "", "multiline": true,
     "visible_when": "model", "visible_value": "bria_expand",
     "help_text": "Optional English direction for Bria's generated border area."},
    {"name": "negative_prompt", "label": "Negative Prompt", "kind": "text", "default": "", "multiline": true,
     "visible_when": "model", "visible_value": "bria_expand"},
    {"name": "seed", "label": "Seed", "kind": "integer", "default": -1, "minimum": -1,
     "visible_when": "model", "visible_value": "bria_expand", "help_text": "-1 lets Bria choose a random seed."},
    {"name": "flux_mode", "label": "FLUX Mode", "kind": "select", "default": "high", "choices": ["high", "fast"],
     "visible_when": "model", "visible_value": "flux_2_pro", "help_text": "High prioritizes fidelity. Fast reduces latency."}])");
  f.paid_estimator = image_expand_cost;
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr fal_sam3_mask_definition() {
  auto f = provider_node_fields(
      {.type_id = "fal_sam3_mask",
       .label = "Guided Selection Mask, FAL SAM 3",
       .category = "Mask",
       .behavior = graph::Behavior::EXPAND,
       .version = "2",
       .help_text =
           "FAL SAM 3 segmentation with text, rough paint converted to points and boxes, or exact JSON point and box "
           "prompts. Uses the saved FAL API key.",
       .generative = false});
  f.slow = true;
  f.inputs = ports_from_json(R"([
    {"name": "image", "port_type": "Image", "label": "Image", "accepts_many": true, "map_many": true},
    {"name": "prompt", "port_type": "Text", "label": "Object Prompt", "required": false}])");
  f.outputs = ports_from_json(R"([{"name": "image", "port_type": "Image", "label": "Masks", "many": true}])");
  f.params = params_from_json(R"([
    {"name": "prompt", "label": "Object Prompt", "kind": "text", "default": "", "multiline": true,
     "help_text": "Used when no Prompt node is connected. Text can be used alone or together with painted guidance."},
    {"name": "rough_mask_path", "label": "Rough Object Paint", "kind": "text", "default": "",
     "help_text": "Optional positive guidance. Kiv converts the paint into SAM 3 box and point prompts."},
    {"name": "paint_mode", "label": "Paint Guidance", "kind": "select", "default": "box_and_points",
     "choices": ["box_and_points", "box", "points"],
     "help_text": "Choose whether rough paint becomes a box, foreground points, or both."},
    {"name": "context_padding", "label": "Box Padding", "kind": "number", "default": 0.08, "minimum": 0, "maximum": 1,
     "step": 0.02, "control": "slider"},
    {"name": "point_count", "label": "Foreground Points", "kind": "integer", "default": 4, "minimum": 1, "maximum": 16,
     "step": 1, "control": "slider"},
    {"name": "point_prompts", "label": "Exact Point Prompts", "kind": "json", "default": [], "advanced": true,
     "help_text": "Optional FAL point prompt objects with x, y, label, and object_id."},
    {"name": "box_prompts", "label": "Exact Box Prompts", "kind": "json", "default": [], "advanced": true,
     "help_text": "Optional FAL box prompt objects with x_min, y_min, x_max, y_max, and object_id."},
    {"name": "apply_mask", "label": "Apply Mask to Image", "kind": "boolean", "default": false,
     "help_text": "Off returns mask images. On returns FAL's masked image previews."},
    {"name": "return_multiple_masks", "label": "Return Multiple Masks", "kind": "boolean", "default": false},
    {"name": "max_masks", "label": "Maximum Masks", "kind": "integer", "default": 3, "minimum": 1, "maximum": 32,
     "step": 1, "visible_when": "return_multiple_masks", "visible_value": true},
    {"name": "include_scores", "label": "Request Confidence Scores", "kind": "boolean", "default": true},
    {"name": "include_boxes", "label": "Request Result Boxes", "kind": "boolean", "default": true},
    {"name": "sync_mode", "label": "Return Inline", "kind": "boolean", "default": false},
    {"name": "output_format", "label": "Provider Output", "kind": "select", "default": "png",
     "choices": ["png", "jpeg", "webp"]},
    {"name": "feather", "label": "Edge Feather", "kind": "number", "default": 0.0, "minimum": 0, "maximum": 24,
     "step": 0.5, "control": "slider", "visible_when": "apply_mask", "visible_value": false},
    {"name": "convert_to_transparency", "label": "Convert to Transparency", "kind": "boolean", "default": false,
     "visible_when": "apply_mask", "visible_value": false},
    {"name": "invert_transparency", "label": "Invert Transparency", "kind": "boolean", "default": false,
     "visible_when": "convert_to_transparency", "visible_value": true}])");
  f.paid_estimator = [](const core::Mapping&) { return core::Decimal::parse("0.005"); };
  f.count_estimator = sam3_mask_count;
  f.asset_hasher = rough_mask_asset_hashes;
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr magnific_upscale_definition() {
  auto f = provider_node_fields({.type_id = "magnific_upscale",
                                 .label = "Magnific Upscale",
                                 .category = "Upscale",
                                 .behavior = graph::Behavior::MAP,
                                 .version = "1",
                                 .help_text = "Upscale through Magnific's direct public API with a personal API key. "
                                              "Kiv Balance remains unavailable until "
                                              "Magnific supplies an exact managed price contract.",
                                 .generative = true});
  f.slow = true;
  f.inputs = ports_from_json(R"([
    {"name": "image", "port_type": "Image", "label": "Image", "map_many": true},
    {"name": "prompt", "port_type": "Text", "label": "Prompt", "required": false}])");
  f.outputs = ports_from_json(R"([{"name": "image", "port_type": "Image", "label": "Image"}])");
  f.params = params_from_json(R"([
    {"name": "mode", "label": "Mode", "kind": "select", "default": "creative", "choices": ["creative", "precision_v2"],
     "help_text": "Creative can invent prompt-guided detail. Precision V2 prioritizes fidelity with sharpen, grain, and fine-detail controls."},
    {"name": "scale_factor", "label": "Scale Factor", "kind": "select", "default": "2x", "choices": ["2x", "4x", "8x", "16x"],
     "help_text": "The approximate BYOK estimate assumes a 2 MP input and is not an Kiv Balance quote. Magnific's provider charge follows the real output size."},
    {"name": "optimized_for", "label": "Optimized For", "kind": "select", "default": "standard",
     "choices": ["standard", "soft_portraits", "hard_portraits", "art_n_illustration", "videogame_assets",
                 "nature_n_landscapes", "films_n_photography", "3d_renders", "science_fiction_n_horror"]},
    {"name": "prompt", "label": "Prompt", "kind": "text", "default": "", "multiline": true,
     "help_text": "Used only when no Prompt node is connected."},
    {"name": "creativity", "label": "Creativity", "kind": "integer", "default": 0, "minimum": -10, "maximum": 10},
    {"name": "hdr", "label": "HDR", "kind": "integer", "default": 0, "minimum": -10, "maximum": 10},
    {"name": "resemblance", "label": "Resemblance", "kind": "integer", "default": 0, "minimum": -10, "maximum": 10},
    {"name": "fractality", "label": "Fractality", "kind": "integer", "default": 0, "minimum": -10, "maximum": 10},
    {"name": "engine", "label": "Engine", "kind": "select", "default": "automatic",
     "choices": ["automatic", "magnific_illusio", "magnific_sharpy", "magnific_sparkle"]},
    {"name": "sharpen", "label": "Sharpen", "kind": "integer", "default": 7, "minimum": 0, "maximum": 100},
    {"name": "smart_grain", "label": "Smart Grain", "kind": "integer", "default": 7, "minimum": 0, "maximum": 100},
    {"name": "ultra_detail", "label": "Ultra Detail", "kind": "integer", "default": 30, "minimum": 0, "maximum": 100},
    {"name": "flavor", "label": "Precision Flavor", "kind": "select", "default": "photo",
     "choices": ["sublime", "photo", "photo_denoiser"]},
    {"name": "filter_nsfw", "label": "Filter NSFW", "kind": "boolean", "default": false}])");
  f.paid_estimator = ProviderPrices::magnific_cost;
  return graph::NodeDefinition::create(std::move(f));
}

}  // namespace tessary::nodes
