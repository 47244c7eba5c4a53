/*
 * Supplies the per-pixel steps that the flow warps share: blending two images by a gate, solving
 * flow on reduced copies, and capping vector lengths. Sizes and types are not checked here, so
 * callers must pass matching float arrays.
 */
#include "imaging/internal/flow_steps.hpp"

#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "imaging/numeric_rules.hpp"
#include "imaging/warp_fields.hpp"

namespace tessary::imaging::internal {

cv::Mat mix_by_gate(const cv::Mat& image, const cv::Mat& other, const cv::Mat& gate) {
  cv::Mat out(image.size(), CV_32FC3);
  for (int y = 0; y < image.rows; ++y) {
    const cv::Vec3f* a = image.ptr<cv::Vec3f>(y);
    const cv::Vec3f* b = other.ptr<cv::Vec3f>(y);
    const float* g = gate.ptr<float>(y);
    cv::Vec3f* o = out.ptr<cv::Vec3f>(y);
    // Gate 1 keeps the first image and 0 takes the other: 200 and 100 at gate 0.25 give 125.
    for (int x = 0; x < image.cols; ++x) o[x] = a[x] * g[x] + b[x] * (1.0f - g[x]);
  }
  return out;
}

cv::Mat scaled_flow(const cv::Mat& from_gray, const cv::Mat& to_gray, double factor) {
  // OpenCV's size for a factor: each side rounded.
  const cv::Size reduced(round_to_int(from_gray.cols * factor), round_to_int(from_gray.rows * factor));
  // A side can round to nothing, as 2 pixels at 0.22 do; zero flow then stands for no movement.
  if (reduced.width < 1 || reduced.height < 1) return cv::Mat::zeros(from_gray.size(), CV_32FC2);
  cv::Mat from_small;
  cv::Mat to_small;
  cv::resize(from_gray, from_small, reduced, 0, 0, cv::INTER_AREA);
  cv::resize(to_gray, to_small, reduced, 0, 0, cv::INTER_AREA);
  cv::Mat flow;
  cv::resize(dense_flow(from_small, to_small), flow, from_gray.size(), 0, 0, cv::INTER_LINEAR);
  // Resizing enlarges the grid but not the vectors, which still count reduced pixels: 4 at factor
  // 0.25 becomes 16.
  flow /= factor;
  return flow;
}

void limit_vectors(cv::Mat& field, double limit) {
  for (int y = 0; y < field.rows; ++y) {
    cv::Vec2f* d = field.ptr<cv::Vec2f>(y);
    for (int x = 0; x < field.cols; ++x) {
      const double length = std::hypot(d[x][0], d[x][1]);
      // Scales both components alike, so the direction stays: (120, 160) has length 200, and a
      // limit of 160 makes it about (96, 128).
      if (length > limit) d[x] *= static_cast<float>(limit / (length + 1e-6));
    }
  }
}

}  // namespace tessary::imaging::internal
