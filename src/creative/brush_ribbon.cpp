#include "creative/brush_ribbon.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/json_numbers.hpp"
#include "core/value.hpp"
#include "creative/separable_gaussian.hpp"

namespace tessary::creative {

namespace {

constexpr int SHIFT = 8;  // fractional bits of rasterised vertices
constexpr double ONE = 1 << SHIFT;

double number_of(const core::Json& stroke, std::string_view key, double fallback) {
  const core::Json* member = core::find_member(stroke, key);
  if (member == nullptr) return fallback;
  const double number = core::float_of(*member);
  if (!std::isfinite(number)) throw ValueError("Brush values must be finite");
  return number;
}

int stroke_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Blue, green, red of "#RRGGBB"; the document default for anything else.
std::array<double, 3> stroke_color(const core::Json* value) {
  std::string text = value != nullptr && value->is_string() ? value->get<std::string>() : "";
  if (text.size() != 7 || text[0] != '#' ||
      !std::all_of(text.begin() + 1, text.end(), [](char c) { return stroke_hex_digit(c) >= 0; })) {
    text = "#202027";
  }
  auto channel = [&](std::size_t at) {
    return (stroke_hex_digit(text[at]) * 16 + stroke_hex_digit(text[at + 1])) / 255.0;
  };
  return {channel(5), channel(3), channel(1)};
}

cv::Point fixed_point(double x, double y, double origin_x, double origin_y) {
  constexpr double MAGNITUDE_LIMIT = 1e9;
  return {static_cast<int>(std::clamp(std::nearbyint((x - origin_x) * ONE), -MAGNITUDE_LIMIT, MAGNITUDE_LIMIT)),
          static_cast<int>(std::clamp(std::nearbyint((y - origin_y) * ONE), -MAGNITUDE_LIMIT, MAGNITUDE_LIMIT))};
}

}  // namespace

BrushStroke BrushStroke::from_json(const core::Json& stroke) {
  const core::Json* points = stroke.is_object() ? core::find_member(stroke, "points") : nullptr;
  if (points == nullptr || !points->is_array()) throw ValueError("Invalid brush stroke");
  BrushStroke out;
  out.points.reserve(points->size());
  for (const auto& point : *points) {
    if (!point.is_array() || point.size() < 2) throw ValueError("Invalid brush point");
    const double x = core::float_of(point[0]);
    const double y = core::float_of(point[1]);
    const double pressure = point.size() > 2 ? core::float_of(point[2]) : 1.0;
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(pressure)) {
      throw ValueError("Brush values must be finite");
    }
    out.points.push_back({x, y, std::clamp(pressure, 0.0, 1.0)});
  }
  const core::Json* mode = core::find_member(stroke, "mode");
  const std::string mode_text = mode != nullptr && mode->is_string() ? mode->get<std::string>() : "paint";
  out.mode = mode_text == "erase"     ? StrokeMode::erase
             : mode_text == "restore" ? StrokeMode::restore
                                      : StrokeMode::paint;
  out.color = stroke_color(core::find_member(stroke, "color"));
  out.size = std::clamp(number_of(stroke, "size", 0.01), 0.0001, 2.0);
  out.opacity = std::clamp(number_of(stroke, "opacity", 1.0), 0.0, 1.0);
  out.hardness = std::clamp(number_of(stroke, "hardness", 1.0), 0.0, 1.0);
  out.taper = std::clamp(number_of(stroke, "taper", 0.0), 0.0, 1.0);
  const double version = number_of(stroke, "render_version", 1.0);
  out.render_version = version == 2.0 || version == 3.0 || version == 4.0 ? static_cast<int>(version) : 1;
  return out;
}

std::array<double, 3> stroke_paint_color(const BrushStroke& stroke, bool mask) noexcept {
  if (mask || stroke.mode == StrokeMode::restore) return {1.0, 1.0, 1.0};
  return stroke.color;
}

