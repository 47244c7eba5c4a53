#include "imaging/internal/array_checks.hpp"

#include <string>

#include <fmt/format.h>
#include <opencv2/core.hpp>

#include "core/error.hpp"

namespace tessary::imaging::internal {

void require_float_bgr(const cv::Mat& image, std::string_view name) {
  if (image.type() != CV_32FC3) throw ValueError(fmt::format("{} must be a 3-channel 32-bit float image", name));
}

void require_plane(const cv::Mat& plane, std::string_view name) {
  if (plane.type() != CV_32FC1) throw ValueError(fmt::format("{} must be a 1-channel 32-bit float plane", name));
}

void require_size(const cv::Mat& array, cv::Size size, std::string_view name) {
  if (array.size() != size) {
    throw ValueError(fmt::format("{} must be {} x {} pixels, not {} x {}", name, size.width, size.height,
                                 array.cols, array.rows));
  }
}

cv::Mat float_bgr_of(const cv::Mat& image, std::string_view name) {
  if (image.type() == CV_32FC3) return image;
  if (image.type() != CV_8UC3) {
    throw ValueError(fmt::format("{} must be a 3-channel 8-bit or 32-bit float image", name));
  }
  cv::Mat out;
  image.convertTo(out, CV_32F);
  return out;
}

}  // namespace tessary::imaging::internal
