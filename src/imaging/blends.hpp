// blends.hpp — laying a foreground over a background through a mask: the
// multiband (Laplacian pyramid) blend, the plain feather blend, and the
// gradient-domain blend with its low-frequency correction.
//
// Images are CV_32FC3 B, G, R of 0..255 levels and the mask CV_32FC1 in 0..1
// (1 = foreground), all of one size; results are float, clamped to 0..255
// and never rounded. Images of another type or size are a ValueError.
//
// Pure functions; any thread may call them.
#pragma once

#include <opencv2/core/mat.hpp>

namespace tessary::imaging {

// The number of pyramid reductions a multiband blend of `size` makes:
// max(1, min(levels, truncated log2 of the smaller side - 2)).
int laplacian_blend_levels(cv::Size size, int levels) noexcept;

// Both images split into Laplacian pyramids (OpenCV's 5 x 5 pyramid
// reductions and expansions), each band blended through the matching level of
// the mask's Gaussian pyramid, and the bands collapsed from the coarsest.
// Works band by band so that beyond its inputs it holds about three
// full-size float images.
cv::Mat laplacian_blend(const cv::Mat& foreground, const cv::Mat& background, const cv::Mat& mask, int levels = 6);

// clamp(foreground x mask + background x (1 - mask), 0, 255).
cv::Mat feather_blend(const cv::Mat& foreground, const cv::Mat& background, const cv::Mat& mask);

// OpenCV's seamless clone (normal cloning) of the foreground into the
// background through the solid part of the mask (above 0.5, two pixels clear
// of the border), keeping only the clone's high-frequency correction: the
// clone minus a wide Gaussian blur of (clone - feather blend). Falls back to
// the feather blend when no solid part remains or the clone fails.
cv::Mat poisson_blend(const cv::Mat& foreground, const cv::Mat& background, const cv::Mat& mask);

}  // namespace tessary::imaging
