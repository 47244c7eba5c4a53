// flow_warp.hpp — a dense optical-flow warp of a placed image onto a
// reference, gated to a region: one clean large-scale bend rather than a
// per-pixel wobble.
//
// Images are B, G, R (CV_32FC3 levels, or CV_8UC3), the region a CV_32FC1
// plane in 0..1 at the same size. The result is float.
//
// Pure function; any thread may call it.
#pragma once

#include <opencv2/core/mat.hpp>

namespace tessary::imaging {

struct FlowWarpOptions {
  // Scales the flow inside the region, clamped to 0..2.5.
  double strength = 1.0;
  // Sigma of the blur that smooths the flow; 0 or less for none.
  double smooth = 15.0;
  // Softening of the region's boundary (see `soften_warp_gate`).
  double feather = 0.0;
  // Longer flow vectors are scaled down to this length.
  double max_flow = 160.0;
};

// `source` warped by the flow from the reference's gray to the gray of the
// source blended into the reference outside the region (computed at a long
// side of about 850 pixels and enlarged), smoothed, limited and gated by the
// region. ValueError for arrays of other types or sizes.
cv::Mat flow_warp(const cv::Mat& source, const cv::Mat& reference, const cv::Mat& region,
                  const FlowWarpOptions& options = {});

}  // namespace tessary::imaging
