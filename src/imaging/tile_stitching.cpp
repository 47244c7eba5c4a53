/*
 * Cuts a source image into the tiles of a plan and blends regenerated tiles back into one 8-bit
 * image, with previews of the grid and of the blend. cut_tiles scales each source rectangle into
 * the top left of its tile and pads the rest. After regeneration resolve_tiles matches the images
 * to the plan, and stitch fits them to their sent size, adds them up under feathered weights and
 * divides by the weight sum. ramps_of is the one source of those weights, so blend_mask,
 * coverage_holes and blend_view show what stitch applies.
 */
#include "imaging/tile_stitching.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/canvas_guard.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging {

namespace {

using image_io::PixelArray;

// Relative difference in width-to-height ratio up to which a returned tile is simply stretched to
// its sent size.
constexpr double ASPECT_TOLERANCE = 0.08;
// Weight sums at or below this count as uncovered, which also keeps stitch from dividing by zero
// or nearly so.
constexpr float NO_WEIGHT = 1e-6f;
// Output rows accumulated at once: small enough that the accumulators stay a
// few megabytes at any width, large enough that the per-band walk over the
// plan costs nothing.
constexpr std::int64_t BAND_ROWS = 64;

// Lossless for plan values, whose sides are held to MAX_PLAN_SIDE by planning from an image and by
// reading from text.
int as_int(std::int64_t value) { return static_cast<int>(value); }

// A ramp of length n that fades over `feather` values at the start and/or
// the end (evenly spaced from 0 to 1 inclusive, a single 0 or 1 for one).
std::vector<float> edge_ramp(std::int64_t n, std::int64_t feather, bool fade_start, bool fade_end) {
  std::vector<float> ramp(static_cast<std::size_t>(std::max<std::int64_t>(0, n)), 1.0f);
  // Limited to half the length so that a fade at the start and one at the end cannot run into each
  // other on a narrow tile.
  const std::int64_t f = std::min(std::max<std::int64_t>(0, feather), n / 2);
  if (f <= 0) return ramp;
  // Dividing by f - 1 puts both 0 and 1 on the ramp: a feather of 5 steps by 0.25 and gives 0,
  // 0.25, 0.5, 0.75, 1. For a single value the step is 0, which avoids dividing by zero.
  const double step = f > 1 ? 1.0 / static_cast<double>(f - 1) : 0.0;
  if (fade_start) {
    // The last value is set to exactly 1, since repeated steps such as 1/3 may miss it by a
    // rounding error.
    for (std::int64_t i = 0; i < f; ++i)
      ramp[static_cast<std::size_t>(i)] = static_cast<float>(i == f - 1 && f > 1 ? 1.0 : i * step);
  }
  if (fade_end) {
    for (std::int64_t i = 0; i < f; ++i) {
      // Mirrors the start and lands on exactly 0, so the outermost pixel of a fade relies entirely
      // on the neighbour.
      ramp[static_cast<std::size_t>(n - f + i)] = static_cast<float>(i == f - 1 && f > 1 ? 0.0 : 1.0 - i * step);
    }
  }
  return ramp;
}

struct Ramps {
  std::vector<float> horizontal;
  std::vector<float> vertical;
};

// A side fades only where it lies inside the output. At the canvas edge there is no neighbour to
// take over, and a fade there would leave weight 0.
Ramps ramps_of(const TileRecord& tile, const TilePlan& plan) {
  // A ramp longer than the shared border would fade pixels that no neighbour covers, so the
  // overlap limits the feather.
  const std::int64_t feather = std::min(plan.feather, plan.overlap);
  return {edge_ramp(tile.valid_width(), feather, tile.out_x0 > 0, tile.out_x1 < plan.output_width),
          edge_ramp(tile.valid_height(), feather, tile.out_y0 > 0, tile.out_y1 < plan.output_height)};
}

// The interval [start, end) of output rows a band and a tile share.
struct RowRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// When band and tile do not meet, the end is at or before the start and the caller's loop simply
// does not run.
RowRange shared_rows(const TileRecord& tile, std::int64_t band_start, std::int64_t band_end) {
  return {std::max(tile.out_y0, band_start), std::min(tile.out_y1, band_end)};
}

// Adds one tile row x mask into the accumulators: `samples` 4 per pixel,
// `ramp4` the horizontal ramp repeated for each channel.
template <typename Sample>
void accumulate_row(const Sample* samples, const float* ramp4, const float* ramp, float vertical, std::int64_t width,
                    float* sums, float* weights) {
  // 16-bit samples count by their high byte, so 65535 becomes 255 and both depths add up on the
  // same scale.
  constexpr int shift = sizeof(Sample) == 2 ? 8 : 0;
  const std::int64_t count = width * 4;
  for (std::int64_t i = 0; i < count; ++i) {
    // The mask applied here must equal the one added to `weights` below, or the later division
    // would shift the colours.
    sums[i] += static_cast<float>(samples[i] >> shift) * (vertical * ramp4[i]);
  }
  for (std::int64_t x = 0; x < width; ++x) weights[x] += vertical * ramp[x];
}

// The 8-bit level of a blended value: clipped to 0..255 and truncated, a value
// a hair below a whole level (float sums of equal levels) counting as it.
inline std::uint8_t level(float value) {
  // Clipping comes before the small addition, so 255 becomes 255.001 and still truncates to 255. A
  // sum of 99.9995 becomes 100.0005 and gives 100, while 99.9 stays at 99.
  const float clipped = std::min(255.0f, std::max(0.0f, value));
  return static_cast<std::uint8_t>(clipped + 1e-3f);
}

std::string count_message(std::size_t received, std::size_t planned) {
  return fmt::format(
      "The stitcher received {} tiles but the plan describes {}. Every planned tile must reach the stitcher \u2014 "
      "check for a disabled, excluded, or failed node in the tile branch.",
      received, planned);
}

// Compares proportions, not sizes. For a square sent tile, 1024x1100 is off by about 0.07 and
// passes, while 1024x1152 is off by about 0.11 and does not.
bool aspect_is_off(const PixelArray& image, const TileRecord& tile) {
  const double sent = static_cast<double>(tile.tile_w) / static_cast<double>(std::max<std::int64_t>(1, tile.tile_h));
  const double actual = static_cast<double>(image.width()) / static_cast<double>(std::max(1, image.height()));
  return std::abs(actual - sent) / sent > ASPECT_TOLERANCE;
}

PixelArray resized(const PixelArray& image, int width, int height, int interpolation) {
  PixelArray out(height, width, image.bit_depth());
  cv::Mat view = image_io::mat_view(out);
  cv::resize(image_io::mat_view(image), view, cv::Size(width, height), 0, 0, interpolation);
  // cv::resize allocates a new buffer when the target's size or type does not match; the result
  // would then miss `out`, which this check catches.
  TESSARY_ASSERT(view.data == out.data(), "resize wrote into the array it was given");
  return out;
}

// Copies the window (x, y, width, height) of an image.
PixelArray window(const PixelArray& image, int x, int y, int width, int height) {
  PixelArray out(height, width, image.bit_depth());
  // Offsets are in bytes, so the pixel size depends on the depth: 4 bytes at 8 bits, 8 at 16 bits.
  // The caller must keep the window inside the image.
  const std::size_t pixel = 4 * image.bytes_per_sample();
  for (int row = 0; row < height; ++row) {
    std::copy_n(image.row(y + row) + static_cast<std::size_t>(x) * pixel, static_cast<std::size_t>(width) * pixel,
                out.row(row));
  }
  return out;
}

}  // namespace

