#include "nodes/video_generation_nodes.hpp"

#include <algorithm>
#include <set>

#include "nodes/declaration_tables.hpp"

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

constexpr const char* SHARED_VIDEO_ROWS = R"(
    {"name": "generate_audio", "label": "Generate Audio", "kind": "boolean", "default": true,
     "help_text": "Availability and cost depend on the selected model."},
    {"name": "negative_prompt", "label": "Negative Prompt", "kind": "text", "default": "", "multiline": true},
    {"name": "guidance", "label": "Prompt Guidance", "kind": "number", "default": 0.5, "minimum": 0, "maximum": 1,
     "step": 0.05, "control": "slider"},
    {"name": "shot_type", "label": "Shot Planning", "kind": "select", "default": "customize",
     "choices": ["customize", "intelligent"]},
    {"name": "watermark", "label": "Watermark", "kind": "boolean", "default": false})";

constexpr const char* FAL_ONLY_ROWS = R"(
    {"name": "prompt_expansion_mode", "label": "Prompt Expansion", "kind": "select", "default": "disabled",
     "choices": ["disabled", "fast", "balanced", "quality"]},
    {"name": "target_audio_url", "label": "Target Audio URL", "kind": "text", "default": ""},
    {"name": "reference_video_urls", "label": "Reference Video URLs", "kind": "json", "default": [], "advanced": true},
    {"name": "reference_audio_urls", "label": "Reference Audio URLs", "kind": "json", "default": [], "advanced": true},
    {"name": "reference_conditions", "label": "Ordered Reference Conditions", "kind": "json", "default": [],
     "advanced": true},
    {"name": "start_frame_url", "label": "Start Frame URL", "kind": "text", "default": "", "advanced": true},
    {"name": "end_frame_url", "label": "End Frame URL", "kind": "text", "default": "", "advanced": true},
    {"name": "middle_image_url", "label": "Middle Frame URL", "kind": "text", "default": "", "advanced": true},
    {"name": "middle_frame_time", "label": "Middle Frame Time", "kind": "number", "default": 2, "minimum": 0,
     "maximum": 15, "advanced": true},
    {"name": "enable_safety_checker", "label": "Safety Checker", "kind": "boolean", "default": true},
    {"name": "sync_mode", "label": "Return Inline", "kind": "boolean", "default": false},
    {"name": "seed", "label": "Seed", "kind": "integer", "default": -1, "minimum": -1},
    {"name": "detect_and_block_ip", "label": "Block Known IP", "kind": "boolean", "default": false,
     "help_text": "Sora can reject prompts and images containing recognized intellectual property references."})";

graph::NodeDefinition::Fields provider_tool(const char* type_id, const char* label, const char* category,
                                            const char* help) {
  auto f = provider_node_fields({.type_id = type_id, .label = label, .category = category, .help_text = help});
  f.slow = true;
  f.manual_only = true;
  return f;
}

// A fal video tool: one clip in, one processed clip out.
graph::NodeDefinition::Fields video_tool(const char* type_id, const char* label, const char* help,
                                         const std::string& output_label) {
  auto f = provider_tool(type_id, label, "Video Generation", help);
  f.inputs = ports_from_json(R"([{"name": "video", "port_type": "Video", "label": "Video"}])");
  f.outputs = ports_from_json(R"([{"name": "video", "port_type": "Video", "label": ")" + output_label + R"("}])");
  return f;
}

