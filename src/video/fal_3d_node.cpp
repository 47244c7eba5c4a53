#include "video/fal_3d_node.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "image_io/encoder_options.hpp"
#include "image_io/image_export.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "providers/fal_model_table.hpp"
#include "providers/fal_provider.hpp"
#include "providers/param_values.hpp"
#include "providers/provider_input_preparation.hpp"
#include "storage/storage_locations.hpp"
#include "video/internal/generator_declaring.hpp"
#include "video/internal/node_declaring.hpp"
#include "video/internal/video_handler_support.hpp"
#include "video/video_prices.hpp"
#include "provider_frame/fal_subscription.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using core::Json;
using namespace internal;
using providers::flag_param;
using providers::text_param;

namespace {

const providers::FalModel* endpoint_of(std::string_view model) {
  const providers::FalModel* row = providers::fal_model(model);
  return row != nullptr && row->kind == providers::FalModelKind::MODEL_3D ? row : nullptr;
}

std::int64_t whole(const core::Mapping& params, std::string_view name, std::int64_t fallback) {
  return internal::param_integer(params, name, fallback);
}

// "image_url" with one image, "image_urls" with several.
void put_image_urls(Json& arguments, const std::vector<std::string>& urls) {
  if (urls.size() == 1) {
    arguments["image_url"] = urls.front();
  } else {
    arguments["image_urls"] = urls;
  }
}

std::string first_url(const std::vector<std::string>& urls) { return urls.empty() ? std::string() : urls.front(); }

// The prompt input, else the prompt parameter; trimmed.
std::string prompt_of(const core::Mapping& params, const core::Mapping& inputs) {
  const core::Value* input = inputs.find("prompt");
  std::string prompt = input != nullptr && !input->is_null() ? core::strip_text(core::text_form(*input)) : "";
  if (prompt.empty()) prompt = core::strip_text(text_param(params, "prompt", ""));
  return prompt;
}

bool is_stored_record(const image_io::ImageResult& image) { return image.path.extension() == ".npy"; }

// Whether the profile may send the file at `path` (resolved).
bool approved_source(const executor::RunServices& services, const fs::path& path) {
  const storage::TessaryPaths& paths = services.paths;
  for (const fs::path* root : {&paths.images, &paths.uploads, &paths.cache, &paths.portable_assets}) {
    if (!root->empty() && core::is_path_within(path, core::resolve_path(*root))) return true;
  }
  return services.source_authorized && services.source_authorized(path);
}

// The viewer parameters both 3D nodes carry, with their own labels.
std::vector<graph::ParamSchema> viewer_params() {
  return {Param::select("viewer_environment", "Viewer Lighting", "studio", {"studio", "softbox", "gallery", "night"})
              .hidden(),
          Param::boolean("viewer_auto_rotate", "Auto Rotate", true),
          Param::number("lighting_rotation", "Rotate Lighting", 0)
              .range(-180, 180)
              .step(1)
              .help("Rotates the complete studio light rig and environment around the model.")
              .slider(),
          Param::text("background_color", "Viewer Background", "#111218").control("color").hidden(),
          Param::boolean("transparent_background", "Transparent Viewer Background", false).hidden(),
          Param::boolean("show_floor", "Viewer Floor", true).hidden(),
          Param::text("floor_color", "Viewer Floor Color", "#24262D").control("color").hidden(),
          Param::boolean("contact_shadows", "Viewer Contact Shadows", true).hidden(),
          Param::number("shadow_opacity", "Viewer Shadow Strength", 0.42).range(0, 1).step(0.01).hidden(),
          Param::number("exposure", "Viewer Exposure", 1.08).range(0.2, 3).step(0.02).hidden(),
          Param::number("key_light", "Viewer Key Light", 4.5).range(0, 10).step(0.1).hidden(),
          Param::number("fill_light", "Viewer Fill Light", 2.1).range(0, 10).step(0.1).hidden(),
          Param::number("rim_light", "Viewer Rim Light", 2.8).range(0, 10).step(0.1).hidden(),
          Param::number("light_saturation", "Viewer Light Saturation", 100).range(0, 200).step(1).hidden(),
          Param::number("light_softness", "Viewer Light Softness", 55).range(0, 100).step(1).hidden(),
          Param::number("focal_length", "Viewer Camera Lens", 52).range(18, 120).step(1).hidden(),
          Param::number("rotation_speed", "Viewer Rotation Speed", 0.72).range(0.1, 3).step(0.05).hidden(),
          Param::text("camera_state", "Viewer Camera State", "").hidden(),
          Param::path("captured_frame_path", "Captured Frame", "").hidden()};
}

}  // namespace