namespace {

// The "over" itself, inlined into the loops that lay whole rows.
[[gnu::always_inline]] inline void over(double* pixel, const std::array<double, 3>& color, double alpha) noexcept {
  const double old_alpha = pixel[3];
  const double new_alpha = alpha + old_alpha * (1.0 - alpha);
#if defined(__SSE2__)
  // Blue and green in one pair of lanes: the same correctly rounded
  // operations in the same order, so the same results, with half the
  // divisions' wait.
  if (new_alpha > 0.0) {
    const __m128d pair = _mm_div_pd(
        _mm_add_pd(_mm_mul_pd(_mm_loadu_pd(color.data()), _mm_set1_pd(alpha)),
                   _mm_mul_pd(_mm_mul_pd(_mm_loadu_pd(pixel), _mm_set1_pd(old_alpha)), _mm_set1_pd(1.0 - alpha))),
        _mm_set1_pd(new_alpha));
    pixel[2] = (color[2] * alpha + pixel[2] * old_alpha * (1.0 - alpha)) / new_alpha;
    _mm_storeu_pd(pixel, pair);
  } else {
    pixel[0] = pixel[1] = pixel[2] = 0.0;
  }
#else
  for (std::size_t ch = 0; ch < 3; ++ch) {
    pixel[ch] = new_alpha > 0.0 ? (color[ch] * alpha + pixel[ch] * old_alpha * (1.0 - alpha)) / new_alpha : 0.0;
  }
#endif
  pixel[3] = new_alpha;
}

}  // namespace

void lay_over(double* pixel, const std::array<double, 3>& color, double alpha) noexcept { over(pixel, color, alpha); }

RibbonPoints ribbon_points(const BrushStroke& stroke, int width, int height) {
  RibbonPoints result;
  if (stroke.points.empty()) return result;
  const double radius = stroke.size * std::min(width, height) / 2.0;
  const double spacing = std::max(0.75, 0.12 * radius);

  struct Kept {
    double x, y, pressure;
  };
  std::vector<Kept> kept;
  kept.reserve(stroke.points.size());
  const std::size_t last = stroke.points.size() - 1;
  for (std::size_t i = 0; i <= last; ++i) {
    const Kept point{stroke.points[i][0] * width, stroke.points[i][1] * height, stroke.points[i][2]};
    if (i == 0 || i == last || std::hypot(point.x - kept.back().x, point.y - kept.back().y) >= spacing) {
      kept.push_back(point);
    }
  }

  std::vector<double> distance(kept.size(), 0.0);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    distance[i] = distance[i - 1] + std::hypot(kept[i].x - kept[i - 1].x, kept[i].y - kept[i - 1].y);
  }
  const double length = distance.back();
  const double tip = length * stroke.taper / 2.0;
  result.points.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const double d = distance[i];
    const double edge = tip > 0.0 ? std::min({1.0, d / tip, (length - d) / tip}) : 1.0;
    const double envelope = length > spacing ? 0.08 + 0.92 * edge * edge * (3.0 - 2.0 * edge) : 1.0;
    const double half_width = std::max(0.35, radius * (0.2 + 0.8 * kept[i].pressure) * envelope);
    result.points.push_back({kept[i].x, kept[i].y, half_width});
  }
  result.sigma = radius * (1.0 - stroke.hardness) * 0.38;
  return result;
}

namespace {

constexpr std::size_t PIECES_BETWEEN_CANCEL_CHECKS = 256;

struct Region {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  double area() const { return static_cast<double>(x1 - x0) * (y1 - y0); }
};

// The stroke's region of interest, padded for its blur; none when empty.
std::optional<Region> ribbon_region(const RibbonPoints& ribbon, int width, int height) {
  if (ribbon.points.empty()) return std::nullopt;
  double min_x = ribbon.points[0].x - ribbon.points[0].half_width;
  double min_y = ribbon.points[0].y - ribbon.points[0].half_width;
  double max_x = ribbon.points[0].x + ribbon.points[0].half_width;
  double max_y = ribbon.points[0].y + ribbon.points[0].half_width;
  for (const RibbonPoint& p : ribbon.points) {
    min_x = std::min(min_x, p.x - p.half_width);
    min_y = std::min(min_y, p.y - p.half_width);
    max_x = std::max(max_x, p.x + p.half_width);
    max_y = std::max(max_y, p.y + p.half_width);
  }
  const double pad = 4.0 * ribbon.sigma + 2.0;
  // Clamped as doubles first: points may lie far outside the surface.
  Region region{static_cast<int>(std::clamp(std::floor(min_x - pad), 0.0, static_cast<double>(width))),
                static_cast<int>(std::clamp(std::floor(min_y - pad), 0.0, static_cast<double>(height))),
                static_cast<int>(std::clamp(std::ceil(max_x + pad), 0.0, static_cast<double>(width))),
                static_cast<int>(std::clamp(std::ceil(max_y + pad), 0.0, static_cast<double>(height)))};
  if (region.x1 <= region.x0 || region.y1 <= region.y0) return std::nullopt;
  return region;
}

// The pieces the outline is filled from, each with the tile it is drawn in:
// two triangles between consecutive points, then a round cap at each end.
class RibbonOutline {
 public:
  RibbonOutline(const RibbonPoints& ribbon, const Region& region) : points_(ribbon.points), region_(region) {
    const std::size_t count = points_.size();
    left_.resize(count);
    right_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      const RibbonPoint& before = points_[i == 0 ? 0 : i - 1];
      const RibbonPoint& after = points_[std::min(count - 1, i + 1)];
      const double theta = std::atan2(after.y - before.y, after.x - before.x);
      const double ox = -std::sin(theta) * points_[i].half_width;
      const double oy = std::cos(theta) * points_[i].half_width;
      left_[i] = {points_[i].x + ox, points_[i].y + oy};
      right_[i] = {points_[i].x - ox, points_[i].y - oy};
    }
  }

