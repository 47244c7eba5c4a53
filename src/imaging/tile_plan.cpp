/*
 * Computes where an image is cut into overlapping tiles and where each tile lands on the scaled
 * output, and turns that plan into text and back. plan_tiles works out each axis alone, as core
 * bounds plus a reach into the neighbours, and crosses the two into rows of tiles. plan_from_json
 * rebuilds a plan in two passes, first the kind of each field and then the geometry as a whole,
 * because the cutting and stitching code indexes and allocates by these numbers. plan_from_tiles
 * derives a plan from tile sizes alone, at scale 1. The functions share no state and report input
 * they refuse by throwing.
 */
#include "imaging/tile_plan.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/json_text.hpp"
#include "core/text_rules.hpp"
#include "imaging/canvas_guard.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging {

namespace {

using core::Json;

constexpr const char* CONNECT_PLAN = "Connect the Tile Planner's plan output to the stitcher.";
constexpr const char* DAMAGED_PLAN = "This tile plan is damaged. Re-run the Tile Planner.";

// Rounded to the nearest integer, halves to even.
std::int64_t rounded(double value) { return static_cast<std::int64_t>(round_half_even(value)); }

// ceil(value / multiple) x multiple, the multiple at least 1.
std::int64_t round_up(std::int64_t value, std::int64_t multiple) {
  // A multiple of 0 or below becomes 1, which keeps the division defined and leaves the value as
  // it is.
  const std::int64_t m = std::max<std::int64_t>(1, multiple);
  // Adding m - 1 before the integer division lifts a partial multiple to the next one: 1048 by 16
  // gives 1063 / 16 = 66, so 1056, while 1056 gives 1071 / 16 = 66 and stays 1056.
  return (value + m - 1) / m * m;
}

// One axis of the grid: the core bounds and the reach before and after a
// core, in source pixels.
struct Axis {
  std::vector<std::int64_t> bounds;  // count + 1 values
  std::int64_t before = 0;
  std::int64_t after = 0;
};

// Needs a count of at least 1 and a scale above 0, since both are divisors here; plan_tiles
// settles both before calling.
Axis axis(std::int64_t length, std::int64_t count, std::int64_t overlap, double scale) {
  Axis out;
  for (std::int64_t i = 0; i <= count; ++i) {
    // Each bound is taken from the full length, not added up from a rounded cell width, so
    // rounding errors do not pile up along the axis. For 1001 pixels in 2 cells the middle is
    // 500.5, which goes to the even 500, so the cores are 500 and 501 wide.
    out.bounds.push_back(rounded(static_cast<double>(i) * static_cast<double>(length) / static_cast<double>(count)));
  }
  // An odd overlap puts its extra pixel after the core: 97 splits into 48 before and 49 after.
  const std::int64_t half = overlap / 2;  // overlap is never negative here
  // The overlap is in output pixels and the reach in source pixels, hence the division. Rounding
  // up prefers a border slightly wider than asked to a narrower one: 48 at scale 5 is 9.6, taken
  // as 10 source pixels, or 50 on the output.
  out.before = static_cast<std::int64_t>(std::ceil(static_cast<double>(half) / scale));
  out.after = static_cast<std::int64_t>(std::ceil(static_cast<double>(overlap - half) / scale));
  return out;
}

// The source span and the output span of cell `i` of an axis.
struct Span {
  std::int64_t src0 = 0;
  std::int64_t src1 = 0;
  std::int64_t out0 = 0;
  std::int64_t out1 = 0;
};

// Widens core `i` by the axis reach, then scales both ends. With 1000 pixels in 2 cells, overlap
// 96 and scale 2 the reach is 24: cell 0 takes source 0 to 524 and output 0 to 1048, cell 1 takes
// 476 to 1000 and 952 to 2000, so they share the 96 output pixels from 952 to 1048.
Span span(const Axis& a, std::size_t i, std::int64_t length, std::int64_t output_length, double scale) {
  // There is one more bound than there are cells, so the last cell starts at the second bound from
  // the end.
  const std::size_t last = a.bounds.size() - 2;
  Span s;
  // A reach longer than the cores before it would run below 0, so it is clamped to the image's
  // start.
  s.src0 = i == 0 ? a.bounds[0] : std::max<std::int64_t>(0, a.bounds[i] - a.before);
  s.src1 = i == last ? length : std::min<std::int64_t>(length, a.bounds[i + 1] + a.after);
  s.out0 = rounded(static_cast<double>(s.src0) * scale);
  // The inner max widens a span that rounds to nothing by one pixel; the outer min is applied
  // last, so the canvas edge wins over that widening.
  s.out1 = std::min(output_length, std::max(s.out0 + 1, rounded(static_cast<double>(s.src1) * scale)));
  return s;
}

// Has to run once the tiles are filled in and before guard_canvas reads the maximums. check_plan
// later expects both to match the tiles exactly.
void set_maximums(TilePlan& plan) {
  plan.max_tile_width = 0;
  plan.max_tile_height = 0;
  for (const auto& tile : plan.tiles) {
    plan.max_tile_width = std::max(plan.max_tile_width, tile.tile_w);
    plan.max_tile_height = std::max(plan.max_tile_height, tile.tile_h);
  }
}

// ---- reading a plan text

[[noreturn]] void damaged() { throw ValueError(DAMAGED_PLAN); }

// A number stored as a float, such as 2.0, counts as damage here even though its value is whole.
std::int64_t integer_field(const Json& object, const char* key) {
  const Json* found = core::find_member(object, key);
  if (found == nullptr || !found->is_number_integer()) damaged();
  return found->get<std::int64_t>();
}

// Takes integers as well as floats; whether the value is finite and positive is left to
// check_plan.
double number_field(const Json& object, const char* key) {
  const Json* found = core::find_member(object, key);
  if (found == nullptr || !found->is_number()) damaged();
  return found->get<double>();
}

// The schema as an integer: integral numbers and integer texts; nothing for
// anything else.
std::optional<std::int64_t> schema_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The limit lies below the largest 64-bit integer, about 9.22e18, so the cast stays defined.
    // The cast cuts toward zero: 1.0 reads as 1, and so does 1.9.
    if (std::isfinite(number) && std::abs(number) < 9e18) return static_cast<std::int64_t>(number);
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t used = 0;
    try {
      // stoll stops at the first character it cannot use and reports the place in `used`, so "1x"
      // is refused although it starts with a number. Text with no number, or one out of range,
      // throws and ends up as nothing.
      const long long number = std::stoll(text, &used);
      if (used == text.size()) return number;
    } catch (const std::exception&) {
    }
  }
  return std::nullopt;
}

