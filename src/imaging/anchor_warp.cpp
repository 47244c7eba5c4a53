/*
 * Bends an image by building a thin-plate spline that runs backwards: it takes the place where
 * content should land and returns the place to read it from. anchor_warp checks its input, thins
 * the anchors through kept_anchor_indices, adds fixed pins on the frame and fits ThinPlateSpline
 * once. The spline is then evaluated on a coarse grid, which is enlarged into the two maps that
 * cv::remap samples with. The region mask finally mixes the bent image with the input.
 */
#include "imaging/anchor_warp.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "imaging/internal/array_checks.hpp"
#include "imaging/internal/flow_steps.hpp"

namespace tessary::imaging {

namespace {

// The tiny offset keeps the logarithm finite at distance zero, where the product is then exactly
// 0. The fit and the evaluation must share this kernel, or the weights no longer describe the
// curve.
double spline_kernel(double squared_distance) noexcept {
  return 0.5 * squared_distance * std::log(squared_distance + 1e-12);
}

double squared(const cv::Point2d& a, const cv::Point2d& b) noexcept {
  const cv::Point2d d = a - b;
  return d.x * d.x + d.y * d.y;
}

}  // namespace

ThinPlateSpline::ThinPlateSpline(const std::vector<cv::Point2d>& controls, const std::vector<cv::Point2d>& targets,
                                 double regularisation)
    : controls_(controls) {
  TESSARY_ASSERT(controls.size() == targets.size(), "one target per control point");
  const int n = static_cast<int>(controls.size());
  cv::Mat system = cv::Mat::zeros(n + 3, n + 3, CV_64F);
  cv::Mat right = cv::Mat::zeros(n + 3, 2, CV_64F);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) system.at<double>(i, j) = spline_kernel(squared(controls[i], controls[j]));
    // The kernel is 0 at distance zero, so this value is the whole diagonal entry unless two
    // controls coincide elsewhere in the row.
    if (regularisation != 0.0) system.at<double>(i, i) += regularisation;
    const double affine[3] = {1.0, controls[i].x, controls[i].y};
    // The mirrored rows, with zeros on the right side, make the weights sum to zero and have no
    // first moment in x or y. Overall shift and slope are thus left to the affine terms.
    for (int k = 0; k < 3; ++k) {
      system.at<double>(i, n + k) = affine[k];
      system.at<double>(n + k, i) = affine[k];
    }
    right.at<double>(i, 0) = targets[i].x;
    right.at<double>(i, 1) = targets[i].y;
  }
  cv::Mat solution;
  // LU reports failure on a singular system, for example when two equal controls without
  // regularisation produce equal rows.
  if (!cv::solve(system, right, solution, cv::DECOMP_LU)) cv::solve(system, right, solution, cv::DECOMP_SVD);
  weights_.resize(controls.size());
  for (int i = 0; i < n; ++i) weights_[i] = {solution.at<double>(i, 0), solution.at<double>(i, 1)};
  constant_ = {solution.at<double>(n, 0), solution.at<double>(n, 1)};
  along_x_ = {solution.at<double>(n + 1, 0), solution.at<double>(n + 1, 1)};
  along_y_ = {solution.at<double>(n + 2, 0), solution.at<double>(n + 2, 1)};
}

cv::Point2d ThinPlateSpline::operator()(const cv::Point2d& point) const {
  cv::Point2d out = constant_ + along_x_ * point.x + along_y_ * point.y;
  for (std::size_t i = 0; i < controls_.size(); ++i) out += weights_[i] * spline_kernel(squared(point, controls_[i]));
  return out;
}

std::vector<std::size_t> kept_anchor_indices(std::size_t count, const AnchorWarpOptions& options) {
  // With the defaults the cap is 60 - 15 = 45. A smooth of 100 gives the floor of 8, and a
  // max_anchors of 5 wins over that floor.
  const double cap_value = std::min(std::max(options.max_anchors - options.smooth, 8.0), options.max_anchors);
  const double cap = std::trunc(cap_value);
  std::vector<std::size_t> kept;
  // Written as a negation so that a NaN cap keeps every anchor instead of reaching the integer
  // conversion below.
  if (!(cap < static_cast<double>(count))) {
    for (std::size_t i = 0; i < count; ++i) kept.push_back(i);
    return kept;
  }
  const std::size_t take = cap > 0 ? static_cast<std::size_t>(cap) : 0;
  // For 100 anchors and a take of 45 the step is 99 / 44 = 2.25, giving 0, 2, 4, 6, 9 and so on up
  // to 99. The take is below the count here, so the step exceeds 1 and no index repeats.
  for (std::size_t k = 0; k < take; ++k) {
    // Evenly spaced from 0 to count - 1 inclusive, truncated.
    const double at = take == 1 ? 0.0 : static_cast<double>(k) * static_cast<double>(count - 1) / (take - 1);
    kept.push_back(static_cast<std::size_t>(at));
  }
  return kept;
}