  // `triangle(tile, a, b, c)` for each triangle and `cap(tile, point)` for
  // each cap, in drawing order.
  template <typename Triangle, typename Cap>
  void visit(Triangle&& triangle, Cap&& cap) const {
    for (std::size_t i = 0; i + 1 < points_.size(); ++i) {
      triangle_piece(left_[i], left_[i + 1], right_[i], triangle);
      triangle_piece(right_[i], left_[i + 1], right_[i + 1], triangle);
    }
    cap_piece(points_.front(), cap);
    if (points_.size() > 1) cap_piece(points_.back(), cap);
  }

 private:
  Region tile(double lo_x, double lo_y, double hi_x, double hi_y) const {
    auto clip_x = [&](double v) {
      return static_cast<int>(std::clamp(v, static_cast<double>(region_.x0), static_cast<double>(region_.x1)));
    };
    auto clip_y = [&](double v) {
      return static_cast<int>(std::clamp(v, static_cast<double>(region_.y0), static_cast<double>(region_.y1)));
    };
    return {clip_x(std::floor(lo_x) - 1.0), clip_y(std::floor(lo_y) - 1.0), clip_x(std::ceil(hi_x) + 2.0),
            clip_y(std::ceil(hi_y) + 2.0)};
  }
  template <typename Triangle>
  void triangle_piece(const cv::Point2d& a, const cv::Point2d& b, const cv::Point2d& c, Triangle& triangle) const {
    triangle(tile(std::min({a.x, b.x, c.x}), std::min({a.y, b.y, c.y}), std::max({a.x, b.x, c.x}),
                  std::max({a.y, b.y, c.y})),
             a, b, c);
  }
  template <typename Cap>
  void cap_piece(const RibbonPoint& p, Cap& cap) const {
    cap(tile(p.x - p.half_width, p.y - p.half_width, p.x + p.half_width, p.y + p.half_width), p);
  }

  const std::vector<RibbonPoint>& points_;
  Region region_;
  std::vector<cv::Point2d> left_;
  std::vector<cv::Point2d> right_;
};

double tile_area(const Region& tile) { return tile.x1 > tile.x0 && tile.y1 > tile.y0 ? tile.area() : 0.0; }

// Draws every piece of the ribbon's outline into a zeroed tile of its own and
// hands it to `merge(tile, left, top)` (its top-left surface pixel), which
// takes the per-pixel maximum, so overlapping pieces never add up. Asks the
// cancellation check every few hundred pieces.
template <typename Merge>
void draw_outline(const RibbonPoints& ribbon, const Region& region, const CancelCheck& check_cancelled, Merge&& merge) {
  std::size_t pieces = 0;
  const auto drawn = [&](const Region& tile, auto&& draw) {
    if (++pieces % PIECES_BETWEEN_CANCEL_CHECKS == 0 && check_cancelled) check_cancelled();
    if (tile.x1 <= tile.x0 || tile.y1 <= tile.y0) return;
    cv::Mat target = cv::Mat::zeros(tile.y1 - tile.y0, tile.x1 - tile.x0, CV_8UC1);
    // Vertices are relative to the tile's top-left pixel centre.
    draw(target, tile.x0 + 0.5, tile.y0 + 0.5);
    merge(target, tile.x0, tile.y0);
  };
  RibbonOutline(ribbon, region)
      .visit(
          [&](const Region& tile, const cv::Point2d& a, const cv::Point2d& b, const cv::Point2d& c) {
            drawn(tile, [&](cv::Mat& target, double origin_x, double origin_y) {
              const cv::Point vertices[3] = {fixed_point(a.x, a.y, origin_x, origin_y),
                                             fixed_point(b.x, b.y, origin_x, origin_y),
                                             fixed_point(c.x, c.y, origin_x, origin_y)};
              cv::fillConvexPoly(target, vertices, 3, cv::Scalar(255), cv::LINE_AA, SHIFT);
            });
          },
          [&](const Region& tile, const RibbonPoint& p) {
            drawn(tile, [&](cv::Mat& target, double origin_x, double origin_y) {
              cv::circle(target, fixed_point(p.x, p.y, origin_x, origin_y),
                         static_cast<int>(std::nearbyint(p.half_width * ONE)), cv::Scalar(255), cv::FILLED, cv::LINE_AA,
                         SHIFT);
            });
          });
}

}  // namespace

