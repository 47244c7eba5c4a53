/*
 * Splits an image into overlapping tiles that other nodes can regenerate, then joins the results
 * into one picture. The planner's handler works out a plan from the image's size, stores every cut
 * under its plan name and gives the plan out as JSON text. The stitcher's handler needs a plan
 * before it can place anything: it takes that text, rebuilds a plan from the original, or infers
 * one from the tiles. It then binds tiles to plan positions, optionally corrects position, evens
 * colour and blends, in that order. Tile names and the plan text are what link the two nodes;
 * pixels travel through the context's image store, and nothing is kept here between runs.
 */
#include "nodes/tile_nodes.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/value_shapes.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "imaging/canvas_guard.hpp"
#include "imaging/tile_colour.hpp"
#include "imaging/tile_drift.hpp"
#include "imaging/tile_plan.hpp"
#include "imaging/tile_stitching.hpp"
#include "nodes/handler_support.hpp"
#include "nodes/node_builder.hpp"

namespace tessary::nodes {

namespace {

using core::Value;
using graph::ParamKind;
using graph::ParamSchema;
using graph::PortSchema;
using graph::PortType;
using image_io::ImageResult;
using image_io::PixelArray;

constexpr const char* CONNECT_TILES = "Connect the regenerated tiles to the stitcher.";
// Sent both as a warning and as the error text when the stitcher has an original but neither a
// plan nor a usable grid.
constexpr const char* GRID_NEEDED =
    "Tile Stitcher needs Columns and Rows when Original is connected without a Plan. Connect the Tile Planner's Plan "
    "output, or set both grid values in Advanced settings.";
constexpr const char* DRIFT_WITHOUT_ORIGINAL = "Correct Tile Drift was skipped because Original is not connected.";

// These two fix the number type at the call, so a default written as 2 or 2.0 becomes the integer
// or the real Value that was meant.
Value integer(std::int64_t value) { return Value(value); }
Value real(double value) { return Value(value); }

// The planner's grid, read once so the handler and the count estimator can
// never disagree about how many tiles a setting makes.
imaging::PlanOptions tile_plan_params(const core::Mapping& params) {
  // Out-of-range settings are pulled in rather than refused: a scale of 20 becomes 16, and 0
  // columns become 1. Overlap and feather are held at zero or above, and the rounding step at 1 or
  // above, since a multiple of zero has no meaning. The fallbacks repeat the defaults declared in
  // tile_planner_definition, so change both together.
  return {.scale = std::clamp(number_param(params, "scale", 2.0), 1.0, 16.0),
          .columns = std::clamp<std::int64_t>(integer_param(params, "columns", 2), 1, 32),
          .rows = std::clamp<std::int64_t>(integer_param(params, "rows", 2), 1, 32),
          .overlap = std::max<std::int64_t>(0, integer_param(params, "overlap", 96)),
          .feather = std::max<std::int64_t>(0, integer_param(params, "feather", 48)),
          .divisible_by = std::max<std::int64_t>(1, integer_param(params, "divisible_by", 16))};
}

// ---- images

// The handle on an optional port, or nothing when it is not connected.
std::optional<ImageResult> optional_port_image(const core::Mapping& inputs, std::string_view port) {
  // A missing port, a null and an empty list all count as not connected. A list with several
  // images yields its first, and the others are ignored.
  const Value* value = inputs.find(port);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const auto* items = core::list_items(*value)) {
    if (items->empty()) return std::nullopt;
    return ImageResult::from_value(items->front());
  }
  return ImageResult::from_value(*value);
}

// ---- the stitcher's plan

std::optional<std::string> plan_text(const core::Mapping& inputs) {
  // Reads the port as optional_port_image does, except that a value which is not text also counts
  // as no plan. The stitcher then goes on to its other ways of getting a plan instead of failing
  // here.
  const Value* value = inputs.find("plan");
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const auto* items = core::list_items(*value)) {
    if (items->empty() || !items->front().is_text()) return std::nullopt;
    return items->front().as_text();
  }
  if (!value->is_text()) return std::nullopt;
  return value->as_text();
}

