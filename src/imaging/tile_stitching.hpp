// tile_stitching.hpp — cutting a source into planned tiles and putting the
// regenerated tiles back into one image.
//
// Cutting enlarges each tile's source rectangle to its output size (OpenCV's
// 8x8 Lanczos) and pads it to the size sent for regeneration by repeating its
// last column and row, so a model never sees a hard rim it might paint; the
// source's depth is kept.
//
// Stitching binds the returned tiles to the plan (`resolve_tiles`: by name
// when every planned name came back, else by position when exactly as many
// came back), brings each to its sent size (a cover crop when a provider
// changed the aspect by more than 8 %, else an area resize), drops the
// padding and adds tile x mask into float accumulators; the result is the
// weight-normalised mean, so every seam is a linear cross-fade over the
// feather. A tile's mask is the outer product of two edge ramps that fade
// only towards neighbours, so the image's own border is never faded. The
// accumulators cover one band of output rows at a time: each pixel gets the
// same sums in the same (plan) order as a whole-canvas accumulator would,
// while the memory held beyond the tiles and the output stays a few rows.
//
// Stitching, blending and the blend view work on 8-bit levels: 16-bit tiles
// are read by their high byte (a right shift by 8) and the stitched image is
// 8-bit BGRA.
//
// Pure functions of their arguments; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image_io/pixel_array.hpp"
#include "imaging/tile_plan.hpp"
#include "imaging/tile_set.hpp"

namespace tessary::imaging {

// Every plan tile cut from `source` (BGRA, 8 or 16 bits, of the plan's image
// size) at its sent size, in plan order. The largest tile passes the memory
// guard (headroom 2.0) before any is made. ValueError "The image is {w}x{h}
// but the tile plan was made for a {W}x{H} image. Connect the image the plan
// was made from." when the sizes differ.
TileSet cut_tiles(const image_io::PixelArray& source, const TilePlan& plan);

// The source enlarged to the output size (Lanczos), reduced by area to a
// long edge of at most `long_edge_cap`, with every tile's output rectangle
// and name drawn in one of four colours.
image_io::PixelArray grid_preview(const image_io::PixelArray& source, const TilePlan& plan, int long_edge_cap = 1600);

// Binds returned tiles to the plan's names, in plan order:
// 1. named tiles (a later duplicate name wins) when every plan name is among
//    them; extra names are ignored;
// 2. otherwise, when exactly as many tiles came back as were planned, the
//    i-th returned tile becomes the i-th plan tile whatever its name;
// 3. otherwise ValueError "The stitcher received {n} tiles but the plan
//    describes {m}. Every planned tile must reach the stitcher — check for a
//    disabled, excluded, or failed node in the tile branch." A short list is
//    never bound by position: it would shift every tile after the gap.
// The bound images are moved out of `returned`; when binding fails it is
// left as it was, so a caller can still fill the gaps in.
TileSet resolve_tiles(std::vector<NamedTile>& returned, const TilePlan& plan);

// A row-major plane of floats.
struct FloatPlane {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<float> values;
};

// The blend mask of one plan tile, of its valid size: the outer product of
// its vertical and horizontal edge ramps with feather min(feather, overlap).
FloatPlane blend_mask(const TileRecord& tile, const TilePlan& plan);

// The output pixels no mask reaches (weight <= 1e-6); 0 for a sound plan.
std::int64_t coverage_holes(const TilePlan& plan);

// An 8-bit BGRA picture of the output size showing every tile's mask in one
// of four colours (each channel the maximum of what is there and colour x
// mask x 0.72). The tile pixels play no part.
image_io::PixelArray blend_view(const TilePlan& plan);

struct StitchOptions {
  // Free memory for the canvas guard; absent: the system's figure.
  std::optional<std::uint64_t> available_bytes = std::nullopt;
  // Receives "Tile {name} came back at {w}x{h} instead of {tile_w}x{tile_h};
  // it was fitted without distortion and centre-cropped." for each tile whose
  // aspect was off by more than 8 %; null: not collected.
  std::vector<std::string>* warnings = nullptr;
};

// The stitched 8-bit BGRA image of the plan's output size. The memory guard
// (4 channels, headroom 1.6) runs first. ValueError "Tile {name} is missing
// from the stitch input." and "Blend masks leave {n} uncovered pixels. This
// is a tile-plan bug, not a settings problem."
image_io::PixelArray stitch(const TileSet& tiles, const TilePlan& plan, const StitchOptions& options = {});

// `image` fitted into width x height without distortion: scaled to cover it
// (Lanczos when enlarging, area otherwise) and the centred window cut.
image_io::PixelArray cover_crop(const image_io::PixelArray& image, int width, int height);

// `image` at its sent size: unchanged (a copy) when it has it, cover-cropped
// when `always_cover` or its aspect is off by more than 8 %, else resized by
// area. Whether the aspect was off is reported through `aspect_off`.
image_io::PixelArray at_sent_size(const image_io::PixelArray& image, const TileRecord& tile, bool always_cover,
                                  bool* aspect_off = nullptr);

// An 8-bit copy: 16-bit samples keep their high byte, 8-bit ones are copied.
image_io::PixelArray eight_bit(const image_io::PixelArray& image);

}  // namespace tessary::imaging
