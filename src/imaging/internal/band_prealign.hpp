// band_prealign.hpp — the similarity pass of the edge warp: residual
// rotation and scale absorbed explicitly before dense flow refines.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tessary::imaging::internal {

// The displacement field (CV_32FC2 at the weight's size) of the inverse of a
// similarity fitted (RANSAC, threshold 4.0) from moved to destination points,
// using only pairs whose moved point (rounded, clamped into the image) has a
// weight above 0.15 and whose coordinates are finite. None with fewer than 6
// such pairs, counts that differ, no fit, a fit within 0.002 of the identity
// in its linear part and 0.4 pixels in its shift, or a median displacement
// beyond `max_displacement`; longer vectors are scaled down to it.
std::optional<cv::Mat> band_similarity_prealign(const std::vector<cv::Point2d>& moved,
                                                const std::vector<cv::Point2d>& destination, const cv::Mat& weight,
                                                double max_displacement);

}  // namespace tessary::imaging::internal