std::optional<RibbonCoverage> ribbon_coverage(const BrushStroke& stroke, int width, int height,
                                              const CancelCheck& check_cancelled) {
  const RibbonPoints ribbon = ribbon_points(stroke, width, height);
  const std::optional<Region> found = ribbon_region(ribbon, width, height);
  if (!found) return std::nullopt;
  const Region region = *found;
  const int x0 = region.x0;
  const int y0 = region.y0;

  cv::Mat coverage = cv::Mat::zeros(region.y1 - y0, region.x1 - x0, CV_8UC1);
  draw_outline(ribbon, region, check_cancelled, [&](const cv::Mat& tile, int left, int top) {
    cv::Mat target = coverage(cv::Rect(left - x0, top - y0, tile.cols, tile.rows));
    cv::max(target, tile, target);
  });

  cv::Mat soft;
  coverage.convertTo(soft, CV_32F, 1.0 / 255.0);
  if (ribbon.sigma > 0.01) gaussian_blur(soft, soft, ribbon.sigma, cv::BORDER_CONSTANT, check_cancelled);
  RibbonCoverage result{region.x0, region.y0, region.x1, region.y1, {}};
  result.coverage.assign(soft.begin<float>(), soft.end<float>());
  return result;
}

double ribbon_operations(const BrushStroke& stroke, int width, int height) {
  const RibbonPoints ribbon = ribbon_points(stroke, width, height);
  const std::optional<Region> region = ribbon_region(ribbon, width, height);
  if (!region) return 0.0;
  // Each piece zeroes, fills and merges its tile; the region is converted,
  // blurred, copied out and laid.
  double operations = 4.0 * region->area();
  RibbonOutline(ribbon, *region)
      .visit([&](const Region& tile, const cv::Point2d&, const cv::Point2d&,
                 const cv::Point2d&) { operations += 3.0 * tile_area(tile); },
             [&](const Region& tile, const RibbonPoint&) { operations += 3.0 * tile_area(tile); });
  if (ribbon.sigma > 0.01)
    operations += gaussian_blur_operations(ribbon.sigma, region->x1 - region->x0, region->y1 - region->y0);
  return operations;
}

namespace {

// The side of the square cells a ribbon's coverage is kept in.
constexpr int CELL = 64;

// A ribbon's 8-bit coverage over its region, held only in the cells its
// pieces touched, so the work of a long thin stroke follows its own area
// instead of its bounding box.
class CellCoverage {
 public:
  explicit CellCoverage(const Region& region)
      : region_(region),
        columns_((region.x1 - region.x0 + CELL - 1) / CELL),
        rows_((region.y1 - region.y0 + CELL - 1) / CELL),
        cells_(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_)),
        extents_(cells_.size()) {}

  int columns() const { return columns_; }
  int rows() const { return rows_; }

  // The surface pixels of cell (column, row).
  Region bounds(int column, int row) const {
    const int x0 = region_.x0 + column * CELL;
    const int y0 = region_.y0 + row * CELL;
    return {x0, y0, std::min(x0 + CELL, region_.x1), std::min(y0 + CELL, region_.y1)};
  }
  // The cell's coverage; empty when nothing was drawn there.
  const cv::Mat& cell(int column, int row) const { return cells_[index(column, row)]; }
  // The surface pixels of the cell the drawn tiles reached; all its coverage
  // lies inside (empty when nothing was drawn there).
  const Region& extent(int column, int row) const { return extents_[index(column, row)]; }

  // Merges a drawn tile whose top-left pixel is (left, top) by the
  // per-pixel maximum, as the whole region's coverage would take it.
  void merge(const cv::Mat& tile, int left, int top) {
    const int right = left + tile.cols;
    const int bottom = top + tile.rows;
    for (int row = (top - region_.y0) / CELL; row <= (bottom - 1 - region_.y0) / CELL; ++row) {
      for (int column = (left - region_.x0) / CELL; column <= (right - 1 - region_.x0) / CELL; ++column) {
        const Region cell_box = bounds(column, row);
        cv::Mat& target = cells_[index(column, row)];
        Region& extent = extents_[index(column, row)];
        const int x0 = std::max(left, cell_box.x0);
        const int y0 = std::max(top, cell_box.y0);
        const int x1 = std::min(right, cell_box.x1);
        const int y1 = std::min(bottom, cell_box.y1);
        if (target.empty()) {
          target = cv::Mat::zeros(cell_box.y1 - cell_box.y0, cell_box.x1 - cell_box.x0, CV_8UC1);
          extent = {x0, y0, x1, y1};
        } else {
          extent = {std::min(extent.x0, x0), std::min(extent.y0, y0), std::max(extent.x1, x1), std::max(extent.y1, y1)};
        }
        cv::Mat into = target(cv::Rect(x0 - cell_box.x0, y0 - cell_box.y0, x1 - x0, y1 - y0));
        cv::max(into, tile(cv::Rect(x0 - left, y0 - top, x1 - x0, y1 - y0)), into);
      }
    }
  }

