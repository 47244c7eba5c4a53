// array_checks.hpp — the type checks at the door of every image kernel, and
// the few per-pixel helpers every kernel uses.
//
// Kernels take B, G, R images as CV_32FC3 (0..255 levels) and masks, weights
// and gates as CV_32FC1 (0..1). An array of another type is refused with a
// ValueError naming the argument, never converted silently. The helpers
// accept empty arrays (OpenCV's comparisons do not).
#pragma once

#include <string_view>

#include <opencv2/core/mat.hpp>

namespace tessary::imaging::internal {

// ValueError unless `image` is CV_32FC3.
void require_float_bgr(const cv::Mat& image, std::string_view name);
// ValueError unless `plane` is CV_32FC1.
void require_plane(const cv::Mat& plane, std::string_view name);
// ValueError unless `array` has `size`.
void require_size(const cv::Mat& array, cv::Size size, std::string_view name);
// A CV_8UC3 image of a CV_8UC3 one (shared) or of a CV_32FC3 one (clamped
// and truncated); ValueError for another type.
cv::Mat u8_bgr_of(const cv::Mat& image, std::string_view name);
// A CV_32FC3 image of a CV_32FC3 or CV_8UC3 one (shared when already float);
// ValueError for another type.
cv::Mat float_bgr_of(const cv::Mat& image, std::string_view name);

// The array clamped to 0..1, or to 0..255.
cv::Mat clamped_unit(const cv::Mat& array);
cv::Mat clamped_levels(const cv::Mat& array);

// CV_8UC1: 255 where the plane is above `threshold`, else 0 (NaN is not).
cv::Mat above(const cv::Mat& plane, double threshold);

}  // namespace tessary::imaging::internal