// The tiles keep the source's bit depth and are stored under their plan names in plan order. The
// size check comes first because the rectangles below are only valid for the planned image.
TileSet cut_tiles(const PixelArray& source, const TilePlan& plan) {
  if (source.width() != plan.image_width || source.height() != plan.image_height) {
    throw ValueError(fmt::format(
        "The image is {}x{} but the tile plan was made for a {}x{} image. Connect the image the plan was made from.",
        source.width(), source.height(), plan.image_width, plan.image_height));
  }
  // The largest tile, as planning checked it: a plan read from text is
  // checked again here before any tile is allocated.
  guard_canvas(
      {.width = plan.max_tile_width, .height = plan.max_tile_height, .channels = 4, .batch = 1, .headroom = 2.0});
  const cv::Mat whole = image_io::mat_view(source);
  const std::size_t pixel = 4 * source.bytes_per_sample();
  TileSet out;
  for (const auto& tile : plan.tiles) {
    const int valid_w = as_int(tile.valid_width());
    const int valid_h = as_int(tile.valid_height());
    PixelArray cut(as_int(tile.tile_h), as_int(tile.tile_w), source.bit_depth());
    // A view onto the tile's valid corner, so the resize writes straight into `cut` and leaves the
    // padding to the loops below.
    cv::Mat target = image_io::mat_view(cut)(cv::Rect(0, 0, valid_w, valid_h));
    const cv::Mat crop =
        whole(cv::Rect(as_int(tile.src_x), as_int(tile.src_y), as_int(tile.src_w), as_int(tile.src_h)));
    cv::resize(crop, target, cv::Size(valid_w, valid_h), 0, 0, cv::INTER_LANCZOS4);
    TESSARY_ASSERT(target.data == cut.data(), "resize wrote into the tile it was given");
    // Replicated padding: the last column to the right, then the last row down.
    for (int y = 0; y < valid_h; ++y) {
      std::uint8_t* row = cut.row(y);
      const std::uint8_t* last = row + static_cast<std::size_t>(valid_w - 1) * pixel;
      // With 1048 valid columns in a tile of 1056, columns 1048 to 1055 repeat column 1047.
      for (int x = valid_w; x < cut.width(); ++x) std::copy_n(last, pixel, row + static_cast<std::size_t>(x) * pixel);
    }
    // Runs after the columns are padded, so the copied row already has its right end and the lower
    // right corner is filled too.
    for (int y = valid_h; y < cut.height(); ++y) std::copy_n(cut.row(valid_h - 1), cut.row_bytes(), cut.row(y));
    out.put(tile.name, std::move(cut));
  }
  return out;
}

