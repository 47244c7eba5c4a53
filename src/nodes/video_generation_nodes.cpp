#include "nodes/video_generation_nodes.hpp"

#include <algorithm>
#include <set>

#include "nodes/provider_declarations.hpp"
#include "video/fal_3d_node.hpp"
#include "video/fal_video_nodes.hpp"
#include "video/model3d_nodes.hpp"
#include "video/seedance_node.hpp"

namespace tessary::nodes {
namespace {

using graph::ParamSchema;

std::vector<std::string> texts(auto first, auto last) { return std::vector<std::string>(first, last); }

// The fixed families, then each fal profile text-to-video model's family (its
// id before the first "-"), each once.
std::vector<std::string> video_families(const VideoPrices& prices) {
  std::vector<std::string> out{"seedance", "kling", "sora", "veo", "minimax"};
  for (const auto& model : prices.profile_video_models()) {
    const std::string family = model.substr(0, model.find('-'));
    if (std::find(out.begin(), out.end(), family) == out.end()) out.push_back(family);
  }
  return out;
}

std::vector<graph::ParamSchema> shared_video_params() {
  return {Param::boolean("generate_audio", "Generate Audio", true)
              .help("Availability and cost depend on the selected model."),
          Param::text("negative_prompt", "Negative Prompt", "").multiline(),
          Param::number("guidance", "Prompt Guidance", 0.5).range(0, 1).step(0.05).slider(),
          Param::select("shot_type", "Shot Planning", "customize", {"customize", "intelligent"}),
          Param::boolean("watermark", "Watermark", false)};
}

std::vector<graph::ParamSchema> fal_only_video_params() {
  return {Param::select("prompt_expansion_mode", "Prompt Expansion", "disabled",
                        {"disabled", "fast", "balanced", "quality"}),
          Param::text("target_audio_url", "Target Audio URL", ""),
          Param::json("reference_video_urls", "Reference Video URLs", core::List()).advanced(),
          Param::json("reference_audio_urls", "Reference Audio URLs", core::List()).advanced(),
          Param::json("reference_conditions", "Ordered Reference Conditions", core::List()).advanced(),
          Param::text("start_frame_url", "Start Frame URL", "").advanced(),
          Param::text("end_frame_url", "End Frame URL", "").advanced(),
          Param::text("middle_image_url", "Middle Frame URL", "").advanced(),
          Param::number("middle_frame_time", "Middle Frame Time", 2).range(0, 15).advanced(),
          Param::boolean("enable_safety_checker", "Safety Checker", true),
          Param::boolean("sync_mode", "Return Inline", false),
          Param::integer("seed", "Seed", -1).min(-1),
          Param::boolean("detect_and_block_ip", "Block Known IP", false)
              .help("Sora can reject prompts and images containing recognized intellectual property references.")};
}

NodeBuilder provider_tool(const char* type_id, const char* label, const char* category, const char* help) {
  NodeBuilder declaration =
      provider_node({.type_id = type_id, .label = label, .category = category, .help_text = help});
  declaration.slow().manual_only();
  return declaration;
}

// A fal video tool: one clip in, one processed clip out.
NodeBuilder video_tool(const char* type_id, const char* label, const char* help, const std::string& output_label) {
  NodeBuilder declaration = provider_tool(type_id, label, "Video Generation", help);
  declaration.inputs({Port("video", PortType::VIDEO, "Video")}).outputs({Port("video", PortType::VIDEO, output_label)});
  return declaration;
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

// What the fal video handlers reach fal and the documents through.
video::FalVideoServices fal_services(std::shared_ptr<const net::HttpClient> http,
                                     const VideoPricesPtr& prices = nullptr) {
  if (!http) http = std::make_shared<const net::HttpClient>();
  return {.http = std::move(http),
          .models = prices ? prices->shared_models() : nullptr,
          .minimax = prices ? prices->minimax() : nullptr};
}

}  // namespace

std::vector<ParamSchema> video_generation_params(const VideoPrices& prices, VideoRoute route) {
  const bool fal = route == VideoRoute::FAL;
  std::vector<ParamSchema> params;
  if (fal) {
    params.push_back(Param::select("provider", "Provider", "seedance", video_families(prices))
                         .help("Choose the video model family first. Model stays scoped to this "
                               "provider."));
  }
  params.push_back(Param::select("model", "Model", fal ? "seedance-2.5" : "seedance-2",
                                 fal ? prices.fal_video_models() : prices.direct_seedance_models()));
  params.push_back(Param::select(
      "resolution", "Resolution", "720p",
      fal ? std::vector<std::string>{"auto", "480p", "720p", "480P", "768P", "1080P", "2K", "4K", "1080p", "true_1080p"}
          : std::vector<std::string>{"480p", "720p", "1080p"}));
  params.push_back(fal ? Param::number("duration", "Duration (seconds)", 4).range(0.92, 30).step(0.01).slider()
                       : Param::integer("duration", "Duration (seconds)", 4).range(3, 30).step(1).slider());
  params.push_back(
      Param::select("aspect_ratio", "Aspect Ratio", "auto", texts(VIDEO_ASPECTS.begin(), VIDEO_ASPECTS.end())));
  append(params, shared_video_params());
  if (fal) append(params, fal_only_video_params());
  if (fal) {
    params = prices.models().fal_profiles->catalogue_params(params,
                                                            {"text_to_video", "image_to_video", "keyframes_to_video"});
  }
  return params;
}

namespace {

// The inputs of a generation: the start and end images of an image mode (and
// references through FAL), then the prompt.
std::vector<graph::PortSchema> video_generation_inputs(VideoMode mode, bool fal) {
  std::vector<graph::PortSchema> inputs;
  if (mode == VideoMode::IMAGE) {
    inputs = {Port("image", PortType::IMAGE, "Start Image").single(),
              Port("end_image", PortType::IMAGE, "End Image").optional().single()};
    if (fal)
      inputs.push_back(Port("references", PortType::REFERENCES, "References").optional().accepts_many().collect_many());
  }
  inputs.push_back(Port("prompt", PortType::TEXT, "Prompt").optional().single());
  return inputs;
}

}  // namespace

graph::NodeDefinitionPtr video_model_generate(const VideoPricesPtr& prices, std::string type_id, std::string label,
                                              VideoMode mode, VideoRoute route,
                                              std::shared_ptr<const net::HttpClient> http) {
  const bool fal = route == VideoRoute::FAL;
  if (!http) http = std::make_shared<const net::HttpClient>();
  graph::NodeHandler handler =
      fal ? video::fal_video_handler(fal_services(http, prices), mode == VideoMode::TEXT ? "text" : "image")
          : video::seedance_handler(mode == VideoMode::IMAGE ? "image" : "text", http, prices->models().byteplus);
  return provider_node({.type_id = std::move(type_id),
                        .label = std::move(label),
                        .category = "Video Generation",
                        .version = fal ? "4" : "3",
                        .help_text = fal ? "Generate through FAL with Seedance, Kling, Veo or MiniMax."
                                         : "Generate directly through BytePlus ModelArk Seedance."})
      .slow()
      .manual_only()
      .inputs(video_generation_inputs(mode, fal))
      .output(Port("video", PortType::VIDEO, "Generated Video"))
      .params(video_generation_params(*prices, route))
      .set(&NodeFields::paid_estimator,
           fal ? graph::CostEstimator(
                     [prices, mode](const core::Mapping& params) { return prices->fal_video_cost(params, mode); })
               : graph::CostEstimator([prices](const core::Mapping& params) { return prices->seedance_cost(params); }))
      .handler(std::move(handler))
      .build();
}

graph::NodeDefinitionPtr video_fal_upscale_definition(std::shared_ptr<const net::HttpClient> http) {
  return video_tool("video_fal_upscale", "FAL Video Upscale",
                    "Upscale one video through FAL RealESRGAN. Runs only when requested.", "Upscaled Video")
      .params(std::vector<graph::ParamSchema>{
          Param::number("scale", "Scale", 2.0).range(1.01, 8.0).step(0.1).slider(),
          Param("output_megapixels", "Output Megapixels", ParamKind::NUMBER)
              .required()
              .min(0.0)
              .help("Expected output width × height in megapixels. Kiv applies FAL's current rate.")})
      .set(&NodeFields::paid_estimator, VideoPrices::upscale_cost)
      .handler(video::fal_upscale_handler(fal_services(std::move(http))))
      .set(&NodeFields::renders_video_for_plan, true)
      .build();
}

graph::NodeDefinitionPtr video_fal_frame_interpolation_definition(std::shared_ptr<const net::HttpClient> http) {
  return video_tool("video_fal_frame_interpolation", "FAL Frame Interpolation",
                    "Interpolate frames through FAL FILM. Runs only when requested.", "Interpolated Video")
      .params(std::vector<graph::ParamSchema>{
          Param::integer("num_frames", "Frames Between", 1).range(1, 8),
          Param::boolean("use_scene_detection", "Scene Detection", true),
          Param::boolean("use_calculated_fps", "Calculated FPS", true),
          Param::integer("fps", "Output FPS", 8).range(1, 240).visible_when("use_calculated_fps", false),
          Param::select("video_quality", "Video Quality", "high", {"low", "medium", "high", "maximum"}),
          Param::select("video_write_mode", "Write Mode", "balanced", {"fast", "balanced", "small"}),
          Param("compute_seconds", "Estimated Compute Seconds", ParamKind::NUMBER)
              .required()
              .min(0.0)
              .help("Expected provider compute time. Kiv applies FAL's current rate.")})
      .set(&NodeFields::paid_estimator, VideoPrices::interpolation_cost)
      .handler(video::fal_frame_interpolation_handler(fal_services(std::move(http))))
      .set(&NodeFields::renders_video_for_plan, true)
      .build();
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
          Param::select("model", "Model", "rodin-v2",
                        {"rodin-v2", "trellis-2", "meshy-6", "hunyuan3d-v3.1-pro", "hunyuan3d-v3.1-rapid", "sam-3d",
                         "tripo-h3.1"})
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
        return video::fal_3d_handler(*http, providers::FAL_QUEUE_WAIT, {}, context, params, inputs);
      })
      .set(&NodeFields::bare_value_output, "model")
      .set(&NodeFields::partial_outputs, {{"model"}})
      .build();
}