  // Writes the coverage of surface row `y` (inside the region) from column
  // `from` to `to` as fractions into `out`, zero outside the region (the
  // blur's border) and in cells nothing was drawn in. Returns the span of
  // `out` that may hold anything but zeros, empty when all are.
  std::pair<int, int> row_fractions(int y, int from, int to, float* out) const {
    static const std::array<float, 256> FRACTIONS = [] {
      // The fractions `fractions` converts codes to, taken from the same
      // conversion.
      cv::Mat codes(1, 256, CV_8U);
      for (int code = 0; code < 256; ++code) codes.at<std::uint8_t>(0, code) = static_cast<std::uint8_t>(code);
      cv::Mat converted;
      codes.convertTo(converted, CV_32F, 1.0 / 255.0);
      std::array<float, 256> table{};
      for (int code = 0; code < 256; ++code) table[static_cast<std::size_t>(code)] = converted.at<float>(0, code);
      return table;
    }();
    const int inside_from = std::clamp(from, region_.x0, region_.x1);
    const int inside_to = std::clamp(to, region_.x0, region_.x1);
    std::fill(out, out + (inside_from - from), 0.0f);
    std::fill(out + (inside_to - from), out + (to - from), 0.0f);
    std::pair<int, int> drawn{to - from, 0};
    const int row = (y - region_.y0) / CELL;
    for (int x = inside_from; x < inside_to;) {
      const int column = (x - region_.x0) / CELL;
      const Region cell_box = bounds(column, row);
      const int end = std::min(inside_to, cell_box.x1);
      float* into = out + (x - from);
      const cv::Mat& source = cell(column, row);
      if (source.empty()) {
        std::fill(into, into + (end - x), 0.0f);
      } else {
        const std::uint8_t* codes = source.ptr<std::uint8_t>(y - cell_box.y0) + (x - cell_box.x0);
        for (int i = 0; i < end - x; ++i) into[i] = FRACTIONS[codes[i]];
        drawn = {std::min(drawn.first, x - from), end - from};
      }
      x = end;
    }
    return drawn;
  }

  // Writes the coverage of the surface rectangle `box` (inside the region)
  // as fractions into the zeroed float plane `out` of the box's size.
  void fractions(const Region& box, cv::Mat& out) const {
    const int first_column = (box.x0 - region_.x0) / CELL;
    const int last_column = (box.x1 - 1 - region_.x0) / CELL;
    const int first_row = (box.y0 - region_.y0) / CELL;
    const int last_row = (box.y1 - 1 - region_.y0) / CELL;
    for (int row = first_row; row <= last_row; ++row) {
      for (int column = first_column; column <= last_column; ++column) {
        const cv::Mat& source = cell(column, row);
        if (source.empty()) continue;
        const Region cell_box = bounds(column, row);
        const int x0 = std::max(box.x0, cell_box.x0);
        const int y0 = std::max(box.y0, cell_box.y0);
        const int x1 = std::min(box.x1, cell_box.x1);
        const int y1 = std::min(box.y1, cell_box.y1);
        cv::Mat into = out(cv::Rect(x0 - box.x0, y0 - box.y0, x1 - x0, y1 - y0));
        source(cv::Rect(x0 - cell_box.x0, y0 - cell_box.y0, x1 - x0, y1 - y0)).convertTo(into, CV_32F, 1.0 / 255.0);
      }
    }
  }

 private:
  std::size_t index(int column, int row) const {
    return static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_) + static_cast<std::size_t>(column);
  }

  Region region_;
  int columns_;
  int rows_;
  std::vector<cv::Mat> cells_;
  std::vector<Region> extents_;
};

