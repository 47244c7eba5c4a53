// local_video_nodes.hpp — the declarations of the local video node types.
//
// Twenty-eight node types edit video on the user's machine: sources, editing
// and retiming, framing, audio repair, colour, analysis-driven cuts,
// transcription and subtitles, text overlay and four exports. Every one is in
// category "Video" and every Video port carries a list of clips. The
// declarations (labels, ports, parameters with their defaults and bounds,
// flags, help) are written beside their handlers in the video library; this
// collects them, wires this computer's speech to text into transcription and
// subtitles, and the catalogue registers them right after Image Input and
// attaches the "ffmpeg" requirement to all but the three interchange exports.
//
// Pure; any thread may call these.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "graph/node_definition.hpp"

namespace tessary::nodes {

// The type ids of the local video declarations, in registration order.
const std::vector<std::string>& local_video_type_ids();

// The declaration of one of them; KeyError for any other type id.
graph::NodeDefinitionPtr local_video_definition(std::string_view type_id);

}  // namespace tessary::nodes
