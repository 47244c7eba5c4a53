// flow_steps.hpp — steps the flow-based warps share: mixing two images by a
// gate, flow measured on reduced grays and brought back to full size, and
// limiting vector lengths.
#pragma once

#include <opencv2/core/mat.hpp>

namespace tessary::imaging::internal {

// image x gate + other x (1 - gate), per pixel (CV_32FC3 images, CV_32FC1
// gate).
cv::Mat mix_by_gate(const cv::Mat& image, const cv::Mat& other, const cv::Mat& gate);

// Dense flow between two grays reduced by `factor` (area interpolation,
// OpenCV's rounded size), enlarged back bilinearly and divided by the factor.
cv::Mat scaled_flow(const cv::Mat& from_gray, const cv::Mat& to_gray, double factor);

// Every vector of a CV_32FC2 field longer than `limit` scaled by
// limit / (length + 0.000001).
void limit_vectors(cv::Mat& field, double limit);

}  // namespace tessary::imaging::internal
