// color_adjustment_nodes.hpp — the six colour adjustment nodes.
//
// Color Correction, Curves, Levels, Exposure, Color Balance and Selective
// Color are one family built by one constructor: each declares an image in,
// an image out, a first parameter `adjustment` (free text defaulting to the
// node's own type id, so a saved graph without it runs the node's own
// adjustment) and its own controls. The handler applies the shared
// colour-adjustment core (imaging/color_adjustment.hpp) with the node's
// parameters and persists an 8-bit result with the input's colour space,
// ICC profile and alpha flag.
#pragma once

#include <array>
#include <string_view>

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"

namespace tessary::nodes {

// The type ids of the family, in registration order.
inline constexpr std::array<std::string_view, 6> COLOR_ADJUSTMENT_TYPE_IDS = {
    "color_correction", "curves", "levels", "exposure", "color_balance", "selective_color"};

// The declaration of one of COLOR_ADJUSTMENT_TYPE_IDS (a programming error
// for any other id).
graph::NodeDefinitionPtr color_adjustment_definition(std::string_view type_id);

core::Value color_adjustment_handler(graph::NodeContext& context, const core::Mapping& params,
                                     const core::Mapping& inputs);

}  // namespace tessary::nodes
