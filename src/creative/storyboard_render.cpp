/*
 * Draws a storyboard board as one BGRA raster and checks its frame texts for overflow. A layout
 * function gives the geometry in fractions of the board; each cell becomes a tile (background,
 * image, image border, texts, rounded corners, border) that is composited onto the surface,
 * followed by heading, caption and the group's border and corners. A whole board and a window of
 * it take the same path and pixel rounding, the window only shifting the origin. One BoardMemory
 * per drawing carries the memory figure along, and the warnings reuse the same geometry without
 * drawing.
 */
#include "creative/storyboard_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/json_numbers.hpp"
#include "creative/alpha_kernels.hpp"
#include "creative/compositor_state.hpp"
#include "creative/font_catalog.hpp"
#include "creative/internal/text_tile.hpp"
#include "creative/internal/tile_memory.hpp"
#include "creative/storyboard_document.hpp"
#include "creative/storyboard_layout.hpp"
#include "creative/text_layers.hpp"
#include "creative/text_layout.hpp"
#include "imaging/canvas_guard.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::creative {
namespace {

using core::Json;
using image_io::PixelArray;

// The order in which a frame's texts are drawn and checked. Each name is also the key of its
// region in the cell and, with an underscore added, the prefix of its style keys, so title reads
// title_font and title_size.
constexpr std::array<std::string_view, 4> FRAME_ROLES = {"number", "title", "description", "timing"};

double half_even(double value) { return imaging::round_half_even(value); }

int to_pixels(double value) {
  // Saturates at plus or minus 1e9, because casting a double outside int's range is undefined; two
  // such values still add up within an int. The negated comparison also sends NaN to the lower
  // limit instead of to the cast.
  const double r = half_even(value);
  if (!(r > -1e9)) return -1000000000;
  if (!(r < 1e9)) return 1000000000;
  return static_cast<int>(r);
}

double number(const Json& style, std::string_view key, double fallback = 0.0) {
  // A missing, null, unconvertible or non-finite value gives the fallback, so a bad style entry
  // does not stop a drawing and its NaN or infinity is not passed on to the pixel arithmetic.
  const Json* value = core::find_member(style, key);
  if (value == nullptr || value->is_null()) return fallback;
  try {
    const double out = core::float_of(*value);
    return std::isfinite(out) ? out : fallback;
  } catch (const Error&) {
    return fallback;
  }
}

std::string text(const Json& style, std::string_view key, std::string_view fallback = "") {
  const Json* value = core::find_member(style, key);
  if (value == nullptr || !value->is_string()) return std::string(fallback);
  return value->get<std::string>();
}

std::array<std::uint8_t, 4> color_of(const Json& style, std::string_view key) {
  // A missing or malformed colour becomes fully transparent. With alpha 0 draw_border returns at
  // once and draw_text_box leaves out its background, so such a colour draws nothing rather than
  // failing the board.
  try {
    return rgba(text(style, key, "#00000000"));
  } catch (const Error&) {
    return {0, 0, 0, 0};
  }
}

// The free memory the rasters of one drawing are checked against. The
// system's figure is read once, when the drawing starts: a read of
// /proc/meminfo costs about as much as drawing a small tile, and a board
// checks a few hundred rasters. Each check takes that figure less the bytes
// the drawing holds at the time (its surface, the frame tile being drawn),
// which a fresh read would no longer count as free, so every raster a fresh
// read would refuse for the board's own memory is still refused. With no
// figure at all every check passes, as the guard's own do.
class BoardMemory {
 public:
  BoardMemory() : free_(imaging::guard_memory_bytes()) {}
  BoardMemory(const BoardMemory&) = delete;
  BoardMemory& operator=(const BoardMemory&) = delete;

  void guard(std::int64_t width, std::int64_t height) const {
    if (!free_) return;
    imaging::guard_canvas({.width = width, .height = height, .channels = 4, .available_bytes = *free_ - held_});
  }

  // The same check for the text tiles drawn inside this drawing.
  internal::TileMemoryCheck check() const {
    return [this](std::int64_t width, std::int64_t height) { guard(width, height); };
  }

  // Counts a raster's bytes as taken while it is alive.
  class Held {
   public:
    // Takes at most what is left, so held_ stays within the figure: with 100 MB free and 90 MB
    // held, a 20 MB raster counts as 10 MB. The amount is kept in bytes_ so that the destructor
    // gives back what was taken and not the raster's full size. With no figure the count is 0.
    Held(BoardMemory& memory, const cv::Mat& raster)
        : memory_(memory),
          bytes_(std::min(memory.free_.value_or(0) - memory.held_, raster.total() * raster.elemSize())) {
      memory_.held_ += bytes_;
    }
    ~Held() { memory_.held_ -= bytes_; }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    BoardMemory& memory_;
    std::uint64_t bytes_;
  };

 private:
  std::optional<std::uint64_t> free_;
  std::uint64_t held_ = 0;  // never above *free_
};

// A raster filled with an RGBA colour, stored BGRA.
// Every pixel of a BGRA raster set to an RGBA colour, a word at a time.
void fill(cv::Mat& raster, const std::array<std::uint8_t, 4>& color) {
  // The colour comes as RGBA and is stored as BGRA. Copying the four bytes into the word gives
  // them that order in memory on either byte order.
  const std::uint8_t bytes[4] = {color[2], color[1], color[0], color[3]};
  std::uint32_t word = 0;
  std::memcpy(&word, bytes, 4);
  for (int y = 0; y < raster.rows; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(raster.ptr<std::uint8_t>(y));
    std::fill_n(row, raster.cols, word);
  }
}

cv::Mat filled(int width, int height, const std::array<std::uint8_t, 4>& color) {
  cv::Mat out(std::max(1, height), std::max(1, width), CV_8UC4);
  fill(out, color);
  return out;
}

// Copies row by row because the raster may be a view into a wider one, as from region_view, whose
// rows do not follow each other directly in memory.
PixelArray to_pixels(const cv::Mat& raster) {
  PixelArray out(raster.rows, raster.cols, 8);
  for (int y = 0; y < raster.rows; ++y) std::memcpy(out.row(y), raster.ptr(y), out.row_bytes());
  return out;
}

// Wraps the pixels without copying them: the PixelArray must outlive the view, and writing to the
// view writes to the array even though it was passed as const. draw_storyboard paints its result
// this way. The type is fixed to 8-bit BGRA, so a 16-bit array has to be converted first, as
// placed_raster does.
cv::Mat view_of(const PixelArray& pixels) {
  return cv::Mat(pixels.height(), pixels.width(), CV_8UC4, const_cast<std::uint8_t*>(pixels.data()));
}

// The corners of a rounded rectangle filling width x height, drawn at three
// times the size (a subpixel is inside when its centre is) and reduced by
// exact area averaging: only pixels within `reach` of two edges are not 255.
struct RoundedCorners {
  int width = 1;
  int height = 1;
  double r3 = 0.0;
  int reach = 0;

