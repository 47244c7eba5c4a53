/*
 * Derives blend opacity from a coverage plane in two independent ways. build_mask erodes the
 * coverage, blurs the result into a rim and can force the deep interior to full opacity.
 * edge_opacity_from_outside measures the distance inward from the coverage's edge and maps it to a
 * step or a linear ramp. Both use distance transforms, but only the second treats the image border
 * as an edge.
 */
#include "imaging/restore_masks.hpp"

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/internal/array_checks.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging {

cv::Mat build_mask(cv::Size canvas, const cv::Mat& coverage, const CompositeMaskOptions& options) {
  internal::require_plane(coverage, "coverage");
  if (coverage.size() != canvas) throw ValueError("coverage must have the canvas size");
  if (coverage.empty()) return cv::Mat(coverage.size(), CV_32FC1);

  cv::Mat scaled = internal::clamped_unit(coverage) * 255.0;
  cv::Mat eroded = truncate_to_u8(scaled);
  // Each pass reaches 7 pixels further; once a pass can cross the whole
  // canvas more passes change nothing, so huge erosions stop there.
  const int enough = std::max(canvas.width, canvas.height) / 7 + 2;
  // An erosion of 45 gives 3 passes, which reach 21 pixels.
  const int iterations = std::clamp(round_to_int(options.erode / 15.0), 1, enough);
  // OpenCV's default border for erosion never lowers a value, so coverage touching the canvas
  // border is not eaten from that side.
  cv::erode(eroded, eroded, cv::Mat::ones(15, 15, CV_8U), cv::Point(-1, -1), iterations);

  // 250 becomes 251, and zero or negative sizes end at 1.
  const int feather = std::max(1, options.feather % 2 == 1 ? options.feather : options.feather + 1);
  cv::Mat rim;
  eroded.convertTo(rim, CV_32F, 1.0 / 255.0);
  rim = gaussian_blur_odd(rim, feather);
  if (options.core_hold <= 0.0) return rim;

  cv::Mat distance;
  // Any non-zero eroded value counts as interior here, including partial coverage.
  cv::distanceTransform(eroded, distance, cv::DIST_L2, cv::DIST_MASK_5);
  const double scale = std::max(0.15 * std::min(canvas.width, canvas.height), 1.0);
  const float hold = static_cast<float>(options.core_hold);
  cv::Mat mask(canvas, CV_32FC1);
  for (int y = 0; y < mask.rows; ++y) {
    const float* d = distance.ptr<float>(y);
    const float* r = rim.ptr<float>(y);
    float* out = mask.ptr<float>(y);
    for (int x = 0; x < mask.cols; ++x) {
      const float t = std::clamp(static_cast<float>(d[x] / scale), 0.0f, 1.0f);
      out[x] = t >= hold ? 1.0f : std::clamp(r[x], 0.0f, 1.0f);
    }
  }
  cv::GaussianBlur(mask, mask, cv::Size(31, 31), 0);
  return internal::clamped_unit(mask);
}

cv::Mat edge_opacity_from_outside(const cv::Mat& coverage, const EdgeOpacityOptions& options) {
  internal::require_plane(coverage, "coverage");
  if (options.distance <= 0.0 || coverage.empty()) return cv::Mat::ones(coverage.size(), CV_32FC1);

  // A frame of zeros makes the image border count as outside.
  cv::Mat inside(coverage.rows + 2, coverage.cols + 2, CV_8U, cv::Scalar(0));
  cv::Mat core = inside(cv::Rect(1, 1, coverage.cols, coverage.rows));
  // core is a view of matching size and type, so the comparison writes straight into inside and
  // leaves the zero frame intact.
  cv::compare(coverage, 0.001, core, cv::CMP_GT);
  cv::Mat padded_distance;
  cv::distanceTransform(inside, padded_distance, cv::DIST_L2, cv::DIST_MASK_3);
  const cv::Mat distance = padded_distance(cv::Rect(1, 1, coverage.cols, coverage.rows));

  const double full = options.distance;
  const double smooth = std::clamp(options.transition, 0.0, full);
  cv::Mat opacity(coverage.size(), CV_32FC1);
  for (int y = 0; y < opacity.rows; ++y) {
    const float* d = distance.ptr<float>(y);
    const std::uint8_t* in = core.ptr<std::uint8_t>(y);
    float* out = opacity.ptr<float>(y);
    for (int x = 0; x < opacity.cols; ++x) {
      double value = 0.0;
      // A zero transition is handled apart because the ramp divides by it.
      if (smooth == 0.0) {
        value = d[x] >= full ? 1.0 : 0.0;
      } else {
        // With a distance of 20 and a transition of 5, depth 15 gives 0, 17.5 gives 0.5 and 20
        // gives 1.
        value = std::clamp((d[x] - (full - smooth)) / smooth, 0.0, 1.0);
      }
      out[x] = in[x] != 0 ? static_cast<float>(value) : 0.0f;
    }
  }
  return opacity;
}

}  // namespace tessary::imaging
