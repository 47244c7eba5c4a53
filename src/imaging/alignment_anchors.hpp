// alignment_anchors.hpp — alignment refined or replaced by anchors: pairs of
// points the user placed on the clean and the wide image.
//
// `alignment_matcher` wraps a matcher. With automatic matches it runs the
// wrapped matcher first, pulls each anchor's projected point toward its wide
// point (limited to a maximum shift, scaled by a strength) and fits the
// transform again to the matcher's inlier points followed by every anchor
// repeated (fewer repeats for a higher stiffness, so it bends less). Without
// them it fits the anchors alone. The fit is RANSAC at 5 pixels: rotation,
// uniform scale and translation when the options ask for affine, else a
// homography.
//
// A fit is accepted only when its matrix is finite, the determinant of its
// linear part exceeds 1e-9 in magnitude and the clean image's corners project
// to a convex quadrilateral (in front of the camera), so collinear or
// crossing anchors never fold the image: otherwise RuntimeError "Could not
// solve the alignment anchors.". Too few anchors without automatic matches
// are the user's mistake: ValueError "Alignment anchors require at least
// <3 or 4> point pairs.".
//
// Each matcher is built per call and holds its own anchors; any number may
// run at once.
#pragma once

#include <vector>

#include <opencv2/core/types.hpp>

#include "imaging/feature_alignment.hpp"

namespace tessary::imaging {

// Corresponding points in pixels: clean_points[i] lands on wide_points[i].
struct AnchorPoints {
  std::vector<cv::Point2d> clean_points;
  std::vector<cv::Point2d> wide_points;
};

struct AlignmentAnchorOptions {
  // Share of each anchor's correction applied (0..1 in practice).
  double strength = 1.0;
  // Rigidity: each anchor is fitted max(1, round(100 / stiffness)) times;
  // taken as at least 1.
  double stiffness = 15.0;
  // Longest correction, in wide pixels, an anchor may ask for.
  double max_shift = 300.0;
  // Whether the automatic alignment runs first.
  AnchorFeatures features = AnchorFeatures::automatic_matches;
};

// How many times each anchor is repeated in the fit: max(1, round(100 /
// max(1, stiffness))) with halves to even (15 gives 7, 40 gives 2, 1 gives 100).
int anchor_repeats(double stiffness) noexcept;

// A matcher that adds the anchors to `wrapped`'s result (see the header
// comment). The info keeps the wrapped matcher's method, confidence and
// inlier points and gains the anchor facts; an anchors-only info starts
// empty. ValueError for anchor lists of different lengths or a point that is
// not finite.
Matcher alignment_matcher(Matcher wrapped, AnchorPoints anchors, AlignmentAnchorOptions options = {});

// RuntimeError "Could not solve the alignment anchors." unless `matrix`
// (normalised by its bottom-right element) passes the checks of the header
// comment for a clean image of `clean_size`; returns the normalised matrix.
cv::Matx33d checked_anchor_fit(const cv::Matx33d& matrix, cv::Size clean_size);

}  // namespace tessary::imaging