  // The radius is kept in subpixels and limited to half the shorter side: 10 x 4 with radius 5
  // gives min(15, 15, 6) = 6 subpixels, a reach of 2 pixels. The initializers run in the order the
  // members are declared, and r3 reads the clamped width and height while reach reads r3, so that
  // order must stay.
  RoundedCorners(int w, int h, double radius)
      : width(std::max(1, w)),
        height(std::max(1, h)),
        r3(std::min({3.0 * std::max(0.0, radius), 1.5 * width, 1.5 * height})),
        reach(r3 > 0.0 ? static_cast<int>(std::ceil(r3 / 3.0)) : 0) {}

  bool in_corner(int x, int y) const { return (x < reach || x >= width - reach) && (y < reach || y >= height - reach); }

  // Each of the pixel's 3 x 3 subpixel centres is pulled to the nearest point of the rectangle
  // shrunk by r3 and counts when it is within r3 of that point. For radius 1 on a 4 x 4 raster,
  // pixel (0, 0) has eight of its nine centres inside, as only (0.5, 0.5) lies too far from (3,
  // 3), so its coverage is (8 * 255 + 4) / 9 = 227.
  std::uint8_t coverage(int x, int y) const {
    if (!in_corner(x, y)) return 255;
    const double w3 = 3.0 * width;
    const double h3 = 3.0 * height;
    int count = 0;
    for (int j = 0; j < 3; ++j) {
      for (int i = 0; i < 3; ++i) {
        const double px = 3 * x + i + 0.5;
        const double py = 3 * y + j + 0.5;
        const double cx = px < r3 ? r3 : (px > w3 - r3 ? w3 - r3 : px);
        const double cy = py < r3 ? r3 : (py > h3 - r3 ? h3 - r3 : py);
        count += (px - cx) * (px - cx) + (py - cy) * (py - cy) <= r3 * r3 ? 1 : 0;
      }
    }
    return static_cast<std::uint8_t>((count * 255 + 4) / 9);
  }

  // Calls visit(x, y, coverage) for every pixel of the corner squares.
  template <typename Visit>
  void for_each_corner_pixel(Visit&& visit) const {
    // Rows and columns between the corner squares are jumped over. When the squares overlap, as
    // with width 5 and reach 3, the jump condition is false and each pixel is still visited once,
    // which matters because clip_rounded multiplies alpha in place. Without a radius the spans are
    // 0 and nothing is visited.
    const int span_x = std::min(reach, width);
    const int span_y = std::min(reach, height);
    for (int y = 0; y < height; ++y) {
      if (y >= span_y && y < height - span_y) continue;
      for (int x = 0; x < width; ++x) {
        if (x == span_x && x < width - span_x) x = width - span_x;
        visit(x, y, coverage(x, y));
      }
    }
  }
};

// One pixel of integer straight-alpha "over": `s` onto `d`, both BGRA.
inline void blend_pixel(std::uint8_t* d, const std::uint8_t* s) {
  const std::uint32_t sa = s[3];
  if (sa == 0) return;
  if (sa == 255) {
    std::memcpy(d, s, 4);
    return;
  }
  const std::uint32_t da = d[3];
  // Both scaled by 255: the source's weight and what shows of the target.
  const std::uint32_t ws = sa * 255;
  const std::uint32_t wd = da * (255 - sa);
  // For sa = 128 over an opaque target, ws is 32640, wd is 32385 and total 65025; colours 200 and
  // 100 then mix to 150, and alpha stays 255. total cannot be 0 here, since sa is at least 1, and
  // the largest numerator, about 16.6 million, fits 32 bits.
  const std::uint32_t total = ws + wd;
  for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * ws + d[c] * wd + total / 2) / total);
  d[3] = static_cast<std::uint8_t>((total + 127) / 255);
}

// Integer straight-alpha "over" of `source` onto `target` with its top-left
// at (left, top); what falls outside the target is cut off.
void composite(cv::Mat& target, const cv::Mat& source, int left, int top) {
  const int x0 = std::max(0, left);
  const int y0 = std::max(0, top);
  const int x1 = std::min(target.cols, left + source.cols);
  const int y1 = std::min(target.rows, top + source.rows);
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* d = target.ptr<std::uint8_t>(y) + 4 * x0;
    const std::uint8_t* s = source.ptr<std::uint8_t>(y - top) + 4 * (x0 - left);
    // Runs of opaque source pixels (a still, a filled tile) are copied
    // whole and runs of transparent ones skipped, as `blend_pixel` would do
    // one pixel at a time.
    for (int x = x0; x < x1;) {
      const std::uint8_t alpha = s[3];
      if (alpha == 255 || alpha == 0) {
        int run = 1;
        while (x + run < x1 && s[4 * run + 3] == alpha) ++run;
        if (alpha == 255) std::memcpy(d, s, 4 * static_cast<std::size_t>(run));
        x += run;
        d += 4 * run;
        s += 4 * run;
        continue;
      }
      blend_pixel(d, s);
      ++x;
      d += 4;
      s += 4;
    }
  }
}

struct PixelRect {
  int x = 0, y = 0, width = 1, height = 1;
};

// Position and size are rounded separately, so the right edge may differ by a pixel from the
// rounded sum: on 100 pixels, x = 0.104 and width = 0.104 become 10 and 10, ending at 20, where
// 20.8 would round to 21. Drawing, shot window and warnings go through this function and so agree
// on the pixels. A size comes out as at least 1.
PixelRect pixel_rect(const BoardRegion& region, double width, double height) {
  return {to_pixels(region.x * width), to_pixels(region.y * height), std::max(1, to_pixels(region.width * width)),
          std::max(1, to_pixels(region.height * height))};
}

double clamped_radius(double radius, int width, int height) {
  return std::max(0.0, std::min({radius, width / 2.0, height / 2.0}));
}

// A percent radius is taken of the shorter side: 10 on 300 x 200 pixels gives 20. Whatever the
// mode, the result ends between 0 and half the shorter side.
double mode_radius(const Json& style, std::string_view key, std::string_view mode_key, int width, int height) {
  double radius = number(style, key);
  if (text(style, mode_key, "pixels") == "percent") radius = radius * std::min(width, height) / 100.0;
  return clamped_radius(radius, width, height);
}

// "0042"-style zero padding after any sign, as text zero-filling does.
std::string zero_filled(std::int64_t value, std::int64_t width) {
  // Works on the magnitude alone; value + 1 is formed before negating because the smallest 64-bit
  // integer has no positive counterpart.
  std::string digits =
      value < 0 ? std::to_string(static_cast<unsigned long long>(-(value + 1)) + 1ull) : std::to_string(value);
  const std::size_t wanted = static_cast<std::size_t>(std::clamp<std::int64_t>(width, 0, 64));
  const std::size_t sign = value < 0 ? 1 : 0;
  // For -7 and a width of 4 the sign takes one place, so two zeros go before the digit: -007. The
  // width is capped at 64, which keeps a huge padding value from asking for a huge string.
  if (digits.size() + sign < wanted) digits.insert(0, wanted - digits.size() - sign, '0');
  return (value < 0 ? "-" : "") + digits;
}

