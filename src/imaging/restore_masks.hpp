// restore_masks.hpp — the opacity planes of a composite: the blend mask grown
// from where a placed image covers its canvas, and the transparency ramp
// inward from the coverage's outer edge.
//
// Masks are CV_32FC1 planes in 0..1 (1 = the placed image, 0 = the
// background). Blurs by an odd kernel size use OpenCV's sigma for that size
// and reflect-101 borders; distance transforms are OpenCV's L2 transforms,
// measuring every pixel's distance to the nearest zero pixel.
//
// Pure functions; any thread may call them.
#pragma once

#include <opencv2/core/mat.hpp>

namespace tessary::imaging {

struct CompositeMaskOptions {
  // Erosion of the coverage, in pixels: a 15 x 15 square applied
  // max(1, round(erode / 15)) times (halves to even), so 0 still erodes once.
  double erode = 45.0;
  // Size of the feathering Gaussian; an even size takes the next odd one and
  // a size below 1 feathers nothing.
  int feather = 251;
  // Above 0: the interior at least hold x 15 % of the smaller side away from
  // the eroded rim stays fully opaque and only the rim is feathered.
  double core_hold = 0.0;
};

// The composite mask of a canvas of `canvas` size from the coverage of the
// placed image (CV_32FC1 of that size, clamped to 0..1 first). ValueError for
// another array type or size.
cv::Mat build_mask(cv::Size canvas, const cv::Mat& coverage, const CompositeMaskOptions& options = {});

struct EdgeOpacityOptions {
  // Pixels inward from the coverage's outer edge over which the placed image
  // fades in; 0 or less gives an opacity of ones everywhere.
  double distance = 0.0;
  // Width of the linear ramp at the inner end of that band (clamped to
  // 0..distance); 0 gives a hard step.
  double transition = 0.0;
};

// The opacity (CV_32FC1) of a coverage plane (CV_32FC1, covered above 0.001):
// 0 outside the coverage and up to distance - transition pixels inward from
// its outer edge (the image border counting as outside), rising linearly to 1
// at the distance. Distances come from the 3 x 3 mask transform.
cv::Mat edge_opacity_from_outside(const cv::Mat& coverage, const EdgeOpacityOptions& options = {});

}  // namespace tessary::imaging
