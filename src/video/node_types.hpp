// node_types.hpp — the local video node types as each file declares them.
//
// Every file that handles local video node types also writes their
// declarations (labels, ports, parameters with their defaults and bounds,
// flags, help) beside the handlers, and exports them as a list of
// `VideoNodeType`; the catalogue collects those lists and registers the types
// in its own order. A type that listens (transcription, subtitles) is handed
// the speech to text the catalogue wires; the others ignore it.
//
// Pure; any thread may build declarations.
#pragma once

#include <string_view>

#include "graph/node_definition.hpp"

namespace tessary::video {

struct SpeechToText;

// One node type: its id and the builder of its declaration with its handler.
struct VideoNodeType {
  std::string_view type_id;
  graph::NodeDefinitionPtr (*build)(const SpeechToText& speech);
};

}  // namespace tessary::video
