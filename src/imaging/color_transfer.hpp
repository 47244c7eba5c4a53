// color_transfer.hpp — moving an image's colours toward a reference's,
// measured over a masked region: mean and deviation per channel, the same in
// Lab (Reinhard), or histogram matching; and the dominant solid colour of
// a swatch.
//
// Images are CV_32FC3 B, G, R of 0..255 levels; the mask is CV_32FC1 in 0..1
// at the image's size. Results are float, clamped to 0..255, never rounded.
//
// Pure functions; any thread may call them.
#pragma once

#include <string_view>

#include <opencv2/core/mat.hpp>

namespace tessary::imaging {

enum class ColorMatchMethod {
  // The image is returned unchanged.
  none,
  // Per channel, the image's mean and population deviation over the region
  // become the reference's; a channel whose deviation is 1.0 or less is kept.
  mean_std,
  // Per channel, the image's histogram over the region (8-bit levels) is
  // mapped onto the reference's through their cumulative distributions, with
  // fractional levels in between.
  histogram,
  // The mean-and-deviation rule in OpenCV's 8-bit Lab, on 8-bit images.
  reinhard,
};

// The method of its name ("none", "meanstd", "histogram", "reinhard"); any
// other name means `none`, so an unknown method leaves the image unchanged.
ColorMatchMethod color_match_method_named(std::string_view name) noexcept;

struct ColorMatchOptions {
  ColorMatchMethod method = ColorMatchMethod::mean_std;
  // The share of the matched colours in the result: image x (1 - strength) +
  // matched x strength. 0 or less returns the image; not limited above.
  double strength = 1.0;
};

// `image` with its colours matched to `reference` over the region where
// `mask` > 0.05. A region of fewer than 100 pixels returns the image
// unchanged. The reference and the mask must have the image's size;
// ValueError for other sizes or array types.
cv::Mat color_match(const cv::Mat& image, const cv::Mat& reference, const cv::Mat& mask,
                    const ColorMatchOptions& options = {});

// The colour a swatch shows: the per-channel median of B, G and R over all
// pixels, rounded with halves to even, so a caption drawn on the swatch does
// not disturb it. Any depth with at least three channels; ValueError "Target
// Color must be an image containing a solid colour." for fewer channels or no
// pixels.
cv::Vec3b dominant_solid_bgr(const cv::Mat& image);

}  // namespace tessary::imaging
