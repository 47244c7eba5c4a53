// color_ramp_nodes.hpp — ColorRamp and Alpha Convert, the application's own
// plug-in node types, declared here as built-in types.
//
// They keep the registered ids and versions a plug-in file of the namespace
// "color_ramp" would give them (`plugin.color_ramp.color_ramp`,
// `plugin.color_ramp.alpha`, "plugin-" + a 64-digit identity), but the
// identity is that of the colour ramp code itself (the ramp document and
// evaluation, the alpha kernels and handlers, these declarations), so an
// edit of any of them makes earlier cached results of both nodes
// unreachable. Both are map nodes whose image ports accept and map many
// images; their handlers live in creative/ (color_ramp_image.hpp,
// alpha_convert.hpp).
#pragma once

#include <string>
#include <string_view>

#include "graph/node_definition.hpp"

namespace tessary::nodes {

inline constexpr std::string_view COLOR_RAMP_NODE_TYPE = "plugin.color_ramp.color_ramp";
inline constexpr std::string_view ALPHA_CONVERT_NODE_TYPE = "plugin.color_ramp.alpha";

// "plugin-" + the 64-digit implementation identity of the colour ramp code.
std::string color_ramp_nodes_version();

graph::NodeDefinitionPtr color_ramp_definition();
graph::NodeDefinitionPtr alpha_convert_definition();

}  // namespace tessary::nodes