image_io::PixelArray grid_preview(const PixelArray& source, const TilePlan& plan, int long_edge_cap) {
  const PixelArray base = eight_bit(source);
  PixelArray enlarged = resized(base, as_int(plan.output_width), as_int(plan.output_height), cv::INTER_LANCZOS4);
  const std::int64_t long_edge = std::max(plan.output_width, plan.output_height);
  double s = 1.0;
  // Shrinks only when the long edge exceeds the cap: 4000x2000 with a cap of 1000 gives s = 0.25
  // and 1000x500. The outlines below use the same s to stay on their tiles.
  if (long_edge > long_edge_cap) {
    s = static_cast<double>(long_edge_cap) / static_cast<double>(long_edge);
    enlarged = resized(enlarged, std::max(1, static_cast<int>(static_cast<double>(plan.output_width) * s)),
                       std::max(1, static_cast<int>(static_cast<double>(plan.output_height) * s)), cv::INTER_AREA);
  }
  cv::Mat view = image_io::mat_view(enlarged);
  const double edge = std::max(enlarged.width(), enlarged.height());
  // Line and text sizes follow the preview's long edge within limits, to stay legible at any size:
  // at 1400 pixels the line is 2 wide and the text scale 1.
  const int line = std::max(1, round_to_int(edge / 700.0));
  const double text_scale = std::clamp(edge / 1400.0, 0.45, 1.5);
  const int text_thickness = std::max(1, round_to_int(text_scale * 1.6));
  const int outline = text_thickness + 2;
  // putText places the text by its lower left corner, so the label is moved down from the tile's
  // top edge by an amount that grows with the text.
  const int drop = round_to_int(26.0 * text_scale / 0.6);
  static const cv::Scalar colours[4] = {
      {60, 60, 255, 255}, {255, 190, 25, 255}, {70, 255, 115, 255}, {255, 80, 200, 255}};
  for (const auto& tile : plan.tiles) {
    // A step right or down changes the sum by one, so tiles sharing a side get different colours.
    const cv::Scalar& colour = colours[(tile.row + tile.column) % 4];
    const int x0 = static_cast<int>(static_cast<double>(tile.out_x0) * s);
    const int y0 = static_cast<int>(static_cast<double>(tile.out_y0) * s);
    // The plan's ends are exclusive while cv::rectangle draws its corner point, hence the - 1.
    const int x1 = static_cast<int>(static_cast<double>(tile.out_x1) * s) - 1;
    const int y1 = static_cast<int>(static_cast<double>(tile.out_y1) * s) - 1;
    cv::rectangle(view, cv::Point(x0, y0), cv::Point(x1, y1), colour, line);
    const cv::Point at(x0 + 6, y0 + drop);
    // The wider black text goes first and the coloured text over it, leaving a dark rim that reads
    // on any background.
    cv::putText(view, tile.name, at, cv::FONT_HERSHEY_SIMPLEX, text_scale, cv::Scalar(0, 0, 0, 255), outline,
                cv::LINE_AA);
    cv::putText(view, tile.name, at, cv::FONT_HERSHEY_SIMPLEX, text_scale, colour, text_thickness, cv::LINE_AA);
  }
  return enlarged;
}