std::int64_t integer(const Json& style, std::string_view key, std::int64_t fallback) {
  const Json* value = core::find_member(style, key);
  if (value == nullptr) return fallback;
  try {
    return core::int_of(*value);
  } catch (const Error&) {
    return fallback;
  }
}

// The text a frame's role shows.
std::string role_value(std::string_view role, const Json& frame, const Json& style, std::size_t index,
                       const std::string& group_id, const StoryboardTexts* texts) {
  // The shot number comes from the frame's position on the board: with start 1, padding 2 and
  // prefix S, index 4 shows S05. Number and timing are computed and skip the texts map; a title or
  // description found there under its group, frame and role wins over the frame's own, even when
  // it is empty.
  if (role == "number") {
    return text(style, "number_prefix") +
           zero_filled(integer(style, "number_start", 1) + static_cast<std::int64_t>(index),
                       integer(style, "number_padding", 2));
  }
  if (role == "timing") return format_shot_time(number(frame, "duration"));
  const std::string frame_id = text(frame, "frame_id");
  if (texts != nullptr) {
    const std::string key = "storyboard." + group_id + "." + frame_id + "." + std::string(role);
    if (auto found = texts->find(key); found != texts->end()) return found->second;
  }
  return text(frame, role);
}

const Json& frames_of(const Json& board) {
  static const Json empty = Json::array();
  const Json* frames = core::find_member(board, "frames");
  return frames != nullptr && frames->is_array() ? *frames : empty;
}

const Json& style_of(const Json& board) {
  static const Json empty = Json::object();
  const Json* style = core::find_member(board, "style");
  return style != nullptr && style->is_object() ? *style : empty;
}

// Calls `visit(index, cell, frame, merged style)` for each laid-out frame in
// board order.
template <typename Visit>
void for_each_cell(const Json& board, const BoardGeometry& geometry, Visit&& visit) {
  const Json& frames = frames_of(board);
  // Cells and frames are paired by position, not by frame_id, so the layout has to keep the
  // frames' order. The shorter of the two lists ends the walk; a degenerate layout without cells
  // visits nothing.
  for (std::size_t i = 0; i < geometry.cells.size() && i < frames.size(); ++i) {
    visit(i, geometry.cells[i], frames[i], frame_style(board, frames[i]));
  }
}

struct SurfaceSize {
  double width = 1;
  double height = 1;
};

// The stretch applies to the height alone: a 1920 x 1080 canvas at scale 0.5 and stretch 1.5 gives
// 960 x 810. Both sides are rounded here and are at least 1, so the later casts to int drop no
// fraction.
SurfaceSize surface_size(const Layer& layer, double canvas_width, double canvas_height) {
  return {std::max(1.0, half_even(canvas_width * layer.scale)),
          std::max(1.0, half_even(canvas_height * layer.scale * layer.stretch))};
}

const FontCatalog& catalog_or_process(const FontCatalog* catalog) {
  return catalog != nullptr ? *catalog : process_font_catalog();
}

// The text layer tile of a region; its top-left width x height is the
// region's raster (`region_view`).
PixelArray text_region_tile(std::string_view value, const Json& style, std::string_view role, int width, int height,
                            const FontCatalog& catalog, const BoardMemory& memory) {
  const std::string prefix = std::string(role) + "_";
  const double size = number(style, prefix + "size", 12.0);
  // The tile is made at least as tall as the font size, and the size is passed as a fraction of
  // that height. With size 24, a region 100 high gives 0.24; a region 10 high gives a tile 24 high
  // and a fraction of 1, of which region_view keeps the top 10 rows. So a region too low for its
  // font clips the text instead of shrinking it.
  const int text_height = std::max(height, static_cast<int>(std::min(1e9, std::ceil(size))));
  const int canvas_width = std::max(8, width);
  const int canvas_height = std::max(8, text_height);
  TextSettings settings;
  settings.content = std::string(value);
  settings.font_family = text(style, prefix + "font", std::string(DEFAULT_FONT_FAMILY));
  settings.font_size = size / text_height;
  settings.weight = integer(style, prefix + "weight", 400);
  settings.line_height = number(style, prefix + "line_height", 1.2);
  settings.letter_spacing = number(style, prefix + "spacing");
  settings.align = text(style, prefix + "align", "left");
  settings.color = text(style, prefix + "color", "#ffffffff");
  settings.wrap_width = 1.0;
  settings.frame_width = 1.0;
  settings.frame_height = 1.0;
  settings.box_height = 1.0;
  Layer layer = Layer::with_id("storyboard-text");
  layer.kind = "text";
  layer.text = std::move(settings);
  return internal::render_text_tile(layer, canvas_width, canvas_height, std::nullopt, &catalog, memory.check());
}

cv::Mat region_view(const PixelArray& tile, int width, int height) {
  return view_of(tile)(cv::Rect(0, 0, std::min(width, tile.width()), std::min(height, tile.height())));
}

// A raster of the region filled with the role's background, the text over
// it, composited onto `target` at (x, y). Over a transparent background the
// text goes straight onto the target: "over" a transparent raster changes
// nothing.
void draw_text_box(cv::Mat& target, int x, int y, std::string_view value, const Json& style, std::string_view role,
                   int width, int height, const FontCatalog& catalog, const BoardMemory& memory) {
  memory.guard(width, height);
  const PixelArray text_tile = text_region_tile(value, style, role, width, height, catalog, memory);
  const auto background = color_of(style, std::string(role) + "_background");
  if (background[3] == 0) {
    composite(target, region_view(text_tile, width, height), x, y);
    return;
  }
  cv::Mat box = filled(width, height, background);
  composite(box, region_view(text_tile, width, height), 0, 0);
  composite(target, box, x, y);
}

// A solid border composited over `target` with its top-left at (left, top):
// the ring between the outer rounded mask and the inner one inset by
// round(t) with radius max(0, radius - t), its alpha the ring times the
// colour's alpha / 255, truncated. Only the band along the edges is visited:
// inside it both masks are full and the ring is empty.
void draw_solid_ring(cv::Mat& target, int left, int top, int width, int height,
                     const std::array<std::uint8_t, 4>& color, double t, double radius) {
  const RoundedCorners outer(width, height, radius);
  const int inset = to_pixels(t);
  const RoundedCorners inner(width - 2 * inset, height - 2 * inset, std::max(0.0, radius - t));
  // Bounds of the part where a row can jump from the left band to the right one, clear of the
  // corner squares of both masks. For 100 x 60 pixels, radius 10 and t = 4, the inset is 4 and the
  // inner mask is 92 x 52 with reach 6: low_x is 10, high_x 90, low_y 10 and high_y 50.
  const int low_x = std::max(inset + inner.reach, outer.reach);
  const int high_x = std::min(inset + inner.width - inner.reach, outer.width - outer.reach);
  const int low_y = std::max(inset + inner.reach, outer.reach);
  const int high_y = std::min(inset + inner.height - inner.reach, outer.height - outer.reach);
  auto ring_at = [&](int x, int y) {
    int ring = outer.coverage(x, y);
    const int ix = x - inset;
    const int iy = y - inset;
    if (ix >= 0 && iy >= 0 && ix < inner.width && iy < inner.height) ring -= inner.coverage(ix, iy);
    return std::clamp(ring, 0, 255);
  };
  for (int y = 0; y < outer.height; ++y) {
    const int ty = top + y;
    if (ty < 0 || ty >= target.rows) continue;
    std::uint8_t* row = target.ptr<std::uint8_t>(ty);
    const bool banded = y >= low_y && y < high_y && low_x < high_x;
    for (int x = 0; x < outer.width; ++x) {
      if (banded && x == low_x) x = high_x;
      const int tx = left + x;
      if (tx < 0 || tx >= target.cols) continue;
      const std::uint8_t pixel[4] = {color[2], color[1], color[0],
                                     static_cast<std::uint8_t>(ring_at(x, y) * color[3] / 255)};
      blend_pixel(row + 4 * tx, pixel);
    }
  }
}

