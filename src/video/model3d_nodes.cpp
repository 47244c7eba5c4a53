#include "video/model3d_nodes.hpp"

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_store.hpp"
#include "media/glb_import.hpp"
#include "media/glb_validation.hpp"
#include "storage/storage_locations.hpp"
#include "video/internal/node_declaring.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using namespace internal;

image_io::Model3DResult validated_model_result(const image_io::Model3DResult& model, const fs::path& cache_folder,
                                               std::uint64_t maximum_bytes) {
  const std::string digest = media::required_artifact_sha256(model.content_sha256);
  const media::ValidatedGlb glb =
      media::validate_glb_file(model.path, maximum_bytes, {cache_folder / "model3d"}, digest);
  image_io::Model3DResult out = model;
  out.path = glb.path;
  out.content_sha256 = glb.content_sha256;
  out.format = "glb";
  out.byte_size = static_cast<std::int64_t>(glb.byte_size);
  if (out.name.empty()) out.name = glb.path.filename().string();
  return out;
}

namespace {

const core::Value& entry_or_null(const core::Mapping& mapping, std::string_view name) {
  static const core::Value null;
  const core::Value* value = mapping.find(name);
  return value != nullptr ? *value : null;
}

// The model the viewer shows; the user-facing refusal when there is none.
void require_model(const executor::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
  const fs::path& cache = context.services().paths.cache;
  const core::Value& connected = entry_or_null(inputs, "model");
  const bool has_connected = !connected.is_null();
  try {
    if (has_connected) {
      (void)validated_model_result(image_io::Model3DResult::from_value(connected), cache, media::MAX_GLB_BYTES);
      return;
    }
    image_io::Model3DResult loaded;
    loaded.content_sha256 = media::required_artifact_sha256(entry_or_null(params, "model_sha256"));
    const core::Value& path = entry_or_null(params, "model_path");
    loaded.path = path.is_null() ? fs::path() : fs::path(core::text_form(path));
    loaded.provider = std::string(media::IMPORTED_MODEL_PROVIDER);
    loaded.model = std::string(media::IMPORTED_MODEL_NAME);
    (void)validated_model_result(loaded, cache, media::MAX_GLB_BYTES);
  } catch (const Error&) {
    throw ValueError(std::string(has_connected ? VIEWER_MODEL_UNAVAILABLE_MESSAGE : VIEWER_NO_MODEL_MESSAGE));
  } catch (const std::exception&) {
    // A value of another kind on the port, a path the system cannot handle.
    throw ValueError(std::string(has_connected ? VIEWER_MODEL_UNAVAILABLE_MESSAGE : VIEWER_NO_MODEL_MESSAGE));
  }
}

}  // namespace

core::Value viewer_handler(executor::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
  require_model(context, params, inputs);
  const core::Value& captured = entry_or_null(params, "captured_frame_path");
  const std::string frame = captured.is_null() ? std::string() : core::strip_text(core::text_form(captured));
  if (frame.empty()) throw ValueError(std::string(VIEWER_NO_FRAME_MESSAGE));
  const storage::TessaryPaths& paths = context.services().paths;
  try {
    const fs::path resolved = media::resolve_contained_file(frame, {paths.images, paths.uploads});
    return context.services().image_store.reference(resolved, resolved.filename().string()).to_value();
  } catch (const std::exception&) {
    throw ValueError(std::string(VIEWER_FRAME_UNAVAILABLE_MESSAGE));
  }
}

graph::NodeDefinitionPtr model3d_viewer_definition() {
  return NodeBuilder("model3d_viewer", "3D Viewer", "3D")
      .help("Inspect a GLB with authored lighting and turn the current camera frame into an image output.")
      .handler(viewer_handler)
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

}  // namespace tessary::video
