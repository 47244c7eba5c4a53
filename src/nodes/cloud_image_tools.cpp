#include "nodes/cloud_image_tools.hpp"

#include "nodes/image_source.hpp"
#include "nodes/provider_declarations.hpp"
#include "nodes/provider_prices.hpp"
#include "providers/param_values.hpp"

namespace tessary::nodes {

std::vector<graph::PortSchema> cloud_ports() {
  return std::vector<graph::PortSchema>{
      Port("image", PortType::IMAGE, "Image").accepts_many().map_many(),
      Port("reference", PortType::REFERENCES, "References").optional().accepts_many().collect_many(),
      Port("prompt", PortType::TEXT, "Prompt").optional()};
}

std::vector<graph::ParamSchema> cloud_match_color() {
  return std::vector<graph::ParamSchema>{Param::text("prompt", "Inline Prompt", "")
                                             .help("Fallback prompt used only when no Prompt node is connected.")
                                             .hidden()
                                             .multiline(),
                                         Param::boolean("match_color", "Match color", false)};
}

std::vector<graph::ParamSchema> cloud_common() {
  std::vector<graph::ParamSchema> params =
      std::vector<graph::ParamSchema>{Param::number("strength", "Strength", 0.3)
                                          .range(0, 1)
                                          .step(0.05)
                                          .help("Move higher for a stronger reinterpretation of the image. Move lower "
                                                "to preserve more of the original pixels and identity.")
                                          .slider()};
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
  return provider_node({.type_id = "image_expand",
                        .label = "Image Expand, FAL",
                        .category = "Transform",
                        .behavior = graph::Behavior::MAP,
                        .version = "1",
                        .help_text = "Expand beyond the original borders with Bria or FLUX.2 Pro, then restore the "
                                     "complete original rectangle "
                                     "locally with identical decoded pixel values.",
                        .generative = true})
      .inputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Image").accepts_many().map_many()})
      .outputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Expanded Image")})
      .params(std::vector<graph::ParamSchema>{
          Param::select("model", "Model", "bria_expand", {"bria_expand", "flux_2_pro"})
              .help("Bria is the licensed-data, predictable default. FLUX.2 Pro is the premium photorealistic quality "
                    "tier."),
          Param::select("aspect_ratio", "Target Aspect Ratio", "16:9",
                        {"1:1", "3:2", "2:3", "4:3", "3:4", "5:4", "4:5", "16:9", "9:16"})
              .help("Expands the source without cropping until the canvas reaches this ratio."),
          Param::select(
              "anchor", "Source Anchor", "center",
              {"top_left", "top", "top_right", "left", "center", "right", "bottom_left", "bottom", "bottom_right"})
              .help("Pins the untouched source within the larger generated canvas."),
          Param::text("prompt", "Expansion Prompt", "")
              .help("Optional English direction for Bria's generated border area.")
              .multiline()
              .visible_when("model", "bria_expand"),
          Param::text("negative_prompt", "Negative Prompt", "").multiline().visible_when("model", "bria_expand"),
          Param::integer("seed", "Seed", -1)
              .min(-1)
              .help("-1 lets Bria choose a random seed.")
              .visible_when("model", "bria_expand"),
          Param::select("flux_mode", "FLUX Mode", "high", {"high", "fast"})
              .help("High prioritizes fidelity. Fast reduces latency.")
              .visible_when("model", "flux_2_pro")})
      .set(&NodeFields::paid_estimator, image_expand_cost)
      .build();
}

graph::NodeDefinitionPtr fal_sam3_mask_definition() {
  return provider_node({.type_id = "fal_sam3_mask",
                        .label = "Guided Selection Mask, FAL SAM 3",
                        .category = "Mask",
                        .behavior = graph::Behavior::EXPAND,
                        .version = "2",
                        .help_text = "FAL SAM 3 segmentation with text, rough paint converted to points and boxes, or "
                                     "exact JSON point and box "
                                     "prompts. Uses the saved FAL API key.",
                        .generative = false})
      .slow()
      .inputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Image").accepts_many().map_many(),
                                             Port("prompt", PortType::TEXT, "Object Prompt").optional()})
      .outputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Masks").many()})
      .params(std::vector<graph::ParamSchema>{
          Param::text("prompt", "Object Prompt", "")
              .help("Used when no Prompt node is connected. Text can be used alone or together with painted guidance.")
              .multiline(),
          Param::text("rough_mask_path", "Rough Object Paint", "")
              .help("Optional positive guidance. Kiv converts the paint into SAM 3 box and point prompts."),
          Param::select("paint_mode", "Paint Guidance", "box_and_points", {"box_and_points", "box", "points"})
              .help("Choose whether rough paint becomes a box, foreground points, or both."),
          Param::number("context_padding", "Box Padding", 0.08).range(0, 1).step(0.02).slider(),
          Param::integer("point_count", "Foreground Points", 4).range(1, 16).step(1).slider(),
          Param::json("point_prompts", "Exact Point Prompts", core::List())
              .help("Optional FAL point prompt objects with x, y, label, and object_id.")
              .advanced(),
          Param::json("box_prompts", "Exact Box Prompts", core::List())
              .help("Optional FAL box prompt objects with x_min, y_min, x_max, y_max, and object_id.")
              .advanced(),
          Param::boolean("apply_mask", "Apply Mask to Image", false)
              .help("Off returns mask images. On returns FAL's masked image previews."),
          Param::boolean("return_multiple_masks", "Return Multiple Masks", false),
          Param::integer("max_masks", "Maximum Masks", 3)
              .range(1, 32)
              .step(1)
              .visible_when("return_multiple_masks", true),
          Param::boolean("include_scores", "Request Confidence Scores", true),
          Param::boolean("include_boxes", "Request Result Boxes", true),
          Param::boolean("sync_mode", "Return Inline", false),
          Param::select("output_format", "Provider Output", "png", {"png", "jpeg", "webp"}),
          Param::number("feather", "Edge Feather", 0.0)
              .range(0, 24)
              .step(0.5)
              .slider()
              .visible_when("apply_mask", false),
          Param::boolean("convert_to_transparency", "Convert to Transparency", false).visible_when("apply_mask", false),
          Param::boolean("invert_transparency", "Invert Transparency", false)
              .visible_when("convert_to_transparency", true)})
      .set(&NodeFields::paid_estimator, [](const core::Mapping&) { return core::Decimal::parse("0.005"); })
      .set(&NodeFields::count_estimator, sam3_mask_count)
      .set(&NodeFields::asset_hasher, rough_mask_asset_hashes)
      .build();
}

