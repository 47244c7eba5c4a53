/*
 * Bends a placed image near the edge of its coverage towards a reference, leaving pixels deeper
 * inside unmoved. A weight plane scales each displacement, and FieldStack joins an optional
 * similarity from matched points and two flow passes into one sampling field. Each pass measures
 * what the field so far has left over, so the coarse pass comes before the fine one. Every warp
 * samples the same starting blend through the total field, so interpolation blur does not build up
 * from pass to pass.
 */
#include "imaging/edge_warp.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/internal/array_checks.hpp"
#include "imaging/internal/band_prealign.hpp"
#include "imaging/internal/flow_steps.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/warp_fields.hpp"

namespace tessary::imaging {

cv::Mat edge_band_weight(const cv::Mat& validity, const EdgeBandOptions& options) {
  internal::require_plane(validity, "validity");
  const cv::Mat inside = internal::above(internal::clamped_unit(validity), 0.5);
  if (validity.empty() || cv::countNonZero(inside) == 0) return cv::Mat::zeros(validity.size(), CV_32FC1);
  cv::Mat distance;
  // Distance runs to the nearest pixel outside the coverage, so the image border alone does not
  // count as an edge.
  cv::distanceTransform(inside, distance, cv::DIST_L2, cv::DIST_MASK_5);
  const double reach = std::max(1.0, options.distance);
  // The weight is 1 up to `hold` of the reach, then falls to 0 smoothly. With distance 40 and
  // transition 50, hold is 0.5: a pixel 20 deep keeps 1, one 30 deep has u = 0.5 and weight 0.5,
  // one 40 deep has 0. The cap of 0.94 keeps a short ramp even at transition 0.
  const double hold = std::min(0.94, 1.0 - std::clamp(options.transition, 0.0, 100.0) / 100.0);
  const double span = std::max(1e-6, 1.0 - hold);
  cv::Mat weight(validity.size(), CV_32FC1);
  for (int y = 0; y < weight.rows; ++y) {
    const float* d = distance.ptr<float>(y);
    const std::uint8_t* in = inside.ptr<std::uint8_t>(y);
    float* out = weight.ptr<float>(y);
    for (int x = 0; x < weight.cols; ++x) {
      const double t = std::clamp(d[x] / reach, 0.0, 1.0);
      const double u = std::clamp((t - hold) / span, 0.0, 1.0);
      out[x] = in[x] != 0 ? static_cast<float>(1.0 - u * u * (3.0 - 2.0 * u)) : 0.0f;
    }
  }
  return weight;
}

namespace {

// The running field of the warp and how a new displacement joins it.
class FieldStack {
 public:
  FieldStack(const cv::Mat& weight, double max_flow)
      : weight_(weight), max_flow_(max_flow), field_(cv::Mat::zeros(weight.size(), CV_32FC2)) {}

  // d' = d x weight, limited to the max flow; the field becomes d' plus the
  // old field sampled at (x + d'x, y + d'y).
  void compose(cv::Mat displacement) {
    // The parameter shares its buffer with the caller's matrix, so this scaling overwrites what
    // was passed in.
    for (int y = 0; y < displacement.rows; ++y) {
      cv::Vec2f* d = displacement.ptr<cv::Vec2f>(y);
      const float* w = weight_.ptr<float>(y);
      for (int x = 0; x < displacement.cols; ++x) d[x] *= w[x];
    }
    internal::limit_vectors(displacement, max_flow_);
    // Where d' is (2, 0) and the old field two pixels to the right holds (3, 0), the sum is (5,
    // 0). The limit was applied to d' alone, so the sum may exceed it.
    field_ = displacement + warp_by_field(field_, displacement);
  }

  const cv::Mat& field() const noexcept { return field_; }