Json tripo_settings(const core::Mapping& params) {
  const std::string texture_quality = text_param(params, "tripo_texture_quality", "standard");
  const std::string geometry_quality = text_param(params, "tripo_geometry_quality", "standard");
  for (const auto* quality : {&texture_quality, &geometry_quality}) {
    if (*quality != "standard" && *quality != "detailed")
      throw ValueError("Tripo quality must be standard or detailed.");
  }
  const bool pbr = flag_param(params, "tripo_pbr", true);
  const bool texture = flag_param(params, "tripo_texture", true) || pbr;
  Json settings = Json::object();
  settings["texture"] = texture;
  settings["pbr"] = pbr;
  settings["texture_quality"] = texture_quality;
  settings["geometry_quality"] = geometry_quality;
  settings["quad"] = false;
  return settings;
}

std::string mapping_path(const Json& response, const std::vector<std::string_view>& paths) {
  for (const std::string_view path : paths) {
    const Json* node = &response;
    std::string_view rest = path;
    while (node != nullptr && !rest.empty()) {
      const std::string_view key = rest.substr(0, rest.find('.'));
      rest = key.size() < rest.size() ? rest.substr(key.size() + 1) : std::string_view();
      if (!node->is_object()) {
        node = nullptr;
        break;
      }
      const auto member = node->find(std::string(key));
      node = member != node->end() ? &*member : nullptr;
    }
    if (node == nullptr || !node->is_string()) continue;
    const std::string& text = node->get_ref<const std::string&>();
    if (text.starts_with("https://") || text.starts_with("http://")) return text;
  }
  return {};
}

fs::path path_for_image(const executor::NodeContext& context, const core::Value& value, const fs::path& folder) {
  const executor::RunServices& services = context.services();
  if (value.is_text() || value.kind() == core::Value::Kind::Path) {
    const fs::path named(value.is_text() ? value.as_text() : value.as_path().text);
    const fs::path resolved = core::resolve_existing_path(core::expand_user(named));
    // A saved workflow names this file; only what the profile holds or the
    // user approved leaves the computer.
    if (!approved_source(services, resolved)) {
      throw ValueError("The provider input source is not approved on this computer.");
    }
    return resolved;
  }
  if (!image_io::is_image_result(value)) throw TypeError("3D generation inputs must be images");
  const image_io::ImageResult image = image_io::ImageResult::from_value(value);
  if (!is_stored_record(image)) return image.path;

  const std::string& digest = image.content_sha256;
  const fs::path target = folder / digest.substr(0, 2) / (digest + ".png");
  if (core::entry_exists(target) && !core::is_symlink_entry(target)) return target;
  const image_io::PixelArray pixels = services.image_store.load(image);
  image_io::SaveOptions options;
  options.icc_profile = services.image_store.load_icc(image);
  options.check_cancelled = [&context] { context.check_cancelled(); };
  core::create_private_directories(target.parent_path());
  return image_io::write_png_atomic(image_io::CodecImage::view(pixels), target, options);
}

