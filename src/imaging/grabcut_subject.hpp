// grabcut_subject.hpp — a rough automatic subject mask, meant as a starting
// selection to refine: OpenCV's GrabCut from a central rectangle, run on a
// reduced copy for speed.
//
// GrabCut draws from OpenCV's per-thread random generator; it is reseeded at
// the start of every call, so equal images give equal masks on any thread
// and in any order.
//
// Pure function; any thread may call it.
#pragma once

#include <opencv2/core/mat.hpp>

namespace tessary::imaging {

// The starting rectangle as fractions of the working image: x, y, width and
// height, each truncated to whole pixels.
struct SubjectRectangle {
  double x = 0.16;
  double y = 0.05;
  double width = 0.68;
  double height = 0.93;
};

struct GrabCutOptions {
  int iterations = 5;
  SubjectRectangle rectangle = {};
  // The longer side of the working image; larger images are reduced to it
  // (area interpolation).
  int max_side = 600;
};

// The subject mask (CV_32FC1 in 0..1) of a B, G, R image (CV_8UC3, or
// CV_32FC3 levels clamped and truncated to 8 bits) at the image's size: the
// definite and probable foreground, opened 3 x 3 and closed 5 x 5, enlarged
// back bilinearly and blurred 9 x 9. When GrabCut fails the rectangle itself
// (1 inside, unblurred). ValueError for another array type.
cv::Mat grabcut_subject(const cv::Mat& bgr, const GrabCutOptions& options = {});

}  // namespace tessary::imaging
