#include "nodes/catalogue.hpp"

#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "nodes/batch_media.hpp"
#include "nodes/checkpoint_nodes.hpp"
#include "nodes/cloud_image_tools.hpp"
#include "nodes/color_adjustment_nodes.hpp"
#include "nodes/color_match_node.hpp"
#include "nodes/crop_node.hpp"
#include "nodes/direct_image_nodes.hpp"
#include "nodes/export_node.hpp"
#include "nodes/fal_image_nodes.hpp"
#include "nodes/image_source.hpp"
#include "nodes/kiv_enhance.hpp"
#include "nodes/local_video_nodes.hpp"
#include "nodes/mask_nodes.hpp"
#include "nodes/provider_tables.hpp"
#include "nodes/reference_nodes.hpp"
#include "nodes/resize_nodes.hpp"
#include "nodes/restore_node.hpp"
#include "nodes/routing_nodes.hpp"
#include "nodes/session_replay.hpp"
#include "nodes/skin_node.hpp"
#include "nodes/solid_color_node.hpp"
#include "nodes/text_agent_node.hpp"
#include "nodes/tile_nodes.hpp"
#include "nodes/unified_provider_nodes.hpp"
#include "nodes/upscale_node.hpp"
#include "nodes/video_generation_nodes.hpp"
#include "providers/minimax_contract.hpp"
#include "storage/interface_contracts.hpp"

