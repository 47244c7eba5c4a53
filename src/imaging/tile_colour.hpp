// tile_colour.hpp — reconciling colour between neighbouring regenerated
// tiles.
//
// Tiles regenerated one by one drift apart in exposure and white balance.
// Neighbours share an overlap, and the mean colour of that shared area as
// each tile painted it is all colour alignment needs: one equation per
// neighbour pair says that B's offset minus A's offset should equal A's
// patch mean minus B's. Only differences are fixed, so the least-squares
// system is singular; its minimum-norm solution is taken per connected group
// of tiles through the grid's graph Laplacian (one node grounded, a banded
// Cholesky solve, the group re-centred on zero), which is the solution a
// singular-value decomposition gives, at a tiny fraction of its cost. The
// offsets are clamped to 8 % of full scale before the grid is re-centred, so
// one badly exposed tile cannot drag the rest toward it, and scaled by the
// strength. The alignment is relative between tiles and never pulls a tile
// toward the source, so style changes made by the regeneration survive.
//
// Means are taken over 8-bit levels (16-bit samples by their high byte), and
// a changed 16-bit tile comes back as 8 bits, the depth the stitch works at.
//
// Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "imaging/tile_plan.hpp"
#include "imaging/tile_set.hpp"

namespace tessary::imaging {

using ColourOffset = std::array<double, 3>;  // B, G, R

// One equation: the offset of tile `b` minus that of tile `a` should be
// `target` (indices into the plan's tiles).
struct OffsetEquation {
  std::size_t a = 0;
  std::size_t b = 0;
  ColourOffset target{};
};

// The minimum-norm least-squares offsets of `tile_count` tiles under the
// equations; tiles no equation names get zero.
std::vector<ColourOffset> minimum_norm_offsets(std::size_t tile_count, const std::vector<OffsetEquation>& equations);

// The colour-aligned tiles: every plan tile shifted by its offset (clamped to
// +-20.4, re-centred over all tiles, times clamp(strength / 100, 0, 1)) in B,
// G, R, clamped to 0..255 and truncated; tiles not in the plan are copied as
// they are. With a strength of 0, fewer than two tiles or no neighbour pair
// with two non-empty patches, every tile is copied unchanged.
TileSet align_tile_colour(const TileSet& tiles, const TilePlan& plan, double strength = 35.0);

// The mean over neighbour pairs of the mean over B, G, R of the absolute
// difference of their overlap patch means; 0 without pairs.
double seam_disagreement(const TileSet& tiles, const TilePlan& plan);

}  // namespace tessary::imaging