// Moves the pixels out of `returned`, so the caller must not use the images placed in the result
// afterwards.
TileSet resolve_tiles(std::vector<NamedTile>& returned, const TilePlan& plan) {
  // The last position of each name: a later duplicate wins.
  std::unordered_map<std::string, std::size_t> named;
  for (std::size_t i = 0; i < returned.size(); ++i) {
    if (!returned[i].name.empty()) named[returned[i].name] = i;
  }
  // Names are used only when they cover the whole plan; images with other names are then ignored.
  // Otherwise position decides, even for images that carry a name.
  const bool all_named = std::all_of(plan.tiles.begin(), plan.tiles.end(),
                                     [&](const TileRecord& tile) { return named.contains(tile.name); });
  TileSet out;
  if (all_named) {
    for (const auto& tile : plan.tiles) out.put(tile.name, std::move(returned[named.at(tile.name)].pixels));
    return out;
  }
  // Matching by position makes sense only with equal counts, since a missing image would shift all
  // the later ones onto wrong tiles.
  if (returned.size() != plan.tiles.size()) throw ValueError(count_message(returned.size(), plan.tiles.size()));
  for (std::size_t i = 0; i < plan.tiles.size(); ++i) out.put(plan.tiles[i].name, std::move(returned[i].pixels));
  return out;
}

// Multiplies the two ramps into one value per valid pixel, row by row. Padding has no place in the
// mask.
FloatPlane blend_mask(const TileRecord& tile, const TilePlan& plan) {
  const Ramps ramps = ramps_of(tile, plan);
  FloatPlane mask{tile.valid_width(), tile.valid_height(), {}};
  mask.values.reserve(ramps.horizontal.size() * ramps.vertical.size());
  for (const float v : ramps.vertical) {
    for (const float h : ramps.horizontal) mask.values.push_back(v * h);
  }
  return mask;
}

// Adds up the weights as stitch does, without needing pixels. One output row is held at a time, so
// memory for the sums grows with the width and not with the area.
std::int64_t coverage_holes(const TilePlan& plan) {
  std::vector<Ramps> ramps;
  ramps.reserve(plan.tiles.size());
  for (const auto& tile : plan.tiles) ramps.push_back(ramps_of(tile, plan));
  std::vector<float> weights(static_cast<std::size_t>(plan.output_width));
  std::int64_t holes = 0;
  for (std::int64_t y = 0; y < plan.output_height; ++y) {
    std::fill(weights.begin(), weights.end(), 0.0f);
    for (std::size_t t = 0; t < plan.tiles.size(); ++t) {
      const TileRecord& tile = plan.tiles[t];
      if (y < tile.out_y0 || y >= tile.out_y1) continue;
      const float vertical = ramps[t].vertical[static_cast<std::size_t>(y - tile.out_y0)];
      float* row = weights.data() + tile.out_x0;
      for (std::int64_t x = 0; x < tile.valid_width(); ++x)
        row[x] += vertical * ramps[t].horizontal[static_cast<std::size_t>(x)];
    }
    // Uses the same floor as stitch, so both call the same pixels uncovered.
    holes += std::count_if(weights.begin(), weights.end(), [](float w) { return w <= NO_WEIGHT; });
  }
  return holes;
}