Json fal_3d_arguments(std::string_view model, const core::Mapping& params, const std::string& prompt,
                      const std::vector<std::string>& urls) {
  Json arguments = Json::object();
  if (model == "rodin-v2") {
    arguments["prompt"] = prompt;
    arguments["input_image_urls"] = urls;
    arguments["use_original_alpha"] = flag_param(params, "use_original_alpha", true);
    arguments["geometry_file_format"] = "glb";
    arguments["material"] = text_param(params, "material", "All");
    arguments["quality_mesh_option"] = text_param(params, "quality_mesh_option", "500K Triangle");
    arguments["TAPose"] = flag_param(params, "ta_pose", false);
    arguments["addons"] = text_param(params, "generation_tier", "Regular") == "HighPack" ? "HighPack" : "";
    arguments["preview_render"] = true;
  } else if (model == "trellis-2") {
    put_image_urls(arguments, urls);
    arguments["resolution"] = text_param(params, "trellis_resolution", "1024");
    arguments["ss_guidance_strength"] = internal::param_number(params, "ss_guidance_strength", 7.5);
    arguments["ss_sampling_steps"] = whole(params, "ss_sampling_steps", 12);
    arguments["shape_slat_guidance_strength"] = internal::param_number(params, "shape_slat_guidance_strength", 7.5);
    arguments["shape_slat_sampling_steps"] = whole(params, "shape_slat_sampling_steps", 12);
    arguments["tex_slat_guidance_strength"] = internal::param_number(params, "tex_slat_guidance_strength", 1.0);
    arguments["tex_slat_sampling_steps"] = whole(params, "tex_slat_sampling_steps", 12);
    arguments["decimation_target"] = whole(params, "decimation_target", 500000);
    arguments["texture_size"] = text_param(params, "texture_size", "2048");
    arguments["remesh"] = flag_param(params, "trellis_remesh", true);
  } else if (model == "meshy-6") {
    put_image_urls(arguments, urls);
    if (urls.size() == 1) arguments["model_type"] = text_param(params, "model_type", "standard");
    arguments["topology"] = text_param(params, "topology", "triangle");
    arguments["target_polycount"] = whole(params, "target_polycount", 30000);
    arguments["symmetry_mode"] = text_param(params, "symmetry_mode", "auto");
    arguments["enable_pbr"] = flag_param(params, "meshy_enable_pbr", true);
    arguments["should_remesh"] = flag_param(params, "should_remesh", true);
    arguments["should_texture"] = flag_param(params, "should_texture", true);
  } else if (model == "tripo-h3.1") {
    arguments["image_url"] = first_url(urls);
    const Json settings = tripo_settings(params);
    for (auto member = settings.begin(); member != settings.end(); ++member) arguments[member.key()] = *member;
  } else if (model == "hunyuan3d-v3.1-pro") {
    arguments["input_image_url"] = first_url(urls);
    arguments["enable_pbr"] = flag_param(params, "hunyuan_enable_pbr", true);
    arguments["generate_type"] = text_param(params, "generate_type", "Normal");
    const std::int64_t faces = whole(params, "face_count", 500000);
    if (faces != 500000) arguments["face_count"] = faces;
    static constexpr std::array<const char*, 7> VIEWS{
        "back_image_url",   "left_image_url",       "right_image_url",      "top_image_url",
        "bottom_image_url", "left_front_image_url", "right_front_image_url"};
    for (std::size_t i = 1; i < urls.size() && i <= VIEWS.size(); ++i) arguments[VIEWS[i - 1]] = urls[i];
  } else if (model == "hunyuan3d-v3.1-rapid") {
    arguments["input_image_url"] = first_url(urls);
    arguments["enable_pbr"] = flag_param(params, "rapid_enable_pbr", true);
    arguments["enable_geometry"] = flag_param(params, "enable_geometry", false);
  } else if (model == "sam-3d") {
    arguments["image_url"] = first_url(urls);
    arguments["prompt"] = prompt;
    arguments["seed"] = whole(params, "seed", -1);
    arguments["export_textured_glb"] = true;
  }
  return arguments;
}