// Settles only that the fields exist and have the right kind. Geometry waits for check_plan, which
// needs the plan's sizes and the other tiles.
TileRecord read_tile(const Json& entry) {
  if (!entry.is_object()) damaged();
  TileRecord tile;
  const auto name = entry.find("name");
  // An empty name is refused because resolve_tiles treats empty names as anonymous and could not
  // match such a tile by name.
  if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) damaged();
  tile.name = name->get<std::string>();
  tile.row = integer_field(entry, "row");
  tile.column = integer_field(entry, "column");
  tile.src_x = integer_field(entry, "src_x");
  tile.src_y = integer_field(entry, "src_y");
  tile.src_w = integer_field(entry, "src_w");
  tile.src_h = integer_field(entry, "src_h");
  tile.out_x0 = integer_field(entry, "out_x0");
  tile.out_y0 = integer_field(entry, "out_y0");
  tile.out_x1 = integer_field(entry, "out_x1");
  tile.out_y1 = integer_field(entry, "out_y1");
  tile.tile_w = integer_field(entry, "tile_w");
  tile.tile_h = integer_field(entry, "tile_h");
  return tile;
}

// Inside [0, limit): a non-empty range whose ends fit.
bool range_inside(std::int64_t start, std::int64_t end, std::int64_t limit) {
  return start >= 0 && end > start && end <= limit;
}

