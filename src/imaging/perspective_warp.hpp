// perspective_warp.hpp — renders an image through a 3 x 3 transform without
// aliasing when the transform shrinks it.
//
// Lanczos reconstruction has a fixed 8 x 8 footprint, so a strong reduction
// would skip source pixels and alias. When the transform shrinks the source
// below 0.75 of its size, the source is first reduced by area averaging to
// about the size it will have, and the warp does the remaining sub-pixel
// work. Transforms map source pixel coordinates to destination ones, pixel
// centres on integer coordinates; the reduction keeps centres aligned.
//
// Pure functions; any thread may call them.
#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

namespace tessary::imaging {

// How destination samples are reconstructed from the source.
enum class WarpInterpolation {
  nearest,   // the nearest source pixel
  bilinear,  // 2 x 2 linear
  bicubic,   // 4 x 4 cubic
  lanczos,   // 8 x 8 Lanczos, with the area prefilter for reductions
};

// What destination pixels outside the source see.
enum class WarpBorder {
  constant,     // `border_value`
  replicate,    // the nearest edge pixel
  reflect_101,  // mirrored without repeating the edge pixel
};

struct WarpOptions {
  WarpInterpolation interpolation = WarpInterpolation::lanczos;
  WarpBorder border = WarpBorder::constant;
  double border_value = 0.0;  // every channel, for WarpBorder::constant
};

// The largest length, in destination pixels, of one source pixel step under
// `matrix` for a source of `source_size`: the largest singular value of the
// linear part of an affine matrix (last row (0, 0, 1) within 1e-10);
// otherwise the longest finite projected step right or down from the four
// corners and the centre, or 1.0 when none is finite.
double projected_source_scale(const cv::Matx33d& matrix, cv::Size source_size);

// `source` (any depth, 1 to 4 channels) rendered through `matrix` into a
// 32-bit float image of `destination_size` with the source's channels.
// ValueError for an empty source or a non-positive destination size.
cv::Mat warp_perspective_high_quality(const cv::Mat& source, const cv::Matx33d& matrix, cv::Size destination_size,
                                      const WarpOptions& options = {});

// The clean image in wide space: Lanczos with replicated borders, so the
// warped image has no dark rim (callers track coverage separately).
cv::Mat warp_clean(const cv::Mat& clean, const cv::Matx33d& matrix, cv::Size wide_size);

}  // namespace tessary::imaging