core::Value fal_3d_handler(const net::HttpClient& http, const providers::WaitPolicy& wait,
                           const providers::JobClock& clock, executor::NodeContext& context,
                           const core::Mapping& params, const core::Mapping& inputs) {
  const std::string model = text_param(params, "model", "rodin-v2");
  const providers::FalModel* endpoint = endpoint_of(model);
  if (endpoint == nullptr) throw ValueError("Unsupported FAL 3D model: " + model);

  std::vector<core::Value> images;
  const core::Value* image = inputs.find("image");
  if (image != nullptr && !image->is_null()) images.push_back(*image);
  if (const core::Value* references = inputs.find("references"); references != nullptr) {
    for (const auto& reference : image_io::normalize_references(*references)) images.push_back(reference.to_value());
  }
  const std::string prompt = prompt_of(params, inputs);
  const bool has_image = image != nullptr && !image->is_null();
  if (model == "rodin-v2") {
    if (!has_image && prompt.empty()) throw ValueError("Rodin requires an Image or Prompt input");
  } else if (!has_image) {
    throw ValueError(model + " requires an Image input");
  }
  if (model == "tripo-h3.1") (void)tripo_settings(params);

  const providers::FalClient client(http, provider_frame::provider_key(context), wait, clock);
  if (images.size() > endpoint->max_images) images.resize(endpoint->max_images);
  const fs::path inputs_folder = context.services().paths.cache / "model3d" / "inputs";
  const fs::path& work = context.services().work_dir;
  std::vector<std::string> urls;
  for (const auto& value : images) {
    context.check_cancelled();
    const fs::path file = path_for_image(context, value, inputs_folder);
    std::string url = providers::upload_prepared_provider_file(
        [&client](const fs::path& copy) { return client.upload_file(copy); }, file, work);
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
      throw RuntimeError("FAL returned an invalid image upload URL");
    }
    urls.push_back(std::move(url));
  }

  const Json arguments = fal_3d_arguments(model, params, prompt, urls);
  const std::string_view target =
      !endpoint->extra_route.empty() && urls.size() > 1 ? endpoint->extra_route : endpoint->image_route;
  context.emit_progress(0.08, "FAL " + model + ": submitting");
  const Json response = provider_frame::subscribe_paid(context, client, target, arguments);

  std::vector<std::string_view> paths{"model_mesh.url", "model_glb.url", "model.url"};
  if (model == "tripo-h3.1") paths = {"model_urls.glb.url", "model_mesh.url"};
  if (model == "meshy-6") paths = {"model_glb.url", "model.url"};
  const std::string url = mapping_path(response, paths);
  if (url.empty()) throw RuntimeError("FAL completed without a downloadable GLB model");

  image_io::Model3DResult result = download_model(context, http, url, model, clock);
  context.emit_progress(1.0, "FAL " + model + ": complete");
  return result.to_value();
}