// The size of an image as it decodes (a source's header may not know it, or
// may not say how its orientation turns it).
imaging::TileSize decoded_image_size(const image_io::ImageStore& store, const ImageResult& image) {
  const ImageResult stored = store.materialize(image);
  return {stored.width, stored.height};
}

// The two lists run in parallel: entry i of both describes the same returned tile. Sizes are held
// apart from the pixels so that a plan can be inferred from them alone.
struct LoadedTiles {
  std::vector<imaging::NamedTile> pairs;
  std::vector<imaging::TileSize> sizes;
};

// Loads the tiles in the order they arrived and keeps each handle's name, which bind_tiles later
// compares with the plan's names.
LoadedTiles load_tiles(const image_io::ImageStore& store, const std::vector<ImageResult>& handles) {
  LoadedTiles loaded;
  for (const auto& handle : handles) {
    PixelArray pixels = store.load(handle);
    // Brings deeper images down to eight bits, so the later steps work on tiles of one depth
    // whichever node produced them.
    if (pixels.bit_depth() != 8) pixels = imaging::eight_bit(pixels);
    // The size has to be read before the next line moves the pixels away.
    loaded.sizes.push_back({pixels.width(), pixels.height()});
    loaded.pairs.push_back({handle.name, std::move(pixels)});
  }
  return loaded;
}

// Binds the loaded tiles to the plan. When that fails and the original is
// connected, the tiles that came back named after plan tiles replace the
// matching cuts of the enlarged original; the rest stays the original's.
imaging::TileSet bind_tiles(const graph::NodeContext& context, std::vector<imaging::NamedTile>& pairs,
                            const imaging::TilePlan& plan, const PixelArray* original) {
  try {
    // The fallback below still reads the names and pixels in `pairs`, so this call must leave them
    // in place when it throws. Errors other than ValueError pass straight through.
    return imaging::resolve_tiles(pairs, plan);
  } catch (const ValueError&) {
    // One name known to the plan is enough to try the fallback. Without such a name there is no
    // telling where a tile belongs.
    const bool any_planned = std::any_of(pairs.begin(), pairs.end(), [&](const imaging::NamedTile& tile) {
      return !tile.name.empty() && plan.find(tile.name) != nullptr;
    });
    // The bare throw passes on the binding error itself, with its message unchanged.
    if (original == nullptr || !any_planned) throw;
  }
  // Starting from a full set of cuts means every plan position has pixels, whatever came back.
  imaging::TileSet filled = imaging::cut_tiles(*original, plan);
  // Holds names rather than a tally, so a repeated name counts once. With a plan of 4 and three
  // returned tiles, two of them sharing a name, it holds 2, and the warning reports 2 of 4 taken
  // from the original.
  std::set<std::string> regenerated;
  for (auto& tile : pairs) {
    // Tiles without a name, or with one the plan does not know, are left out of the result and
    // count as not having arrived.
    if (tile.name.empty() || plan.find(tile.name) == nullptr) continue;
    regenerated.insert(tile.name);
    filled.put(tile.name, std::move(tile.pixels));
  }
  // Every name in the set was found in the plan, so with distinct plan names this unsigned
  // subtraction cannot wrap below zero.
  const std::size_t from_original = plan.tiles.size() - regenerated.size();
  emit_warning(context,
               fmt::format("{} of {} tiles did not reach the stitcher and were taken from the enlarged Original.",
                           from_original, plan.tiles.size()));
  return filled;
}

}  // namespace