// Lays the float coverage `cover` of the surface rectangle `box` (row
// stride `stride` floats) with `laying`'s colour, opacity and mode.
void lay_coverage(FloatImage& surface, const RibbonBatch::Laying& laying, const Region& box, const float* cover,
                  std::size_t stride) {
  for (int y = box.y0; y < box.y1; ++y) {
    const float* line = cover + static_cast<std::size_t>(y - box.y0) * stride;
    double* row = surface.samples.data() + (static_cast<std::size_t>(y) * surface.width + box.x0) * 4;
    for (int x = 0; x < box.x1 - box.x0; ++x) {
      const double alpha = line[x] * laying.opacity;
      if (alpha <= 0.0) continue;
      double* pixel = row + 4 * x;
      if (laying.mode == StrokeMode::erase) {
        pixel[3] *= 1.0 - alpha;
      } else {
        over(pixel, laying.color, alpha);
      }
    }
  }
}

// Blurs each run from the cells' coverage with the exact separable passes
// and hands it to `store(run, samples, stride)`: the horizontal pass over the run's
// columns on the rows within the kernel's radius of it, then the vertical
// pass row by row. Rows and columns past the region are the blur's zero
// border, so every pixel gets the value the whole region's blur gives it,
// and the work is the run's own area and its vertical reach. The
// cancellation check is asked every so many taps.
template <typename Store>
void blur_runs(const Region& region, const CellCoverage& coverage, const std::vector<Region>& runs,
               const SeparableGaussian& gaussian, const CancelCheck& check_cancelled, Store&& store) {
  constexpr double TAPS_BETWEEN_CANCEL_CHECKS = 64.0 * 1024 * 1024;
  const int r = gaussian.radius();
  double taps = 0.0;
  const auto spent = [&](double more) {
    taps += more;
    if (taps >= TAPS_BETWEEN_CANCEL_CHECKS) {
      taps = 0.0;
      if (check_cancelled) check_cancelled();
    }
  };
  std::vector<float> source;
  std::vector<float> across;
  std::vector<std::pair<int, int>> spans;  // of each row of `across` that may not be zero
  std::vector<float> zeros;
  std::vector<float> blurred;
  std::vector<const float*> rows(static_cast<std::size_t>(2 * r + 1));
  for (const Region& run : runs) {
    const int width = run.x1 - run.x0;
    const int top = std::max(region.y0, run.y0 - r);
    const int bottom = std::min(region.y1, run.y1 + r);
    source.resize(static_cast<std::size_t>(width + 2 * r));
    across.resize(static_cast<std::size_t>(bottom - top) * static_cast<std::size_t>(width));
    spans.resize(static_cast<std::size_t>(bottom - top));
    // A sum of zero samples is zero: each pass computes only where its
    // inputs reach, and zeros the rest.
    for (int y = top; y < bottom; ++y) {
      const auto [lo, hi] = coverage.row_fractions(y, run.x0 - r, run.x1 + r, source.data());
      int first = std::max(0, lo - 2 * r);
      int last = std::min(width, hi);
      float* out = across.data() + static_cast<std::size_t>(y - top) * width;
      if (first < last) {
        gaussian.across(source.data() + first, out + first, last - first);
        spent(static_cast<double>(last - first) * gaussian.taps());
      }
      if (first >= last) first = last = width;
      std::fill(out, out + first, 0.0f);
      std::fill(out + last, out + width, 0.0f);
      spans[static_cast<std::size_t>(y - top)] = {first, last};
    }
    zeros.assign(static_cast<std::size_t>(width), 0.0f);
    blurred.resize(static_cast<std::size_t>(run.y1 - run.y0) * static_cast<std::size_t>(width));
    for (int y = run.y0; y < run.y1; ++y) {
      int first = width;
      int last = 0;
      for (int k = -r; k <= r; ++k) {
        const int from = y + k;
        if (from < top || from >= bottom) {
          rows[static_cast<std::size_t>(k + r)] = zeros.data();
          continue;
        }
        rows[static_cast<std::size_t>(k + r)] = across.data() + static_cast<std::size_t>(from - top) * width;
        const auto [lo, hi] = spans[static_cast<std::size_t>(from - top)];
        if (lo < hi) {
          first = std::min(first, lo);
          last = std::max(last, hi);
        }
      }
      float* out = blurred.data() + static_cast<std::size_t>(y - run.y0) * width;
      if (first < last) {
        for (const float*& row : rows) row += first;
        gaussian.down(rows.data() + r, out + first, last - first);
        spent(static_cast<double>(last - first) * (r + 1));
      } else {
        first = last = width;
      }
      std::fill(out, out + first, 0.0f);
      std::fill(out + last, out + width, 0.0f);
    }
    store(run, blurred.data(), static_cast<std::size_t>(width));
  }
}

// The side of the square tiles of the surface a batch lays at a time: a
// tile of doubles (128 KiB) stays in a core's own cache while it takes every
// stroke of the batch.
constexpr int TILE = 64;

}  // namespace

