/*
 * Renders an image through a 3 x 3 transform, shrinking the source first when a Lanczos warp would
 * skip pixels. projected_source_scale estimates how large a source pixel becomes;
 * warp_perspective_high_quality uses that to choose a reduced size, then adjusts the matrix so
 * that it maps from the reduced image. warp_clean is the same path with fixed options.
 */
#include "imaging/perspective_warp.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging {

namespace {

int interpolation_flag(WarpInterpolation interpolation) {
  switch (interpolation) {
    case WarpInterpolation::nearest: return cv::INTER_NEAREST;
    case WarpInterpolation::bilinear: return cv::INTER_LINEAR;
    case WarpInterpolation::bicubic: return cv::INTER_CUBIC;
    case WarpInterpolation::lanczos: return cv::INTER_LANCZOS4;
  }
  return cv::INTER_LINEAR;
}

int border_flag(WarpBorder border) {
  switch (border) {
    case WarpBorder::constant: return cv::BORDER_CONSTANT;
    case WarpBorder::replicate: return cv::BORDER_REPLICATE;
    case WarpBorder::reflect_101: return cv::BORDER_REFLECT_101;
  }
  return cv::BORDER_CONSTANT;
}

// A point on the transform's horizon has h[2] equal to 0 and yields infinities or NaN;
// projected_source_scale filters these out by testing each step's length.
cv::Point2d project(const cv::Matx33d& m, double x, double y) {
  const cv::Vec3d h = m * cv::Vec3d(x, y, 1.0);
  return {h[0] / h[2], h[1] / h[2]};
}

}  // namespace

double projected_source_scale(const cv::Matx33d& matrix, cv::Size source_size) {
  if (std::abs(matrix(2, 0)) <= 1e-10 && std::abs(matrix(2, 1)) <= 1e-10 && std::abs(matrix(2, 2) - 1.0) <= 1e-10) {
    const cv::Matx22d linear(matrix(0, 0), matrix(0, 1), matrix(1, 0), matrix(1, 1));
    cv::Mat singular;
    cv::SVD::compute(cv::Mat(linear), singular, cv::SVD::NO_UV);
    // Singular values come sorted from largest to smallest, so the first is the strongest stretch:
    // halving x and quartering y gives 0.5.
    return singular.at<double>(0);
  }
  const double right = source_size.width - 1.0;
  const double bottom = source_size.height - 1.0;
  const cv::Point2d samples[] = {{0.0, 0.0}, {right, 0.0}, {0.0, bottom}, {right, bottom}, {right / 2, bottom / 2}};
  double largest = 0.0;
  bool any = false;
  for (const cv::Point2d& at : samples) {
    const cv::Point2d base = project(matrix, at.x, at.y);
    for (const cv::Point2d& step : {project(matrix, at.x + 1.0, at.y), project(matrix, at.x, at.y + 1.0)}) {
      const double length = cv::norm(step - base);
      if (!std::isfinite(length)) continue;
      // The largest step wins, so the source is reduced only as far as its least shrunken sampled
      // region allows.
      largest = any ? std::max(largest, length) : length;
      any = true;
    }
  }
  return any ? largest : 1.0;
}

cv::Mat warp_perspective_high_quality(const cv::Mat& source, const cv::Matx33d& matrix, cv::Size destination_size,
                                      const WarpOptions& options) {
  if (source.empty() || source.dims != 2 || source.channels() > 4) {
    throw ValueError("The image to warp must be a non-empty array of 1 to 4 channels.");
  }
  if (destination_size.width <= 0 || destination_size.height <= 0) {
    throw ValueError("The warp destination size must be positive.");
  }
  cv::Mat real;
  // Working in floats keeps the values below 0 or above the source's range that cubic and Lanczos
  // filters produce near edges.
  source.convertTo(real, CV_MAKETYPE(CV_32F, source.channels()));
  cv::Matx33d effective = matrix;
  if (options.interpolation == WarpInterpolation::lanczos) {
    const double scale = projected_source_scale(matrix, source.size());
    if (scale > 0.0 && scale < 0.75) {
      const int width = source.cols;
      const int height = source.rows;
      // At least one pixel is kept per side: a side of 1 at scale 0.3 would otherwise round to 0.
      const int pre_width = std::max(1, std::min(width, round_to_int(width * scale)));
      const int pre_height = std::max(1, std::min(height, round_to_int(height * scale)));
      cv::Mat reduced;
      cv::resize(real, reduced, cv::Size(pre_width, pre_height), 0.0, 0.0, cv::INTER_AREA);
      real = reduced;
      // Reduced pixel centre u sits at source x = k u + (k - 1) / 2.
      const double kx = width / static_cast<double>(pre_width);
      const double ky = height / static_cast<double>(pre_height);
      // The right-hand matrix acts first, taking reduced coordinates back to source ones. For a
      // width of 1000 reduced to 250, kx is 4 and the offset 1.5, so reduced pixel 0 lands midway
      // between source pixels 0 and 3. The factors use the rounded sizes, not `scale`, so the
      // edges still line up.
      effective = matrix * cv::Matx33d(kx, 0.0, (kx - 1.0) / 2.0, 0.0, ky, (ky - 1.0) / 2.0, 0.0, 0.0, 1.0);
    }
  }
  cv::Mat out;
  const double v = options.border_value;
  // Without WARP_INVERSE_MAP, OpenCV takes the matrix as source to destination and inverts it
  // itself.
  cv::warpPerspective(real, out, cv::Mat(effective), destination_size, interpolation_flag(options.interpolation),
                      border_flag(options.border), cv::Scalar(v, v, v, v));
  return out;
}

cv::Mat warp_clean(const cv::Mat& clean, const cv::Matx33d& matrix, cv::Size wide_size) {
  return warp_perspective_high_quality(clean, matrix, wide_size,
                                       {.interpolation = WarpInterpolation::lanczos, .border = WarpBorder::replicate});
}

}  // namespace tessary::imaging
