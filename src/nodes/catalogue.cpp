/*
 * Builds the registry of built-in node types from one table fixed at compile time. `load_inputs`
 * first gathers the documents, prices, provider maps, models and HTTP client that builders may
 * need. `build_registry` then walks the table in order, hands each builder those inputs and its
 * row's type id, checks the id that comes back and applies the hidden flag. Registration starts
 * once every builder has succeeded, so a failure yields no partly filled registry. The table's own
 * shape is checked by the compiler, which leaves the run-time check with what only a built
 * definition can show.
 */
#include "nodes/catalogue.hpp"

#include <nlohmann/json.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "nodes/batch_media.hpp"
#include "nodes/checkpoint_nodes.hpp"
#include "nodes/cloud_image_tools.hpp"
#include "nodes/color_adjustment_nodes.hpp"
#include "nodes/color_match_node.hpp"
#include "nodes/color_ramp_nodes.hpp"
#include "nodes/compositor_nodes.hpp"
#include "nodes/storyboard_node.hpp"
#include "nodes/crop_node.hpp"
#include "nodes/direct_image_nodes.hpp"
#include "nodes/export_node.hpp"
#include "nodes/fal_image_nodes.hpp"
#include "nodes/image_source.hpp"
#include "nodes/kiv_enhance.hpp"
#include "nodes/local_video_nodes.hpp"
#include "nodes/magnific_upscale_node.hpp"
#include "nodes/mask_nodes.hpp"
#include "nodes/provider_tables.hpp"
#include "nodes/reference_nodes.hpp"
#include "nodes/reviewed_plan_roles.hpp"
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
#include "providers/minimax_contract.hpp"
#include "storage/interface_contracts.hpp"
#include "video/core_video_nodes.hpp"
#include "video/fal_3d_node.hpp"
#include "video/fal_video_nodes.hpp"
#include "video/model3d_nodes.hpp"

