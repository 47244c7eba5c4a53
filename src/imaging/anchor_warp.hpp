// anchor_warp.hpp — a smooth thin-plate-spline bend through control handles:
// every anchor slides from its moved position onto its destination, smoothly
// in between, with the frame pinned so the bend stays local.
//
// The spline is fitted once, evaluated on a grid of at most 160 points along
// the longer side and enlarged bilinearly into a sampling map, so the cost
// hardly depends on the image size.
//
// Pure functions; any thread may call them.
#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>

namespace tessary::imaging {

// A thin-plate spline from control points to target values (one per output
// coordinate): sum of w_i U(|p - c_i|) + a0 + a1 x + a2 y with
// U(r) = r^2 ln r (written 0.5 r^2 ln(r^2 + 1e-12)).
class ThinPlateSpline {
 public:
  // Fits the spline through the pairs exactly, or with `regularisation`
  // added to the kernel's diagonal when it is not zero; a singular system
  // takes the least-squares solution. `controls` and `targets` have equal
  // counts.
  ThinPlateSpline(const std::vector<cv::Point2d>& controls, const std::vector<cv::Point2d>& targets,
                  double regularisation);

  cv::Point2d operator()(const cv::Point2d& point) const;

 private:
  std::vector<cv::Point2d> controls_;
  std::vector<cv::Point2d> weights_;
  cv::Point2d constant_;
  cv::Point2d along_x_;
  cv::Point2d along_y_;
};

struct AnchorWarpOptions {
  // Fraction of each anchor's way travelled, clamped to 0..1.
  double strength = 1.0;
  // Stiffness: the spline's regularisation is smooth x 20, and a higher
  // smooth keeps fewer anchors.
  double smooth = 15.0;
  // At most truncated clamp(max anchors - smooth, 8, max anchors) anchors are
  // kept, evenly spread over the list.
  double max_anchors = 60.0;
};

// The indices of the anchors kept of `count` (all of them when within the
// cap): the truncated positions of cap evenly spaced values from 0 to
// count - 1.
std::vector<std::size_t> kept_anchor_indices(std::size_t count, const AnchorWarpOptions& options);

// `image` (B, G, R, CV_32FC3 levels or CV_8UC3) bent so that content at each
// moved point lands on its destination, blended in by `region` (CV_32FC1,
// clamped to 0..1): image x (1 - region) + bent x region, as float. Fewer
// than four anchors, or point lists of different lengths, return the image
// unchanged. ValueError for arrays of other types or sizes.
cv::Mat anchor_warp(const cv::Mat& image, const std::vector<cv::Point2d>& moved,
                    const std::vector<cv::Point2d>& destination, const cv::Mat& region,
                    const AnchorWarpOptions& options = {});

}  // namespace tessary::imaging