cv::Mat border_raster(int width, int height, const std::array<std::uint8_t, 4>& color, double thickness,
                      std::string_view style, double radius) {
  cv::Mat out(std::max(1, height), std::max(1, width), CV_8UC4, cv::Scalar(0, 0, 0, 0));
  if (!(thickness > 0)) return out;
  const double t = std::min({thickness, width / 2.0, height / 2.0});
  if (style == "dashed" || style == "dotted") {
    // The dashed or dotted stroke follows its centre line, t / 2 inside the edge, so the corner
    // radius shrinks by t / 2 as well and the outer rim of the stroke still meets the rectangle's
    // edge.
    const double r = std::max(0.0, std::min({radius - t / 2.0, (width - t) / 2.0, (height - t) / 2.0}));
    std::vector<cv::Point2d> path;
    const std::array<cv::Point2d, 4> centres = {
        cv::Point2d(width - t / 2 - r, t / 2 + r), cv::Point2d(width - t / 2 - r, height - t / 2 - r),
        cv::Point2d(t / 2 + r, height - t / 2 - r), cv::Point2d(t / 2 + r, t / 2 + r)};
    // With y pointing down, the angles run clockwise from the top of the top right corner. Each
    // corner adds 25 points, 3.75 degrees apart; the straight sides are the segments between the
    // last point of one corner and the first of the next, and repeating the first point closes the
    // loop.
    for (std::size_t corner = 0; corner < 4; ++corner) {
      const double start = -90.0 + 90.0 * static_cast<double>(corner);
      for (int k = 0; k < 25; ++k) {
        const double angle = (start + k * 90.0 / 24.0) * M_PI / 180.0;
        path.emplace_back(centres[corner].x + r * std::cos(angle), centres[corner].y + r * std::sin(angle));
      }
    }
    path.push_back(path.front());
    const double unit = std::max(1.0, t);
    // For t = 4 a dash is 16 long with a gap of 8, and dots of diameter 4 start 10 apart.
    const double period = style == "dashed" ? 6.0 * unit : 2.5 * unit;
    // OpenCV's drawing calls write these four values as they are, without blending, so overlapping
    // pieces of a translucent border do not add up. The blending happens once, when draw_border
    // composites the finished raster.
    const cv::Scalar ink(color[2], color[1], color[0], color[3]);
    constexpr int SHIFT = 8;
    constexpr double SCALE = 1 << SHIFT;
    // OpenCV takes fixed point coordinates here, with SHIFT fractional bits: 10.5 becomes 2688.
    auto fixed = [&](const cv::Point2d& p) {
      return cv::Point(static_cast<int>(std::lround(p.x * SCALE)), static_cast<int>(std::lround(p.y * SCALE)));
    };
    const int line_width = std::max(1, to_pixels(t));
    double travelled = 0.0;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      const cv::Point2d a = path[i];
      const cv::Point2d b = path[i + 1];
      const double length = std::hypot(b.x - a.x, b.y - a.y);
      // Steps are at most one pixel long, so the pattern is tested often enough to hit each dash
      // and dot. Segments of no length, which a radius of 0 produces at the corners, still take
      // one step.
      const int steps = std::max(1, static_cast<int>(std::ceil(length)));
      for (int s = 0; s < steps; ++s) {
        const double f0 = static_cast<double>(s) / steps;
        const double f1 = static_cast<double>(s + 1) / steps;
        const cv::Point2d p0 = a + (b - a) * f0;
        // travelled carries the distance over from earlier segments, so the pattern runs on
        // through the corners and does not start again on each segment.
        const double phase = std::fmod(travelled + length * f0, period);
        if (style == "dotted") {
          if (phase < std::max(1.0, length / steps)) {
            cv::circle(out, fixed(p0), static_cast<int>(std::lround(t / 2.0 * SCALE)), ink, cv::FILLED, cv::LINE_8,
                       SHIFT);
          }
        } else if (phase < 4.0 * unit) {
          const cv::Point2d p1 = a + (b - a) * f1;
          if (line_width == 1) {
            cv::line(out, fixed(p0), fixed(p1), ink, 1, cv::LINE_8, SHIFT);
          } else {
            // A wide piece with square ends, so dashes keep their length.
            const double piece = std::hypot(p1.x - p0.x, p1.y - p0.y);
            const cv::Point2d across =
                piece > 0 ? cv::Point2d(-(p1.y - p0.y), p1.x - p0.x) * (line_width / 2.0 / piece) : cv::Point2d(0, 0);
            const std::array<cv::Point, 4> quad = {fixed(p0 + across), fixed(p1 + across), fixed(p1 - across),
                                                   fixed(p0 - across)};
            cv::fillConvexPoly(out, quad.data(), 4, ink, cv::LINE_8, SHIFT);
          }
        }
      }
      travelled += length;
    }
    return out;
  }
  draw_solid_ring(out, 0, 0, width, height, color, t, radius);
  return out;
}

// A border composited over `target` at (x, y); nothing for a border that
// draws nothing.
void draw_border(cv::Mat& target, int x, int y, int width, int height, const std::array<std::uint8_t, 4>& color,
                 double thickness, std::string_view style, double radius) {
  if (!(thickness > 0) || color[3] == 0) return;
  // A solid ring visits a pixel once and can be blended straight onto the target; dashed and
  // dotted pieces overlap and need a raster of their own first.
  if (style != "dashed" && style != "dotted") {
    draw_solid_ring(target, x, y, width, height, color, std::min({thickness, width / 2.0, height / 2.0}), radius);
    return;
  }
  composite(target, border_raster(width, height, color, thickness, style, radius), x, y);
}