RibbonBatch::RibbonBatch(FloatImage& surface, std::size_t capacity)
    : surface_(surface),
      capacity_(std::max<std::size_t>(capacity, 1)),
      tiles_across_((surface.width + TILE - 1) / TILE) {}

void RibbonBatch::keep(int x0, int y0, int x1, int y1, const float* samples, std::size_t stride) {
  const std::uint32_t laying = static_cast<std::uint32_t>(layings_.size() - 1);
  // One piece for each tile the block reaches, its samples copied together
  // so a flush reads each piece in one sweep; a piece of zeros lays nothing
  // and is left out.
  for (int top = y0; top < y1; top = (top / TILE + 1) * TILE) {
    const int bottom = std::min(y1, (top / TILE + 1) * TILE);
    for (int left = x0; left < x1; left = (left / TILE + 1) * TILE) {
      const int right = std::min(x1, (left / TILE + 1) * TILE);
      const std::size_t width = static_cast<std::size_t>(right - left);
      const float* from = samples + static_cast<std::size_t>(top - y0) * stride + static_cast<std::size_t>(left - x0);
      bool drawn = false;
      for (int y = top; y < bottom && !drawn; ++y) {
        const float* line = from + static_cast<std::size_t>(y - top) * stride;
        drawn = std::any_of(line, line + width, [](float v) { return v > 0.0f; });
      }
      if (!drawn) continue;
      // The samples are kept between flushes, so their zeroing is paid once.
      const std::size_t offset = used_;
      used_ += width * static_cast<std::size_t>(bottom - top);
      if (samples_.size() < used_) samples_.resize(used_);
      for (int y = top; y < bottom; ++y) {
        std::memcpy(samples_.data() + offset + static_cast<std::size_t>(y - top) * width,
                    from + static_cast<std::size_t>(y - top) * stride, sizeof(float) * width);
      }
      pieces_.push_back({(top / TILE) * tiles_across_ + left / TILE, laying, left, top, right, bottom, offset, width});
    }
  }
}

