// session_replay.hpp — the session replay nodes: results the user already
// has, replayed without running or paying for their producers again.
//
// The web interface makes a replay node from a node's generation history:
// the node holds the stored result's descriptor in its parameters and, when
// run, turns it back into a value. Session Result replays one image, Session
// Batch every image of one run, Session Video a video (probed afresh with
// ffprobe; declared beside its handler in video/core_video_nodes.hpp), and
// the two 3D types a GLB model, alone or with its captured
// camera frame. None is cached: each run re-reads what it names, and a
// result whose file has gone fails with its "unavailable" message.
//
// Descriptors are never trusted by themselves (image_io/image_descriptor.hpp
// re-checks them against the storage roots), and 3D models are re-validated
// inside the model cache against their recorded digest.
//
// Handlers run on executor item threads; nothing here holds state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"
#include "image_io/image_result.hpp"

namespace tessary::nodes {

graph::NodeDefinitionPtr session_result_definition();
graph::NodeDefinitionPtr session_model3d_definition();
graph::NodeDefinitionPtr session_model3d_frame_definition();
graph::NodeDefinitionPtr session_batch_definition();

core::Value session_result_handler(graph::NodeContext& context, const core::Mapping& params,
                                   const core::Mapping& inputs);
core::Value session_batch_handler(graph::NodeContext& context, const core::Mapping& params,
                                  const core::Mapping& inputs);
core::Value session_model3d_handler(graph::NodeContext& context, const core::Mapping& params,
                                    const core::Mapping& inputs);
core::Value session_model3d_frame_handler(graph::NodeContext& context, const core::Mapping& params,
                                          const core::Mapping& inputs);

// The number of entries of `results` when it is a non-empty list, else 1.
std::int64_t session_batch_count(const core::Mapping& params, std::int64_t input_items);

// A stored image descriptor read back for a node: it must be an object with
// a non-empty "path"; the descriptor's own metadata is not offered to a
// source reference, and the label names an image without a "name". Every
// failure is ValueError "The <label> image is unavailable.".
image_io::ImageResult cached_descriptor_image(graph::NodeContext& context, const core::Value& descriptor,
                                              std::string_view label);

}  // namespace tessary::nodes
