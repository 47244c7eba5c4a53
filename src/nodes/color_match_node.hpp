// color_match_node.hpp — the Match Color node (`color_match`).
//
// Two modes:
// - "reference" moves the colour statistics of one connected image onto the
//   other (mean and deviation, Reinhard or histogram transfer; which image is
//   recoloured follows `direction`), with the reference resized to the
//   recoloured image by pixel area;
// - "solid_color" recolours a material to one target colour (this node's
//   Target Color, or the dominant colour of the Reference input) while
//   keeping its illumination, optionally only where a source material colour
//   is found and within an attached Mask.
// Both return the recoloured image (8-bit, the recoloured image's alpha,
// colour space, ICC profile and alpha flag), the effective selection as an
// opaque grey image, and how close the result came as CIE76 and CIEDE2000
// Delta E texts with two decimals (never in the process locale's form).
// The kernels are imaging/color_transfer.hpp, solid_color_match.hpp and
// perceptual_color.hpp.
#pragma once

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"

namespace tessary::nodes {

graph::NodeDefinitionPtr color_match_definition();

// Returns {image, selection, delta_e, delta_e_2000}. ValueError "Reference
// Image is required in Reference mode.", "Reference input is required when
// Target Source is Use Input." and the hex colour messages with the labels
// "Target Color" and "Source Material Color".
core::Value color_match_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);

}  // namespace tessary::nodes
