// tile_nodes.hpp — the Tile Planner and Tile Stitcher nodes.
//
// Tiled regeneration in a graph: the Tile Planner cuts one image into a
// planned grid of overlapping tiles and emits them as a many-valued output,
// so any image node after it (a paid provider included) runs once per tile;
// it also emits the plan as text and passes the original through. The Tile
// Stitcher takes the regenerated tiles back, binds each to its place (by
// name, or by position when exactly as many came back; with the original
// connected and at least one tile named after a plan tile, the tiles that
// never came back are taken from the enlarged original, with a warning that
// says how many), optionally corrects their drift against the original,
// reconciles colour between neighbours and stitches one image with feathered
// seams. Both are thin handlers over the tiling kernels of imaging/
// (tile_plan.hpp, tile_stitching.hpp, tile_colour.hpp, tile_drift.hpp).
//
// The grid is a parameter, never derived from the image, so
// `tile_planner_count` knows the number of tiles before anything is loaded
// and a paid branch after the planner is priced exactly.
//
// Tiles are persisted under their names (T001, ...) with the input's colour
// space, profile and alpha flag; the stitched image as "Stitched" and the
// blend view as "Blend View" after the first tile. The stitcher works at 8
// bits: deeper tiles and originals are reduced by their high byte when
// loaded. Handlers keep no state and may run on any item thread.
#pragma once

#include <cstdint>

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"

namespace tessary::nodes {

// The `tile_planner` and `tile_stitcher` declarations.
graph::NodeDefinitionPtr tile_planner_definition();
graph::NodeDefinitionPtr tile_stitcher_definition();

// Cuts the `image` input into tiles: {tiles, plan, image}.
core::Value tile_planner_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);

// columns x rows of the planner's parameters after their clamps (1..32
// each), whatever the input count.
std::int64_t tile_planner_count(const core::Mapping& params, std::int64_t input_items);

// Stitches the `tiles` input back: {image, blend_view, seam_score}.
core::Value tile_stitcher_handler(graph::NodeContext& context, const core::Mapping& params,
                                  const core::Mapping& inputs);

}  // namespace tessary::nodes
