// storyboard_node.hpp — the dedicated Storyboard node.
//
// A built-in plug-in type (`plugin.storyboard.storyboard`) whose `state` is
// a compositor state with a storyboard as its first layer. Each shot takes
// one wired image or video on its "Image / Video" port and texts on its
// title and description ports. The handler adapts wired media into shot
// sources (a video is rendered to MP4 and given a poster, and keeps the trim
// and volume its earlier source had), renders the board image through the
// Compositor handler and the storyboard's film through the timeline
// renderer (creative/storyboard_timeline.hpp), without publishing it. A
// linked or muted shot source wins over its wire.
//
// The node's asset hashes add the SHA-256 of every shot video to the
// Compositor's, so a cached result is not served after a shot video changed;
// the digests are remembered by file identity (device, inode, size, times),
// so keying an unchanged board reads no video again.
//
// Stateless apart from that memory (which locks for itself); any item
// thread may run the handler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"

namespace tessary::nodes {

inline constexpr std::string_view STORYBOARD_TYPE = "plugin.storyboard.storyboard";
inline constexpr std::string_view STORYBOARD_TIMELINE_NAME = "Storyboard Timeline";

graph::NodeDefinitionPtr storyboard_definition();

// The `state` default: one frame on a 1920 x 1080 canvas.
const core::Json& STORYBOARD_DEFAULT_STATE();

// The Compositor's asset hashes, then the SHA-256 of every shot video the
// state's sources name, in source order. A missing file raises.
std::vector<std::string> storyboard_asset_hashes(const core::Mapping& params, const core::Mapping& inputs);

// {"image": the board, "video": [the rendered timeline as a clip]}.
core::Value storyboard_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);

}  // namespace tessary::nodes
