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
  auto channel = [&](std::size_t at) { return (stroke_hex_digit(text[at]) * 16 + stroke_hex_digit(text[at + 1])) / 255.0; };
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
void merge_tile(cv::Mat& coverage, int region_x0, int region_y0, int left, int top, int right, int bottom,
                Draw draw) {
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
  out.mode = mode_text == "erase" ? StrokeMode::erase : mode_text == "restore" ? StrokeMode::restore : StrokeMode::paint;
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
    if (i == 0 || i == last ||
        std::hypot(point.x - kept.back().x, point.y - kept.back().y) >= spacing) {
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

std::optional<RibbonCoverage> ribbon_coverage(const BrushStroke& stroke, int width, int height) {
  const RibbonPoints ribbon = ribbon_points(stroke, width, height);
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
  const int x0 = static_cast<int>(std::clamp(std::floor(min_x - pad), 0.0, static_cast<double>(width)));
  const int y0 = static_cast<int>(std::clamp(std::floor(min_y - pad), 0.0, static_cast<double>(height)));
  const int x1 = static_cast<int>(std::clamp(std::ceil(max_x + pad), 0.0, static_cast<double>(width)));
  const int y1 = static_cast<int>(std::clamp(std::ceil(max_y + pad), 0.0, static_cast<double>(height)));
  if (x1 <= x0 || y1 <= y0) return std::nullopt;

  cv::Mat coverage = cv::Mat::zeros(y1 - y0, x1 - x0, CV_8UC1);
  auto clip_x = [&](double v) { return static_cast<int>(std::clamp(v, static_cast<double>(x0), static_cast<double>(x1))); };
  auto clip_y = [&](double v) { return static_cast<int>(std::clamp(v, static_cast<double>(y0), static_cast<double>(y1))); };

  const std::vector<RibbonPoint>& points = ribbon.points;
  const std::size_t count = points.size();
  std::vector<cv::Point2d> left(count);
  std::vector<cv::Point2d> right(count);
  for (std::size_t i = 0; i < count; ++i) {
    const RibbonPoint& before = points[i == 0 ? 0 : i - 1];
    const RibbonPoint& after = points[std::min(count - 1, i + 1)];
    const double theta = std::atan2(after.y - before.y, after.x - before.x);
    const double ox = -std::sin(theta) * points[i].half_width;
    const double oy = std::cos(theta) * points[i].half_width;
    left[i] = {points[i].x + ox, points[i].y + oy};
    right[i] = {points[i].x - ox, points[i].y - oy};
  }
  auto fill_triangle = [&](const cv::Point2d& a, const cv::Point2d& b, const cv::Point2d& c) {
    const double lo_x = std::min({a.x, b.x, c.x});
    const double hi_x = std::max({a.x, b.x, c.x});
    const double lo_y = std::min({a.y, b.y, c.y});
    const double hi_y = std::max({a.y, b.y, c.y});
    merge_tile(coverage, x0, y0, clip_x(std::floor(lo_x) - 1.0), clip_y(std::floor(lo_y) - 1.0),
               clip_x(std::ceil(hi_x) + 2.0), clip_y(std::ceil(hi_y) + 2.0),
               [&](cv::Mat& tile, double origin_x, double origin_y) {
                 const cv::Point vertices[3] = {fixed_point(a.x, a.y, origin_x, origin_y),
                                                fixed_point(b.x, b.y, origin_x, origin_y),
                                                fixed_point(c.x, c.y, origin_x, origin_y)};
                 cv::fillConvexPoly(tile, vertices, 3, cv::Scalar(255), cv::LINE_AA, kShift);
               });
  };
  for (std::size_t i = 0; i + 1 < count; ++i) {
    fill_triangle(left[i], left[i + 1], right[i]);
    fill_triangle(right[i], left[i + 1], right[i + 1]);
  }
  auto cap = [&](const RibbonPoint& p) {
    const double r = p.half_width;
    merge_tile(coverage, x0, y0, clip_x(std::floor(p.x - r) - 1.0), clip_y(std::floor(p.y - r) - 1.0),
               clip_x(std::ceil(p.x + r) + 2.0), clip_y(std::ceil(p.y + r) + 2.0),
               [&](cv::Mat& tile, double origin_x, double origin_y) {
                 cv::circle(tile, fixed_point(p.x, p.y, origin_x, origin_y),
                            static_cast<int>(std::nearbyint(r * kOne)), cv::Scalar(255), cv::FILLED, cv::LINE_AA,
                            kShift);
               });
  };
  cap(points.front());
  if (count > 1) cap(points.back());

  cv::Mat soft;
  coverage.convertTo(soft, CV_32F, 1.0 / 255.0);
  if (ribbon.sigma > 0.01) {
    cv::GaussianBlur(soft, soft, cv::Size(0, 0), ribbon.sigma, ribbon.sigma, cv::BORDER_CONSTANT);
  }
  RibbonCoverage result{x0, y0, x1, y1, {}};
  result.coverage.assign(soft.begin<float>(), soft.end<float>());
  return result;
}

void lay_ribbon(FloatImage& surface, const BrushStroke& stroke, bool mask) {
  const std::optional<RibbonCoverage> ribbon = ribbon_coverage(stroke, surface.width, surface.height);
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