// The viewer parameters both 3D nodes carry, with their own labels.
constexpr const char* GENERATE_3D_VIEWER_ROWS = R"(
    {"name": "viewer_environment", "label": "Viewer Lighting", "kind": "select", "default": "studio",
     "choices": ["studio", "softbox", "gallery", "night"], "hidden": true},
    {"name": "viewer_auto_rotate", "label": "Auto Rotate", "kind": "boolean", "default": true},
    {"name": "lighting_rotation", "label": "Rotate Lighting", "kind": "number", "default": 0, "minimum": -180,
     "maximum": 180, "step": 1, "control": "slider",
     "help_text": "Rotates the complete studio light rig and environment around the model."},
    {"name": "background_color", "label": "Viewer Background", "kind": "text", "default": "#111218", "control": "color",
     "hidden": true},
    {"name": "transparent_background", "label": "Transparent Viewer Background", "kind": "boolean", "default": false,
     "hidden": true},
    {"name": "show_floor", "label": "Viewer Floor", "kind": "boolean", "default": true, "hidden": true},
    {"name": "floor_color", "label": "Viewer Floor Color", "kind": "text", "default": "#24262D", "control": "color",
     "hidden": true},
    {"name": "contact_shadows", "label": "Viewer Contact Shadows", "kind": "boolean", "default": true, "hidden": true},
    {"name": "shadow_opacity", "label": "Viewer Shadow Strength", "kind": "number", "default": 0.42, "minimum": 0,
     "maximum": 1, "step": 0.01, "hidden": true},
    {"name": "exposure", "label": "Viewer Exposure", "kind": "number", "default": 1.08, "minimum": 0.2, "maximum": 3,
     "step": 0.02, "hidden": true},
    {"name": "key_light", "label": "Viewer Key Light", "kind": "number", "default": 4.5, "minimum": 0, "maximum": 10,
     "step": 0.1, "hidden": true},
    {"name": "fill_light", "label": "Viewer Fill Light", "kind": "number", "default": 2.1, "minimum": 0, "maximum": 10,
     "step": 0.1, "hidden": true},
    {"name": "rim_light", "label": "Viewer Rim Light", "kind": "number", "default": 2.8, "minimum": 0, "maximum": 10,
     "step": 0.1, "hidden": true},
    {"name": "light_saturation", "label": "Viewer Light Saturation", "kind": "number", "default": 100, "minimum": 0,
     "maximum": 200, "step": 1, "hidden": true},
    {"name": "light_softness", "label": "Viewer Light Softness", "kind": "number", "default": 55, "minimum": 0,
     "maximum": 100, "step": 1, "hidden": true},
    {"name": "focal_length", "label": "Viewer Camera Lens", "kind": "number", "default": 52, "minimum": 18,
     "maximum": 120, "step": 1, "hidden": true},
    {"name": "rotation_speed", "label": "Viewer Rotation Speed", "kind": "number", "default": 0.72, "minimum": 0.1,
     "maximum": 3, "step": 0.05, "hidden": true},
    {"name": "camera_state", "label": "Viewer Camera State", "kind": "text", "default": "", "hidden": true},
    {"name": "captured_frame_path", "label": "Captured Frame", "kind": "path", "default": "", "hidden": true})";

}  // namespace

std::vector<ParamSchema> video_generation_params(const VideoPrices& prices, VideoRoute route) {
  const bool fal = route == VideoRoute::FAL;
  std::vector<ParamSchema> params;
  if (fal) {
    params.push_back(select_param("provider", "Provider", "seedance", video_families(prices),
                                  {.help_text = "Choose the video model family first. Model stays scoped to this "
                                                "provider."}));
  }
  params.push_back(select_param("model", "Model", fal ? "seedance-2.5" : "seedance-2",
                                fal ? prices.fal_video_models() : prices.direct_seedance_models()));
  params.push_back(select_param(
      "resolution", "Resolution", "720p",
      fal ? std::vector<std::string>{"auto", "480p", "720p", "480P", "768P", "1080P", "2K", "4K", "1080p", "true_1080p"}
          : std::vector<std::string>{"480p", "720p", "1080p"}));
  append(params, params_from_json(
                     fal ? R"json([{"name": "duration", "label": "Duration (seconds)", "kind": "number", "default": 4,
                               "minimum": 0.92, "maximum": 30, "step": 0.01, "control": "slider"}])json"
                         : R"json([{"name": "duration", "label": "Duration (seconds)", "kind": "integer", "default": 4,
                               "minimum": 3, "maximum": 30, "step": 1, "control": "slider"}])json"));
  params.push_back(
      select_param("aspect_ratio", "Aspect Ratio", "auto", texts(VIDEO_ASPECTS.begin(), VIDEO_ASPECTS.end())));
  append(params,
         params_from_json(std::string("[") + SHARED_VIDEO_ROWS + (fal ? std::string(",") + FAL_ONLY_ROWS : "") + "]"));
  if (fal) {
    params = prices.models().fal_profiles->catalogue_params(params,
                                                            {"text_to_video", "image_to_video", "keyframes_to_video"});
  }
  return params;
}

