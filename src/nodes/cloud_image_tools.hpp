// cloud_image_tools.hpp — Image Expand, the guided selection mask (fal SAM 3)
// and Magnific Upscale, and the port and parameter groups the cloud image
// edit nodes share.
//
// `cloud_ports` (image, references, prompt), `cloud_match_color` (the hidden
// inline prompt and Match color) and `cloud_common` (Strength before them)
// return fresh declarations on every call; the edit node families append
// their own after them. The three tools carry their prices here; their
// provider calls are stand-ins until the provider handlers arrive.
//
// Pure declaration builders; any thread may call them.
#pragma once

#include <vector>

#include "core/decimal.hpp"
#include "graph/node_definition.hpp"

namespace tessary::nodes {

std::vector<graph::PortSchema> cloud_ports();
std::vector<graph::ParamSchema> cloud_match_color();
std::vector<graph::ParamSchema> cloud_common();

// Per input image: 0.04 for Bria Expand (also when `model` is absent), 0.03
// for any other model.
core::Decimal image_expand_cost(const core::Mapping& params);
// `max_masks` clamped to 1..32 when several masks are asked for, else 1.
std::int64_t sam3_mask_count(const core::Mapping& params, std::int64_t input_items);

graph::NodeDefinitionPtr image_expand_definition();
graph::NodeDefinitionPtr fal_sam3_mask_definition();
graph::NodeDefinitionPtr magnific_upscale_definition();

}  // namespace tessary::nodes
