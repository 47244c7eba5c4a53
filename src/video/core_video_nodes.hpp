// core_video_nodes.hpp — the handlers of the core video node types.
//
// A video value on a Video port is a `media::Clip`, never pixels. Video
// Input links a file in place and describes it (and extracts its first
// audio stream once per content as a 16-bit WAV under
// "<cache>/video/audio-inputs"); Session Video reopens a video this profile
// stored; Trim and Concat only build new plans; Preview renders a browser
// file into "<previews>/video" and records it in the clip's metadata. The
// exports are in export_nodes.hpp.
//
// Handlers follow the executor's contract (context, parameters, inputs) and
// return the clip as a one-element list on their Video port. They run on
// item threads and keep no state.
#pragma once

#include <filesystem>
#include <functional>
#include <span>

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "storage/storage_locations.hpp"
#include "video/node_types.hpp"

namespace tessary::video {

core::Value video_input_handler(executor::NodeContext& context, const core::Mapping& params,
                                const core::Mapping& inputs);
core::Value video_trim_handler(executor::NodeContext& context, const core::Mapping& params,
                               const core::Mapping& inputs);
core::Value video_concat_handler(executor::NodeContext& context, const core::Mapping& params,
                                 const core::Mapping& inputs);
core::Value video_preview_handler(executor::NodeContext& context, const core::Mapping& params,
                                  const core::Mapping& inputs);

// Session Video: `result` must be an object with a non-empty "path" (else
// ValueError "The saved video is unavailable."). Only a file inside the
// profile's video stores (`session_video_roots`) or one `authorized`
// approves is opened; any other is unavailable. The clip records the input
// {kind "generated", original_path}.
core::Value session_video_handler(executor::NodeContext& context, const core::Mapping& params,
                                  const std::function<bool(const std::filesystem::path&)>& authorized);

// The Session Video declaration: its handler opens the saved video with the
// run's source trust as `authorized`.
graph::NodeDefinitionPtr session_video_definition();

// The folders whose videos Session Video opens without asking the source
// trust: "<previews>/video", "<cache>/video" and the portable assets.
std::vector<std::filesystem::path> session_video_roots(const storage::TessaryPaths& paths);

// The local video node types this file handles, declared with their handlers.
std::span<const VideoNodeType> core_video_node_types();

}  // namespace tessary::video
