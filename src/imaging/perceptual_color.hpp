// perceptual_color.hpp — colour in perceptual terms: B, G, R pixels as CIELAB
// in real units, the CIEDE2000 colour difference, and a soft selection of the
// pixels near one colour.
//
// CIELAB here is L in 0..100 with a and b in real units (roughly -127..127),
// from OpenCV's conversion of real-valued sRGB (its transfer curve, D65 white)
// in 0..1. Selections are 32-bit float planes in 0..1 at image size.
//
// Pure functions; any thread may call them.
#pragma once

#include <span>

#include <opencv2/core/mat.hpp>

namespace tessary::imaging {

// The CIELAB image (CV_32FC3) of a B, G, R image of 0..255 levels (CV_8UC3,
// CV_32FC3 or CV_64FC3): values clipped to 0..255, divided by 255 as 32-bit
// reals, converted. ValueError for another array type.
cv::Mat float_lab_from_bgr(const cv::Mat& bgr);

// The CIELAB triple of one B, G, R colour of 0..255 levels, converted as
// `float_lab_from_bgr` converts a 1 x 1 image.
cv::Vec3d single_bgr_lab(const cv::Vec3d& bgr);

// The CIEDE2000 difference (kL = kC = kH = 1, double precision) of two CIELAB
// triples. Each argument must hold exactly three finite numbers, else
// ValueError "CIEDE2000 requires two finite CIELAB triples.".
double delta_e_ciede2000(std::span<const double> first, std::span<const double> second);
double delta_e_ciede2000(const cv::Vec3d& first, const cv::Vec3d& second);

// How near a colour a pixel must be to be selected (CIE76 distances).
struct SelectionRange {
  // Distances up to this are fully selected (negative counts as 0).
  double tolerance = 10.0;
  // Beyond the tolerance the selection falls linearly to 0 over this
  // distance (at least 0.001, so 0 gives a hard edge).
  double softness = 4.0;
};

// The soft selection (CV_32FC1) of the pixels of `bgr` (as for
// `float_lab_from_bgr`) whose CIELAB colour lies near `picked_bgr`'s:
// 1 - clip((distance - tolerance) / softness, 0, 1).
cv::Mat perceptual_selection(const cv::Mat& bgr, const cv::Vec3d& picked_bgr, const SelectionRange& range = {});

}  // namespace tessary::imaging