void RibbonBatch::lay(const BrushStroke& stroke, bool mask, const CancelCheck& check_cancelled) {
  const RibbonPoints ribbon = ribbon_points(stroke, surface_.width, surface_.height);
  const std::optional<Region> found = ribbon_region(ribbon, surface_.width, surface_.height);
  if (!found) return;
  const Region region = *found;
  layings_.push_back({stroke_paint_color(stroke, mask), stroke.opacity, stroke.mode});
  const auto keep = [&](const Region& run, const float* samples, std::size_t stride) {
    this->keep(run.x0, run.y0, run.x1, run.y1, samples, stride);
  };

  // The outline's pieces, drawn as `ribbon_coverage` draws them, merged into
  // the cells they touch.
  CellCoverage coverage(region);
  draw_outline(ribbon, region, check_cancelled,
               [&](const cv::Mat& tile, int left, int top) { coverage.merge(tile, left, top); });

  // What the softened coverage can reach is blurred and laid in runs along
  // each row of cells: the columns within the kernel's radius of what the
  // drawn tiles reached in a touched cell, on the rows within that radius of
  // it. Each run is blurred from a
  // window reaching past the kernel's radius around it (the region's edge
  // stays the blur's constant zero border), so every pixel gets the value a
  // blur of the whole region would; every pixel the blur can make non-zero
  // lies in exactly one run.
  // OpenCV's filters finish a row's last few pixels with scalar code whose
  // rounding differs from its vector code: a window keeps LANE pixels
  // after the run, and one ending at the region's edge is as wide as the
  // region modulo LANE, so each pixel falls on the same side of that
  // boundary as in the whole region.
  constexpr int LANE = 64;
  const bool soft = ribbon.sigma > 0.01;
  const int reach = soft ? gaussian_kernel_size(ribbon.sigma) / 2 : 0;
  const int spread = (reach + CELL - 1) / CELL;
  const int columns = coverage.columns();
  const int region_width = region.x1 - region.x0;
  // The runs of every row of cells, in order.
  std::vector<Region> runs;
  std::vector<Region> spans;
  for (int row = 0; row < coverage.rows(); ++row) {
    const int band_top = coverage.bounds(0, row).y0;
    const int band_bottom = coverage.bounds(0, row).y1;
    // What the tiles reached in the touched cells near this row, each
    // widened by the reach and cut to the row.
    spans.clear();
    for (int column = 0; column < columns; ++column) {
      for (int r = std::max(0, row - spread); r <= std::min(coverage.rows() - 1, row + spread); ++r) {
        if (coverage.cell(column, r).empty()) continue;
        const Region cell = coverage.extent(column, r);
        const Region span{std::max(region.x0, cell.x0 - reach), std::max(band_top, cell.y0 - reach),
                          std::min(region.x1, cell.x1 + reach), std::min(band_bottom, cell.y1 + reach)};
        if (span.y1 > span.y0) spans.push_back(span);
      }
    }
    std::sort(spans.begin(), spans.end(), [](const Region& a, const Region& b) { return a.x0 < b.x0; });
    for (std::size_t first = 0; first < spans.size();) {
      Region run = spans[first];
      std::size_t next = first + 1;
      for (; next < spans.size() && spans[next].x0 <= run.x1; ++next) {
        run.x1 = std::max(run.x1, spans[next].x1);
        run.y0 = std::min(run.y0, spans[next].y0);
        run.y1 = std::max(run.y1, spans[next].y1);
      }
      runs.push_back(run);
      first = next;
    }
  }

  if (soft && reach <= CELL) {
    const SeparableGaussian gaussian(ribbon.sigma);
    if (gaussian.exact()) {
      blur_runs(region, coverage, runs, gaussian, check_cancelled, keep);
      if (used_ >= capacity_) flush(check_cancelled);
      return;
    }
  }

  // Consecutive runs share one window while its area stays within theirs
  // apart plus what a blur call costs on its own, so a stroke makes a few
  // calls on larger windows instead of many on small ones.
  constexpr double CALL_PIXELS = 4096.0;
  const auto window_area = [&](const Region& box) {
    return static_cast<double>(box.x1 - box.x0 + 2 * reach + LANE) * static_cast<double>(box.y1 - box.y0 + 2 * reach);
  };
  for (std::size_t first = 0; first < runs.size();) {
    Region group = runs[first];
    std::size_t next = first + 1;
    for (; next < runs.size(); ++next) {
      const Region joined{std::min(group.x0, runs[next].x0), std::min(group.y0, runs[next].y0),
                          std::max(group.x1, runs[next].x1), std::max(group.y1, runs[next].y1)};
      if (window_area(joined) > window_area(group) + window_area(runs[next]) + CALL_PIXELS) break;
      group = joined;
    }
    Region window{std::max(region.x0, group.x0 - reach), std::max(region.y0, group.y0 - reach),
                  std::min(region.x1, group.x1 + reach + LANE), std::min(region.y1, group.y1 + reach)};
    if (window.x1 == region.x1) {
      const int short_by = ((region_width - (window.x1 - window.x0)) % LANE + LANE) % LANE;
      window.x0 = std::max(region.x0, window.x0 - short_by);
    }
    cv::Mat plane = cv::Mat::zeros(window.y1 - window.y0, window.x1 - window.x0, CV_32F);
    coverage.fractions(window, plane);
    if (soft) gaussian_blur(plane, plane, ribbon.sigma, cv::BORDER_CONSTANT, check_cancelled);
    for (std::size_t k = first; k < next; ++k) {
      const Region& run = runs[k];
      keep(run, plane.ptr<float>(run.y0 - window.y0, run.x0 - window.x0), plane.step1());
    }
    first = next;
  }
  if (used_ >= capacity_) flush(check_cancelled);
}

void RibbonBatch::flush(const CancelCheck& check_cancelled) {
  constexpr std::size_t SAMPLES_BETWEEN_CANCEL_CHECKS = 4u << 20;
  // Tile by tile; within a tile the pieces stay in the order they were
  // kept, which is the strokes' order.
  std::stable_sort(pieces_.begin(), pieces_.end(), [](const Piece& a, const Piece& b) { return a.tile < b.tile; });
  std::size_t laid = 0;
  for (const Piece& piece : pieces_) {
    lay_coverage(surface_, layings_[piece.laying], {piece.x0, piece.y0, piece.x1, piece.y1},
                 samples_.data() + piece.offset, piece.stride);
    laid += static_cast<std::size_t>(piece.x1 - piece.x0) * static_cast<std::size_t>(piece.y1 - piece.y0);
    if (laid >= SAMPLES_BETWEEN_CANCEL_CHECKS) {
      laid = 0;
      if (check_cancelled) check_cancelled();
    }
  }
  pieces_.clear();
  layings_.clear();
  used_ = 0;
}

void lay_ribbon(FloatImage& surface, const BrushStroke& stroke, bool mask, const CancelCheck& check_cancelled) {
  RibbonBatch batch(surface);
  batch.lay(stroke, mask, check_cancelled);
  batch.flush(check_cancelled);
}

}  // namespace tessary::creative