PixelArray blend_view(const TilePlan& plan) {
  PixelArray view(as_int(plan.output_height), as_int(plan.output_width), 8);
  std::fill_n(view.data(), view.size_bytes(), std::uint8_t{0});
  static const float colours[4][4] = {
      {70, 80, 255, 255}, {255, 190, 40, 255}, {80, 240, 120, 255}, {220, 80, 255, 255}};
  for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
    const TileRecord& tile = plan.tiles[i];
    const Ramps ramps = ramps_of(tile, plan);
    const float* colour = colours[i % 4];
    for (std::int64_t y = 0; y < tile.valid_height(); ++y) {
      std::uint8_t* row = view.row(as_int(tile.out_y0 + y)) + 4 * tile.out_x0;
      const float vertical = ramps.vertical[static_cast<std::size_t>(y)];
      for (std::int64_t x = 0; x < tile.valid_width(); ++x) {
        const float mask = vertical * ramps.horizontal[static_cast<std::size_t>(x)];
        for (int c = 0; c < 4; ++c) {
          // The mask is at most 1, so the shade stays in range: 255 at full weight gives 183.
          const auto shade = static_cast<std::uint8_t>(colour[c] * mask * 0.72f);
          // Takes the brighter value per channel instead of a sum, so overlaps cannot overflow and
          // the result does not depend on the tile order.
          row[4 * x + c] = std::max(row[4 * x + c], shade);
        }
      }
    }
  }
  return view;
}

// Prepares the tiles first, so a missing one is reported before the output is allocated, then
// works through the canvas in bands and normalises each band before the next.
PixelArray stitch(const TileSet& tiles, const TilePlan& plan, const StitchOptions& options) {
  guard_canvas({.width = plan.output_width,
                .height = plan.output_height,
                .channels = 4,
                .batch = 1,
                .headroom = 1.6,
                .available_bytes = options.available_bytes});

  // Every tile at its sent size, its ramps and the ramp repeated per channel.
  struct Prepared {
    const TileRecord* tile = nullptr;
    // Leads either to the caller's tile or to `fitted` in this same entry, so `tiles` must outlive
    // the blend and an entry must not move once set.
    const PixelArray* pixels = nullptr;
    PixelArray fitted;  // owns the pixels when the tile had to be fitted
    Ramps ramps;
    std::vector<float> ramp4;
  };
  // Sized once up front; growing the vector later would move the entries and leave pointers to
  // `fitted` dangling.
  std::vector<Prepared> prepared(plan.tiles.size());
  for (std::size_t i = 0; i < plan.tiles.size(); ++i) {
    const TileRecord& tile = plan.tiles[i];
    const PixelArray* pixels = tiles.find(tile.name);
    if (pixels == nullptr) throw ValueError(fmt::format("Tile {} is missing from the stitch input.", tile.name));
    Prepared& p = prepared[i];
    p.tile = &tile;
    p.pixels = pixels;
    if (pixels->width() != tile.tile_w || pixels->height() != tile.tile_h) {
      bool off = false;
      p.fitted = at_sent_size(*pixels, tile, false, &off);
      p.pixels = &p.fitted;
      // The warning is for tiles whose proportions were off and that were therefore cropped; a
      // plain size difference is corrected silently.
      if (off && options.warnings != nullptr) {
        options.warnings->push_back(fmt::format(
            "Tile {} came back at {}x{} instead of {}x{}; it was fitted without distortion and centre-cropped.",
            tile.name, pixels->width(), pixels->height(), tile.tile_w, tile.tile_h));
      }
    }
    p.ramps = ramps_of(tile, plan);
    p.ramp4.resize(p.ramps.horizontal.size() * 4);
    for (std::size_t x = 0; x < p.ramps.horizontal.size(); ++x) {
      std::fill_n(p.ramp4.begin() + static_cast<std::ptrdiff_t>(4 * x), 4, p.ramps.horizontal[x]);
    }
  }

  PixelArray out(as_int(plan.output_height), as_int(plan.output_width), 8);
  const std::int64_t width = plan.output_width;
  const std::int64_t band_rows = std::min(BAND_ROWS, plan.output_height);
  // For a 2000 pixel wide output this is 64 x 2000 x 4 floats, about 2 MB, whatever the height.
  std::vector<float> sums(static_cast<std::size_t>(band_rows * width * 4));
  std::vector<float> weights(static_cast<std::size_t>(band_rows * width));
  std::int64_t holes = 0;
  for (std::int64_t band = 0; band < plan.output_height; band += band_rows) {
    const std::int64_t band_end = std::min(plan.output_height, band + band_rows);
    // The buffers are reused, so sums left from the previous band would leak into this one.
    std::fill(sums.begin(), sums.end(), 0.0f);
    std::fill(weights.begin(), weights.end(), 0.0f);
    for (const Prepared& p : prepared) {
      const RowRange rows = shared_rows(*p.tile, band, band_end);
      for (std::int64_t y = rows.start; y < rows.end; ++y) {
        // The valid area starts at the tile's row 0 and column 0, where cut_tiles put it, so the
        // padding is not read.
        const std::int64_t local = y - p.tile->out_y0;
        const float vertical = p.ramps.vertical[static_cast<std::size_t>(local)];
        float* sum_row = sums.data() + ((y - band) * width + p.tile->out_x0) * 4;
        float* weight_row = weights.data() + (y - band) * width + p.tile->out_x0;
        if (p.pixels->bit_depth() == 16) {
          // The pointer counts samples, and the row stride is the tile's full width with its
          // padding, not the valid width.
          accumulate_row(p.pixels->data16() + local * p.pixels->width() * 4, p.ramp4.data(), p.ramps.horizontal.data(),
                         vertical, p.tile->valid_width(), sum_row, weight_row);
        } else {
          accumulate_row(p.pixels->row(as_int(local)), p.ramp4.data(), p.ramps.horizontal.data(), vertical,
                         p.tile->valid_width(), sum_row, weight_row);
        }
      }
    }
    for (std::int64_t y = band; y < band_end; ++y) {
      const float* sum_row = sums.data() + (y - band) * width * 4;
      const float* weight_row = weights.data() + (y - band) * width;
      std::uint8_t* target = out.row(as_int(y));
      for (std::int64_t x = 0; x < width; ++x) {
        const float weight = weight_row[x];
        // The pixel is left unwritten, which does no harm because one hole makes the whole call
        // throw below. Counting goes on so that the message gives the total.
        if (weight <= NO_WEIGHT) {
          ++holes;
          continue;
        }
        // Dividing by the weight sum means the ramps need not add up to 1: levels 100 and 200 with
        // weights 0.25 and 0.5 give 125 / 0.75 = 166.7, stored as 166.
        for (int c = 0; c < 4; ++c) target[4 * x + c] = level(sum_row[4 * x + c] / weight);
      }
    }
  }
  if (holes > 0) {
    throw ValueError(
        fmt::format("Blend masks leave {} uncovered pixels. This is a tile-plan bug, not a settings problem.", holes));
  }
  return out;
}

