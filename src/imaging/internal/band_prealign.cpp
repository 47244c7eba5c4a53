/*
 * Turns matched point pairs into a displacement field that undoes leftover rotation, scale and
 * shift. Pairs are filtered by finiteness and weight, a similarity is fitted to the rest, and its
 * inverse is evaluated at every pixel. An empty optional means that no correction applies, whether
 * the fit failed, was negligible or moved too much.
 */
#include "imaging/internal/band_prealign.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/calib3d.hpp>  // cv::RANSAC
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/internal/flow_steps.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/opencv_features.hpp"

namespace tessary::imaging::internal {

namespace {

// Checked before and after filtering. Two pairs already determine a similarity, so six leave
// RANSAC some surplus to tell outliers by.
constexpr std::size_t MINIMUM_PAIRS = 6;

bool finite(const cv::Point2d& p) noexcept { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

std::optional<cv::Mat> band_similarity_prealign(const std::vector<cv::Point2d>& moved,
                                                const std::vector<cv::Point2d>& destination, const cv::Mat& weight,
                                                double max_displacement) {
  if (moved.size() < MINIMUM_PAIRS || moved.size() != destination.size() || weight.empty()) return std::nullopt;
  std::vector<cv::Point2f> from;
  std::vector<cv::Point2f> to;
  for (std::size_t i = 0; i < moved.size(); ++i) {
    // Must precede the rounding below, because a NaN or infinite coordinate has no pixel index.
    if (!finite(moved[i]) || !finite(destination[i])) continue;
    const int x = std::clamp(round_to_int(moved[i].x), 0, weight.cols - 1);
    const int y = std::clamp(round_to_int(moved[i].y), 0, weight.rows - 1);
    if (weight.at<float>(y, x) <= 0.15f) continue;
    from.emplace_back(static_cast<float>(moved[i].x), static_cast<float>(moved[i].y));
    to.emplace_back(static_cast<float>(destination[i].x), static_cast<float>(destination[i].y));
  }
  if (from.size() < MINIMUM_PAIRS) return std::nullopt;
  cv::Mat fit;
  try {
    fit = estimate_affine_partial_2d(from, to, cv::noArray(), cv::RANSAC, 4.0);
  } catch (const cv::Exception&) {
    return std::nullopt;
  }
  if (fit.empty()) return std::nullopt;
  const auto at = [&](int r, int c) { return fit.at<double>(r, c); };
  // All six coefficients must be near the identity to skip the pass. A rotation of 0.2 degrees has
  // a sine of about 0.0035, above 0.002, so it is still corrected.
  if (std::abs(at(0, 0) - 1.0) <= 0.002 && std::abs(at(0, 1)) <= 0.002 && std::abs(at(1, 0)) <= 0.002 &&
      std::abs(at(1, 1) - 1.0) <= 0.002 && std::abs(at(0, 2)) <= 0.4 && std::abs(at(1, 2)) <= 0.4) {
    return std::nullopt;
  }
  cv::Mat inverse;
  // The fit leads from moved to destination points, while the field stores, for each pixel, the
  // offset to its place under the inverse. A fit that only shifts x by 3 gives (-3, 0) everywhere.
  cv::invertAffineTransform(fit, inverse);
  const cv::Matx23d m(inverse);
  cv::Mat field(weight.size(), CV_32FC2);
  std::vector<double> lengths;
  lengths.reserve(weight.total());
  for (int y = 0; y < field.rows; ++y) {
    cv::Vec2f* d = field.ptr<cv::Vec2f>(y);
    for (int x = 0; x < field.cols; ++x) {
      const double dx = m(0, 0) * x + m(0, 1) * y + m(0, 2) - x;
      const double dy = m(1, 0) * x + m(1, 1) * y + m(1, 2) - y;
      d[x] = cv::Vec2f(static_cast<float>(dx), static_cast<float>(dy));
      lengths.push_back(std::hypot(static_cast<double>(d[x][0]), static_cast<double>(d[x][1])));
    }
  }
  // The median is taken before limiting; afterwards no vector would exceed the limit and the test
  // could not reject anything. The negated form also rejects a NaN median.
  if (!(median(lengths) <= max_displacement)) return std::nullopt;
  limit_vectors(field, max_displacement);
  return field;
}

}  // namespace tessary::imaging::internal
