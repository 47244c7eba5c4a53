// skin_checks.hpp — what the skin texture tests measure: the largest sample
// difference of two arrays and how far a result's chroma moved.
#pragma once

#include <algorithm>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace fixtures {

// The largest absolute difference of two arrays of one size and type.
inline double largest_difference(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat diff;
  cv::absdiff(a, b, diff);
  double most = 0;
  cv::minMaxLoc(diff.reshape(1), nullptr, &most);
  return most;
}

// The largest change of Cr or Cb between two 8-bit BGR pictures.
inline double largest_chroma_change(const cv::Mat& before_bgr, const cv::Mat& after_bgr) {
  cv::Mat before, after;
  cv::cvtColor(before_bgr, before, cv::COLOR_BGR2YCrCb);
  cv::cvtColor(after_bgr, after, cv::COLOR_BGR2YCrCb);
  std::vector<cv::Mat> b, a;
  cv::split(before, b);
  cv::split(after, a);
  return std::max(largest_difference(a[1], b[1]), largest_difference(a[2], b[2]));
}

}  // namespace fixtures
