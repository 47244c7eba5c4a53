/*
 * Converts a two-column array to double first, so that one accessor type can read any real depth,
 * then copies each row into a point.
 */
#include "imaging/internal/point_rows.hpp"

namespace tessary::imaging::internal {

std::vector<cv::Point2d> points_of_rows(const cv::Mat& rows) {
  std::vector<cv::Point2d> out;
  if (rows.empty()) return out;
  cv::Mat as_double;
  rows.convertTo(as_double, CV_64F);
  out.reserve(static_cast<std::size_t>(as_double.rows));
  for (int i = 0; i < as_double.rows; ++i) out.emplace_back(as_double.at<double>(i, 0), as_double.at<double>(i, 1));
  return out;
}

}  // namespace tessary::imaging::internal