namespace tessary::nodes {

const std::array<CatalogueEntry, 95> REGISTRATION_ORDER{{
    // 1. Image Input.
    {"image_source", 1},
    // 2. Local video.
    {"video_input", 2},
    {"video_preview", 2},
    {"video_trim", 2},
    {"video_concat", 2},
    {"video_export", 2},
    {"video_folder_input", 2},
    {"video_speed", 2},
    {"video_resize", 2},
    {"video_crop_rotate", 2},
    {"video_auto_reframe", 2},
    {"video_noise_reduction", 2},
    {"video_voice_isolation", 2},
    {"video_loudness_normalize", 2},
    {"video_auto_grade", 2},
    {"video_exposure_normalize", 2},
    {"video_shot_match", 2},
    {"video_silence_cut", 2},
    {"video_scene_split", 2},
    {"video_beat_cut", 2},
    {"video_negative_space", 2},
    {"video_transcribe", 2},
    {"video_subtitles", 2},
    {"video_filler_cut", 2},
    {"video_text_overlay", 2},
    {"video_edl_export", 2},
    {"video_fcpxml_export", 2},
    {"video_lut_export", 2},
    {"video_compress_export", 2},
    // 3. Provider video tools and 3D.
    {"video_fal_frame_interpolation", 3},
    {"video_fal_upscale", 3},
    {"generate_3d", 3},
    {"model3d_viewer", 3},
    // 4. Per-provider video generation, all hidden.
    {"video_fal_text_to_video", 4, true},
    {"video_fal_image_to_video", 4, true},
    {"video_byteplus_text_to_video", 4, true},
    {"video_byteplus_image_to_video", 4, true},
    // 5. Sources and prompts.
    {"reference", 5},
    {"batch_media", 5},
    {"prompt", 5},
    {"lora_input", 5},
    {"prompt_merger", 5},
    {"kiv_enhance", 5},
    // 6. Routing.
    {"reroute", 6},
    {"virtual_reroute", 6},
    {"image_flipper", 6},
    {"prompt_flipper", 6},
    // 7. Text Agent.
    {"text_agent", 7},
    // 8. Session replay.
    {"session_result", 8},
    {"session_video", 8},
    {"session_model3d", 8},
    {"session_model3d_frame", 8},
    {"session_batch", 8},
    // 9. Cache checkpoint, Compare, Preview.
    {"cache", 9},
    {"compare", 9},
    {"image_preview", 9},
    // 10. Local and cloud image tools.
    {"crop", 10},
    {"image_expand", 10},
    {"depth_extractor", 10},
    {"outline_extractor", 10},
    {"sectional_mask", 10},
    {"fal_sam3_mask", 10},
    {"resize_limit", 10},
    {"scale_stretch", 10},
    {"color_match", 10},
    {"color_correction", 10},
    {"curves", 10},
    {"levels", 10},
    {"exposure", 10},
    {"color_balance", 10},
    {"selective_color", 10},
    {"solid_color", 10},
    {"tile_planner", 10},
    {"tile_stitcher", 10},
    {"restore", 10},
    {"upscale", 10},
    // 11. Skin, hidden.
    {"skin", 11, true},
    // 12. Compatibility declarations, all hidden.
    {"skin_fal", 12, true},
    {"skin_openai", 12, true},
    {"skin_gemini", 12, true},
    {"skin_krea", 12, true},
    {"recraft_image_to_image", 12, true},
    {"fal_text_to_image", 12, true},
    {"openai_text_to_image", 12, true},
    {"gemini_text_to_image", 12, true},
    {"krea_text_to_image", 12, true},
    {"recraft_text_to_image", 12, true},
    {"seedream_image_to_image", 12, true},
    {"seedream_text_to_image", 12, true},
    // 13. Unified provider nodes.
    {"image_to_image", 13},
    {"text_to_image", 13},
    {"image_to_video", 13},
    {"text_to_video", 13},
    // 14. Magnific upscale and Export.
    {"magnific_upscale", 14},
    {"export", 14},
}};

namespace {

// What the builders may read besides their own constants: the packaged
// documents, loaded once before the first builder runs, and the upscale model
// lists worked out from the options.
struct BuildInputs {
  const core::Json* image_model_registry = nullptr;
  std::shared_ptr<const EnhanceRecipes> enhance_recipes;
  const CatalogueOptions* options = nullptr;
  std::shared_ptr<const models::LocalImageModels> local_models;
  UpscaleModelChoices upscale_menu;
  // The provider documents and the prices read from them.
  ProviderPricesPtr prices;
  VideoPricesPtr video_prices;
  // The declarations behind the unified provider nodes; the per-provider
  // types they hold are registered as hidden copies of these.
  std::shared_ptr<const ProviderMaps> maps;
};

// The declaration of `type_id` inside one of the unified nodes' maps.
graph::NodeDefinitionPtr from_map(const ProviderMap& map, std::string_view type_id) {
  graph::NodeDefinitionPtr found = map_definition(map, type_id);
  if (!found) throw RuntimeError("No provider map declares " + std::string(type_id));
  return found;
}

graph::NodeDefinitionPtr unified(const BuildInputs& in, const char* type_id, const char* label,
                                 const ProviderMap& map) {
  return unified_provider_node(type_id, label, map, in.prices->models().image_model_registry);
}

using Builder = std::function<graph::NodeDefinitionPtr(const BuildInputs&)>;

// The builder of one local video declaration.
Builder local_video_builder(std::string_view type_id) {
  return [type_id](const BuildInputs&) { return local_video_definition(type_id); };
}

// The builder of every built-in type, by type id: exactly the types of
// REGISTRATION_ORDER, which gives each its place.
const std::map<std::string_view, Builder>& builders() {
  static const std::map<std::string_view, Builder> table = [] {
    std::map<std::string_view, Builder> out = {
        {"image_source", [](const BuildInputs&) { return image_source_definition(); }},
        {"tile_planner", [](const BuildInputs&) { return tile_planner_definition(); }},
        {"tile_stitcher", [](const BuildInputs&) { return tile_stitcher_definition(); }},
        {EXPORT_TYPE_ID, [](const BuildInputs&) { return export_definition(); }},
        {"reference", [](const BuildInputs&) { return reference_definition(); }},
        {"batch_media", [](const BuildInputs&) { return batch_media_definition(); }},
        {"kiv_enhance", [](const BuildInputs& inputs) { return enhance_definition(inputs.enhance_recipes); }},
        {"image_expand", [](const BuildInputs&) { return image_expand_definition(); }},
        {"fal_sam3_mask", [](const BuildInputs&) { return fal_sam3_mask_definition(); }},
        {"magnific_upscale", [](const BuildInputs&) { return magnific_upscale_definition(); }},
        {"skin_fal", [](const BuildInputs& in) { return from_map(in.maps->image, "skin_fal"); }},
        {"fal_text_to_image", [](const BuildInputs& in) { return from_map(in.maps->text, "fal_text_to_image"); }},
        {"seedream_image_to_image",
         [](const BuildInputs& in) { return seedream_image_to_image_definition(in.prices, SeedreamRoute::FAL); }},
        {"seedream_text_to_image",
         [](const BuildInputs& in) { return seedream_text_to_image_definition(in.prices, SeedreamRoute::FAL); }},
        {"skin_openai", [](const BuildInputs& in) { return from_map(in.maps->image, "skin_openai"); }},
        {"openai_text_to_image", [](const BuildInputs& in) { return from_map(in.maps->text, "openai_text_to_image"); }},
        {"skin_gemini", [](const BuildInputs& in) { return from_map(in.maps->image, "skin_gemini"); }},
        {"gemini_text_to_image", [](const BuildInputs& in) { return from_map(in.maps->text, "gemini_text_to_image"); }},
        {"recraft_text_to_image",
         [](const BuildInputs& in) { return from_map(in.maps->text, "recraft_text_to_image"); }},
        {"recraft_image_to_image",
         [](const BuildInputs& in) { return from_map(in.maps->image, "recraft_image_to_image"); }},
        {"skin_krea", [](const BuildInputs& in) { return from_map(in.maps->image, "skin_krea"); }},
        {"krea_text_to_image", [](const BuildInputs& in) { return from_map(in.maps->text, "krea_text_to_image"); }},
        {"video_fal_frame_interpolation",
         [](const BuildInputs&) { return video_fal_frame_interpolation_definition(); }},
        {"video_fal_upscale", [](const BuildInputs&) { return video_fal_upscale_definition(); }},
        {"generate_3d", [](const BuildInputs&) { return generate_3d_definition(); }},
        {"model3d_viewer", [](const BuildInputs&) { return model3d_viewer_definition(); }},
        {"video_fal_text_to_video",
         [](const BuildInputs& in) { return from_map(in.maps->text_video, "video_fal_text_to_video"); }},
        {"video_fal_image_to_video",
         [](const BuildInputs& in) { return from_map(in.maps->image_video, "video_fal_image_to_video"); }},
        {"video_byteplus_text_to_video",
         [](const BuildInputs& in) { return from_map(in.maps->text_video, "video_byteplus_text_to_video"); }},
        {"video_byteplus_image_to_video",
         [](const BuildInputs& in) { return from_map(in.maps->image_video, "video_byteplus_image_to_video"); }},
        {"text_agent", [](const BuildInputs&) { return text_agent_definition(); }},
        {"image_to_image",
         [](const BuildInputs& in) { return unified(in, "image_to_image", "Image to Image", in.maps->image); }},
        {"text_to_image",
         [](const BuildInputs& in) { return unified(in, "text_to_image", "Text to Image", in.maps->text); }},
        {"image_to_video",
         [](const BuildInputs& in) { return unified(in, "image_to_video", "Image to Video", in.maps->image_video); }},
        {"text_to_video",
         [](const BuildInputs& in) { return unified(in, "text_to_video", "Text to Video", in.maps->text_video); }},
        {"prompt", [](const BuildInputs&) { return prompt_definition(); }},
        {"lora_input", [](const BuildInputs&) { return lora_input_definition(); }},
        {"prompt_merger", [](const BuildInputs&) { return prompt_merger_definition(); }},
        {"reroute", [](const BuildInputs&) { return reroute_definition(); }},
        {"virtual_reroute", [](const BuildInputs&) { return virtual_reroute_definition(); }},
        {"image_flipper", [](const BuildInputs&) { return image_flipper_definition(); }},
        {"prompt_flipper", [](const BuildInputs&) { return prompt_flipper_definition(); }},
        {"session_result", [](const BuildInputs&) { return session_result_definition(); }},
        {"session_video", [](const BuildInputs&) { return session_video_definition(); }},
        {"session_model3d", [](const BuildInputs&) { return session_model3d_definition(); }},
        {"session_model3d_frame", [](const BuildInputs&) { return session_model3d_frame_definition(); }},
        {"session_batch", [](const BuildInputs&) { return session_batch_definition(); }},
        {"cache", [](const BuildInputs&) { return cache_definition(); }},
        {"compare", [](const BuildInputs&) { return compare_definition(); }},
        {"image_preview", [](const BuildInputs&) { return image_preview_definition(); }},
        {"video_input", local_video_builder("video_input")},
        {"video_preview", local_video_builder("video_preview")},
        {"video_trim", local_video_builder("video_trim")},
        {"video_concat", local_video_builder("video_concat")},
        {"video_export", local_video_builder("video_export")},
        {"video_folder_input", local_video_builder("video_folder_input")},
        {"video_speed", local_video_builder("video_speed")},
        {"video_resize", local_video_builder("video_resize")},
        {"video_crop_rotate", local_video_builder("video_crop_rotate")},
        {"video_auto_reframe", local_video_builder("video_auto_reframe")},
        {"video_noise_reduction", local_video_builder("video_noise_reduction")},
        {"video_voice_isolation", local_video_builder("video_voice_isolation")},
        {"video_loudness_normalize", local_video_builder("video_loudness_normalize")},
        {"video_auto_grade", local_video_builder("video_auto_grade")},
        {"video_exposure_normalize", local_video_builder("video_exposure_normalize")},
        {"video_shot_match", local_video_builder("video_shot_match")},
        {"video_silence_cut", local_video_builder("video_silence_cut")},
        {"video_scene_split", local_video_builder("video_scene_split")},
        {"video_beat_cut", local_video_builder("video_beat_cut")},
        {"video_negative_space", local_video_builder("video_negative_space")},
        {"video_transcribe", local_video_builder("video_transcribe")},
        {"video_subtitles", local_video_builder("video_subtitles")},
        {"video_filler_cut", local_video_builder("video_filler_cut")},
        {"video_text_overlay", local_video_builder("video_text_overlay")},
        {"video_edl_export", local_video_builder("video_edl_export")},
        {"video_fcpxml_export", local_video_builder("video_fcpxml_export")},
        {"video_lut_export", local_video_builder("video_lut_export")},
        {"video_compress_export", local_video_builder("video_compress_export")},
        {"crop", [](const BuildInputs&) { return crop_definition(); }},
        {"resize_limit", [](const BuildInputs&) { return resize_limit_definition(); }},
        {"scale_stretch", [](const BuildInputs&) { return scale_stretch_definition(); }},
        {"color_match", [](const BuildInputs&) { return color_match_definition(); }},
        {"solid_color", [](const BuildInputs&) { return solid_color_definition(); }},
        {"depth_extractor", [](const BuildInputs& in) { return depth_extractor_definition(in.local_models); }},
        {"outline_extractor", [](const BuildInputs& in) { return outline_extractor_definition(in.local_models); }},
        {"sectional_mask", [](const BuildInputs& in) { return sectional_mask_definition(in.local_models); }},
        {"upscale",
         [](const BuildInputs& in) {
           return upscale_definition(in.upscale_menu, in.options->upscale_default, in.local_models);
         }},
        {"skin", [](const BuildInputs&) { return skin_definition(); }},
        {"restore", [](const BuildInputs&) { return restore_definition(); }},
    };
    for (const std::string_view type_id : COLOR_ADJUSTMENT_TYPE_IDS) {
      out.emplace(type_id, [type_id](const BuildInputs&) { return color_adjustment_definition(type_id); });
    }
    return out;
  }();
  return table;
}

BuildInputs load_inputs(const CatalogueOptions& options) {
  BuildInputs inputs;
  // Loading fails with the document's own message (a digest mismatch, a
  // missing file naming its path), which stops the catalogue.
  inputs.enhance_recipes = load_enhance_recipes(options.contracts != nullptr ? options.contracts->folder()
                                                                             : storage::interface_data_folder());
  storage::PackagedContracts& contracts =
      options.contracts != nullptr ? *options.contracts : storage::interface_contracts();
  inputs.image_model_registry = &contracts.image_model_registry();
  const providers::ProviderModelsPtr models = providers::load_provider_models(contracts);
  inputs.prices = std::make_shared<const ProviderPrices>(models);
  auto minimax = std::make_shared<const providers::MiniMaxContract>(
      storage::read_contract_file(contracts.folder() / std::string(providers::MINIMAX_CONTRACTS_FILE)).parse());
  inputs.video_prices = std::make_shared<const VideoPrices>(models, std::move(minimax));
  inputs.maps = std::make_shared<const ProviderMaps>(build_provider_maps(inputs.prices, inputs.video_prices));
  inputs.options = &options;
  inputs.local_models =
      options.local_models ? options.local_models : std::make_shared<models::UnavailableLocalImageModels>();
  inputs.upscale_menu = upscale_models(options.upscale_models, *inputs.local_models);
  return inputs;
}

}  // namespace

std::vector<std::string> built_in_type_ids() {
  std::vector<std::string> out;
  out.reserve(REGISTRATION_ORDER.size());
  for (const auto& entry : REGISTRATION_ORDER) out.emplace_back(entry.type_id);
  return out;
}

std::unique_ptr<graph::NodeRegistry> build_registry(const CatalogueOptions& options) {
  // Every type of the order has exactly one builder and no builder stands
  // outside the order; a gap is a fault of this file, never of the inputs.
  TESSARY_ASSERT(builders().size() == REGISTRATION_ORDER.size(), "a builder stands outside the registration order");
  const BuildInputs inputs = load_inputs(options);
  std::vector<graph::NodeDefinitionPtr> definitions;
  definitions.reserve(REGISTRATION_ORDER.size());
  for (const auto& entry : REGISTRATION_ORDER) {
    TESSARY_ASSERT(builders().contains(entry.type_id), "a built-in type has no builder");
    // Without assertions a missing builder still stops the catalogue.
    graph::NodeDefinitionPtr definition = builders().at(entry.type_id)(inputs);
    if (definition->type_id() != entry.type_id) {
      throw RuntimeError("Node builder for " + std::string(entry.type_id) + " declared " + definition->type_id());
    }
    if (entry.hidden) {
      definition = definition->replaced([](graph::NodeDefinition::Fields& fields) { fields.palette_hidden = true; });
    }
    definitions.push_back(std::move(definition));
  }
  auto registry = std::make_unique<graph::NodeRegistry>();
  for (const auto& definition : definitions) {
    registry->register_definition(with_item_parallelism(with_provider_requirement(definition)));
  }
  return registry;
}

}  // namespace tessary::nodes
