/*
 * Guards the image kernels' arguments and converts between 8-bit and float levels. The require
 * functions only throw or return; the conversions hand back the same pixels when the type already
 * fits, so callers must not write into such a result.
 */
#include "imaging/internal/array_checks.hpp"

#include <string>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "core/error.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging::internal {

void require_float_bgr(const cv::Mat& image, std::string_view name) {
  if (image.type() != CV_32FC3) throw ValueError(fmt::format("{} must be a 3-channel 32-bit float image", name));
}

void require_plane(const cv::Mat& plane, std::string_view name) {
  if (plane.type() != CV_32FC1) throw ValueError(fmt::format("{} must be a 1-channel 32-bit float plane", name));
}

// Compares width and height only, so the element type needs its own check, as flow_warp does with
// require_plane before reading the region.
void require_size(const cv::Mat& array, cv::Size size, std::string_view name) {
  if (array.size() != size) {
    throw ValueError(
        fmt::format("{} must be {} x {} pixels, not {} x {}", name, size.width, size.height, array.cols, array.rows));
  }
}

cv::Mat u8_bgr_of(const cv::Mat& image, std::string_view name) {
  if (image.type() == CV_8UC3) return image;
  if (image.type() != CV_32FC3) {
    throw ValueError(fmt::format("{} must be a 3-channel 8-bit or 32-bit float image", name));
  }
  return truncate_to_u8(image);
}

cv::Mat float_bgr_of(const cv::Mat& image, std::string_view name) {
  if (image.type() == CV_32FC3) return image;
  if (image.type() != CV_8UC3) {
    throw ValueError(fmt::format("{} must be a 3-channel 8-bit or 32-bit float image", name));
  }
  cv::Mat out;
  // No scale is applied: an 8-bit 200 becomes 200.0, keeping the 0..255 range.
  image.convertTo(out, CV_32F);
  return out;
}

namespace {

// Writes into a fresh array, so the input stays untouched even where it shares pixels with a
// caller's image. With limits 0 and 255, 300 becomes 255 and -5 becomes 0.
cv::Mat clamped(const cv::Mat& array, double low, double high) {
  if (array.empty()) return array.clone();
  cv::Mat out;
  cv::min(array, high, out);
  cv::max(out, low, out);
  return out;
}

}  // namespace

cv::Mat clamped_unit(const cv::Mat& array) { return clamped(array, 0.0, 1.0); }

cv::Mat clamped_levels(const cv::Mat& array) { return clamped(array, 0.0, 255.0); }

// The comparison is strict: a value equal to the threshold gives 0. Allocating first gives an
// empty plane a result of the right type.
cv::Mat above(const cv::Mat& plane, double threshold) {
  cv::Mat out(plane.size(), CV_8UC1);
  if (!plane.empty()) cv::compare(plane, threshold, out, cv::CMP_GT);
  return out;
}

}  // namespace tessary::imaging::internal