// The count estimator and the handler both read their settings through tile_plan_params, so the
// number of runs announced for the following node matches the tiles made. The defaults given here
// are repeated there as fallbacks.
graph::NodeDefinitionPtr tile_planner_definition() {
  return NodeBuilder("tile_planner", "Tile Planner", "Transform")
      .behavior(graph::Behavior::EXPAND)
      .help(
          "Cut an image into overlapping tiles so every tile can be regenerated separately, then reassembled by the "
          "Tile "
          "Stitcher. Connect the tiles to any image node \u2014 including paid providers \u2014 and it runs once per "
          "tile.")
      .inputs({Port("image", PortType::IMAGE, "Image")})
      .outputs({Port("tiles", PortType::IMAGE, "Tiles").many(), Port("plan", PortType::TEXT, "Plan"),
                Port("image", PortType::IMAGE, "Original")})
      .params({
          Param::number("scale", "Scale", real(2.0))
              .min(real(1.0))
              .max(real(16.0))
              .step(real(0.25))
              .help("Output size relative to the source. Every tile is regenerated at this scale.")
              .slider(),
          Param::integer("columns", "Columns", integer(2))
              .min(integer(1))
              .max(integer(32))
              .help("Tiles across. Columns x Rows is how many times the node after this one "
                    "runs, so it is also what a paid provider is billed for."),
          Param::integer("rows", "Rows", integer(2)).min(integer(1)).max(integer(32)).help("Tiles down."),
          Param::number("overlap", "Overlap", integer(96))
              .min(integer(0))
              .max(integer(512))
              .step(integer(8))
              .help("Shared border between neighbours, in output pixels. Raising it usually "
                    "enlarges each tile rather than adding more tiles."),
          Param::number("feather", "Feather", integer(48))
              .min(integer(0))
              .max(integer(512))
              .step(integer(8))
              .help("How far the blend ramps across the overlap. Raise this and overlap "
                    "together if you can see the joins."),
          Param::number("divisible_by", "Round tiles to", integer(16))
              .min(integer(1))
              .max(integer(128))
              .step(integer(1))
              .help("Tile dimensions are rounded up to a multiple of this. Several providers "
                    "reject sizes that are not a multiple of 8 or 16.")
              .advanced(),
          Param::boolean("generate_selected_only", "Generate selected tiles only", false).hidden(),
          Param::json("selected_tiles", "Selected tiles", core::List{}).hidden(),
      })
      .handler(tile_planner_handler)
      .set(&NodeFields::count_estimator, tile_planner_count)
      .set(&NodeFields::plans_tiles, true)
      .build();
}

// The stitcher takes the whole tile collection in one run. Plan and original are optional, and
// which of them is connected decides how the handler gets its plan. The defaults here reappear as
// fallbacks in tile_stitcher_handler and have to be kept equal.
graph::NodeDefinitionPtr tile_stitcher_definition() {
  // Builds one advanced integer setting. An empty `step` is passed on as unset, which the column
  // and row counts use.
  const auto grid_param = [](const char* name, const char* label, std::int64_t fallback, std::int64_t low,
                             std::int64_t high, std::optional<std::int64_t> step, const char* help) {
    return Param::integer(name, label, integer(fallback))
        .min(integer(low))
        .max(integer(high))
        .step(step ? std::optional<Value>(integer(*step)) : std::nullopt)
        .help(help)
        .advanced();
  };
  const char* rebuild_help = "Only used when rebuilding the grid from Original without a Plan.";
  return NodeBuilder("tile_stitcher", "Tile Stitcher", "Transform")
      .behavior(graph::Behavior::REDUCE)
      .help(
          "Reassemble regenerated tiles into one image. Feathers the seams and corrects colour drift between tiles "
          "without pulling them back toward the original, so deliberate style changes survive.")
      .inputs({Port("tiles", PortType::IMAGE, "Tiles").many().accepts_collection(),
               Port("plan", PortType::TEXT, "Plan").optional(),
               Port("original", PortType::IMAGE, "Original").optional()})
      .outputs({Port("image", PortType::IMAGE, "Image"), Port("blend_view", PortType::IMAGE, "Blend View"),
                Port("seam_score", PortType::TEXT, "Seam Score")})
      .params({
          grid_param("grid_columns", "Columns without a Plan", 0, 0, 64, std::nullopt,
                     "Only used when no Plan is connected. 0 infers the squarest grid that fits the tile count."),
          grid_param("grid_rows", "Rows without a Plan", 0, 0, 64, std::nullopt,
                     "Only used when no Plan is connected."),
          grid_param("grid_overlap", "Overlap without a Plan", 96, 0, 512, 8, rebuild_help),
          grid_param("grid_feather", "Feather without a Plan", 48, 0, 512, 8, rebuild_help),
          grid_param("grid_divisible_by", "Round tiles without a Plan", 16, 1, 128, 1, rebuild_help),
          Param::number("scale", "Scale without a Plan", real(2.0))
              .min(real(1.0))
              .max(real(16.0))
              .step(real(0.25))
              .help(rebuild_help)
              .advanced(),
          Param::number("colour_alignment", "Cross-tile colour", real(35.0))
              .min(real(0.0))
              .max(real(100.0))
              .step(real(5.0))
              .help("Reconciles exposure and white balance between neighbouring tiles using "
                    "only their shared overlap. Raise it when tiles came from different "
                    "providers. 0 disables it.")
              .slider(),
          Param("position_alignment", "Correct Tile Drift", ParamKind::SELECT)
              .default_to(Value("off"))
              .choices(core::List{Value("off"), Value("shift"), Value("shift_and_scale")})
              .help("Providers reframe a tile slightly \u2014 a little more zoom, a few pixels of pan \u2014 and "
                    "those tiles no longer line up at the seams. This matches each returned tile back to the same "
                    "region of the Original and corrects it. Needs the Original input. Shift is translation only; "
                    "shift and scale also corrects zoom and rotation."),
          Param::number("alignment_strength", "Drift correction strength", real(1.0))
              .min(real(0.0))
              .max(real(1.0))
              .step(real(0.05))
              .help("How far each tile is moved toward its matched position. 1 applies the "
                    "full correction.")
              .slider()
              .visible_when("position_alignment", Value(core::List{Value("shift"), Value("shift_and_scale")})),
      })
      .handler(tile_stitcher_handler)
      .reactive()
      .retention(graph::CacheRetention::LATEST_PER_NODE)
      .set(&NodeFields::stitches_tiles, true)
      .set(&NodeFields::before_image_input, "original")
      .build();
}

