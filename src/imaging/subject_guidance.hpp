// subject_guidance.hpp — reading a user's rough paint over an object: the
// frame around it, foreground points inside it, and the one object of a
// candidate map that the paint chooses.
//
// Guidance and candidate maps are CV_8UC1 arrays at the image's size, any
// non-zero sample counting as set. The frame is what a subject model runs
// on (the paint and a margin around it), the points what a point-prompted
// segmenter takes, and the component choice turns a thresholded probability
// map into one 8-connected object: the component the paint overlaps most,
// else the largest and most central one.
//
// Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tessary::imaging {

// (x0, y0) to (x1, y1) in pixels, x1 and y1 exclusive.
struct PixelBounds {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  bool operator==(const PixelBounds&) const = default;
};

// The painted rows and columns widened on each side by max(`min_margin`,
// round(extent x max(0, `relative_margin`))) (halves to even), clipped to the
// image. ValueError "Paint roughly over the object before running this
// node." when nothing is painted.
PixelBounds guidance_bounds(const cv::Mat& guidance, double relative_margin = 0.25, int min_margin = 8);

struct GuidancePoint {
  int x = 0;
  int y = 0;
  int label = 1;
  int object_id = 0;
  bool operator==(const GuidancePoint&) const = default;
};

// Up to max(1, min(16, `count`)) points deepest inside the paint (the first
// maximum of the L2 distance transform, 5 x 5 mask, in row-major order),
// each blanking a disc of radius max(4, round(0.035 x the shorter side))
// before the next is taken; none once no painted pixel is left.
std::vector<GuidancePoint> guidance_points(const cv::Mat& guidance, int count);

// The one 8-connected component of `candidates` that wins: score = overlap
// with the guidance x (W x H + 1) + area x (1 - min(d, 0.95)), d the
// distance of its centroid from the image centre over the diagonal; the
// earlier label wins a tie. CV_8UC1, 1 on the component; all zero when there
// is no candidate. Labels once and counts overlaps in one pass, so noisy
// maps cost what their labelling costs.
cv::Mat select_subject_component(const cv::Mat& candidates, const std::optional<cv::Mat>& guidance);

}  // namespace tessary::imaging
