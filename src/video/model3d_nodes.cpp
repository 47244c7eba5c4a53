#include "video/model3d_nodes.hpp"

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_store.hpp"
#include "media/glb_import.hpp"
#include "media/glb_validation.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::video {

namespace fs = std::filesystem;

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

}  // namespace tessary::video
