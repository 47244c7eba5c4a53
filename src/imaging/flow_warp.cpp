/*
 * Bends a placed image towards a reference by solving dense flow between the two and scaling it
 * with a softened region gate. The gate serves twice: a further blurred copy prepares the solver's
 * input, and the gate itself scales the finished vectors, after they are smoothed and limited.
 */
#include "imaging/flow_warp.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/internal/array_checks.hpp"
#include "imaging/internal/flow_steps.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/warp_fields.hpp"

namespace tessary::imaging {

cv::Mat flow_warp(const cv::Mat& source, const cv::Mat& reference, const cv::Mat& region,
                  const FlowWarpOptions& options) {
  const cv::Mat placed = internal::float_bgr_of(source, "source");
  const cv::Mat wide = internal::float_bgr_of(reference, "reference");
  internal::require_size(wide, placed.size(), "reference");
  internal::require_plane(region, "region");
  internal::require_size(region, placed.size(), "region");
  if (placed.empty()) return placed.clone();

  const cv::Mat gate = soften_warp_gate(region, options.feather);
  // Where this gate is 0 the input equals the reference, so the solver meets no difference there;
  // the blur makes that change gradual.
  const cv::Mat solve_gate = internal::clamped_unit(gaussian_blur_sigma(gate, 8.0));
  const cv::Mat input = internal::mix_by_gate(placed, wide, solve_gate);

  // A long side of 2000 gives 0.425; 1000 is held at 0.5, and 5000 at 0.22, which solves at 1100
  // pixels.
  const double factor = std::clamp(850.0 / std::max(placed.cols, placed.rows), 0.22, 0.5);
  cv::Mat flow = internal::scaled_flow(gray_levels(wide), gray_levels(input), factor);
  if (options.smooth > 0.0) flow = gaussian_blur_sigma(flow, options.smooth);
  internal::limit_vectors(flow, options.max_flow);

  const float strength = static_cast<float>(std::clamp(options.strength, 0.0, 2.5));
  for (int y = 0; y < flow.rows; ++y) {
    cv::Vec2f* d = flow.ptr<cv::Vec2f>(y);
    const float* g = gate.ptr<float>(y);
    for (int x = 0; x < flow.cols; ++x) d[x] *= g[x] * strength;
  }
  return warp_by_field(placed, flow);
}

}  // namespace tessary::imaging
