/*
 * Cuts a rough subject out of an image and returns it as a soft mask. The image is reduced, a
 * rectangle seeds GrabCut, and the labels become a 0/1 plane that is cleaned at the reduced size,
 * then enlarged and blurred at full size. If OpenCV throws, the rectangle takes the place of the
 * labels and skips the cleaning and the blur.
 */
#include "imaging/grabcut_subject.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/internal/array_checks.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging {

namespace {

// OpenCV's own initial state of its per-thread generator.
constexpr std::uint64_t GENERATOR_SEED = 0xffffffffu;

}  // namespace

cv::Mat grabcut_subject(const cv::Mat& bgr, const GrabCutOptions& options) {
  const cv::Mat levels = internal::u8_bgr_of(bgr, "image");
  if (levels.empty()) return cv::Mat(levels.size(), CV_32FC1);
  const cv::Size full = levels.size();
  const double scale = std::min(1.0, options.max_side / static_cast<double>(std::max(full.width, full.height)));
  cv::Mat work = levels;
  if (scale < 1.0) {
    const cv::Size reduced(std::max(1, round_to_int(full.width * scale)),
                           std::max(1, round_to_int(full.height * scale)));
    cv::resize(levels, work, reduced, 0, 0, cv::INTER_AREA);
  }
  const double w = work.cols;
  const double h = work.rows;
  const SubjectRectangle& fraction = options.rectangle;
  // Truncation matters on small copies: a 333 x 250 image with the default fractions gives x 53, y
  // 12, width 226 and height 232.
  const cv::Rect rectangle(static_cast<int>(fraction.x * w), static_cast<int>(fraction.y * h),
                           static_cast<int>(fraction.width * w), static_cast<int>(fraction.height * h));

  const auto back_to_full = [&](const cv::Mat& plane) {
    cv::Mat out = plane;
    if (scale < 1.0) cv::resize(plane, out, full, 0, 0, cv::INTER_LINEAR);
    return out;
  };

  cv::Mat labels(work.size(), CV_8UC1, cv::Scalar(cv::GC_BGD));
  cv::Mat background_model;
  cv::Mat foreground_model;
  try {
    // Reseeding must come directly before the solve; it also leaves the calling thread's generator
    // changed for whatever draws from it next.
    cv::theRNG().state = GENERATOR_SEED;
    cv::grabCut(work, labels, rectangle, background_model, foreground_model, options.iterations, cv::GC_INIT_WITH_RECT);
  } catch (const cv::Exception&) {
    cv::Mat box = cv::Mat::zeros(work.size(), CV_32FC1);
    // The intersection keeps the rectangle inside the plane, since taking a submatrix beyond the
    // edges would throw again, this time outside the try block.
    box(rectangle & cv::Rect(0, 0, work.cols, work.rows)).setTo(1.0);
    return back_to_full(box);
  }
  cv::Mat subject = (labels == cv::GC_FGD) | (labels == cv::GC_PR_FGD);
  // OpenCV comparisons yield 255 for true; keeping the lowest bit makes the plane 0 or 1, so the
  // float conversion needs no scale.
  subject &= 1;
  cv::morphologyEx(subject, subject, cv::MORPH_OPEN, cv::Mat::ones(3, 3, CV_8U));
  cv::morphologyEx(subject, subject, cv::MORPH_CLOSE, cv::Mat::ones(5, 5, CV_8U));
  cv::Mat mask;
  subject.convertTo(mask, CV_32F);
  mask = back_to_full(mask);
  cv::GaussianBlur(mask, mask, cv::Size(9, 9), 0);
  return internal::clamped_unit(mask);
}

}  // namespace tessary::imaging