// Runs on the complete plan. The plan's own fields come first, because the tile checks below
// measure against them.
void check_plan(const TilePlan& plan) {
  // MAX_PLAN_SIDE also makes the narrowing to int in cutting and stitching lossless, since four
  // samples per pixel at that width still fit an int.
  for (const std::int64_t side : {plan.image_width, plan.image_height, plan.output_width, plan.output_height}) {
    if (side < 1 || side > MAX_PLAN_SIDE) damaged();
  }
  if (!std::isfinite(plan.scale_factor) || plan.scale_factor <= 0.0) damaged();
  if (plan.overlap < 0 || plan.feather < 0 || plan.divisible_by < 1 || plan.rows < 1 || plan.columns < 1) damaged();
  if (plan.tiles.empty()) damaged();
  // rows x columns must equal the tile count; both are at most the count.
  const auto count = static_cast<std::int64_t>(plan.tiles.size());
  // Bounding both factors by the count first keeps the product from overflowing on absurd values.
  if (plan.rows > count || plan.columns > count || plan.rows * plan.columns != count) damaged();
  // The views point into the names held by `plan.tiles`, which stays unchanged for the whole loop.
  std::set<std::string_view> names;
  std::set<std::pair<std::int64_t, std::int64_t>> cells;
  std::int64_t widest = 0;
  std::int64_t tallest = 0;
  for (const auto& tile : plan.tiles) {
    if (!names.insert(tile.name).second) damaged();
    if (tile.row < 0 || tile.row >= plan.rows || tile.column < 0 || tile.column >= plan.columns) damaged();
    // With as many tiles as cells, each inside the grid and none repeated, every cell is filled
    // exactly once.
    if (!cells.insert({tile.row, tile.column}).second) damaged();
    if (tile.src_w < 1 || tile.src_h < 1 || tile.src_x > plan.image_width || tile.src_y > plan.image_height) damaged();
    if (!range_inside(tile.src_x, tile.src_x + tile.src_w, plan.image_width) ||
        !range_inside(tile.src_y, tile.src_y + tile.src_h, plan.image_height)) {
      damaged();
    }
    if (!range_inside(tile.out_x0, tile.out_x1, plan.output_width) ||
        !range_inside(tile.out_y0, tile.out_y1, plan.output_height)) {
      damaged();
    }
    // cut_tiles writes the valid area into the tile's top left corner and stitch reads it back
    // from there, so a smaller tile would be overrun.
    if (tile.tile_w < tile.valid_width() || tile.tile_h < tile.valid_height()) damaged();
    if (tile.tile_w > MAX_PLAN_SIDE || tile.tile_h > MAX_PLAN_SIDE) damaged();
    // Padding may reach the next multiple and no further: a valid width of 1048 with
    // `divisible_by` 16 allows 1048 to 1056.
    if (tile.tile_w > round_up(tile.valid_width(), plan.divisible_by) ||
        tile.tile_h > round_up(tile.valid_height(), plan.divisible_by)) {
      damaged();
    }
    widest = std::max(widest, tile.tile_w);
    tallest = std::max(tallest, tile.tile_h);
  }
  // cut_tiles checks memory by the stated maximums alone, so an understated one would let larger
  // tiles past that check.
  if (widest != plan.max_tile_width || tallest != plan.max_tile_height) damaged();
}

}  // namespace

// The pointer leads into `tiles`, so it lasts only until that vector changes. The scan is linear.
const TileRecord* TilePlan::find(std::string_view name) const noexcept {
  for (const auto& tile : tiles) {
    if (tile.name == name) return &tile;
  }
  return nullptr;
}

std::optional<std::size_t> TilePlan::index_of(std::string_view name) const noexcept {
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (tiles[i].name == name) return i;
  }
  return std::nullopt;
}