graph::NodeDefinitionPtr generate_3d_definition(std::shared_ptr<const net::HttpClient> http) {
  if (!http) http = std::make_shared<const net::HttpClient>();
  return provider_tool("generate_3d", "Generate 3D", "3D",
                       "Generate a textured GLB through FAL and inspect it interactively inside Kiv.")
      .inputs(std::vector<graph::PortSchema>{
          Port("image", PortType::IMAGE, "Image").optional(),
          Port("references", PortType::REFERENCES, "Views").optional().accepts_many().collect_many(),
          Port("prompt", PortType::TEXT, "Prompt").optional()})
      .outputs(std::vector<graph::PortSchema>{Port("model", PortType::MODEL_3D, "3D Model"),
                                              Port("image", PortType::IMAGE, "Current Frame").optional()})
      .params(std::vector<graph::ParamSchema>{
          Param::select("provider", "API Provider", "fal", {"fal"}),
          Param::select("model", "Model", "rodin-v2", providers::fal_model_choices(providers::FalChoiceRun::MODEL_3D))
              .help(
                  "Rodin and TRELLIS 2 create premium assets. Meshy and Hunyuan favor production topology. Tripo H3.1 "
                  "reconstructs textured GLB assets from an image. SAM 3D is a fast reconstruction tool."),
          Param::boolean("tripo_texture", "Textures", true).visible_when("model", "tripo-h3.1"),
          Param::boolean("tripo_pbr", "PBR Materials", true)
              .help("PBR also enables textures. Turn both off for geometry-only output.")
              .visible_when("model", "tripo-h3.1"),
          Param::select("tripo_texture_quality", "Texture Quality", "standard", {"standard", "detailed"})
              .visible_when("model", "tripo-h3.1"),
          Param::select("tripo_geometry_quality", "Geometry Quality", "standard", {"standard", "detailed"})
              .visible_when("model", "tripo-h3.1"),
          Param::text("prompt", "Prompt", "")
              .help("Optional for image reconstruction. Required when Rodin has no image.")
              .multiline(),
          Param::select("quality_mesh_option", "Geometry Quality", "500K Triangle",
                        {"4K Quad", "8K Quad", "18K Quad", "50K Quad", "2K Triangle", "20K Triangle", "150K Triangle",
                         "500K Triangle"})
              .visible_when("model", "rodin-v2"),
          Param::select("material", "Material Output", "All", {"PBR", "Shaded", "All"})
              .visible_when("model", "rodin-v2"),
          Param::select("generation_tier", "Generation Tier", "Regular", {"Regular", "HighPack"})
              .help("HighPack triples Rodin's provider cost and returns 4K textures with a high-poly model.")
              .visible_when("model", "rodin-v2"),
          Param::boolean("use_original_alpha", "Preserve Source Alpha", true).visible_when("model", "rodin-v2"),
          Param::boolean("ta_pose", "Character T or A Pose", false).visible_when("model", "rodin-v2"),
          Param::select("trellis_resolution", "Generation Quality", "1024", {"512", "1024", "1536"})
              .help("Higher internal resolution preserves more structure and costs more.")
              .visible_when("model", "trellis-2"),
          Param::select("texture_size", "Texture Quality", "2048", {"1024", "2048", "4096"})
              .visible_when("model", "trellis-2"),
          Param::select("decimation_target", "Geometry Detail", "500000", {"50000", "150000", "500000", "1000000"})
              .visible_when("model", "trellis-2"),
          Param::boolean("trellis_remesh", "Production Remesh", true).visible_when("model", "trellis-2"),
          Param::number("ss_guidance_strength", "Structure Guidance", 7.5)
              .range(0, 10)
              .step(0.5)
              .slider()
              .visible_when("model", "trellis-2"),
          Param::integer("ss_sampling_steps", "Structure Steps", 12)
              .range(1, 50)
              .slider()
              .visible_when("model", "trellis-2"),
          Param::number("shape_slat_guidance_strength", "Shape Guidance", 7.5)
              .range(0, 10)
              .step(0.5)
              .slider()
              .visible_when("model", "trellis-2"),
          Param::integer("shape_slat_sampling_steps", "Shape Steps", 12)
              .range(1, 50)
              .slider()
              .visible_when("model", "trellis-2"),
          Param::number("tex_slat_guidance_strength", "Texture Guidance", 1.0)
              .range(0, 10)
              .step(0.25)
              .slider()
              .visible_when("model", "trellis-2"),
          Param::integer("tex_slat_sampling_steps", "Texture Steps", 12)
              .range(1, 50)
              .slider()
              .visible_when("model", "trellis-2"),
          Param::select("model_type", "Mesh Generation", "standard", {"standard", "lowpoly", "smart-topology"})
              .visible_when("model", "meshy-6"),
          Param::select("topology", "Topology", "triangle", {"quad", "triangle"}).visible_when("model", "meshy-6"),
          Param::integer("target_polycount", "Target Polygons", 30000)
              .range(4000, 300000)
              .step(1000)
              .slider()
              .visible_when("model", "meshy-6"),
          Param::select("symmetry_mode", "Symmetry", "auto", {"off", "auto", "on"}).visible_when("model", "meshy-6"),
          Param::boolean("should_remesh", "Remesh", true).visible_when("model", "meshy-6"),
          Param::boolean("should_texture", "Texture", true).visible_when("model", "meshy-6"),
          Param::boolean("meshy_enable_pbr", "PBR Materials", true)
              .help("Build metallic, roughness and normal maps in addition to the base color.")
              .visible_when("model", "meshy-6"),
          Param::integer("face_count", "Face Count", 500000)
              .range(40000, 1500000)
              .step(10000)
              .slider()
              .visible_when("model", "hunyuan3d-v3.1-pro"),
          Param::select("generate_type", "Geometry Mode", "Normal", {"Normal", "Geometry"})
              .visible_when("model", "hunyuan3d-v3.1-pro"),
          Param::boolean("hunyuan_enable_pbr", "PBR Materials", true).visible_when("model", "hunyuan3d-v3.1-pro"),
          Param::boolean("enable_geometry", "Geometry Only", false).visible_when("model", "hunyuan3d-v3.1-rapid"),
          Param::boolean("rapid_enable_pbr", "PBR Materials", true).visible_when("model", "hunyuan3d-v3.1-rapid"),
          Param::integer("seed", "Seed", -1).range(-1, 2147483647).visible_when("model", "sam-3d")})
      .params(viewer_params())
      .set(&NodeFields::paid_estimator, VideoPrices::fal_3d_cost)
      .set(&NodeFields::input_cost_estimator, VideoPrices::fal_3d_input_cost)
      // A provider that renders no preview frame answers the model alone.
      .handler([http](graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
        return fal_3d_handler(*http, providers::FAL_QUEUE_WAIT, {}, context, params, inputs);
      })
      .set(&NodeFields::bare_value_output, "model")
      .set(&NodeFields::partial_outputs, {{"model"}})
      .build();
}

}  // namespace tessary::video
