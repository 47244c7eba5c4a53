// skin_node.hpp — Skin Texture, Local: restores skin texture with the skin
// kernels (imaging/skin_texture.hpp), grafting a connected reference's pores
// or synthesising them.
//
// A painted skin mask replaces the automatic one; one that is named but
// cannot be read (missing, a link, not an image) leaves the automatic mask in
// place and the node says so with a "node_warning". Only the luma changes;
// the input's alpha, colour space and profile are kept.
#pragma once

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"

namespace tessary::nodes {

graph::NodeDefinitionPtr skin_definition();

core::Value skin_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);

}  // namespace tessary::nodes
