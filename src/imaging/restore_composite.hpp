// restore_composite.hpp — the opacity of a Stitch Restore composite and the
// transparent-source warp beneath it.
//
// `build_composite_mask` turns a base region (a painted mask carried into the
// wide canvas, or the coverage itself) into the one opacity mask of the
// composite: grown or shrunk by a signed distance, feathered (painted masks
// only), given an optional solid core, faded away from uncovered canvas, and
// multiplied by the source's alpha and the edge-transparency ramps.
// `warp_transparent_source` warps an image with alpha premultiplied, so
// colour hidden under transparent pixels never bleeds into visible edges.
//
// Planes are CV_32FC1 in 0..1, images CV_32FC3 of 0..255 levels (CV_8UC3
// accepted as input). Distances are OpenCV's L2 transforms, for which the
// canvas border is not an edge. Pure functions; any thread may call them.
#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include "imaging/perspective_warp.hpp"

namespace tessary::imaging {

// Whether the base region was painted by the user.
enum class MaskOrigin {
  painted,    // feathered by the requested feather
  automatic,  // the coverage's own edge, never feathered
};

struct OpacityMaskOptions {
  // Signed: positive grows the region by that many pixels, negative shrinks
  // it away from uncovered canvas (never along the canvas border), 0 keeps
  // the region and its soft edges. Truncated toward zero.
  double grow_shrink_px = 0.0;
  // Feather of a painted region (an odd Gaussian of at least this size);
  // also sets the margin kept from uncovered canvas: min(300, feather / 2).
  double feather_px = 0.0;
  // Above 0: the interior at least hold x 15 % of the smaller side from the
  // region's edge stays solid and only the rim is feathered.
  double core_hold = 0.0;
  // Edge-transparency ramp of the composite (see `edge_opacity_from_outside`);
  // a distance of 0 or less applies none.
  double transparency_distance = 0.0;
  double transparency_smoothing = 0.0;
  // The ramp of a running local warp; a distance of 0 or less applies none.
  double warp_transparency_distance = 0.0;
  double warp_transparency_smoothing = 0.0;
  MaskOrigin origin = MaskOrigin::painted;
};

// The factor that fades a composite away from uncovered canvas: 0 within
// `margin` pixels of any pixel whose coverage is at most 0.5, rising linearly
// to 1 at margin x 1.5 (at least one pixel on), 1 everywhere when no pixel is
// uncovered. Distances by the 3 x 3 mask transform.
cv::Mat coverage_margin_factor(const cv::Mat& coverage, double margin);

// The composite's opacity mask at the base's size. `source_alpha` (the
// warped alpha of a transparent clean image) multiplies it when not empty.
// ValueError for planes of other types or sizes.
cv::Mat build_composite_mask(const cv::Mat& base, const cv::Mat& coverage, const OpacityMaskOptions& options,
                             const cv::Mat& source_alpha = cv::Mat());

// Where a `source_size` image lands in `destination_size` through `matrix`:
// a plane of ones warped as `warp_perspective_high_quality` would warp it
// (zero border), clipped to 0..1. Only the band where the filter meets the
// image's edge is resampled; destination tiles whose every tap lies inside
// the image are 1 and those whose every tap lies outside are 0.
cv::Mat warped_coverage(cv::Size source_size, const cv::Matx33d& matrix, cv::Size destination_size,
                        WarpInterpolation interpolation);

struct TransparentWarp {
  cv::Mat bgr;    // CV_32FC3, 0..255, un-premultiplied; 0 where nothing shows
  cv::Mat alpha;  // CV_32FC1, 0..1
};

// `bgr` (CV_8UC3) with `alpha` (CV_8UC1 of its size) warped through `matrix`
// into `destination_size`: premultiplied, warped with `interpolation` (and
// the area prefilter for strong Lanczos reductions) over a zero border, then
// divided by the warped alpha where it exceeds 1 / 65535.
TransparentWarp warp_transparent_source(const cv::Mat& bgr, const cv::Mat& alpha, const cv::Matx33d& matrix,
                                        cv::Size destination_size,
                                        WarpInterpolation interpolation = WarpInterpolation::lanczos);

}  // namespace tessary::imaging