namespace {

constexpr std::size_t MINIMUM_ANCHORS = 4;
constexpr double GRID_POINTS = 160.0;

bool finite(const cv::Point2d& p) noexcept { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

cv::Mat anchor_warp(const cv::Mat& image, const std::vector<cv::Point2d>& moved,
                    const std::vector<cv::Point2d>& destination, const cv::Mat& region,
                    const AnchorWarpOptions& options) {
  const cv::Mat placed = internal::float_bgr_of(image, "image");
  internal::require_plane(region, "region");
  internal::require_size(region, placed.size(), "region");
  if (placed.empty() || moved.size() < MINIMUM_ANCHORS || moved.size() != destination.size()) return placed.clone();
  // One NaN or infinite coordinate would spread through the linear solve into the whole map.
  if (!std::all_of(moved.begin(), moved.end(), finite) ||
      !std::all_of(destination.begin(), destination.end(), finite)) {
    return placed.clone();
  }

  const double strength = std::clamp(options.strength, 0.0, 1.0);
  std::vector<cv::Point2d> sources;
  std::vector<cv::Point2d> targets;
  for (const std::size_t i : kept_anchor_indices(moved.size(), options)) {
    // The spline maps where content should land back to where it is.
    targets.push_back(moved[i]);
    // At strength 0.5 an anchor going from x = 10 to 20 gets the control 15 with the target 10. At
    // strength 0 both sides agree.
    sources.push_back(moved[i] + (destination[i] - moved[i]) * strength);
  }
  const double w = placed.cols;
  const double h = placed.rows;
  // Corners and edge midpoints map to themselves. They are added after thinning, so the cap cannot
  // drop them.
  const cv::Point2d pins[] = {{0, 0},     {w - 1, 0},     {0, h - 1}, {w - 1, h - 1},
                              {w / 2, 0}, {w / 2, h - 1}, {0, h / 2}, {w - 1, h / 2}};
  for (const cv::Point2d& pin : pins) {
    sources.push_back(pin);
    targets.push_back(pin);
  }
  const ThinPlateSpline spline(sources, targets, options.smooth * 20.0);

  // A 4000 x 3000 image gives g = 0.04 and a grid of 160 x 120. The floor of 2 keeps the divisors
  // grid_w - 1 and grid_h - 1 above zero.
  const double g = std::min(1.0, GRID_POINTS / std::max(w, h));
  const int grid_w = std::max(2, static_cast<int>(w * g));
  const int grid_h = std::max(2, static_cast<int>(h * g));
  cv::Mat grid_x(grid_h, grid_w, CV_32FC1);
  cv::Mat grid_y(grid_h, grid_w, CV_32FC1);
  for (int j = 0; j < grid_h; ++j) {
    const double y = (h - 1) * j / (grid_h - 1);
    for (int i = 0; i < grid_w; ++i) {
      const double x = (w - 1) * i / (grid_w - 1);
      const cv::Point2d at = spline({x, y});
      grid_x.at<float>(j, i) = static_cast<float>(at.x);
      grid_y.at<float>(j, i) = static_cast<float>(at.y);
    }
  }
  cv::Mat map_x;
  cv::Mat map_y;
  cv::resize(grid_x, map_x, placed.size(), 0, 0, cv::INTER_LINEAR);
  cv::resize(grid_y, map_y, placed.size(), 0, 0, cv::INTER_LINEAR);
  cv::Mat bent;
  // The maps hold, for each output pixel, the input position to read; positions outside the frame
  // are filled by mirroring.
  cv::remap(placed, bent, map_x, map_y, cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return internal::mix_by_gate(bent, placed, internal::clamped_unit(region));
}

}  // namespace tessary::imaging