std::int64_t tile_planner_count(const core::Mapping& params, std::int64_t) {
  // Counts from the clamped settings, not the raw ones: 40 columns are counted as 32, just as the
  // handler would cut them.
  const imaging::PlanOptions grid = tile_plan_params(params);
  return imaging::planned_tile_count(grid.columns, grid.rows);
}

// Plans, checks memory, cuts, then stores the tiles one by one. The plan goes out beside them
// because the stitcher needs it to put them back.
Value tile_planner_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
  const image_io::ImageStore& store = context.services().image_store;
  const ImageResult given = input_image(inputs, "image");
  // Planning needs only the stored image's size, so both memory checks run
  // before its pixels are loaded.
  const ImageResult image = store.materialize(given);
  const imaging::TilePlan plan = imaging::plan_tiles(image.width, image.height, tile_plan_params(params));
  // The check is on the enlarged output, not the source: a 4000x3000 image at scale 2 is judged at
  // about 8000x6000. The stitcher checks its plans with the same channel count and headroom.
  imaging::guard_canvas(
      {.width = plan.output_width, .height = plan.output_height, .channels = 4, .batch = 1, .headroom = 1.6});
  const PixelArray pixels = store.load(image);
  context.emit_progress(0.1, fmt::format("Tile Planner: {}x{} = {} tiles -> {}x{}", plan.rows, plan.columns,
                                         plan.tiles.size(), plan.output_width, plan.output_height));
  const imaging::TileSet tiles = imaging::cut_tiles(pixels, plan);
  // Read once before the loop, since all the tiles carry the source's colour profile.
  const std::optional<std::string> icc = icc_bytes(store, image);

  core::List handles;
  // Kept as a double so that the progress fraction below is not cut to zero by integer division.
  const double count = static_cast<double>(tiles.size());
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    // Looked at before each tile is stored, so a long run can be stopped between tiles.
    context.check_cancelled();
    // The stored name is the plan's name for this tile. It must survive the nodes in between for
    // bind_tiles to match a returned tile by name.
    handles.push_back(
        store
            .persist(tiles[i].pixels,
                     {.space = image.space, .icc = icc, .has_alpha = given.has_alpha, .name = tiles[i].name})
            .to_value());
    // Runs from 0.1 up to 0.95: with 4 tiles, the second one gives 0.1 + 0.85 * 2 / 4 = 0.525.
    context.emit_progress(0.1 + 0.85 * static_cast<double>(i + 1) / count);
  }
  core::Mapping out;
  out.set("tiles", Value(std::move(handles)));
  out.set("plan", Value(imaging::plan_to_json(plan)));
  // Hands on the input value just as it arrived, not the materialized handle. The dereference
  // relies on input_image having already refused a missing port.
  out.set("image", *inputs.find("image"));
  return Value(std::move(out));
}