// Three digits are a minimum, not a limit: index 0 gives T001 and index 999 gives T1000.
std::string tile_name(std::size_t index) { return fmt::format("T{:03d}", index + 1); }

// Must clamp the counts as plan_tiles does, or the number announced would differ from the tiles
// made: 0 columns by 3 rows is 3 in both.
std::int64_t planned_tile_count(std::int64_t columns, std::int64_t rows) {
  return std::max<std::int64_t>(1, columns) * std::max<std::int64_t>(1, rows);
}

TilePlan plan_tiles(std::int64_t width, std::int64_t height, const PlanOptions& options) {
  if (width < 1 || height < 1) throw ValueError("The image to tile has no pixels.");
  const double scale = options.scale;
  if (!std::isfinite(scale) || scale <= 0.0) throw ValueError("The tile scale must be a positive number.");
  const std::int64_t columns = std::max<std::int64_t>(1, options.columns);
  const std::int64_t rows = std::max<std::int64_t>(1, options.rows);
  // A grid finer than the source's pixels would leave cores with nothing in
  // them, and tiles cut from nothing.
  if (columns > width || rows > height) {
    throw ValueError(
        fmt::format("A {}x{} grid is finer than the {}x{} source image. Use at most {} columns and {} rows.", columns,
                    rows, width, height, std::min(columns, width), std::min(rows, height)));
  }
  // axis halves the overlap by integer division and expects it not to be negative, so the geometry
  // reads a negative one as 0.
  const std::int64_t overlap = std::max<std::int64_t>(0, options.overlap);
  const std::int64_t divisible_by = options.divisible_by;

  TilePlan plan;
  plan.image_width = width;
  plan.image_height = height;
  // The sides stay doubles until they are compared with the limit, because casting a value too
  // large for the integer type is undefined. A tiny scale still leaves one pixel: 3 x 0.1 rounds
  // to 0 and becomes 1.
  const double output_width = std::max(1.0, round_half_even(static_cast<double>(width) * scale));
  const double output_height = std::max(1.0, round_half_even(static_cast<double>(height) * scale));
  if (output_width > static_cast<double>(MAX_PLAN_SIDE) || output_height > static_cast<double>(MAX_PLAN_SIDE) ||
      width > MAX_PLAN_SIDE || height > MAX_PLAN_SIDE) {
    throw ValueError(fmt::format("The result would be {}x{} pixels, more than one image can hold. Lower the scale.",
                                 static_cast<std::uint64_t>(output_width), static_cast<std::uint64_t>(output_height)));
  }
  plan.output_width = static_cast<std::int64_t>(output_width);
  plan.output_height = static_cast<std::int64_t>(output_height);
  plan.scale_factor = scale;
  plan.overlap = options.overlap;
  plan.feather = options.feather;
  plan.divisible_by = divisible_by;
  plan.rows = rows;
  plan.columns = columns;

  const Axis across = axis(width, columns, overlap, scale);
  const Axis down = axis(height, rows, overlap, scale);
  plan.tiles.reserve(static_cast<std::size_t>(rows * columns));
  for (std::int64_t r = 0; r < rows; ++r) {
    const Span y = span(down, static_cast<std::size_t>(r), height, plan.output_height, scale);
    for (std::int64_t c = 0; c < columns; ++c) {
      const Span x = span(across, static_cast<std::size_t>(c), width, plan.output_width, scale);
      TileRecord tile;
      // The number of tiles already stored is this tile's row-major index, so the name must be
      // taken before the push.
      tile.name = tile_name(plan.tiles.size());
      tile.row = r;
      tile.column = c;
      tile.src_x = x.src0;
      tile.src_y = y.src0;
      tile.src_w = x.src1 - x.src0;
      tile.src_h = y.src1 - y.src0;
      tile.out_x0 = x.out0;
      tile.out_y0 = y.out0;
      tile.out_x1 = x.out1;
      tile.out_y1 = y.out1;
      // The sent size can exceed the valid one: 1048 becomes 1056 at a multiple of 16, and
      // cut_tiles fills the 8 extra columns.
      tile.tile_w = round_up(tile.valid_width(), divisible_by);
      tile.tile_h = round_up(tile.valid_height(), divisible_by);
      plan.tiles.push_back(std::move(tile));
    }
  }
  set_maximums(plan);
  // Only the largest single tile is weighed here; stitch checks the full output canvas itself.
  guard_canvas({.width = plan.max_tile_width,
                .height = plan.max_tile_height,
                .channels = 4,
                .batch = 1,
                .headroom = 2.0,
                .available_bytes = options.available_bytes});
  return plan;
}