// Multiplies alpha by the rounded mask of a full_width x full_height raster
// of which `raster` holds the part at (left, top); a mask without corners
// changes nothing.
void clip_rounded(cv::Mat& raster, double radius, bool round_nearest, int full_width, int full_height, int left,
                  int top) {
  if (!(radius > 0)) return;
  // The mask is built for the full raster and moved by left and top, so a window gets the same
  // corner alpha as the whole. round_nearest decides the last step: alpha 200 with coverage 127
  // makes 25400, which truncates to 99 and rounds to 100.
  const RoundedCorners corners(full_width, full_height, radius);
  corners.for_each_corner_pixel([&](int fx, int fy, std::uint8_t coverage) {
    const int x = fx - left;
    const int y = fy - top;
    if (x < 0 || y < 0 || x >= raster.cols || y >= raster.rows) return;
    std::uint8_t& alpha = raster.ptr<std::uint8_t>(y)[4 * x + 3];
    const unsigned product = static_cast<unsigned>(alpha) * coverage;
    alpha = static_cast<std::uint8_t>(round_nearest ? (product + 127) / 255 : product / 255);
  });
}

void clip_rounded(cv::Mat& raster, double radius, bool round_nearest) {
  clip_rounded(raster, radius, round_nearest, raster.cols, raster.rows, 0, 0);
}

// The part of `rect` inside `window`, in the same coordinates; empty
// (width or height 0) when they do not meet.
PixelRect intersection(const PixelRect& rect, const SurfaceWindow& window) {
  const int x0 = std::max(rect.x, window.x);
  const int y0 = std::max(rect.y, window.y);
  const int x1 = std::min(rect.x + rect.width, window.x + window.width);
  const int y1 = std::min(rect.y + rect.height, window.y + window.height);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

bool meets(const PixelRect& rect, const SurfaceWindow& window) {
  const PixelRect common = intersection(rect, window);
  return common.width > 0 && common.height > 0;
}

// A raster drawn in part: `pixels` holds the rectangle of the full raster
// whose top-left is (x, y) in the coordinates of what it is drawn onto.
struct PartRaster {
  cv::Mat pixels;
  int x = 0;
  int y = 0;
};

cv::Mat placed_raster(const PixelArray& source, const Json& transform, int width, int height,
                      std::string_view style_fit) {
  // The warp writes every pixel of `out`; only what shows nothing is cleared.
  cv::Mat out(std::max(1, height), std::max(1, width), CV_8UC4);
  const auto nothing = [&out] {
    out.setTo(cv::Scalar::all(0));
    return out;
  };
  const double scale = number(transform, "scale", 1.0);
  if (scale == 0.0 || source.empty()) return nothing();
  // The frame's own fit wins over the style's. A name other than fit or stretch is scaled like
  // cover, but only cover itself may leave out transparent padding.
  std::string mode = text(transform, "fit");
  if (mode.empty()) mode = std::string(style_fit);
  double left = 0, top = 0, source_width = source.width(), source_height = source.height();
  if (mode == "cover" && core::json_truthy(transform.value("ignore_transparent_padding", Json(false)))) {
    const AlphaBounds bounds = alpha_bounds(source);
    left = static_cast<double>(bounds.left);
    top = static_cast<double>(bounds.top);
    source_width = static_cast<double>(bounds.right - bounds.left);
    source_height = static_cast<double>(bounds.bottom - bounds.top);
  }
  // For a 400 x 300 source in a 200 x 100 region, fx is 0.5 and fy 0.333: fit takes the smaller
  // and shows 133 x 100, cover takes the larger and makes 200 x 150 cut to the region, and stretch
  // uses each factor on its own axis. A flip is a negative factor, which mirrors the source about
  // its centre because the translation below is built from that centre.
  const double fx = width / source_width;
  const double fy = height / source_height;
  const double base = mode == "fit" ? std::min(fx, fy) : std::max(fx, fy);
  double sx = (mode == "stretch" ? fx : base) * scale;
  double sy = (mode == "stretch" ? fy : base) * scale;
  if (core::json_truthy(transform.value("flip_h", Json(false)))) sx = -sx;
  if (core::json_truthy(transform.value("flip_v", Json(false)))) sy = -sy;
  const double angle = number(transform, "rotation") * M_PI / 180.0;
  const double c = std::cos(angle);
  const double s = std::sin(angle);
  const double a00 = c * sx, a10 = s * sx, a01 = -s * sy, a11 = c * sy;
  const double cx = left + source_width / 2.0;
  const double cy = top + source_height / 2.0;
  // Chooses the translation that puts the source's centre on the region's centre, moved by x and y
  // as fractions of the region. With a width of 200 and x = 0.1 the centre lands at 120. Rotation,
  // scale and flips therefore act about the image's own centre and do not shift it.
  const double tx = width * (0.5 + number(transform, "x")) - (a00 * cx + a01 * cy);
  const double ty = height * (0.5 + number(transform, "y")) - (a10 * cx + a11 * cy);

  // Only the part of the source that lands in the region is converted: the
  // region's corners mapped back, widened by the filter's reach.
  const double det = a00 * a11 - a01 * a10;
  // The determinant equals sx * sy. A map this close to flat has no usable inverse for the corner
  // mapping below, and the negated test catches NaN too.
  if (!(std::abs(det) > 1e-12)) return nothing();
  double min_x = 1e300, min_y = 1e300, max_x = -1e300, max_y = -1e300;
  for (const auto& [px, py] : {std::pair{0.0, 0.0}, std::pair{double(width), 0.0}, std::pair{0.0, double(height)},
                               std::pair{double(width), double(height)}}) {
    const double dx = px - tx;
    const double dy = py - ty;
    const double sxp = (a11 * dx - a01 * dy) / det;
    const double syp = (-a10 * dx + a00 * dy) / det;
    min_x = std::min(min_x, sxp);
    max_x = std::max(max_x, sxp);
    min_y = std::min(min_y, syp);
    max_y = std::max(max_y, syp);
  }
  const int x0 = static_cast<int>(std::clamp(std::floor(min_x) - 2.0, 0.0, double(source.width())));
  const int y0 = static_cast<int>(std::clamp(std::floor(min_y) - 2.0, 0.0, double(source.height())));
  const int x1 = static_cast<int>(std::clamp(std::ceil(max_x) + 3.0, 0.0, double(source.width())));
  const int y1 = static_cast<int>(std::clamp(std::ceil(max_y) + 3.0, 0.0, double(source.height())));
  if (x1 <= x0 || y1 <= y0) return nothing();
  // The crop starts at (x0, y0), so the translation gains the mapped offset of that point; without
  // it the image would shift by the cropped amount.
  const cv::Matx23d map(a00, a01, tx + a00 * x0 + a01 * y0, a10, a11, ty + a10 * x0 + a11 * y0);

  // Premultiplied samples in 0..1; 16-bit sources lose their low byte.
  cv::Mat bytes;
  if (source.bit_depth() == 16) {
    bytes.create(y1 - y0, x1 - x0, CV_8UC4);
    for (int y = y0; y < y1; ++y) {
      const std::uint16_t* p = source.data16() + (static_cast<std::size_t>(y) * source.width() + x0) * 4;
      std::uint8_t* d = bytes.ptr<std::uint8_t>(y - y0);
      for (int k = 0; k < (x1 - x0) * 4; ++k) d[k] = static_cast<std::uint8_t>(p[k] >> 8);
    }
  } else {
    bytes = view_of(source)(cv::Rect(x0, y0, x1 - x0, y1 - y0));
  }
  cv::Mat premultiplied;
  bytes.convertTo(premultiplied, CV_32FC4, 1.0 / 255.0);
  // An opaque still (most are) is its own premultiplied form.
  // Each row's pixels are ANDed as whole words, which vectorises; only the
  // alpha bytes of the result are looked at.
  bool opaque = true;
  for (int y = 0; y < bytes.rows && opaque; ++y) {
    const std::uint8_t* p = bytes.ptr<std::uint8_t>(y);
    std::uint32_t all = 0xFFFFFFFFu;
    int x = 0;
#if defined(__SSE2__)
    __m128i four = _mm_set1_epi32(-1);
    for (; x + 4 <= bytes.cols; x += 4) {
      four = _mm_and_si128(four, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * x)));
    }
    std::uint32_t words[4];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words), four);
    all = words[0] & words[1] & words[2] & words[3];
