// structural_alignment.hpp — the second chance of `match_features` when the
// primary matcher fails.
//
// Repeated architectural detail can send many clean features to one wide
// detail and fool RANSAC. The fallback therefore matches reciprocally on
// contrast-normalised (CLAHE) luminance, fits only a similarity by an
// exhaustive, deterministic search over pairs of matches, and accepts a
// result only when two resolutions of a short ladder agree on it, or when a
// lone result is strong on every measure. It uses no random generator: equal
// inputs always give the same transform. Stateless; any thread may call it.
#pragma once

#include <optional>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>
#include <opencv2/core/types.hpp>

#include "imaging/alignment_info.hpp"
#include "imaging/feature_alignment.hpp"

namespace tessary::imaging::internal {

// The ratio the fallback matches at: `ratio` clamped to 0.5..0.85.
double fallback_ratio(double ratio);

// One rung of the resolution ladder and the work sizes it gives.
struct LadderRung {
  int resolution = 0;
  cv::Size clean_size;
  cv::Size wide_size;
};

// [max_work_dim, 1600, 2400, 3200, 4096], each clamped to 800..4096, minus
// values whose work sizes repeat an earlier rung's.
std::vector<LadderRung> feature_resolution_ladder(cv::Size clean_size, cv::Size wide_size, int max_work_dim);

// A similarity [[a, -b, tx], [b, a, ty], [0, 0, 1]] and its inliers.
struct SimilarityFit {
  cv::Matx33d matrix;
  std::vector<std::uint8_t> inlier_flags;  // one per point pair
  int inliers = 0;
};

// The exhaustive pair search over corresponding work points (threshold 5
// work pixels), refitted by least squares over the best hypothesis's inliers
// and recounted over all points; none when no hypothesis qualifies.
std::optional<SimilarityFit> deterministic_similarity(const std::vector<cv::Point2d>& clean_points,
                                                      const std::vector<cv::Point2d>& wide_points,
                                                      cv::Size clean_work_size, cv::Size wide_work_size);

// Least-squares similarity through point pairs; none when the system has rank
// below 4.
std::optional<cv::Matx33d> fit_similarity_least_squares(const std::vector<cv::Point2d>& clean_points,
                                                        const std::vector<cv::Point2d>& wide_points);

// A candidate's ranking: coverage, inliers and inlier ratio, at most 3.6.
double candidate_score(double source_coverage, double destination_coverage, int inliers, double inlier_ratio);

// Root mean square distance between the two candidates' projected clean
// corners over max(1, wide diagonal).
double candidate_agreement(const std::vector<cv::Point2d>& projected_a, const std::vector<cv::Point2d>& projected_b,
                           cv::Size wide_size);

// Area of the projected clean quadrilateral inside the wide canvas over its
// area; 0 when the quadrilateral is degenerate, not convex or the
// intersection cannot be computed.
double projected_visible_fraction(const std::vector<cv::Point2d>& projected, cv::Size wide_size);

// The fallback itself: (matrix, info) with mode "affine", or
// AlignmentRescueError / RuntimeError with the user message.
AlignmentResult structural_feature_fallback(const cv::Mat& clean, const cv::Mat& wide, const MatchOptions& options);

}  // namespace tessary::imaging::internal