// Runs in a fixed order: collect handles, settle the plan, check memory, load pixels, bind, align
// position, align colour, stitch, store. Later steps rely on the plan and on the full set of bound
// tiles.
Value tile_stitcher_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs) {
  const image_io::ImageStore& store = context.services().image_store;
  std::vector<ImageResult> handles;
  // Accepts a collection or a single image. A missing port, a null and an empty list all leave
  // `handles` empty and end in the error below, so handles.front() further down is always valid.
  if (const Value* tiles = inputs.find("tiles")) {
    if (const auto* items = core::list_items(*tiles)) {
      for (const Value& item : *items) handles.push_back(ImageResult::from_value(item));
    } else if (!tiles->is_null()) {
      handles.push_back(ImageResult::from_value(*tiles));
    }
  }
  if (handles.empty()) throw ValueError(CONNECT_TILES);
  const std::optional<ImageResult> original = optional_port_image(inputs, "original");

  // The plan: the planner's text, else rebuilt from the original's size, else
  // inferred from the tiles themselves (which needs them loaded first).
  std::optional<imaging::TilePlan> plan;
  const std::optional<std::string> text = plan_text(inputs);
  // Empty text is treated like an unconnected plan. Text that is not empty takes precedence over
  // the original and the grid settings.
  if (text && !text->empty()) {
    plan = imaging::plan_from_json(*text);
  } else if (original) {
    const std::int64_t columns = integer_param(params, "grid_columns", 0);
    const std::int64_t rows = integer_param(params, "grid_rows", 0);
    // Here 0 cannot mean "infer", as it does without an original: the size of the original alone
    // does not say how it was divided. Both values are needed, and the check comes before the
    // original is decoded.
    if (columns <= 0 || rows <= 0) {
      emit_warning(context, GRID_NEEDED);
      throw ValueError(GRID_NEEDED);
    }
    const imaging::TileSize size = decoded_image_size(store, *original);
    // This is the planner's own planning call, so the tiles fit only if these settings repeat the
    // ones they were cut with. Overlap, feather, rounding and scale default to the same values as
    // in the planner; columns and rows must be given.
    plan = imaging::plan_tiles(
        size.width, size.height,
        {.scale = std::clamp(number_param(params, "scale", 2.0), 1.0, 16.0),
         .columns = columns,
         .rows = rows,
         .overlap = std::max<std::int64_t>(0, integer_param(params, "grid_overlap", 96)),
         .feather = std::max<std::int64_t>(0, integer_param(params, "grid_feather", 48)),
         .divisible_by = std::max<std::int64_t>(1, integer_param(params, "grid_divisible_by", 16))});
  }
  // Every plane the stitch holds is of the output size: check it before any
  // pixels are loaded. An inferred plan is checked once the tiles tell its
  // size.
  const auto guard = [](const imaging::TilePlan& p) {
    imaging::guard_canvas(
        {.width = p.output_width, .height = p.output_height, .channels = 4, .batch = 1, .headroom = 1.6});
  };
  if (plan) guard(*plan);

  LoadedTiles loaded = load_tiles(store, handles);
  if (!plan) {
    // Reached only with neither a plan nor an original. A grid value of 0 is passed on to be
    // inferred from the tile count. Scale and rounding play no part, because the returned tiles
    // already have their final sizes.
    plan = imaging::plan_from_tiles(loaded.sizes, {.columns = integer_param(params, "grid_columns", 0),
                                                   .rows = integer_param(params, "grid_rows", 0),
                                                   .overlap = integer_param(params, "grid_overlap", 96),
                                                   .feather = integer_param(params, "grid_feather", 48)});
    guard(*plan);
  }
  std::optional<PixelArray> original_pixels;
  if (original) {
    original_pixels = store.load(*original);
    // Same depth as the loaded tiles, since bind_tiles may mix cuts of this image with them in one
    // set.
    if (original_pixels->bit_depth() != 8) original_pixels = imaging::eight_bit(*original_pixels);
  }
  // Points into `original_pixels`, which must therefore stay unchanged while the pointer is in
  // use. Null means that no original is connected.
  const PixelArray* original_view = original_pixels ? &*original_pixels : nullptr;

  imaging::TileSet bound = bind_tiles(context, loaded.pairs, *plan, original_view);
  // Drops what is left of the loaded tiles once they are bound, so their pixels are not held
  // through the rest of the run.
  loaded.pairs.clear();

  const std::string mode = text_param(params, "position_alignment", "off");
  // Position comes before colour because the colour step compares neighbours across their shared
  // overlap, and that comparison means most once both tiles show the same content there.
  if (mode != "off") {
    // A missing original costs the correction, not the run: the tiles are stitched where they came
    // back.
    if (original_view == nullptr) {
      emit_warning(context, DRIFT_WITHOUT_ORIGINAL);
    } else {
      context.emit_progress(0.25, "Tile Stitcher: matching tiles to the original");
      imaging::DriftResult drift = imaging::align_tiles_to_original(
          bound, *plan, original_view,
          {.mode = imaging::drift_mode_from_text(mode),
           .strength = std::clamp(number_param(params, "alignment_strength", 1.0), 0.0, 1.0)});
      // Moves out the tiles alone; the report beside them is still read for the progress message.
      bound = std::move(drift.tiles);
      context.emit_progress(0.4, fmt::format("Tile Stitcher: corrected {} tiles, {} left as returned",
                                             drift.report.aligned, drift.report.unmatched));
    }
  }

  const double strength = std::clamp(number_param(params, "colour_alignment", 35.0), 0.0, 100.0);
  double seam = 0.0;
  // A strength of 0 leaves the tiles untouched. Both branches set `seam` from the tiles exactly as
  // they will be stitched, so the score given out describes the result; `before` serves only the
  // progress message.
  if (strength > 0.0) {
    const double before = imaging::seam_disagreement(bound, *plan);
    bound = imaging::align_tile_colour(bound, *plan, strength);
    seam = imaging::seam_disagreement(bound, *plan);
    context.emit_progress(0.5, fmt::format("Tile Stitcher: seam disagreement {:.2f} -> {:.2f}", before, seam));
  } else {
    seam = imaging::seam_disagreement(bound, *plan);
  }

  std::vector<std::string> warnings;
  // The stitch collects its warnings in the list, and they are passed to the context once it has
  // returned.
  const PixelArray stitched = imaging::stitch(bound, *plan, {.warnings = &warnings});
  for (const auto& warning : warnings) emit_warning(context, warning);
  // Frees the tile pixels before the blend view is drawn and the images are stored. The seam score
  // has been taken by now, and the view needs the plan alone.
  bound = imaging::TileSet();
  const PixelArray view = imaging::blend_view(*plan);

  const ImageResult& first = handles.front();
  // The first tile in arrival order speaks for the whole picture: its colour space, profile and
  // alpha flag are put on the result.
  const ImageResult image = store.persist(
      stitched,
      {.space = first.space, .icc = icc_bytes(store, first), .has_alpha = first.has_alpha, .name = "Stitched"});
  // Drawn from the plan rather than from tile pixels, so there is no source profile to attach.
  const ImageResult blend =
      store.persist(view, {.space = first.space, .icc = std::nullopt, .has_alpha = true, .name = "Blend View"});
  core::Mapping out;
  out.set("image", image.to_value());
  out.set("blend_view", blend.to_value());
  // The port carries text, so the score is written with two decimals: 3.14159 becomes "3.14".
  out.set("seam_score", Value(fmt::format("{:.2f}", seam)));
  return Value(std::move(out));
}

}  // namespace tessary::nodes
