// edge_warp.hpp — bending a placed image so that its outer edges meet the
// reference's content: strongest at the edge of the placed image's coverage
// and fading to nothing a set distance inward.
//
// The warp stacks three passes into one displacement field: a similarity
// (rotation, uniform scale, shift) fitted to matched points inside the band,
// then two optical-flow passes at growing resolution whose flow is kept from
// leaking in from outside the coverage. Images are B, G, R (CV_32FC3 levels,
// or CV_8UC3); validity, region and weights are CV_32FC1 planes in 0..1 at the
// same size; points are (x, y) positions on the reference canvas.
//
// Pure functions; any thread may call them.
#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>

namespace tessary::imaging {

struct EdgeBandOptions {
  // Pixels inward from the coverage's edge where the weight reaches 0.
  double distance = 220.0;
  // How much of the band (in percent, clamped to 0..100) the fall-off spans;
  // full strength is held over the rest (at most 94 %).
  double transition = 60.0;
};

// The deformation weight of the edge warp: 1 at the outer edge of the pixels
// whose clamped validity exceeds 0.5, falling smoothly to 0 at the distance
// inward (L2 distance, 5 x 5 mask; the image border is not an edge), 0
// outside. All zeros when no pixel is inside.
cv::Mat edge_band_weight(const cv::Mat& validity, const EdgeBandOptions& options = {});

struct EdgeWarpOptions {
  EdgeBandOptions band = {};
  // Scales the weight, clamped to 0..1; 0 leaves the source unchanged.
  double strength = 1.0;
  // Longer displacements are scaled down to this length.
  double max_flow = 240.0;
  // Matched points of the placed image already carried onto the canvas, and
  // their true positions in the reference (equal counts); empty for none.
  std::vector<cv::Point2d> moved_points = {};
  std::vector<cv::Point2d> destination_points = {};
};

struct EdgeWarpResult {
  // The solid source (source over reference by validity) warped; float.
  cv::Mat image;
  // The exact per-pixel deformation strength.
  cv::Mat weight;
};

// The edge warp of `source` onto `reference` within `validity`'s coverage,
// limited to `region` when it is not empty. When the weight nowhere exceeds
// 0.005 the source comes back unchanged (as float). ValueError for arrays of
// other types or sizes.
EdgeWarpResult edge_warp(const cv::Mat& source, const cv::Mat& reference, const cv::Mat& validity,
                         const cv::Mat& region, const EdgeWarpOptions& options = {});

}  // namespace tessary::imaging
