/*
 * Checks array types and sizes before any pixel work, so a mismatched argument raises instead of
 * producing a wrong warp. The functions share no state but fit together: gray_levels yields the
 * 8-bit planes dense_flow insists on, and the flow it returns has the type and size warp_by_field
 * expects. Empty images give empty results rather than errors.
 */
#include "imaging/warp_fields.hpp"

#include <algorithm>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/internal/array_checks.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/opencv_vision.hpp"

namespace tessary::imaging {

cv::Mat soften_warp_gate(const cv::Mat& mask, double feather) {
  internal::require_plane(mask, "warp gate");
  cv::Mat gate = internal::clamped_unit(mask);
  if (feather > 0.0 && !gate.empty()) {
    // The 0.5 floor keeps a tiny feather blurring: feather 0.4 gives sigma 0.5, while feather 8
    // gives sigma 4.
    gate = internal::clamped_unit(gaussian_blur_sigma(gate, std::max(0.5, feather * 0.5)));
  }
  return gate;
}

cv::Mat gray_levels(const cv::Mat& bgr) {
  const cv::Mat levels = internal::u8_bgr_of(bgr, "image");
  cv::Mat gray;
  if (levels.empty()) return cv::Mat(levels.size(), CV_8UC1);
  cv::cvtColor(levels, gray, cv::COLOR_BGR2GRAY);
  return gray;
}

cv::Mat dense_flow(const cv::Mat& from_gray, const cv::Mat& to_gray) {
  if (from_gray.type() != CV_8UC1 || to_gray.type() != CV_8UC1) throw ValueError("optical flow needs 8-bit grays");
  internal::require_size(to_gray, from_gray.size(), "gray");
  cv::Mat flow;
  if (from_gray.empty()) return cv::Mat(from_gray.size(), CV_32FC2);
  try {
    dis_optical_flow(from_gray, to_gray, flow);
    // A flow of another type or size counts as a failure too and goes on to Farneback.
    if (flow.type() == CV_32FC2 && flow.size() == from_gray.size()) return flow;
  } catch (const cv::Exception&) {
    // Falls through to Farneback.
  }
  try {
    // Drops what the first attempt left behind, so the check below judges Farneback's own output.
    flow.release();
    farneback_optical_flow(from_gray, to_gray, flow, 0.5, 4, 21, 5, 7, 1.5, 0);
    if (flow.type() == CV_32FC2 && flow.size() == from_gray.size()) return flow;
  } catch (const cv::Exception&) {
    // Neither method copes with these grays: no motion.
  }
  return cv::Mat::zeros(from_gray.size(), CV_32FC2);
}

cv::Mat warp_by_field(const cv::Mat& image, const cv::Mat& field) {
  if (field.type() != CV_32FC2) throw ValueError("a displacement field must be CV_32FC2");
  internal::require_size(field, image.size(), "displacement field");
  if (image.empty()) return image.clone();
  cv::Mat map(field.size(), CV_32FC2);
  for (int y = 0; y < field.rows; ++y) {
    const cv::Vec2f* d = field.ptr<cv::Vec2f>(y);
    cv::Vec2f* m = map.ptr<cv::Vec2f>(y);
    // cv::remap takes absolute source coordinates, not offsets: at x = 10 an offset of -2.5
    // samples column 7.5.
    for (int x = 0; x < field.cols; ++x)
      m[x] = cv::Vec2f(static_cast<float>(x) + d[x][0], static_cast<float>(y) + d[x][1]);
  }
  cv::Mat out;
  cv::remap(image, out, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
  return out;
}

}  // namespace tessary::imaging
