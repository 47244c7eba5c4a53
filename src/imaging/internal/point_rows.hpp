// point_rows.hpp — the N x 2 point arrays of an alignment info as point
// lists, for the steps that fit or bend through them.
#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace tessary::imaging::internal {

// The rows (x, y) of an N x 2 array of any real depth as points; empty for
// an empty array.
std::vector<cv::Point2d> points_of_rows(const cv::Mat& rows);

}  // namespace tessary::imaging::internal
