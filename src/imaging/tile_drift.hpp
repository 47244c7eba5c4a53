// tile_drift.hpp — moving regenerated tiles back onto the original.
//
// Providers reframe a tile slightly (a little more zoom, a few pixels of
// pan), and such a tile no longer lines up with its neighbours at the
// seams. The disagreement is geometric, so it is corrected geometrically,
// before colour alignment: each tile is matched against the same region of
// the original enlarged to the output size, and moved (mode "shift") or also
// rescaled and rotated ("shift_and_scale") toward where it belongs, by a
// share of the correction given by the strength.
//
// The matcher is the feature alignment of feature_alignment.hpp in its affine
// model, passed as an argument so tests can stand in for it. A tile the
// matcher cannot place, or places with a transform that is not finite, is
// kept exactly as it came back and counted unmatched: a wrongly warped tile
// is worse than a slightly misaligned one. Matcher failures never escape.
//
// Matching and warping work on 8-bit levels (16-bit samples by their high
// byte); a moved tile comes back as 8 bits at its sent size.
//
// Pure apart from the matcher; any thread may call it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "image_io/pixel_array.hpp"
#include "imaging/feature_alignment.hpp"
#include "imaging/tile_plan.hpp"
#include "imaging/tile_set.hpp"

namespace tessary::imaging {

// How far drift correction may change a tile.
enum class DriftMode {
  // No correction; nothing is matched.
  OFF,
  // Translation only: the tile keeps its scale and rotation.
  SHIFT,
  // Translation, zoom and rotation.
  SHIFT_AND_SCALE,
};

// "off" and "shift" name their modes; any other text asks for the full
// correction, as the parameter's third choice "shift_and_scale" does.
DriftMode drift_mode_from_text(std::string_view text) noexcept;

struct DriftOptions {
  DriftMode mode = DriftMode::SHIFT;
  // Share of the correction applied, 0..1 (above 1 counts as 1); at 0, below
  // or not a number nothing is matched.
  double strength = 1.0;
  Matcher matcher = FeatureMatcher{};
};

struct DriftReport {
  std::int64_t aligned = 0;
  std::int64_t skipped = 0;    // not a tile of the plan
  std::int64_t unmatched = 0;  // kept as returned
};

struct DriftResult {
  TileSet tiles;
  DriftReport report;
};

// The tiles with drift corrected against `original` (BGRA of any size; it is
// enlarged to the plan's output size). Without an original, at strength <= 0
// or in mode OFF the tiles come back unchanged with all counts 0.
DriftResult align_tiles_to_original(const TileSet& tiles, const TilePlan& plan, const image_io::PixelArray* original,
                                    const DriftOptions& options = {});

}  // namespace tessary::imaging