PixelArray cover_crop(const PixelArray& image, int width, int height) {
  // The larger of the two ratios makes both sides reach the target: 800x400 into 500x500 has 0.625
  // and 1.25, scales to 1000x500 and loses 250 columns on each side.
  const double factor = std::max(static_cast<double>(width) / std::max(1, image.width()),
                                 static_cast<double>(height) / std::max(1, image.height()));
  // The max covers a product that falls just short of the target through rounding, which would put
  // the window outside the image.
  const int scaled_w = std::max(width, static_cast<int>(std::ceil(image.width() * factor)));
  const int scaled_h = std::max(height, static_cast<int>(std::ceil(image.height() * factor)));
  const PixelArray scaled = resized(image, scaled_w, scaled_h, factor > 1.0 ? cv::INTER_LANCZOS4 : cv::INTER_AREA);
  return window(scaled, (scaled_w - width) / 2, (scaled_h - height) / 2, width, height);
}

PixelArray at_sent_size(const PixelArray& image, const TileRecord& tile, bool always_cover, bool* aspect_off) {
  const int width = as_int(tile.tile_w);
  const int height = as_int(tile.tile_h);
  const bool off = aspect_is_off(image, tile);
  // Set before the early return, so the caller gets an answer on every path.
  if (aspect_off != nullptr) *aspect_off = off;
  if (image.width() == width && image.height() == height) return image.clone();
  // Off proportions are cropped to avoid visible distortion; small differences are stretched,
  // which keeps the tile's borders and so its seams.
  if (always_cover || off) return cover_crop(image, width, height);
  return resized(image, width, height, cv::INTER_AREA);
}

PixelArray eight_bit(const PixelArray& image) {
  if (image.bit_depth() == 8) return image.clone();
  PixelArray out(image.height(), image.width(), 8);
  const std::uint16_t* in = image.data16();
  std::uint8_t* to = out.data();
  // The cast comes first so the product is formed in the wider type and does not overflow an int
  // on large images.
  const std::size_t count = static_cast<std::size_t>(image.width()) * image.height() * 4;
  for (std::size_t i = 0; i < count; ++i) to[i] = static_cast<std::uint8_t>(in[i] >> 8);
  return out;
}

}  // namespace tessary::imaging