#endif
    for (; x < bytes.cols; ++x) {
      std::uint32_t word = 0;
      std::memcpy(&word, p + 4 * x, 4);
      all &= word;
    }
    std::uint8_t lanes[4];
    std::memcpy(lanes, &all, 4);
    opaque = lanes[3] == 255;
  }
  // Multiplying colour by alpha before the warp keeps the hidden colour of transparent pixels from
  // bleeding into their neighbours when samples are interpolated.
  if (!opaque) {
    for (int y = 0; y < premultiplied.rows; ++y) {
      float* d = premultiplied.ptr<float>(y);
      for (int x = 0; x < premultiplied.cols; ++x, d += 4) {
        d[0] *= d[3];
        d[1] *= d[3];
        d[2] *= d[3];
      }
    }
  }
  cv::Mat warped;
  // The map goes from source to region; OpenCV inverts it itself, as WARP_INVERSE_MAP is not
  // given. Samples outside the source count as transparent black, so the image's edges fade out
  // without darkening once the colour is divided by alpha again.
  cv::warpAffine(premultiplied, warped, cv::Mat(map), out.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar::all(0));
  // Where alpha is full the colour needs no division; the rest (edges,
  // transparent parts) is divided by its alpha. saturate_cast rounds to the
  // nearest value, ties to even.
  warped.convertTo(out, CV_8UC4, 255.0);
  for (int y = 0; y < out.rows; ++y) {
    const float* w = warped.ptr<float>(y);
    std::uint8_t* p = out.ptr<std::uint8_t>(y);
    for (int x = 0; x < out.cols; ++x, w += 4, p += 4) {
      const float alpha = w[3];
      if (alpha >= 1.0f) continue;
      // A premultiplied 0.2 at alpha 0.5 becomes 0.2 * 510 = 102. Where alpha is practically 0 the
      // colour is set to 0 rather than divided by it. The alpha byte was already written by
      // convertTo.
      const float inverse = alpha > 1e-8f ? 255.0f / alpha : 0.0f;
      for (int k = 0; k < 3; ++k) p[k] = cv::saturate_cast<std::uint8_t>(w[k] * inverse);
    }
  }
  return out;
}

// One frame's tile, drawn at its own size; with a window (surface
// coordinates), only the tile's part inside it (empty when they do not
// meet). Every step below changes a tile pixel from that pixel alone, so the
// part equals the same pixels of the whole tile; a text region outside the
// part is not drawn at all.
PartRaster frame_tile(const BoardCell& cell, const PixelRect& tile_rect, const Json& frame, const Json& style,
                      std::size_t index, const std::string& group_id, const StoryboardSources& sources,
                      const StoryboardTexts* texts, const SurfaceSize& surface, const FontCatalog& catalog,
                      const SurfaceWindow* window, BoardMemory& memory) {
  memory.guard(tile_rect.width, tile_rect.height);
  const double frame_radius = mode_radius(style, "radius", "radius_mode", tile_rect.width, tile_rect.height);
  auto background = color_of(style, "background");
  background[3] = static_cast<std::uint8_t>(
      std::clamp(half_even(background[3] * number(style, "background_opacity", 1.0)), 0.0, 255.0));
  // The drawn part in tile coordinates: (ox, oy) is its top-left.
  PixelRect part{0, 0, tile_rect.width, tile_rect.height};
  if (window != nullptr) {
    part = intersection(tile_rect, *window);
    if (part.width == 0 || part.height == 0) return {};
    part.x -= tile_rect.x;
    part.y -= tile_rect.y;
  }
  const int ox = part.x;
  const int oy = part.y;
  const SurfaceWindow local{part.x, part.y, part.width, part.height};
  cv::Mat tile = filled(part.width, part.height, background);
  const BoardMemory::Held held_tile(memory, tile);
  auto relative = [&](const BoardRegion& region) {
    // The region is rounded on the surface first and only then made relative to the tile. Rounding
    // a tile-relative fraction could land a pixel away from where the warnings and the shot window
    // place it.
    PixelRect rect = pixel_rect(region, surface.width, surface.height);
    rect.x -= tile_rect.x;
    rect.y -= tile_rect.y;
    return rect;
  };

  double image_radius = 0.0;
  std::optional<PixelRect> box;
  if (auto found = cell.regions.find("image_box"); found != cell.regions.end()) {
    box = relative(found->second);
    memory.guard(box->width, box->height);
    image_radius = mode_radius(style, "image_radius", "image_radius_mode", box->width, box->height);
    cv::Mat backing = filled(box->width, box->height, color_of(style, "image_background"));
    clip_rounded(backing, image_radius, false);
    composite(tile, backing, box->x - ox, box->y - oy);
  }
  const std::string frame_id = text(frame, "frame_id");
  if (auto found = cell.regions.find("image"); found != cell.regions.end()) {
    const auto source = sources.find("storyboard." + group_id + "." + frame_id + ".image");
    if (source != sources.end() && source->second != nullptr) {
      const PixelRect image = relative(found->second);
      memory.guard(image.width, image.height);
      static const Json no_transform = Json::object();
      const Json* transform = core::find_member(frame, "image");
      cv::Mat shot =
          placed_raster(*source->second, transform != nullptr && transform->is_object() ? *transform : no_transform,
                        image.width, image.height, text(style, "fit", "cover"));
      // Keeps the shot's corners concentric with the box's: an image radius of 12 with a border of
      // 2 and a padding of 4 leaves 6.
      const double inner_radius =
          std::max(0.0, image_radius - number(style, "image_border_width") - number(style, "image_padding"));
      clip_rounded(shot, inner_radius, true);
      composite(tile, shot, image.x - ox, image.y - oy);
    }
  }
  if (box) {
    draw_border(tile, box->x - ox, box->y - oy, box->width, box->height, color_of(style, "image_border_color"),
                number(style, "image_border_width"), text(style, "image_border_style", "solid"), image_radius);
  }
  for (std::string_view role : FRAME_ROLES) {
    auto found = cell.regions.find(role);
    if (found == cell.regions.end()) continue;
    const PixelRect region = relative(found->second);
    if (window != nullptr && !meets(region, local)) continue;
    draw_text_box(tile, region.x - ox, region.y - oy, role_value(role, frame, style, index, group_id, texts), style,
                  role, region.width, region.height, catalog, memory);
  }
  // Clipping comes after everything inside the tile, so image and texts are cut at the rounded
  // corners too. The border follows because its ring already has the same outer mask; clipped as
  // well, its corner pixels would lose coverage twice.
  clip_rounded(tile, frame_radius, true, tile_rect.width, tile_rect.height, ox, oy);
  draw_border(tile, -ox, -oy, tile_rect.width, tile_rect.height, color_of(style, "border_color"),
              number(style, "border_width"), text(style, "border_style", "solid"), frame_radius);
  return {tile, tile_rect.x + ox, tile_rect.y + oy};
}

