/*
 * Declares three image nodes and carries out their work: one replays a stored image descriptor or
 * stores its live input, the other two hand their input value on as it came. Each definition names
 * its ports and parameters, and its handler looks values up by those same names, so both must
 * change together. The Cache handler and the staleness check agree that a checkpoint counts only
 * when it is an object with a non-empty text `path`; without one the handler turns to its input
 * and the check reports nothing stale.
 */
#include "nodes/checkpoint_nodes.hpp"

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/value_shapes.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_descriptor.hpp"
#include "image_io/image_store.hpp"
#include "nodes/node_builder.hpp"
#include "nodes/session_replay.hpp"

namespace tessary::nodes {

using core::Mapping;
using core::Value;

namespace {

// The single image a port value holds: an image itself, or the only item of
// a one-item list (a reduce node's single input arrives as its items).
const Value* single_image(const Value* value) {
  if (value == nullptr) return nullptr;
  if (image_io::is_image_result(*value)) return value;
  // A list of two or more images gives null, so Cache asks for an image instead of silently
  // picking one. The pointer returned points into the caller's value and must not outlive it.
  if (const auto* items = core::list_items(*value); items != nullptr && items->size() == 1) {
    return image_io::is_image_result(items->front()) ? &items->front() : nullptr;
  }
  return nullptr;
}

// The parameter's default, an empty mapping, fails this test, which is how a new or reset Cache
// node reaches its live input.
bool has_checkpoint_path(const Value* checkpoint) {
  if (checkpoint == nullptr || !core::is_mapping_value(*checkpoint)) return false;
  const Value* path = core::mapping_entry(*checkpoint, "path");
  return path != nullptr && path->is_text() && !path->as_text().empty();
}

}  // namespace

graph::NodeDefinitionPtr cache_definition() {
  return NodeBuilder("cache", "Cache", "Utility")
      .behavior(Behavior::REDUCE)
      .help("Freezes the last image here. Future runs begin after this node until the checkpoint is reset.")
      .not_cacheable()
      .inputs({Port("image", PortType::IMAGE, "Image").optional()})
      .outputs({Port("image", PortType::IMAGE, "Image")})
      .params({Param::json("checkpoint", "Checkpoint", core::Mapping())
                   .help("Automatically managed. Reset it to recapture the upstream image.")})
      .handler(cache_handler)
      .set(&NodeFields::freezes_checkpoint, true)
      .build();
}

graph::NodeDefinitionPtr compare_definition() {
  return NodeBuilder("compare", "Compare", "Utility")
      .help(
          "Compare two images with a movable split. Incomplete Compare nodes do not block a run; a single connected "
          "image passes through unchanged.")
      .not_cacheable()
      .reactive()
      .inputs({Port("before", PortType::IMAGE, "Before").optional().accepts_many(),
               Port("after", PortType::IMAGE, "After").optional().accepts_many()})
      .outputs({Port("image", PortType::IMAGE, "After")})
      .handler(compare_handler)
      .set(&NodeFields::before_image_input, "before")
      .build();
}

graph::NodeDefinitionPtr image_preview_definition() {
  return NodeBuilder("image_preview", "Image Preview", "Utility")
      .help("Preview any connected image result without modifying it. The image continues downstream unchanged.")
      .reactive()
      .inputs({Port("image", PortType::IMAGE, "Image").map_many()})
      .outputs({Port("image", PortType::IMAGE, "Image")})
      .handler(image_preview_handler)
      .set(&NodeFields::previews_without_before, true)
      .build();
}

core::Value cache_handler(graph::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const Value* checkpoint = params.find("checkpoint");
  if (has_checkpoint_path(checkpoint)) {
    try {
      // The checkpoint wins even when an image is connected. Only a ValueError is reworded into
      // the reset message; other exceptions, such as a cancellation of another type, pass through
      // unchanged.
      return cached_descriptor_image(context, *checkpoint, "Cache checkpoint").to_value();
    } catch (const ValueError&) {
      throw ValueError(std::string(CACHE_CHECKPOINT_UNAVAILABLE));
    }
  }
  const Value* image = single_image(inputs.find("image"));
  if (image == nullptr) throw ValueError("Connect an image to Cache for its first run.");
  // A source-backed image is decoded and stored, so the checkpoint made from
  // this result names a stored record and not the user's file.
  return context.services().image_store.materialize(image_io::ImageResult::from_value(*image)).to_value();
}

core::Value compare_handler(graph::NodeContext&, const Mapping&, const Mapping& inputs) {
  // The order of this list is the rule: "before" is returned only when "after" holds no image.
  // Unlike Cache, a one-item list is not unwrapped here.
  for (const char* side : {"after", "before"}) {
    const Value* value = inputs.find(side);
    if (value != nullptr && image_io::is_image_result(*value)) return *value;
  }
  throw ValueError("Connect at least one image to use Compare downstream.");
}

core::Value image_preview_handler(graph::NodeContext&, const Mapping&, const Mapping& inputs) {
  const Value* value = inputs.find("image");
  if (value == nullptr || !image_io::is_image_result(*value)) throw ValueError("Connect an image to Image Preview.");
  return *value;
}

bool cache_checkpoint_is_stale(const core::Json& checkpoint, const storage::TessaryPaths& paths) noexcept {
  try {
    if (!checkpoint.is_object()) return false;
    const auto path = checkpoint.find("path");
    // The type is tested before the text is read, because a failed conversion would throw into the
    // catch below and report a malformed path as stale.
    if (path == checkpoint.end() || !path->is_string() || path->get<std::string>().empty()) return false;
    // Called only to see whether it throws; the descriptor it reads is dropped.
    image_io::read_image_descriptor(
        checkpoint, paths, {.metadata = image_io::DescriptorMetadata::IGNORED, .default_name = "Cache checkpoint"});
    return false;
  } catch (...) {
    // Catching everything keeps the noexcept promise, as an escaping exception would end the
    // process. Any failure therefore counts as stale.
    return true;
  }
}

}  // namespace tessary::nodes