 private:
  // Held by reference, so the weight plane must outlive the stack and keep its values between
  // compositions.
  const cv::Mat& weight_;
  double max_flow_;
  cv::Mat field_;
};

// Each flow component replaced by its average over the inside pixels within
// a Gaussian of `sigma`, so no flow leaks in from outside the coverage.
void keep_flow_inside(cv::Mat& flow, const cv::Mat& inside, const cv::Mat& inside_blur, double sigma) {
  cv::Mat masked(flow.size(), CV_32FC2);
  for (int y = 0; y < flow.rows; ++y) {
    const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
    const float* in = inside.ptr<float>(y);
    cv::Vec2f* m = masked.ptr<cv::Vec2f>(y);
    for (int x = 0; x < flow.cols; ++x) m[x] = f[x] * in[x];
  }
  // Blurring alone would pull the flow towards zero near the edge: a flow of 4 with half the
  // window outside gives 2, and dividing by the blurred coverage of 0.5 restores 4. `inside_blur`
  // must therefore be made with the same sigma.
  const cv::Mat spread = gaussian_blur_sigma(masked, sigma);
  for (int y = 0; y < flow.rows; ++y) {
    const cv::Vec2f* s = spread.ptr<cv::Vec2f>(y);
    const float* b = inside_blur.ptr<float>(y);
    cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
    for (int x = 0; x < flow.cols; ++x) f[x] = s[x] / (b[x] + 1e-6f);
  }
}

}  // namespace

EdgeWarpResult edge_warp(const cv::Mat& source, const cv::Mat& reference, const cv::Mat& validity,
                         const cv::Mat& region, const EdgeWarpOptions& options) {
  const cv::Mat placed = internal::float_bgr_of(source, "source");
  const cv::Mat wide = internal::float_bgr_of(reference, "reference");
  internal::require_size(wide, placed.size(), "reference");
  internal::require_plane(validity, "validity");
  internal::require_size(validity, placed.size(), "validity");
  if (!region.empty()) {
    internal::require_plane(region, "region");
    internal::require_size(region, placed.size(), "region");
  }

  cv::Mat weight = edge_band_weight(validity, options.band);
  if (!region.empty()) weight = weight.mul(internal::clamped_unit(region));
  weight *= std::clamp(options.strength, 0.0, 1.0);
  double peak = 0.0;
  if (!weight.empty()) cv::minMaxLoc(weight, nullptr, &peak);
  // Strength 0, no coverage, or a region that misses the band all end here, before any flow is
  // computed.
  if (peak <= 0.005) return {placed.clone(), weight};

  const cv::Mat valid = internal::clamped_unit(validity);
  cv::Mat inside;
  internal::above(valid, 0.5).convertTo(inside, CV_32F, 1.0 / 255.0);
  const cv::Mat solid = internal::mix_by_gate(placed, wide, valid);

  cv::Mat spread = gaussian_blur_sigma(weight, 6.0);
  double spread_peak = 0.0;
  cv::minMaxLoc(spread, nullptr, &spread_peak);
  spread = internal::clamped_unit(spread / std::max(spread_peak, 1e-6));
  // The solving gate reaches beyond the weight, giving the flow some context around the band,
  // while compose still scales movement by the weight itself.
  const cv::Mat solve_gate = cv::max(spread, weight);

  FieldStack stack(weight, options.max_flow);
  if (auto similarity = internal::band_similarity_prealign(options.moved_points, options.destination_points, weight,
                                                           options.max_flow)) {
    stack.compose(*similarity);
  }

  const double long_side = std::max(placed.cols, placed.rows);
  const cv::Mat wide_gray = gray_levels(wide);
  struct Pass {
    double factor;
    double sigma;
  };
  // A long side of 2000 gives factors 0.45 and 0.7, one of 4000 gives 0.225 and 0.35. The coarser
  // pass is also smoothed more widely.
  const std::array<Pass, 2> passes = {Pass{std::clamp(900.0 / long_side, 0.2, 0.5), 9.0},
                                      Pass{std::clamp(1400.0 / long_side, 0.25, 0.75), 3.0}};
  for (const Pass& pass : passes) {
    const cv::Mat input = internal::mix_by_gate(warp_by_field(solid, stack.field()), wide, solve_gate);
    cv::Mat flow = internal::scaled_flow(wide_gray, gray_levels(input), pass.factor);
    keep_flow_inside(flow, inside, gaussian_blur_sigma(inside, pass.sigma), pass.sigma);
    stack.compose(flow);
  }
  return {warp_by_field(solid, stack.field()), weight};
}

}  // namespace tessary::imaging
