// tile_plan.hpp — the grid of overlapping tiles an image is regenerated in.
//
// Tiled regeneration enlarges an image on paper into an output canvas, cuts
// that canvas into an explicit grid of columns x rows overlapping tiles, lets
// any image node regenerate the tiles one by one and stitches them back. The
// plan is the one thing carried from the cutting side to the stitching side:
// a `TilePlan` holds the source and output sizes, the blend parameters and
// one `TileRecord` per tile in row-major order, and travels between nodes as
// compact JSON text (`plan_to_json` / `plan_from_json`).
//
// The grid is always given, never derived from the image, so the number of
// tiles follows from the parameters alone (`planned_tile_count`) and a paid
// branch after the planner can be priced before any image is loaded.
//
// A planned grid covers every output pixel, starts at 0 and ends at the
// output's edge on both axes, never has a valid area larger than its tile
// and never repeats a name. A plan read back from text is checked for that
// shape before anything uses it. Pure functions over values; any thread may
// call them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::imaging {

inline constexpr std::int64_t PLAN_SCHEMA = 1;

// The longest side any planned image (source, output or tile) may have:
// pixel arrays and OpenCV index rows with an int, four samples per pixel.
inline constexpr std::int64_t MAX_PLAN_SIDE = (std::int64_t{1} << 28) - 1;

// One planned tile. Rectangles: the source rectangle is (x, y, width,
// height) in source pixels; the output rectangle is end-exclusive on the
// output canvas and is the tile's valid area.
struct TileRecord {
  std::string name;  // "T" + the 1-based row-major index, at least three digits
  std::int64_t row = 0;
  std::int64_t column = 0;
  std::int64_t src_x = 0;
  std::int64_t src_y = 0;
  std::int64_t src_w = 0;
  std::int64_t src_h = 0;
  std::int64_t out_x0 = 0;
  std::int64_t out_y0 = 0;
  std::int64_t out_x1 = 0;
  std::int64_t out_y1 = 0;
  // The size sent for regeneration: the valid size rounded up to a multiple
  // of the plan's `divisible_by`.
  std::int64_t tile_w = 0;
  std::int64_t tile_h = 0;

  std::int64_t valid_width() const noexcept { return out_x1 - out_x0; }
  std::int64_t valid_height() const noexcept { return out_y1 - out_y0; }
  bool operator==(const TileRecord&) const = default;
};

struct TilePlan {
  std::int64_t schema = PLAN_SCHEMA;
  std::int64_t image_width = 0;
  std::int64_t image_height = 0;
  std::int64_t output_width = 0;
  std::int64_t output_height = 0;
  double scale_factor = 1.0;
  std::int64_t overlap = 0;  // shared border between neighbours, output pixels
  std::int64_t feather = 0;  // requested blend ramp length, output pixels
  std::int64_t divisible_by = 1;
  std::int64_t rows = 1;
  std::int64_t columns = 1;
  std::int64_t max_tile_width = 0;
  std::int64_t max_tile_height = 0;
  bool inferred = false;          // made from bare tiles by `plan_from_tiles`
  std::vector<TileRecord> tiles;  // row-major

  // The tile of that name, or null.
  const TileRecord* find(std::string_view name) const noexcept;
  // Its position in `tiles`, or nothing.
  std::optional<std::size_t> index_of(std::string_view name) const noexcept;
  bool operator==(const TilePlan&) const = default;
};

// The name of the tile at 0-based row-major position `index`: T001, ...
std::string tile_name(std::size_t index);

struct PlanOptions {
  double scale = 2.0;
  std::int64_t columns = 2;
  std::int64_t rows = 2;
  std::int64_t overlap = 96;
  std::int64_t feather = 48;
  std::int64_t divisible_by = 16;
  // Free memory for the largest tile's guard; absent: the system's figure.
  std::optional<std::uint64_t> available_bytes = std::nullopt;
};

// Plans a grid over a `width` x `height` source. Core bounds are the rounded
// (halves to even) fractions i x length / count; each tile reaches
// ceil((overlap div 2) / scale) source pixels before its core and
// ceil((overlap - overlap div 2) / scale) after it, except at the image's
// edges; output rectangles are the source ones scaled and rounded, anchored
// at both ends. Counts below 1 read as 1. ValueError for a source without
// pixels, a scale that is not a positive finite number, or a grid with more
// columns (rows) than the source has pixels across (down), which would leave
// tiles with nothing to cut, or an output side above MAX_PLAN_SIDE ("The
// result would be {w}x{h} pixels, more than one image can hold. Lower the
// scale."); the memory guard's error (headroom 2.0) when the largest tile
// cannot be held.
TilePlan plan_tiles(std::int64_t width, std::int64_t height, const PlanOptions& options = {});

// max(1, columns) x max(1, rows): the tiles `plan_tiles` makes.
std::int64_t planned_tile_count(std::int64_t columns = 2, std::int64_t rows = 2);

// The compact text: no spaces, keys in the plan's order, `scale_factor`
// always with a fractional part, `inferred` only when true.
std::string plan_to_json(const TilePlan& plan);

// Reads a plan text. Blank text reads as an empty object. ValueError:
// - the parser's message for text that is not JSON;
// - "Connect the Tile Planner's plan output to the stitcher." when it is not
//   an object or has no `tiles`;
// - "This tile plan uses schema {schema}, but this build reads schema 1.
//   Re-run the Tile Planner." when its schema (0 when missing) is not 1;
// - "This tile plan is damaged. Re-run the Tile Planner." when any field is
//   missing or of the wrong kind, the sizes are not positive or above
//   MAX_PLAN_SIDE, a tile's
//   rectangles are empty or leave the source or the output, its tile is
//   smaller than its valid area or larger than that area rounded up to
//   `divisible_by`, the largest tile sizes are not the stated maximums, names
//   or grid positions repeat or leave the grid, or the tile count is not
//   rows x columns.
TilePlan plan_from_json(std::string_view text);

struct TileSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct InferenceOptions {
  std::int64_t columns = 0;  // 0 (or rows 0): inferred from the count
  std::int64_t rows = 0;
  std::int64_t overlap = 96;
  std::int64_t feather = 48;
};

// The plan of bare tiles of these sizes, in row-major order: the grid given
// (both non-zero) or the squarest one that divides the count, every tile
// assumed of the first's size and overlapping by `overlap`. ValueError "Connect
// the tiles to stitch." for no tiles, "A {columns}x{rows} grid needs {n}
// tiles but {count} were connected. Correct the grid, or connect the Plan
// instead." and "The connected tiles are different sizes, so their grid
// cannot be inferred. Connect the Tile Planner's Plan output."
TilePlan plan_from_tiles(std::span<const TileSize> tiles, const InferenceOptions& options = {});

}  // namespace tessary::imaging