graph::NodeDefinitionPtr video_model_generate(const VideoPricesPtr& prices, std::string type_id, std::string label,
                                              VideoMode mode, VideoRoute route) {
  const bool fal = route == VideoRoute::FAL;
  auto f = provider_node_fields({.type_id = std::move(type_id),
                                 .label = std::move(label),
                                 .category = "Video Generation",
                                 .version = fal ? "4" : "3",
                                 .help_text = fal ? "Generate through FAL with Seedance, Kling, Veo or MiniMax."
                                                  : "Generate directly through BytePlus ModelArk Seedance."});
  f.slow = true;
  f.manual_only = true;
  if (mode == VideoMode::IMAGE) {
    f.inputs = ports_from_json(R"([
      {"name": "image", "port_type": "Image", "label": "Start Image", "many": false},
      {"name": "end_image", "port_type": "Image", "label": "End Image", "required": false, "many": false}])");
    if (fal) {
      append(f.inputs, ports_from_json(R"([{"name": "references", "port_type": "References", "label": "References",
                                            "required": false, "accepts_many": true, "collect_many": true}])"));
    }
  }
  append(f.inputs, ports_from_json(R"([{"name": "prompt", "port_type": "Text", "label": "Prompt", "required": false,
                                        "many": false}])"));
  f.outputs = ports_from_json(R"([{"name": "video", "port_type": "Video", "label": "Generated Video"}])");
  f.params = video_generation_params(*prices, route);
  if (fal) {
    f.paid_estimator = [prices, mode](const core::Mapping& params) { return prices->fal_video_cost(params, mode); };
  } else {
    f.paid_estimator = [prices](const core::Mapping& params) { return prices->seedance_cost(params); };
  }
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr video_fal_upscale_definition() {
  auto f = video_tool("video_fal_upscale", "FAL Video Upscale",
                      "Upscale one video through FAL RealESRGAN. Runs only when requested.", "Upscaled Video");
  f.params = params_from_json(R"([
    {"name": "scale", "label": "Scale", "kind": "number", "default": 2.0, "minimum": 1.01, "maximum": 8.0, "step": 0.1,
     "control": "slider"},
    {"name": "output_megapixels", "label": "Output Megapixels", "kind": "number", "required": true, "minimum": 0.0,
     "help_text": "Expected output width × height in megapixels. Kiv applies FAL's current rate."}])");
  f.paid_estimator = VideoPrices::upscale_cost;
  f.renders_video_for_plan = true;
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr video_fal_frame_interpolation_definition() {
  auto f = video_tool("video_fal_frame_interpolation", "FAL Frame Interpolation",
                      "Interpolate frames through FAL FILM. Runs only when requested.", "Interpolated Video");
  f.params = params_from_json(R"([
    {"name": "num_frames", "label": "Frames Between", "kind": "integer", "default": 1, "minimum": 1, "maximum": 8},
    {"name": "use_scene_detection", "label": "Scene Detection", "kind": "boolean", "default": true},
    {"name": "use_calculated_fps", "label": "Calculated FPS", "kind": "boolean", "default": true},
    {"name": "fps", "label": "Output FPS", "kind": "integer", "default": 8, "minimum": 1, "maximum": 240,
     "visible_when": "use_calculated_fps", "visible_value": false},
    {"name": "video_quality", "label": "Video Quality", "kind": "select", "default": "high",
     "choices": ["low", "medium", "high", "maximum"]},
    {"name": "video_write_mode", "label": "Write Mode", "kind": "select", "default": "balanced",
     "choices": ["fast", "balanced", "small"]},
    {"name": "compute_seconds", "label": "Estimated Compute Seconds", "kind": "number", "required": true, "minimum": 0.0,
     "help_text": "Expected provider compute time. Kiv applies FAL's current rate."}])");
  f.paid_estimator = VideoPrices::interpolation_cost;
  f.renders_video_for_plan = true;
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr generate_3d_definition() {
  auto f = provider_tool("generate_3d", "Generate 3D", "3D",
                         "Generate a textured GLB through FAL and inspect it interactively inside Kiv.");
  f.inputs = ports_from_json(R"([
    {"name": "image", "port_type": "Image", "label": "Image", "required": false},
    {"name": "references", "port_type": "References", "label": "Views", "required": false, "accepts_many": true,
     "collect_many": true},
    {"name": "prompt", "port_type": "Text", "label": "Prompt", "required": false}])");
  f.outputs = ports_from_json(R"([
    {"name": "model", "port_type": "3D Model", "label": "3D Model"},
    {"name": "image", "port_type": "Image", "label": "Current Frame", "required": false}])");
  f.params = params_from_json(R"([
    {"name": "provider", "label": "API Provider", "kind": "select", "default": "fal", "choices": ["fal"]},
    {"name": "model", "label": "Model", "kind": "select", "default": "rodin-v2",
     "choices": ["rodin-v2", "trellis-2", "meshy-6", "hunyuan3d-v3.1-pro", "hunyuan3d-v3.1-rapid", "sam-3d", "tripo-h3.1"],
     "help_text": "Rodin and TRELLIS 2 create premium assets. Meshy and Hunyuan favor production topology. Tripo H3.1 reconstructs textured GLB assets from an image. SAM 3D is a fast reconstruction tool."},
    {"name": "tripo_texture", "label": "Textures", "kind": "boolean", "default": true, "visible_when": "model",
     "visible_value": "tripo-h3.1"},
    {"name": "tripo_pbr", "label": "PBR Materials", "kind": "boolean", "default": true, "visible_when": "model",
     "visible_value": "tripo-h3.1", "help_text": "PBR also enables textures. Turn both off for geometry-only output."},
    {"name": "tripo_texture_quality", "label": "Texture Quality", "kind": "select", "default": "standard",
     "choices": ["standard", "detailed"], "visible_when": "model", "visible_value": "tripo-h3.1"},
    {"name": "tripo_geometry_quality", "label": "Geometry Quality", "kind": "select", "default": "standard",
     "choices": ["standard", "detailed"], "visible_when": "model", "visible_value": "tripo-h3.1"},
    {"name": "prompt", "label": "Prompt", "kind": "text", "default": "", "multiline": true,
     "help_text": "Optional for image reconstruction. Required when Rodin has no image."},
    {"name": "quality_mesh_option", "label": "Geometry Quality", "kind": "select", "default": "500K Triangle",
     "choices": ["4K Quad", "8K Quad", "18K Quad", "50K Quad", "2K Triangle", "20K Triangle", "150K Triangle", "500K Triangle"],
     "visible_when": "model", "visible_value": "rodin-v2"},
    {"name": "material", "label": "Material Output", "kind": "select", "default": "All", "choices": ["PBR", "Shaded", "All"],
     "visible_when": "model", "visible_value": "rodin-v2"},
    {"name": "generation_tier", "label": "Generation Tier", "kind": "select", "default": "Regular",
     "choices": ["Regular", "HighPack"], "visible_when": "model", "visible_value": "rodin-v2",
     "help_text": "HighPack triples Rodin's provider cost and returns 4K textures with a high-poly model."},
    {"name": "use_original_alpha", "label": "Preserve Source Alpha", "kind": "boolean", "default": true,
     "visible_when": "model", "visible_value": "rodin-v2"},
    {"name": "ta_pose", "label": "Character T or A Pose", "kind": "boolean", "default": false, "visible_when": "model",
     "visible_value": "rodin-v2"},
    {"name": "trellis_resolution", "label": "Generation Quality", "kind": "select", "default": "1024",
     "choices": ["512", "1024", "1536"], "visible_when": "model", "visible_value": "trellis-2",
     "help_text": "Higher internal resolution preserves more structure and costs more."},
    {"name": "texture_size", "label": "Texture Quality", "kind": "select", "default": "2048",
     "choices": ["1024", "2048", "4096"], "visible_when": "model", "visible_value": "trellis-2"},
    {"name": "decimation_target", "label": "Geometry Detail", "kind": "select", "default": "500000",
     "choices": ["50000", "150000", "500000", "1000000"], "visible_when": "model", "visible_value": "trellis-2"},
    {"name": "trellis_remesh", "label": "Production Remesh", "kind": "boolean", "default": true, "visible_when": "model",
     "visible_value": "trellis-2"},
    {"name": "ss_guidance_strength", "label": "Structure Guidance", "kind": "number", "default": 7.5, "minimum": 0,
     "maximum": 10, "step": 0.5, "control": "slider", "visible_when": "model", "visible_value": "trellis-2"},
    {"name": "ss_sampling_steps", "label": "Structure Steps", "kind": "integer", "default": 12, "minimum": 1,
     "maximum": 50, "control": "slider", "visible_when": "model", "visible_value": "trellis-2"},
    {"name": "shape_slat_guidance_strength", "label": "Shape Guidance", "kind": "number", "default": 7.5, "minimum": 0,
     "maximum": 10, "step": 0.5, "control": "slider", "visible_when": "model", "visible_value": "trellis-2"},
    {"name": "shape_slat_sampling_steps", "label": "Shape Steps", "kind": "integer", "default": 12, "minimum": 1,
     "maximum": 50, "control": "slider", "visible_when": "model", "visible_value": "trellis-2"},
    {"name": "tex_slat_guidance_strength", "label": "Texture Guidance", "kind": "number", "default": 1.0, "minimum": 0,
     "maximum": 10, "step": 0.25, "control": "slider", "visible_when": "model", "visible_value": "trellis-2"},
    {"name": "tex_slat_sampling_steps", "label": "Texture Steps", "kind": "integer", "default": 12, "minimum": 1,
     "maximum": 50, "control": "slider", "visible_when": "model", "visible_value": "trellis-2"},
    {"name": "model_type", "label": "Mesh Generation", "kind": "select", "default": "standard",
     "choices": ["standard", "lowpoly", "smart-topology"], "visible_when": "model", "visible_value": "meshy-6"},
    {"name": "topology", "label": "Topology", "kind": "select", "default": "triangle", "choices": ["quad", "triangle"],
     "visible_when": "model", "visible_value": "meshy-6"},
    {"name": "target_polycount", "label": "Target Polygons", "kind": "integer", "default": 30000, "minimum": 4000,
     "maximum": 300000, "step": 1000, "control": "slider", "visible_when": "model", "visible_value": "meshy-6"},
    {"name": "symmetry_mode", "label": "Symmetry", "kind": "select", "default": "auto", "choices": ["off", "auto", "on"],
     "visible_when": "model", "visible_value": "meshy-6"},
    {"name": "should_remesh", "label": "Remesh", "kind": "boolean", "default": true, "visible_when": "model",
     "visible_value": "meshy-6"},
    {"name": "should_texture", "label": "Texture", "kind": "boolean", "default": true, "visible_when": "model",
     "visible_value": "meshy-6"},
    {"name": "meshy_enable_pbr", "label": "PBR Materials", "kind": "boolean", "default": true, "visible_when": "model",
     "visible_value": "meshy-6",
     "help_text": "Build metallic, roughness and normal maps in addition to the base color."},
    {"name": "face_count", "label": "Face Count", "kind": "integer", "default": 500000, "minimum": 40000,
     "maximum": 1500000, "step": 10000, "control": "slider", "visible_when": "model",
     "visible_value": "hunyuan3d-v3.1-pro"},
    {"name": "generate_type", "label": "Geometry Mode", "kind": "select", "default": "Normal",
     "choices": ["Normal", "Geometry"], "visible_when": "model", "visible_value": "hunyuan3d-v3.1-pro"},
    {"name": "hunyuan_enable_pbr", "label": "PBR Materials", "kind": "boolean", "default": true, "visible_when": "model",
     "visible_value": "hunyuan3d-v3.1-pro"},
    {"name": "enable_geometry", "label": "Geometry Only", "kind": "boolean", "default": false, "visible_when": "model",
     "visible_value": "hunyuan3d-v3.1-rapid"},
    {"name": "rapid_enable_pbr", "label": "PBR Materials", "kind": "boolean", "default": true, "visible_when": "model",
     "visible_value": "hunyuan3d-v3.1-rapid"},
    {"name": "seed", "label": "Seed", "kind": "integer", "default": -1, "minimum": -1, "maximum": 2147483647,
     "visible_when": "model", "visible_value": "sam-3d"},)" +
                              std::string(GENERATE_3D_VIEWER_ROWS) + "]");
  f.paid_estimator = VideoPrices::fal_3d_cost;
  f.input_cost_estimator = VideoPrices::fal_3d_input_cost;
  // A provider that renders no preview frame answers the model alone.
  f.bare_value_output = "model";
  f.partial_outputs = {{"model"}};
  return graph::NodeDefinition::create(std::move(f));
}