std::string plan_to_json(const TilePlan& plan) {
  Json tiles = Json::array();
  for (const auto& tile : plan.tiles) {
    tiles.push_back(Json{{"name", tile.name},
                         {"row", tile.row},
                         {"column", tile.column},
                         {"src_x", tile.src_x},
                         {"src_y", tile.src_y},
                         {"src_w", tile.src_w},
                         {"src_h", tile.src_h},
                         {"out_x0", tile.out_x0},
                         {"out_y0", tile.out_y0},
                         {"out_x1", tile.out_x1},
                         {"out_y1", tile.out_y1},
                         {"tile_w", tile.tile_w},
                         {"tile_h", tile.tile_h}});
  }
  Json out = {{"schema", plan.schema},
              {"image_width", plan.image_width},
              {"image_height", plan.image_height},
              {"output_width", plan.output_width},
              {"output_height", plan.output_height},
              // A float, so the text always carries a fractional part (2.0).
              {"scale_factor", plan.scale_factor},
              {"overlap", plan.overlap},
              {"feather", plan.feather},
              {"divisible_by", plan.divisible_by},
              {"rows", plan.rows},
              {"columns", plan.columns},
              {"max_tile_width", plan.max_tile_width},
              {"max_tile_height", plan.max_tile_height}};
  // Left out when false, which plan_from_json reads back as false through the field's default.
  if (plan.inferred) out["inferred"] = true;
  out["tiles"] = std::move(tiles);
  return core::to_compact_json(out);
}

TilePlan plan_from_json(std::string_view text) {
  const std::string trimmed = core::strip_text(text);
  // Blank text takes the path of an empty object and so ends in the request to connect a plan, not
  // in a parser message.
  const Json document = trimmed.empty() ? Json::object() : core::parse_json(trimmed);
  if (!document.is_object() || !document.contains("tiles")) throw ValueError(CONNECT_PLAN);

  const auto schema = document.find("schema");
  const std::optional<std::int64_t> number =
      schema == document.end() ? std::optional<std::int64_t>(0) : schema_number(*schema);
  // An empty optional also differs from the schema number, so an unreadable schema is refused here
  // too. This comes before the fields are read, so a plan of another schema is named as such and
  // not called damaged.
  if (number != PLAN_SCHEMA) {
    const std::string shown = schema == document.end() ? std::string("0")
                              : schema->is_string()    ? schema->get<std::string>()
                                                       : core::to_compact_json(*schema);
    throw ValueError(
        fmt::format("This tile plan uses schema {}, but this build reads schema 1. Re-run the Tile Planner.", shown));
  }

  TilePlan plan;
  plan.schema = PLAN_SCHEMA;
  plan.image_width = integer_field(document, "image_width");
  plan.image_height = integer_field(document, "image_height");
  plan.output_width = integer_field(document, "output_width");
  plan.output_height = integer_field(document, "output_height");
  plan.scale_factor = number_field(document, "scale_factor");
  plan.overlap = integer_field(document, "overlap");
  plan.feather = integer_field(document, "feather");
  plan.divisible_by = integer_field(document, "divisible_by");
  plan.rows = integer_field(document, "rows");
  plan.columns = integer_field(document, "columns");
  plan.max_tile_width = integer_field(document, "max_tile_width");
  plan.max_tile_height = integer_field(document, "max_tile_height");
  if (const auto inferred = document.find("inferred"); inferred != document.end()) {
    if (!inferred->is_boolean()) damaged();
    plan.inferred = inferred->get<bool>();
  }
  const Json& tiles = document.at("tiles");
  if (!tiles.is_array()) damaged();
  for (const auto& entry : tiles) plan.tiles.push_back(read_tile(entry));
  // Has to wait for the last tile, since the count, the repeats and the maximums concern the tiles
  // together.
  check_plan(plan);
  return plan;
}

