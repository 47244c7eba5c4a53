// direct_declarations.hpp — what the declarations of the direct provider
// nodes (OpenAI, Gemini, Recraft) share: their identity header, the optional
// prompt input, the list of images out and a select with help.
//
// Pure; any thread may call these.
#pragma once

#include <string>
#include <vector>

#include "graph/node_schema.hpp"
#include "nodes/node_builder.hpp"

namespace tessary::nodes {

// A select parameter with its help text.
graph::ParamSchema plain_select(std::string name, std::string label, std::string default_value,
                                const std::vector<std::string>& choices, std::string help = {});

// The optional Prompt input of a text-to-image node.
std::vector<graph::PortSchema> prompt_only();

// The list of images a direct provider node returns.
std::vector<graph::PortSchema> images_out();

// A direct provider node's identity: type, label, behaviour, version, help.
NodeBuilder direct_header(const char* type_id, const char* label, graph::Behavior behavior, const char* version,
                          const char* help);

}  // namespace tessary::nodes