// The board's surface, or with a window only its part inside it (see
// `frame_tile`).
PixelArray draw_storyboard(const Layer& layer, int canvas_width, int canvas_height, const StoryboardSources& sources,
                           const StoryboardTexts* texts, const BoardLayout& layout, const FontCatalog* catalog,
                           const SurfaceWindow* window) {
  const SurfaceSize surface = surface_size(layer, canvas_width, canvas_height);
  // On a 1920 x 1080 canvas the limit is 8,294,400 pixels. It and the memory check below apply to
  // the full surface, also when only a window is to be drawn.
  if (surface.width * surface.height > 4.0 * canvas_width * static_cast<double>(canvas_height)) {
    throw ValueError("Storyboard group exceeds four canvas areas; reduce its width or height");
  }
  BoardMemory memory;
  memory.guard(static_cast<std::int64_t>(surface.width), static_cast<std::int64_t>(surface.height));
  static const Json no_board = Json::object();
  const Json& board = layer.storyboard ? *layer.storyboard : no_board;
  const Json& board_style = style_of(board);
  const FontCatalog& fonts = catalog_or_process(catalog);
  const int width = static_cast<int>(surface.width);
  const int height = static_cast<int>(surface.height);
  PixelRect part{0, 0, width, height};
  if (window != nullptr) {
    part = intersection(part, *window);
    if (part.width == 0 || part.height == 0) throw ValueError("Storyboard window lies outside the board");
  }
  const SurfaceWindow drawn{part.x, part.y, part.width, part.height};

  auto background = color_of(board_style, "group_background");
  const double opacity = number(board_style, "group_opacity", 1.0);
  if (opacity != 1.0)
    background[3] = static_cast<std::uint8_t>(std::clamp(half_even(background[3] * opacity), 0.0, 255.0));
  // canvas is a view of surface_pixels, so the drawing steps below write into the array that is
  // returned. The fill sets each pixel before anything is blended onto it.
  PixelArray surface_pixels = internal::tile_pixels(part.height, part.width, false);
  cv::Mat canvas = view_of(surface_pixels);
  const BoardMemory::Held held_surface(memory, canvas);
  fill(canvas, background);

  // The layout gets the full surface size even for a window, so the geometry does not depend on
  // which part is drawn.
  const BoardGeometry geometry = layout(board, surface.width, surface.height);
  for_each_cell(board, geometry, [&](std::size_t i, const BoardCell& cell, const Json& frame, const Json& style) {
    const PixelRect rect = pixel_rect(cell.cell, surface.width, surface.height);
    if (window != nullptr && !meets(rect, drawn)) return;
    const PartRaster tile = frame_tile(cell, rect, frame, style, i, layer.layer_id, sources, texts, surface, fonts,
                                       window ? &drawn : nullptr, memory);
    if (tile.pixels.empty()) return;
    composite(canvas, tile.pixels, tile.x - part.x, tile.y - part.y);
  });
  // Heading and caption come after the cells and lie over them where they overlap. Their text is
  // read from the board itself, not from the texts map.
  for (const auto& [role, region] : {std::pair{std::string_view("heading"), geometry.heading},
                                     std::pair{std::string_view("caption"), geometry.caption}}) {
    if (!region) continue;
    const PixelRect rect = pixel_rect(*region, surface.width, surface.height);
    if (window != nullptr && !meets(rect, drawn)) continue;
    draw_text_box(canvas, rect.x - part.x, rect.y - part.y, text(board, role), board_style, role, rect.width,
                  rect.height, fonts, memory);
  }
  const double group_radius = number(board_style, "group_radius");
  // The offsets put the full board's border in the part's coordinates. Here the clip comes last,
  // so background, cells, texts and border are all cut by the group's corners. The group radius is
  // in pixels and has no percent mode.
  draw_border(canvas, -part.x, -part.y, width, height, color_of(board_style, "group_border_color"),
              number(board_style, "group_border_width"), text(board_style, "group_border_style", "solid"),
              group_radius);
  clip_rounded(canvas, group_radius, true, width, height, part.x, part.y);
  return surface_pixels;
}

}  // namespace

namespace {

BoardRegion board_region(const StoryboardRegion& r) { return BoardRegion{r.x, r.y, r.width, r.height}; }

}  // namespace

// Regions move from optional members to a map keyed by name. An absent one is left out of the map,
// which the drawing code and the warnings take as nothing to draw or check, so the keys must match
// the names looked up there.
BoardGeometry board_geometry(const StoryboardLayout& layout) {
  BoardGeometry geometry;
  if (layout.heading) geometry.heading = board_region(*layout.heading);
  if (layout.caption) geometry.caption = board_region(*layout.caption);
  geometry.cells.reserve(layout.cells.size());
  for (const StoryboardCell& cell : layout.cells) {
    BoardCell& out = geometry.cells.emplace_back();
    out.frame_id = cell.frame_id;
    out.cell = board_region(cell.frame);
    const StoryboardCellRegions& r = cell.regions;
    out.regions.emplace("image_box", board_region(r.image_box));
    out.regions.emplace("image", board_region(r.image));
    if (r.title) out.regions.emplace("title", board_region(*r.title));
    if (r.description) out.regions.emplace("description", board_region(*r.description));
    if (r.number) out.regions.emplace("number", board_region(*r.number));
    if (r.timing) out.regions.emplace("timing", board_region(*r.timing));
  }
  return geometry;
}

const BoardLayout& storyboard_board_layout() {
  static const BoardLayout layout = [](const core::Json& board, double width, double height) {
    return board_geometry(storyboard_layout(board, width, height));
  };
  return layout;
}

std::string format_shot_time(double seconds) {
  if (!std::isfinite(seconds)) seconds = 0.0;
  // Rounds to hundredths before splitting off the minutes, so the seconds cannot print as 60.00:
  // 59.999 becomes 6000 hundredths and shows 01:00.00, while 75.5 shows 01:15.50. There is no hour
  // field; 3600 seconds show as 60:00.00.
  const double hundredths = half_even(std::clamp(seconds, -1e15, 1e15) * 100.0);
  const double minutes = std::floor(hundredths / 6000.0);
  const double rest = (hundredths - minutes * 6000.0) / 100.0;
  return fmt::format("{:02.0f}:{:05.2f}", minutes, rest);
}

