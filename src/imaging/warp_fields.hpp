// warp_fields.hpp — displacement fields and what the local warps build them
// from: gates that fade how much a region deforms, 8-bit grays, dense optical
// flow, and backward warping.
//
// A displacement field D is a CV_32FC2 array of (x, y) offsets at image size.
// Warping an image I by D samples I at (x + Dx, y + Dy), bilinear, with a
// reflected border (the edge pixel repeated: fedcba|abcdef). Optical flow
// from P to N gives, for every pixel of P, where its content lies in N, so as
// a field it pulls N's content onto P's positions.
//
// Pure functions; any thread may call them.
#pragma once

#include <opencv2/core/mat.hpp>

namespace tessary::imaging {

// A warp gate: the plane (CV_32FC1) clamped to 0..1 and, with a feather above
// 0, blurred with sigma max(0.5, feather / 2) and clamped again. It fades how
// much a region deforms at its boundary, never the composite opacity.
cv::Mat soften_warp_gate(const cv::Mat& mask, double feather);

// OpenCV's B, G, R to gray conversion of an image (CV_8UC3, or CV_32FC3
// levels clamped and truncated to 8 bits), as CV_8UC1.
cv::Mat gray_levels(const cv::Mat& bgr);

// Dense optical flow (CV_32FC2) from one 8-bit gray to another of the same
// size: OpenCV's DIS flow with the medium preset, else Farneback (pyramid
// scale 0.5, 4 levels, window 21, 5 iterations, neighbourhood 7, sigma 1.5);
// a zero field when both fail (grays too small for either).
cv::Mat dense_flow(const cv::Mat& from_gray, const cv::Mat& to_gray);

// `image` (any type cv::remap takes) warped backward by `field` (CV_32FC2 of
// the image's size).
cv::Mat warp_by_field(const cv::Mat& image, const cv::Mat& field);

}  // namespace tessary::imaging