namespace tessary::nodes {

// What the builders may read besides their own constants: the packaged
// documents, loaded once before the first builder runs, and the upscale model
// lists worked out from the options.
struct CatalogueInputs {
  // Points into the contracts object that `load_inputs` was given or the shared one, and does not
  // own it, so that object must outlive these inputs.
  const core::Json* image_model_registry = nullptr;
  std::shared_ptr<const EnhanceRecipes> enhance_recipes;
  // Borrowed from the caller of `build_registry`. That is enough because the inputs are a local of
  // that function and the builders run before it returns.
  const CatalogueOptions* options = nullptr;
  // Not null once `load_inputs` has returned, and the same holds for the HTTP client; builders
  // need no check of their own.
  std::shared_ptr<const models::LocalImageModels> local_models;
  std::shared_ptr<const net::HttpClient> http_client;
  UpscaleModelChoices upscale_menu;
  // The provider documents and the prices read from them.
  ProviderPricesPtr prices;
  video::VideoPricesPtr video_prices;
  // The declarations behind the unified provider nodes; the per-provider
  // types they hold are registered as hidden copies of these.
  std::shared_ptr<const ProviderMaps> maps;
};

namespace {

// The declaration of `type_id` inside one of the unified nodes' maps.
graph::NodeDefinitionPtr from_map(const ProviderMap& map, std::string_view type_id) {
  graph::NodeDefinitionPtr found = map_definition(map, type_id);
  // A row that names the wrong map ends here with its type id in the message, instead of passing a
  // null definition on to `build_registry`, which dereferences it.
  if (!found) throw RuntimeError("No provider map declares " + std::string(type_id));
  return found;
}

graph::NodeDefinitionPtr unified(const CatalogueInputs& in, const char* type_id, const char* label,
                                 const ProviderMap& map) {
  // The model registry is taken from the provider models behind the prices, so the node's models
  // and its prices come from the same loaded documents.
  return unified_provider_node(type_id, label, map, in.prices->models().image_model_registry);
}

// The builders the table shares: a declaration that needs no input, one that
// is found by its type id among the local video or colour adjustment types,
// and a per-provider type inside one of the unified nodes' maps.
template <graph::NodeDefinitionPtr (*declare)()>
graph::NodeDefinitionPtr plain(const CatalogueInputs&, std::string_view) {
  // The declaring function is a template argument, so each use is a plain function with the common
  // builder signature and no state, which a constexpr table can hold.
  return declare();
}

graph::NodeDefinitionPtr local_video(const CatalogueInputs&, std::string_view type_id) {
  // One function serves every row of group 2: the row's type id, passed in by `build_registry`,
  // selects the declaration.
  return local_video_definition(type_id);
}

graph::NodeDefinitionPtr color_adjustment(const CatalogueInputs&, std::string_view type_id) {
  // Works like `local_video`, for the six colour rows of group 10 from `color_correction` to
  // `selective_color`.
  return color_adjustment_definition(type_id);
}

template <ProviderMap ProviderMaps::*map>
graph::NodeDefinitionPtr in_map(const CatalogueInputs& in, std::string_view type_id) {
  // The template argument picks the map at compile time, so `in_map<&ProviderMaps::text>` searches
  // the `text` map only. `get()` is needed because `shared_ptr` has no `->*` operator.
  return from_map(in.maps.get()->*map, type_id);
}

// The steps depend on one another: models come before prices, prices and the client before the
// maps, and local models before the upscale menu. The result keeps a pointer to `options`, so it
// must not outlive them.
CatalogueInputs load_inputs(const CatalogueOptions& options) {
  CatalogueInputs inputs;
  // Loading fails with the document's own message (a digest mismatch, a
  // missing file naming its path), which stops the catalogue.
  inputs.enhance_recipes = load_enhance_recipes(options.contracts != nullptr ? options.contracts->folder()
                                                                             : storage::interface_data_folder());
  // Bound by reference because `image_model_registry` below keeps a pointer into this object; a
  // local copy would leave that pointer dangling on return.
  storage::PackagedContracts& contracts =
      options.contracts != nullptr ? *options.contracts : storage::interface_contracts();
  inputs.image_model_registry = &contracts.image_model_registry();
  const providers::ProviderModelsPtr models = providers::load_provider_models(contracts);
  // The same loaded models go to the image prices here and to the video prices below, so the two
  // cannot come from different documents.
  inputs.prices = std::make_shared<const ProviderPrices>(models);
  // Read from the folder of the chosen contracts, so a caller that supplies its own contracts must
  // have this file there too.
  auto minimax = std::make_shared<const providers::MiniMaxContract>(
      storage::read_contract_file(contracts.folder() / std::string(providers::MINIMAX_CONTRACTS_FILE)).parse());
  inputs.video_prices = std::make_shared<const video::VideoPrices>(models, std::move(minimax));
  inputs.options = &options;
  // Without local models a fallback object is used instead of null, because `upscale_models` below
  // dereferences the pointer and three mask and extractor builders receive it.
  inputs.local_models =
      options.local_models ? options.local_models : std::make_shared<models::UnavailableLocalImageModels>();
  // One client is shared by the provider maps and by each builder that takes one; a default one is
  // made when the caller gives none.
  inputs.http_client = options.http_client ? options.http_client : std::make_shared<const net::HttpClient>();
  // The three pointers are passed as they stand at this moment, so moving this step above any of
  // them would hand over a null one.
  inputs.maps =
      std::make_shared<const ProviderMaps>(build_provider_maps(inputs.prices, inputs.video_prices, inputs.http_client));
  inputs.upscale_menu = upscale_models(options.upscale_models, *inputs.local_models);
  return inputs;
}

}  // namespace

// Each row holds a type id, a group number, the hidden flag and a builder, and the row order is
// the registration order. The size 100 is repeated in `well_formed`, so both change when a row is
// added or removed. Too many rows do not compile, and too few leave empty entries at the end,
// which `well_formed` rejects.
constexpr std::array<CatalogueEntry, 100> REGISTRATION_ORDER{{
    // 1. Image Input.
    {"image_source", 1, false, plain<image_source_definition>},
    // 2. Local video.
    {"video_input", 2, false, local_video},
    {"video_preview", 2, false, local_video},
    {"video_trim", 2, false, local_video},
    {"video_concat", 2, false, local_video},
    {"video_export", 2, false, local_video},
    {"video_folder_input", 2, false, local_video},
    {"video_speed", 2, false, local_video},
    {"video_resize", 2, false, local_video},
    {"video_crop_rotate", 2, false, local_video},
    {"video_auto_reframe", 2, false, local_video},
    {"video_noise_reduction", 2, false, local_video},
    {"video_voice_isolation", 2, false, local_video},
    {"video_loudness_normalize", 2, false, local_video},
    {"video_auto_grade", 2, false, local_video},
    {"video_exposure_normalize", 2, false, local_video},
    {"video_shot_match", 2, false, local_video},
    {"video_silence_cut", 2, false, local_video},
    {"video_scene_split", 2, false, local_video},
    {"video_beat_cut", 2, false, local_video},
    {"video_negative_space", 2, false, local_video},
    {"video_transcribe", 2, false, local_video},
    {"video_subtitles", 2, false, local_video},
    {"video_filler_cut", 2, false, local_video},
    {"video_text_overlay", 2, false, local_video},
    {"video_edl_export", 2, false, local_video},
    {"video_fcpxml_export", 2, false, local_video},
    {"video_lut_export", 2, false, local_video},
    {"video_compress_export", 2, false, local_video},
    // 3. Provider video tools and 3D.
    {"video_fal_frame_interpolation", 3, false,
     [](const CatalogueInputs& in, std::string_view) {
       // A lambda without captures turns into a plain function, so it fits the constexpr table.
       // Rows like this one ignore the type id they are given, because the definition function
       // they call declares one type.
       return video::fal_frame_interpolation_definition(in.http_client);
     }},
    {"video_fal_upscale", 3, false,
     [](const CatalogueInputs& in, std::string_view) { return video::fal_upscale_definition(in.http_client); }},
    {"generate_3d", 3, false,
     [](const CatalogueInputs& in, std::string_view) { return video::generate_3d_definition(in.http_client); }},
    {"model3d_viewer", 3, false, plain<video::model3d_viewer_definition>},
    // 4. Per-provider video generation, all hidden.
    {"video_fal_text_to_video", 4, true, in_map<&ProviderMaps::text_video>},
    {"video_fal_image_to_video", 4, true, in_map<&ProviderMaps::image_video>},
    {"video_byteplus_text_to_video", 4, true, in_map<&ProviderMaps::text_video>},
    {"video_byteplus_image_to_video", 4, true, in_map<&ProviderMaps::image_video>},
    // 5. Sources and prompts.
    {"reference", 5, false, plain<reference_definition>},
    {"batch_media", 5, false, plain<batch_media_definition>},
    {"prompt", 5, false, plain<prompt_definition>},
    {"lora_input", 5, false, plain<lora_input_definition>},
    {"prompt_merger", 5, false, plain<prompt_merger_definition>},
    {"kiv_enhance", 5, false,
     [](const CatalogueInputs& in, std::string_view) { return enhance_definition(in.enhance_recipes); }},
    // 6. Routing.
    {"reroute", 6, false, plain<reroute_definition>},
    {"virtual_reroute", 6, false, plain<virtual_reroute_definition>},
    {"image_flipper", 6, false, plain<image_flipper_definition>},
    {"prompt_flipper", 6, false, plain<prompt_flipper_definition>},
    // 7. Text Agent.
    {"text_agent", 7, false,
     [](const CatalogueInputs& in, std::string_view) { return text_agent_definition(in.http_client); }},
    // 8. Session replay.
    {"session_result", 8, false, plain<session_result_definition>},
    {"session_video", 8, false, plain<video::session_video_definition>},
    {"session_model3d", 8, false, plain<session_model3d_definition>},
    {"session_model3d_frame", 8, false, plain<session_model3d_frame_definition>},
    {"session_batch", 8, false, plain<session_batch_definition>},
    // 9. Cache checkpoint, Compare, Preview.
    {"cache", 9, false, plain<cache_definition>},
    {"compare", 9, false, plain<compare_definition>},
    {"image_preview", 9, false, plain<image_preview_definition>},
    // 10. Local and cloud image tools.
    {"crop", 10, false, plain<crop_definition>},
    {"image_expand", 10, false,
     [](const CatalogueInputs& in, std::string_view) { return image_expand_definition(in.http_client); }},
    {"depth_extractor", 10, false,
     [](const CatalogueInputs& in, std::string_view) { return depth_extractor_definition(in.local_models); }},
    {"outline_extractor", 10, false,
     [](const CatalogueInputs& in, std::string_view) { return outline_extractor_definition(in.local_models); }},
    {"sectional_mask", 10, false,
     [](const CatalogueInputs& in, std::string_view) { return sectional_mask_definition(in.local_models); }},
    {"fal_sam3_mask", 10, false,
     [](const CatalogueInputs& in, std::string_view) { return fal_sam3_mask_definition(in.http_client); }},
    {"resize_limit", 10, false, plain<resize_limit_definition>},
    {"scale_stretch", 10, false, plain<scale_stretch_definition>},
    {"color_match", 10, false, plain<color_match_definition>},
    {"color_correction", 10, false, color_adjustment},
    {"curves", 10, false, color_adjustment},
    {"levels", 10, false, color_adjustment},
    {"exposure", 10, false, color_adjustment},
    {"color_balance", 10, false, color_adjustment},
    {"selective_color", 10, false, color_adjustment},
    {"solid_color", 10, false, plain<solid_color_definition>},
    {"tile_planner", 10, false, plain<tile_planner_definition>},
    {"tile_stitcher", 10, false, plain<tile_stitcher_definition>},
    {"restore", 10, false, plain<restore_definition>},
    {"upscale", 10, false,
     [](const CatalogueInputs& in, std::string_view) {
       // This row reads three inputs: the menu worked out in `load_inputs`, the default straight
       // from the caller's options, and the local models.
       return upscale_definition(in.upscale_menu, in.options->upscale_default, in.local_models);
     }},
    // 11. Skin, hidden.
    {"skin", 11, true, plain<skin_definition>},
    // 12. Compatibility declarations, all hidden.
    {"skin_fal", 12, true, in_map<&ProviderMaps::image>},
    {"skin_openai", 12, true, in_map<&ProviderMaps::image>},
    {"skin_gemini", 12, true, in_map<&ProviderMaps::image>},
    {"skin_krea", 12, true, in_map<&ProviderMaps::image>},
    {"recraft_image_to_image", 12, true, in_map<&ProviderMaps::image>},
    {"fal_text_to_image", 12, true, in_map<&ProviderMaps::text>},
    {"openai_text_to_image", 12, true, in_map<&ProviderMaps::text>},
    {"gemini_text_to_image", 12, true, in_map<&ProviderMaps::text>},
    {"krea_text_to_image", 12, true, in_map<&ProviderMaps::text>},
    {"recraft_text_to_image", 12, true, in_map<&ProviderMaps::text>},
    {"seedream_image_to_image", 12, true,
     [](const CatalogueInputs& in, std::string_view) {
       // Unlike the rows above it in this group, this type is declared directly with a fixed route
       // and is not looked up in a provider map.
       return seedream_image_to_image_definition(in.prices, SeedreamRoute::FAL, in.http_client);
     }},
    {"seedream_text_to_image", 12, true,
     [](const CatalogueInputs& in, std::string_view) {
       return seedream_text_to_image_definition(in.prices, SeedreamRoute::FAL, in.http_client);
     }},
    // 13. Unified provider nodes.
    {"image_to_image", 13, false,
     [](const CatalogueInputs& in, std::string_view) {
       // This is the map that the hidden image rows of group 12 read through `in_map`, so a change
       // to one of its declarations reaches both the unified node and the hidden type.
       return unified(in, "image_to_image", "Image to Image", in.maps->image);
     }},
    {"text_to_image", 13, false,
     [](const CatalogueInputs& in, std::string_view) {
       return unified(in, "text_to_image", "Text to Image", in.maps->text);
     }},
    {"image_to_video", 13, false,
     [](const CatalogueInputs& in, std::string_view) {
       // Shares its map with the hidden image-to-video rows of group 4, as `text_to_video` below
       // does with the text-to-video rows.
       return unified(in, "image_to_video", "Image to Video", in.maps->image_video);
     }},
    {"text_to_video", 13, false,
     [](const CatalogueInputs& in, std::string_view) {
       return unified(in, "text_to_video", "Text to Video", in.maps->text_video);
     }},
    // 14. Magnific upscale and Export.
    {"magnific_upscale", 14, false,
     [](const CatalogueInputs& in, std::string_view) { return magnific_upscale_definition(in.http_client); }},
    {"export", 14, false, plain<export_definition>},
    // 15. The application's own plug-in types, built in.
    {"plugin.color_ramp.color_ramp", 15, false, plain<color_ramp_definition>},
    {"plugin.color_ramp.alpha", 15, false, plain<alpha_convert_definition>},
    {"plugin.compositor.compositor", 15, false, plain<compositor_definition>},
    {"plugin.scribble.scribble", 15, false, plain<scribble_definition>},
    {"plugin.storyboard.storyboard", 15, false, plain<storyboard_definition>},
}};

// A fault of the table is a fault of the build: every entry has a builder, a
// type id of its own and a group no earlier than the one before it.
constexpr bool well_formed(const std::array<CatalogueEntry, 100>& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Also catches the empty entries left at the end when the table has fewer rows than its
    // declared size.
    if (!table[i].build.given() || table[i].type_id.empty()) return false;
    // Equal groups may follow each other: 1, 2, 2, 3 passes and 2, 1 fails. The test for `i > 0`
    // comes first because the first row has none before it.
    if (i > 0 && table[i].group < table[i - 1].group) return false;
    // Comparing each row with the earlier ones covers each pair once, which is 4950 comparisons
    // for 100 rows, all spent at compile time.
    for (std::size_t j = 0; j < i; ++j) {
      if (table[j].type_id == table[i].type_id) return false;
    }
  }
  return true;
}
// Because a bad table stops the build, `build_registry` can call each builder without testing for
// a missing one and need not look for repeated ids.
static_assert(well_formed(REGISTRATION_ORDER));

