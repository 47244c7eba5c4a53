// resize_nodes.hpp — the two nodes that change an image's pixel size.
//
// - Maximum Dimension Resize (`resize_limit`) scales an image so its width
//   or height meets a target, keeping the aspect ratio; by default it only
//   reduces. It filters the straight BGRA samples at their own depth (area
//   for reductions, Lanczos for enlargements) and returns the very input
//   handle when nothing changes.
// - Scale / Stretch (`scale_stretch`) resizes to exact dimensions, to the
//   size of a `match_size` image, by percentages, or into a box of a chosen
//   aspect ratio by letterboxing, cropping or stretching. It filters
//   premultiplied colour, so transparent pixels never tint visible edges,
//   and always returns 8 bits per sample.
// Both refuse, before anything is allocated, an output the free memory
// cannot hold (the canvas guard's message fails the item).
#pragma once

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"

namespace tessary::nodes {

graph::NodeDefinitionPtr resize_limit_definition();
graph::NodeDefinitionPtr scale_stretch_definition();

core::Value resize_limit_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);
// ValueError "Fit to Aspect Ratio requires a valid ratio." for an aspect
// ratio that is not two numbers around a colon with a non-zero second one.
core::Value scale_stretch_handler(graph::NodeContext& context, const core::Mapping& params,
                                  const core::Mapping& inputs);

}  // namespace tessary::nodes
