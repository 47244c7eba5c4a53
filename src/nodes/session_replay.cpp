#include "nodes/session_replay.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_descriptor.hpp"
#include "media/glb_validation.hpp"
#include "nodes/node_builder.hpp"
#include "storage/storage_locations.hpp"
#include "video/core_video_nodes.hpp"
#include "video/model3d_nodes.hpp"

namespace tessary::nodes {

namespace fs = std::filesystem;
using core::Mapping;
using core::Value;

namespace {

constexpr std::string_view NO_RESULTS_MESSAGE = "This replay has no stored results. Run the node it stands for.";
constexpr std::string_view MODEL_UNAVAILABLE = "The saved 3D model is unavailable.";
constexpr std::string_view MODEL_AND_FRAME_UNAVAILABLE = "The saved 3D model and frame are unavailable.";

const Value& param_or_null(const Mapping& params, std::string_view name) {
  static const Value null;
  const Value* value = params.find(name);
  return value != nullptr ? *value : null;
}

// A member's text, or empty when it is absent, null or not text.
std::string member_text(const Value& object, std::string_view key) {
  const Value* member = core::mapping_entry(object, key);
  return member != nullptr && member->is_text() ? member->as_text() : std::string();
}

image_io::Model3DResult replayed_model(graph::NodeContext& context, const Value& result) {
  try {
    if (!core::is_mapping_value(result)) throw ValueError(std::string(MODEL_UNAVAILABLE));
    const std::string path = member_text(result, "path");
    const std::string digest = member_text(result, "content_sha256");
    if (core::strip_text(path).empty() || digest.empty()) throw ValueError(std::string(MODEL_UNAVAILABLE));
    image_io::Model3DResult model;
    model.path = core::expand_user(fs::path(path));
    model.content_sha256 = digest;
    model.name = member_text(result, "name");
    const std::string provider = member_text(result, "provider");
    model.provider = provider.empty() ? std::string("Imported") : provider;
    const std::string name = member_text(result, "model");
    model.model = name.empty() ? std::string("Imported GLB") : name;
    return video::validated_model_result(model, context.services().paths.cache, media::MAX_GLB_BYTES);
  } catch (const std::exception&) {
    throw ValueError(std::string(MODEL_UNAVAILABLE));
  }
}

}  // namespace

// ---- Declarations ----------------------------------------------------------------

graph::NodeDefinitionPtr session_result_definition() {
  return NodeBuilder("session_result", "Session Result", "IO")
      .help("A generated or processed image already stored by this Kiv session.")
      .not_cacheable()
      .outputs({Port("image", PortType::IMAGE, "Image")})
      .params({Param::json("result", "Cached result", core::Mapping())})
      .handler(session_result_handler)
      .set(&NodeFields::source_only, true)
      .set(&NodeFields::quiet_preview_failures, true)
      .build();
}

graph::NodeDefinitionPtr session_model3d_definition() {
  return NodeBuilder("session_model3d", "Session 3D Model", "3D")
      .help("A generated 3D model already stored by this Kiv session.")
      .not_cacheable()
      .palette_hidden()
      .outputs({Port("model", PortType::MODEL_3D, "3D Model")})
      .params({Param::json("result", "Cached result", core::Mapping())})
      .handler(session_model3d_handler)
      .build();
}

graph::NodeDefinitionPtr session_model3d_frame_definition() {
  return NodeBuilder("session_model3d_frame", "Session 3D Model and Frame", "3D")
      .help("Replays a generated 3D model and its captured camera frame without another provider call.")
      .not_cacheable()
      .palette_hidden()
      .outputs({Port("model", PortType::MODEL_3D, "3D Model"), Port("image", PortType::IMAGE, "Current Frame")})
      .params({Param::json("result", "Cached results", core::Mapping())})
      .handler(session_model3d_frame_handler)
      .build();
}

graph::NodeDefinitionPtr session_batch_definition() {
  return NodeBuilder("session_batch", "Session Batch", "IO")
      .behavior(Behavior::EXPAND)
      .help("Every image from one completed run of a node, replayed without running it again.")
      .not_cacheable()
      .outputs({Port("image", PortType::IMAGE, "Image").many()})
      .params({Param::json("results", "Cached batch", core::List())})
      .handler(session_batch_handler)
      .set(&NodeFields::count_estimator, session_batch_count)
      .build();
}

// ---- Reading back ------------------------------------------------------------------

image_io::ImageResult cached_descriptor_image(graph::NodeContext& context, const Value& descriptor,
                                              std::string_view label) {
  const std::string unavailable = "The " + std::string(label) + " image is unavailable.";
  const Value* path = core::mapping_entry(descriptor, "path");
  if (!core::is_mapping_value(descriptor) || path == nullptr || path->is_null() || core::text_form(*path).empty()) {
    throw ValueError(unavailable);
  }
  const storage::TessaryPaths& paths = context.services().paths;
  try {
    return image_io::read_image_descriptor(
        core::json_ready(descriptor), paths,
        {.metadata = image_io::DescriptorMetadata::IGNORED, .default_name = std::string(label)});
  } catch (const image_io::ImageDescriptorUnavailable&) {
    throw ValueError(unavailable);
  }
}

// ---- Handlers ----------------------------------------------------------------------

core::Value session_result_handler(graph::NodeContext& context, const Mapping& params, const Mapping&) {
  return cached_descriptor_image(context, param_or_null(params, "result"), "session result").to_value();
}

core::Value session_batch_handler(graph::NodeContext& context, const Mapping& params, const Mapping&) {
  const auto* results = core::list_items(param_or_null(params, "results"));
  if (results == nullptr || results->empty()) throw ValueError(std::string(NO_RESULTS_MESSAGE));
  core::List images;
  images.reserve(results->size());
  for (std::size_t i = 0; i < results->size(); ++i) {
    images.push_back(
        cached_descriptor_image(context, (*results)[i], "replayed result " + std::to_string(i + 1)).to_value());
  }
  return Value(std::move(images));
}

std::int64_t session_batch_count(const Mapping& params, std::int64_t) {
  const auto* results = core::list_items(param_or_null(params, "results"));
  return results != nullptr && !results->empty() ? static_cast<std::int64_t>(results->size()) : 1;
}

core::Value session_model3d_handler(graph::NodeContext& context, const Mapping& params, const Mapping&) {
  return replayed_model(context, param_or_null(params, "result")).to_value();
}

core::Value session_model3d_frame_handler(graph::NodeContext& context, const Mapping& params, const Mapping&) {
  const Value& result = param_or_null(params, "result");
  if (!core::is_mapping_value(result)) throw ValueError(std::string(MODEL_AND_FRAME_UNAVAILABLE));
  static const Value null;
  const Value* model = core::mapping_entry(result, "model_3d");
  const Value* image = core::mapping_entry(result, "image");
  Mapping out;
  out.set("model", replayed_model(context, model != nullptr ? *model : null).to_value());
  out.set("image", cached_descriptor_image(context, image != nullptr ? *image : null, "session result").to_value());
  return Value(std::move(out));
}

}  // namespace tessary::nodes
