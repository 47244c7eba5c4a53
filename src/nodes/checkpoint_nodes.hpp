// checkpoint_nodes.hpp — Cache, Compare and Image Preview.
//
// Three utility nodes that let the user look at and hold images in the
// middle of a graph. Cache freezes the image that reached it once: after its
// first run the interface stores the result's descriptor as the node's
// `checkpoint`, run admission then cuts the branch that feeds it, and the
// node replays the checkpoint until the user resets it. Compare passes on its
// "after" image (else its "before" one) while the interface shows the two
// with a movable split; Image Preview passes any image on unchanged.
//
// A checkpoint that no longer reads back would let a run pay for its
// upstream branch and then fail at the Cache node, so admission asks
// `cache_checkpoint_problem` first and refuses such a run before pricing.
//
// Handlers run on executor item threads; nothing here holds state.
#pragma once

#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::nodes {

inline constexpr std::string_view CACHE_CHECKPOINT_UNAVAILABLE =
    "The Cache checkpoint is no longer available. Reset it and run again.";

graph::NodeDefinitionPtr cache_definition();
graph::NodeDefinitionPtr compare_definition();
graph::NodeDefinitionPtr image_preview_definition();

core::Value cache_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);
core::Value compare_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);
core::Value image_preview_handler(graph::NodeContext& context, const core::Mapping& params,
                                  const core::Mapping& inputs);

// True when a Cache node's checkpoint (the JSON of its `checkpoint`
// parameter) names an image that no longer reads back: an object with a
// non-empty "path" that the node's descriptor reader refuses. False for an
// empty or readable checkpoint. Never throws.
bool cache_checkpoint_is_stale(const core::Json& checkpoint, const storage::TessaryPaths& paths) noexcept;

}  // namespace tessary::nodes