graph::NodeDefinitionPtr model3d_viewer_definition() {
  return provider_node({.type_id = "model3d_viewer",
                        .label = "3D Viewer",
                        .category = "3D",
                        .help_text = "Inspect a GLB with authored lighting and turn the current camera frame "
                                     "into an image output.",
                        .generative = false})
      .handler(video::viewer_handler)
      .reactive()
      .inputs(std::vector<graph::PortSchema>{Port("model", PortType::MODEL_3D, "3D Model").optional()})
      .outputs(std::vector<graph::PortSchema>{Port("image", PortType::IMAGE, "Current Frame")})
      .params(std::vector<graph::ParamSchema>{
          Param::select("viewer_environment", "Lighting Preset", "studio", {"studio", "softbox", "gallery", "night"})
              .hidden(),
          Param::text("background_color", "Background Color", "#111218").control("color"),
          Param::boolean("transparent_background", "Transparent Background", false),
          Param::boolean("show_floor", "Floor", true),
          Param::boolean("contact_shadows", "Contact Shadows", true),
          Param::text("floor_color", "Floor Color", "#24262D").control("color"),
          Param::number("shadow_opacity", "Shadow Strength", 0.42).range(0, 1).step(0.01).slider(),
          Param::number("exposure", "Exposure", 1.08).range(0.2, 3).step(0.02).slider(),
          Param::number("key_light", "Key Light", 4.5).range(0, 10).step(0.1).slider(),
          Param::number("fill_light", "Fill Light", 2.1).range(0, 10).step(0.1).slider(),
          Param::number("rim_light", "Rim Light", 2.8).range(0, 10).step(0.1).slider(),
          Param::number("light_saturation", "Light Saturation", 100)
              .range(0, 200)
              .step(1)
              .help("Controls the color intensity of the complete light rig. 0 is neutral light and 100 preserves the "
                    "authored colors.")
              .slider(),
          Param::number("light_softness", "Light Softness", 55)
              .range(0, 100)
              .step(1)
              .help("Softens the studio light and contact-shadow transition globally.")
              .slider(),
          Param::number("lighting_rotation", "Rotate Lighting", 0)
              .range(-180, 180)
              .step(1)
              .help("Rotates the complete studio light rig and environment around the model.")
              .slider(),
          Param::number("focal_length", "Camera Lens", 52)
              .range(18, 120)
              .step(1)
              .help("35 mm equivalent focal length.")
              .slider(),
          Param::boolean("viewer_auto_rotate", "Auto Rotate", false),
          Param::boolean("lock_view", "Lock Camera", false)
              .help("Prevents orbit, pan and zoom while preserving the current view."),
          Param::number("rotation_speed", "Rotation Speed", 0.72).range(0.1, 3).step(0.05).slider(),
          Param::text("camera_state", "Camera State", "").hidden(),
          Param::path("model_path", "Loaded Model", "").hidden(),
          Param::text("model_sha256", "Loaded Model Integrity", "").hidden(),
          Param::path("captured_frame_path", "Captured Frame", "").hidden()})
      .build();
}

}  // namespace tessary::nodes