TilePlan plan_from_tiles(std::span<const TileSize> tiles, const InferenceOptions& options) {
  if (tiles.empty()) throw ValueError("Connect the tiles to stitch.");
  const auto count = static_cast<std::int64_t>(tiles.size());
  std::int64_t columns = 0;
  std::int64_t rows = 0;
  // The given grid counts only when both numbers are set; with one of them 0 the other is ignored
  // and the grid is inferred.
  if (options.columns != 0 && options.rows != 0) {
    columns = std::max<std::int64_t>(1, options.columns);
    rows = std::max<std::int64_t>(1, options.rows);
    if (columns * rows != count) {
      throw ValueError(fmt::format(
          "A {}x{} grid needs {} tiles but {} were connected. Correct the grid, or connect the Plan instead.", columns,
          rows, columns * rows, count));
    }
  } else {
    // Starts at the rounded square root and walks down to a divisor, ending at 1 at the latest. 12
    // tiles start at 3 and give 3 columns by 4 rows; 8 start at 3, fall to 2 and give 2 by 4; 7
    // end as 1 by 7.
    columns = std::max<std::int64_t>(1, rounded(std::sqrt(static_cast<double>(count))));
    while (columns > 1 && count % columns != 0) --columns;
    rows = count / columns;
  }
  const TileSize first = tiles.front();
  for (const auto& tile : tiles) {
    if (tile.width != first.width || tile.height != first.height) {
      throw ValueError(
          "The connected tiles are different sizes, so their grid cannot be inferred. Connect the Tile Planner's "
          "Plan output.");
    }
  }
  const std::int64_t overlap = std::max<std::int64_t>(0, options.overlap);
  // An overlap as wide as the tile would put neighbours at the same place, so they stay at least
  // one pixel apart.
  const std::int64_t step_x = std::max<std::int64_t>(1, first.width - overlap);
  const std::int64_t step_y = std::max<std::int64_t>(1, first.height - overlap);

  TilePlan plan;
  // Each column but the last adds one step and the last its full width: 3 tiles of 512 with
  // overlap 96 step by 416 and give 2 x 416 + 512 = 1344.
  plan.output_width = step_x * (columns - 1) + first.width;
  plan.output_height = step_y * (rows - 1) + first.height;
  // At scale 1 the source is taken to be the output itself, so the source and output rectangles
  // below coincide.
  plan.image_width = plan.output_width;
  plan.image_height = plan.output_height;
  plan.scale_factor = 1.0;
  plan.overlap = overlap;
  plan.feather = std::max<std::int64_t>(0, options.feather);
  plan.divisible_by = 1;
  plan.rows = rows;
  plan.columns = columns;
  plan.inferred = true;
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t c = 0; c < columns; ++c) {
      TileRecord tile;
      tile.name = tile_name(plan.tiles.size());
      tile.row = r;
      tile.column = c;
      tile.src_x = tile.out_x0 = c * step_x;
      tile.src_y = tile.out_y0 = r * step_y;
      tile.src_w = tile.tile_w = first.width;
      tile.src_h = tile.tile_h = first.height;
      tile.out_x1 = tile.out_x0 + first.width;
      tile.out_y1 = tile.out_y0 + first.height;
      plan.tiles.push_back(std::move(tile));
    }
  }
  plan.max_tile_width = first.width;
  plan.max_tile_height = first.height;
  return plan;
}

}  // namespace tessary::imaging