// Gives the ids in table order, hidden types included, without loading a document or running a
// builder, so it works where `build_registry` would fail on a missing file.
std::vector<std::string> built_in_type_ids() {
  std::vector<std::string> out;
  out.reserve(REGISTRATION_ORDER.size());
  for (const auto& entry : REGISTRATION_ORDER) out.emplace_back(entry.type_id);
  return out;
}

std::unique_ptr<graph::NodeRegistry> build_registry(const CatalogueOptions& options) {
  // Runs before the first builder, so a document that cannot be loaded ends the call by exception
  // before any definition is made.
  const CatalogueInputs inputs = load_inputs(options);
  std::vector<graph::NodeDefinitionPtr> definitions;
  definitions.reserve(REGISTRATION_ORDER.size());
  for (const auto& entry : REGISTRATION_ORDER) {
    graph::NodeDefinitionPtr definition = entry.build(inputs, entry.type_id);
    // The compiler cannot see which id a builder declares. If the `crop` row were given
    // `prompt_definition`, the id `prompt` would come back and this would throw, naming both.
    if (definition->type_id() != entry.type_id) {
      throw RuntimeError("Node builder for " + std::string(entry.type_id) + " declared " + definition->type_id());
    }
    if (entry.hidden) {
      // The flag goes on the definition that `replaced` returns, so the declaration inside a
      // provider map, which the unified node also uses, stays as it was. A row with `false` does
      // not clear a flag that the builder set itself.
      definition = definition->replaced([](graph::NodeDefinition::Fields& fields) { fields.palette_hidden = true; });
    }
    definitions.push_back(std::move(definition));
  }
  // Created after the loop above, so the registry does not exist yet while builders can still
  // throw.
  auto registry = std::make_unique<graph::NodeRegistry>();
  for (const auto& definition : definitions) {
    // The wrappers apply from the inside out: provider requirement, then item parallelism, then
    // reviewed plan role, each receiving the result of the one before. Hidden types go through the
    // same three steps as visible ones.
    registry->register_definition(
        with_reviewed_plan_role(with_item_parallelism(with_provider_requirement(definition))));
  }
  return registry;
}

}  // namespace tessary::nodes
