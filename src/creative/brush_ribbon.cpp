#include "creative/brush_ribbon.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/json_numbers.hpp"
#include "core/value.hpp"

namespace tessary::creative {

namespace {

constexpr int kShift = 8;  // fractional bits of rasterised vertices
constexpr double kOne = 1 << kShift;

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
  constexpr double kLimit = 1e9;
  return {static_cast<int>(std::clamp(std::nearbyint((x - origin_x) * kOne), -kLimit, kLimit)),
          static_cast<int>(std::clamp(std::nearbyint((y - origin_y) * kOne), -kLimit, kLimit))};
}

// Rasterises `draw` into a zeroed tile spanning [left, right) x [top, bottom)
// (already clipped to the region) and merges it into the region's coverage by
// the per-pixel maximum, so overlapping pieces never add up.
template <typename Draw>
void merge_tile(cv::Mat& coverage, int region_x0, int region_y0, int left, int top, int right, int bottom, Draw draw) {
  if (right <= left || bottom <= top) return;
  cv::Mat tile = cv::Mat::zeros(bottom - top, right - left, CV_8UC1);
  // Vertices are relative to the tile's top-left pixel centre.
  draw(tile, left + 0.5, top + 0.5);
  cv::Mat target = coverage(cv::Rect(left - region_x0, top - region_y0, right - left, bottom - top));
  cv::max(target, tile, target);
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

void lay_over(double* pixel, const std::array<double, 3>& color, double alpha) noexcept {
  const double old_alpha = pixel[3];
  const double new_alpha = alpha + old_alpha * (1.0 - alpha);
  for (std::size_t ch = 0; ch < 3; ++ch) {
    pixel[ch] = new_alpha > 0.0 ? (color[ch] * alpha + pixel[ch] * old_alpha * (1.0 - alpha)) / new_alpha : 0.0;
  }
  pixel[3] = new_alpha;
}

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

constexpr std::size_t kPiecesBetweenCancelChecks = 256;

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
  std::size_t pieces = 0;
  const auto counted = [&] {
    if (++pieces % kPiecesBetweenCancelChecks == 0 && check_cancelled) check_cancelled();
  };
  const RibbonOutline outline(ribbon, region);
  outline.visit(
      [&](const Region& tile, const cv::Point2d& a, const cv::Point2d& b, const cv::Point2d& c) {
        counted();
        merge_tile(coverage, x0, y0, tile.x0, tile.y0, tile.x1, tile.y1,
                   [&](cv::Mat& target, double origin_x, double origin_y) {
                     const cv::Point vertices[3] = {fixed_point(a.x, a.y, origin_x, origin_y),
                                                    fixed_point(b.x, b.y, origin_x, origin_y),
                                                    fixed_point(c.x, c.y, origin_x, origin_y)};
                     cv::fillConvexPoly(target, vertices, 3, cv::Scalar(255), cv::LINE_AA, kShift);
                   });
      },
      [&](const Region& tile, const RibbonPoint& p) {
        counted();
        merge_tile(coverage, x0, y0, tile.x0, tile.y0, tile.x1, tile.y1,
                   [&](cv::Mat& target, double origin_x, double origin_y) {
                     cv::circle(target, fixed_point(p.x, p.y, origin_x, origin_y),
                                static_cast<int>(std::nearbyint(p.half_width * kOne)), cv::Scalar(255), cv::FILLED,
                                cv::LINE_AA, kShift);
                   });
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

void lay_ribbon(FloatImage& surface, const BrushStroke& stroke, bool mask, const CancelCheck& check_cancelled) {
  const std::optional<RibbonCoverage> ribbon = ribbon_coverage(stroke, surface.width, surface.height, check_cancelled);
  if (!ribbon) return;
  const std::array<double, 3> color = stroke_paint_color(stroke, mask);
  const int region_width = ribbon->x1 - ribbon->x0;
  for (int y = ribbon->y0; y < ribbon->y1; ++y) {
    const float* cover = ribbon->coverage.data() + static_cast<std::size_t>(y - ribbon->y0) * region_width;
    double* row = surface.samples.data() + (static_cast<std::size_t>(y) * surface.width + ribbon->x0) * 4;
    for (int x = 0; x < region_width; ++x) {
      const double alpha = cover[x] * stroke.opacity;
      if (alpha <= 0.0) continue;
      double* pixel = row + 4 * x;
      if (stroke.mode == StrokeMode::erase) {
        pixel[3] *= 1.0 - alpha;
      } else {
        lay_over(pixel, color, alpha);
      }
    }
  }
}

}  // namespace tessary::creative
