// local_video_nodes.hpp — the declarations of the local video node types.
//
// Twenty-eight node types edit video on the user's machine: sources, editing
// and retiming, framing, audio repair, colour, analysis-driven cuts,
// transcription and subtitles, text overlay and four exports. Every one is in
// category "Video" and every Video port carries a list of clips. The
// declarations (labels, ports, parameters with their defaults and bounds,
// flags, help) are written once in a table of node builders; the catalogue
// registers them right after Image Input and attaches the "ffmpeg"
// requirement to all but the three interchange exports.
//
// The inputs, Trim, Concat, Preview, the two delivery exports, the editing
// nodes (speed, resize, crop and rotate, noise reduction, voice isolation,
// loudness), auto reframe, the colour nodes, negative space and text overlay
// run their handlers from the video library, as do the silence, scene and
// beat cuts, transcription, subtitles and the three interchange exports.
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

// The shared builder of the three interchange exports: `output_dir`,
// `filename` ("{name}" + suffix), `on_existing`, and `cube_size` for the
// LUT; not cacheable, manual-only, help "Write a <SUFFIX> interchange file
// without changing the clip.".
graph::NodeDefinitionPtr video_interchange_export(std::string_view type_id, std::string_view label,
                                                  std::string_view suffix, graph::NodeHandler handler, bool lut);

// The SHA-256 of the file named by `path` (trimmed, "~" expanded), or
// nothing for a blank path.
std::vector<std::string> video_source_asset_hashes(const core::Mapping& params, const core::Mapping& inputs);

}  // namespace tessary::nodes