std::vector<std::uint8_t> rounded_mask(int width, int height, double radius) {
  const RoundedCorners corners(width, height, radius);
  std::vector<std::uint8_t> mask(static_cast<std::size_t>(corners.width) * static_cast<std::size_t>(corners.height),
                                 255);
  corners.for_each_corner_pixel([&](int x, int y, std::uint8_t coverage) {
    mask[static_cast<std::size_t>(y) * static_cast<std::size_t>(corners.width) + static_cast<std::size_t>(x)] =
        coverage;
  });
  return mask;
}

PixelArray border_image(int width, int height, std::string_view color, double thickness, std::string_view style,
                        double radius) {
  // Reads a fresh memory figure, as no board drawing is under way here. rgba is called directly,
  // so unlike in a board drawing a malformed colour raises its error.
  BoardMemory().guard(width, height);
  return to_pixels(border_raster(width, height, rgba(color), thickness, style, radius));
}

PixelArray placed_image(const PixelArray& source, const Json& transform, int width, int height,
                        std::string_view style_fit) {
  BoardMemory().guard(width, height);
  return to_pixels(placed_raster(source, transform, width, height, style_fit));
}

PixelArray text_region(std::string_view value, const Json& style, std::string_view role, int width, int height,
                       const FontCatalog* catalog) {
  const BoardMemory memory;
  memory.guard(width, height);
  const PixelArray tile = text_region_tile(value, style, role, width, height, catalog_or_process(catalog), memory);
  return to_pixels(region_view(tile, width, height));
}

PixelArray render_storyboard(const Layer& layer, int canvas_width, int canvas_height, const StoryboardSources& sources,
                             const StoryboardTexts* texts, const BoardLayout& layout, const FontCatalog* catalog) {
  return draw_storyboard(layer, canvas_width, canvas_height, sources, texts, layout, catalog, nullptr);
}

PixelArray render_storyboard_window(const Layer& layer, int canvas_width, int canvas_height,
                                    const StoryboardSources& sources, const StoryboardTexts* texts,
                                    const SurfaceWindow& window, const BoardLayout& layout,
                                    const FontCatalog* catalog) {
  return draw_storyboard(layer, canvas_width, canvas_height, sources, texts, layout, catalog, &window);
}

SurfaceWindow storyboard_shot_window(const Layer& layer, int canvas_width, int canvas_height, std::string_view key,
                                     const BoardLayout& layout) {
  const SurfaceSize surface = surface_size(layer, canvas_width, canvas_height);
  static const Json no_board = Json::object();
  const Json& board = layer.storyboard ? *layer.storyboard : no_board;
  const BoardGeometry geometry = layout(board, surface.width, surface.height);
  const SurfaceWindow whole{0, 0, static_cast<int>(surface.width), static_cast<int>(surface.height)};
  // Starts as an inside-out rectangle so that the first match sets all four sides. Several frames
  // with the same id widen it to cover each of their shots; with no match x1 stays 0 and the
  // default window is returned.
  int x0 = whole.width, y0 = whole.height, x1 = 0, y1 = 0;
  for_each_cell(board, geometry, [&](std::size_t, const BoardCell& cell, const Json& frame, const Json&) {
    if ("storyboard." + layer.layer_id + "." + text(frame, "frame_id") + ".image" != key) return;
    const auto image = cell.regions.find("image");
    if (image == cell.regions.end()) return;
    const PixelRect tile = pixel_rect(cell.cell, surface.width, surface.height);
    // frame_tile composites the shot onto its tile, so whatever lies outside the tile is not drawn
    // and must not count.
    const PixelRect shot = intersection(pixel_rect(image->second, surface.width, surface.height),
                                        SurfaceWindow{tile.x, tile.y, tile.width, tile.height});
    const PixelRect inside = intersection(shot, whole);
    if (inside.width == 0 || inside.height == 0) return;
    x0 = std::min(x0, inside.x);
    y0 = std::min(y0, inside.y);
    x1 = std::max(x1, inside.x + inside.width);
    y1 = std::max(y1, inside.y + inside.height);
  });
  if (x1 <= x0 || y1 <= y0) return {};
  return {x0, y0, x1 - x0, y1 - y0};
}

std::vector<StoryboardWarning> storyboard_warnings(const CompositorState& state, const StoryboardTexts* texts,
                                                   const BoardLayout& layout, const FontCatalog* catalog) {
  const FontCatalog& fonts = catalog_or_process(catalog);
  std::vector<StoryboardWarning> warnings;
  for (const Layer& layer : state.layers) {
    if (layer.kind != "storyboard" || !layer.storyboard) continue;
    const Json& board = *layer.storyboard;
    const SurfaceSize surface =
        surface_size(layer, static_cast<double>(state.width), static_cast<double>(state.height));
    const BoardGeometry geometry = layout(board, surface.width, surface.height);
    for_each_cell(board, geometry, [&](std::size_t i, const BoardCell& cell, const Json& frame, const Json& style) {
      for (std::string_view role : FRAME_ROLES) {
        auto found = cell.regions.find(role);
        if (found == cell.regions.end()) continue;
        const std::string prefix = std::string(role) + "_";
        auto warn = [&](const std::string& message) {
          warnings.push_back({layer.layer_id, cell.frame_id, fmt::format("Frame {} {}: {}", i + 1, role, message)});
        };
        const std::string family = text(style, prefix + "font", std::string(DEFAULT_FONT_FAMILY));
        if (!fonts.holds(family)) warn(fmt::format("Missing font {}; using {}", family, fonts.first_family()));
        const double size = number(style, prefix + "size", 12.0);
        const int font_pixels = std::clamp(to_pixels(size), 1, 0xFFFF);
        const double spacing = number(style, prefix + "spacing") * font_pixels;
        TextSettings settings;
        settings.font_family = family;
        settings.weight = integer(style, prefix + "weight", 400);
        const TextFont font = resolved_font(settings, font_pixels, fonts);
        const std::string value = role_value(role, frame, style, i, layer.layer_id, texts);
        const PixelRect region = pixel_rect(found->second, surface.width, surface.height);
        const std::vector<std::string> lines =
            wrapped_lines(font, value, static_cast<double>(region.width), spacing, "words");
        // At 20 pixels and a line height of 1.2 each line takes 24: in a region 60 high two lines
        // fit with 48 and three overflow with 72. Widths are measured only when the height fits,
        // to find a line that stays too wide after wrapping. One warning is enough per text, so
        // the loop stops at the first.
        const double advance = std::max(1.0, half_even(font_pixels * number(style, prefix + "line_height", 1.2)));
        bool overflow = static_cast<double>(lines.size()) * advance > region.height;
        for (std::size_t k = 0; k < lines.size() && !overflow; ++k) {
          overflow = text_width(font, lines[k], spacing) > region.width;
        }
        if (overflow) warn("Text overflows its region and is clipped; increase the region or change typography");
      }
    });
  }
  return warnings;
}

}  // namespace tessary::creative
