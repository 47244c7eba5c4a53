// crop_node.hpp — the Crop node (`crop`, "Crop / Crop to Face").
//
// A live, non-destructive rectangle crop: the rectangle is four fractions of
// the source size plus an aspect-ratio mode (imaging/crop.hpp), so the
// interface can draw it over the full source and removing the node gives the
// whole image back. The crop keeps the sample depth, all four channels, the
// colour space, the ICC profile and the alpha flag. `face_margin` and
// `keep_crop_square` are declared for the interface's face detection; the
// handler does not read them. No parameter value fails the handler: values
// are clamped and an unreadable ratio crops freely.
#pragma once

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"

namespace tessary::nodes {

graph::NodeDefinitionPtr crop_definition();

core::Value crop_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);

}  // namespace tessary::nodes