graph::NodeDefinitionPtr magnific_upscale_definition() {
  return provider_node({.type_id = "magnific_upscale",
                        .label = "Magnific Upscale",
                        .category = "Upscale",
                        .behavior = graph::Behavior::MAP,
                        .version = "1",
                        .help_text = "Upscale through Magnific's direct public API with a personal API key. "
                                     "Kiv Balance remains unavailable until "
                                     "Magnific supplies an exact managed price contract.",
                        .generative = true})
      .slow()
      .inputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Image").map_many(),
                                             Port("prompt", PortType::TEXT, "Prompt").optional()})
      .outputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Image")})
      .params(std::vector<graph::ParamSchema>{
          Param::select("mode", "Mode", "creative", {"creative", "precision_v2"})
              .help("Creative can invent prompt-guided detail. Precision V2 prioritizes fidelity with sharpen, grain, "
                    "and "
                    "fine-detail controls."),
          Param::select("scale_factor", "Scale Factor", "2x", {"2x", "4x", "8x", "16x"})
              .help("The approximate BYOK estimate assumes a 2 MP input and is not an Kiv Balance quote. Magnific's "
                    "provider charge follows the real output size."),
          Param::select("optimized_for", "Optimized For", "standard",
                        {"standard", "soft_portraits", "hard_portraits", "art_n_illustration", "videogame_assets",
                         "nature_n_landscapes", "films_n_photography", "3d_renders", "science_fiction_n_horror"}),
          Param::text("prompt", "Prompt", "").help("Used only when no Prompt node is connected.").multiline(),
          Param::integer("creativity", "Creativity", 0).range(-10, 10), Param::integer("hdr", "HDR", 0).range(-10, 10),
          Param::integer("resemblance", "Resemblance", 0).range(-10, 10),
          Param::integer("fractality", "Fractality", 0).range(-10, 10),
          Param::select("engine", "Engine", "automatic",
                        {"automatic", "magnific_illusio", "magnific_sharpy", "magnific_sparkle"}),
          Param::integer("sharpen", "Sharpen", 7).range(0, 100),
          Param::integer("smart_grain", "Smart Grain", 7).range(0, 100),
          Param::integer("ultra_detail", "Ultra Detail", 30).range(0, 100),
          Param::select("flavor", "Precision Flavor", "photo", {"sublime", "photo", "photo_denoiser"}),
          Param::boolean("filter_nsfw", "Filter NSFW", false)})
      .set(&NodeFields::paid_estimator, ProviderPrices::magnific_cost)
      .build();
}

}  // namespace tessary::nodes