graph::NodeDefinitionPtr model3d_viewer_definition() {
  auto f = provider_node_fields({.type_id = "model3d_viewer",
                                 .label = "3D Viewer",
                                 .category = "3D",
                                 .help_text = "Inspect a GLB with authored lighting and turn the current camera frame "
                                              "into an image output.",
                                 .generative = false});
  f.reactive = true;
  f.inputs = ports_from_json(R"([{"name": "model", "port_type": "3D Model", "label": "3D Model", "required": false}])");
  f.outputs = ports_from_json(R"([{"name": "image", "port_type": "Image", "label": "Current Frame"}])");
  f.params = params_from_json(R"([
    {"name": "viewer_environment", "label": "Lighting Preset", "kind": "select", "default": "studio",
     "choices": ["studio", "softbox", "gallery", "night"], "hidden": true},
    {"name": "background_color", "label": "Background Color", "kind": "text", "default": "#111218", "control": "color"},
    {"name": "transparent_background", "label": "Transparent Background", "kind": "boolean", "default": false},
    {"name": "show_floor", "label": "Floor", "kind": "boolean", "default": true},
    {"name": "contact_shadows", "label": "Contact Shadows", "kind": "boolean", "default": true},
    {"name": "floor_color", "label": "Floor Color", "kind": "text", "default": "#24262D", "control": "color"},
    {"name": "shadow_opacity", "label": "Shadow Strength", "kind": "number", "default": 0.42, "minimum": 0, "maximum": 1,
     "step": 0.01, "control": "slider"},
    {"name": "exposure", "label": "Exposure", "kind": "number", "default": 1.08, "minimum": 0.2, "maximum": 3,
     "step": 0.02, "control": "slider"},
    {"name": "key_light", "label": "Key Light", "kind": "number", "default": 4.5, "minimum": 0, "maximum": 10,
     "step": 0.1, "control": "slider"},
    {"name": "fill_light", "label": "Fill Light", "kind": "number", "default": 2.1, "minimum": 0, "maximum": 10,
     "step": 0.1, "control": "slider"},
    {"name": "rim_light", "label": "Rim Light", "kind": "number", "default": 2.8, "minimum": 0, "maximum": 10,
     "step": 0.1, "control": "slider"},
    {"name": "light_saturation", "label": "Light Saturation", "kind": "number", "default": 100, "minimum": 0,
     "maximum": 200, "step": 1, "control": "slider",
     "help_text": "Controls the color intensity of the complete light rig. 0 is neutral light and 100 preserves the authored colors."},
    {"name": "light_softness", "label": "Light Softness", "kind": "number", "default": 55, "minimum": 0, "maximum": 100,
     "step": 1, "control": "slider",
     "help_text": "Softens the studio light and contact-shadow transition globally."},
    {"name": "lighting_rotation", "label": "Rotate Lighting", "kind": "number", "default": 0, "minimum": -180,
     "maximum": 180, "step": 1, "control": "slider",
     "help_text": "Rotates the complete studio light rig and environment around the model."},
    {"name": "focal_length", "label": "Camera Lens", "kind": "number", "default": 52, "minimum": 18, "maximum": 120,
     "step": 1, "control": "slider", "help_text": "35 mm equivalent focal length."},
    {"name": "viewer_auto_rotate", "label": "Auto Rotate", "kind": "boolean", "default": false},
    {"name": "lock_view", "label": "Lock Camera", "kind": "boolean", "default": false,
     "help_text": "Prevents orbit, pan and zoom while preserving the current view."},
    {"name": "rotation_speed", "label": "Rotation Speed", "kind": "number", "default": 0.72, "minimum": 0.1,
     "maximum": 3, "step": 0.05, "control": "slider"},
    {"name": "camera_state", "label": "Camera State", "kind": "text", "default": "", "hidden": true},
    {"name": "model_path", "label": "Loaded Model", "kind": "path", "default": "", "hidden": true},
    {"name": "model_sha256", "label": "Loaded Model Integrity", "kind": "text", "default": "", "hidden": true},
    {"name": "captured_frame_path", "label": "Captured Frame", "kind": "path", "default": "", "hidden": true}])");
  return graph::NodeDefinition::create(std::move(f));
}

}  // namespace tessary::nodes
