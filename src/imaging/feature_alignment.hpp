// feature_alignment.hpp — finds the 3 x 3 transform that maps a sharp "clean"
// image onto a "wide" image of the same scene.
//
// `match_features` tries, in order: the registered-frame shortcut (two renders
// of one framing that differ only in resolution or fine detail give a pure
// scale, found by phase correlation); the primary matcher (SIFT on work-scale
// copies, FLANN ratio test, RANSAC); and, when either raised a runtime error,
// the structural consensus fallback (reciprocal matches, an exhaustive
// similarity search, agreement across a ladder of resolutions). Transforms map
// clean pixel coordinates to wide ones, with pixel centres on integer
// coordinates. Failures are user sentences; those that found consistent points
// carry rescue pairs (`AlignmentRescueError`).
//
// Images are 8-bit BGR (CV_8UC3); anything else is a ValueError and never
// reaches the fallback. Every call reseeds the calling thread's OpenCV random
// generator first, so equal inputs align identically on any thread. The
// engine keeps no state; any number of calls may run at once.
//
// The matcher announces its build on standard output the first time it is
// used, and each attempt reports its work sizes and keypoint counts there; each
// line is written with one call, so lines of concurrent calls never interleave.
#pragma once

#include <functional>
#include <string_view>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include "imaging/alignment_info.hpp"

namespace tessary::imaging {

// The build tag of the alignment engine, announced once per process as
// "[restore_core] loaded build: <tag>".
inline constexpr std::string_view RESTORE_CORE_BUILD = "2026-09-03-structural-consensus-v5.0";

// Which transforms the matcher may return.
enum class TransformModel {
  perspective,  // a full homography
  affine,       // rotation, uniform scale and translation only
};

struct MatchOptions {
  // Descriptor ratio-test threshold (nearest below ratio x second nearest).
  double ratio = 0.72;
  TransformModel model = TransformModel::perspective;
  // SIFT feature budget per image (at least 16000 with an alignment mask).
  int max_features = 8000;
  // Where clean features may drive the alignment: a single-channel array in
  // clean space with values 0..1, of any size; features count where the mask,
  // resized to the work image, is above 0.5. Empty: the whole image.
  cv::Mat align_mask = cv::Mat();
  // Long edge of the images the features are searched on.
  int max_work_dim = 1600;
};

struct AlignmentResult {
  cv::Matx33d matrix;
  AlignmentInfo info;
};

// A matcher: anything called like `match_features`. Callers that take one use
// `FeatureMatcher{}` by default.
using Matcher = std::function<AlignmentResult(const cv::Mat& clean, const cv::Mat& wide, const MatchOptions&)>;

// The transform mapping `clean` onto `wide` and how it was found. Raises
// `AlignmentRescueError` or `RuntimeError` with a user message when no usable
// transform is found; ValueError for arrays that are not non-empty 8-bit BGR,
// a mask that is not one non-empty channel, or options out of range.
AlignmentResult match_features(const cv::Mat& clean, const cv::Mat& wide, const MatchOptions& options = {});

// `match_features` as a function object.
struct FeatureMatcher {
  AlignmentResult operator()(const cv::Mat& clean, const cv::Mat& wide, const MatchOptions& options) const {
    return match_features(clean, wide, options);
  }
};

// The factor that brings the long edge of an image of `size` down to
// `max_work_dim` (taken as at least 1); never above 1.
double matching_work_scale(cv::Size size, int max_work_dim);

// `matrix` divided by its bottom-right element, when it is a finite 3 x 3
// transform that keeps the clean image a usable shape inside the wide one;
// otherwise a RuntimeError with the user message of the first failed check:
// invalid (not 3 x 3, not finite, bottom-right element below 1e-12, corners
// not finite), collapsed (projected area below max(16, wide area / 10000)),
// expanded (above 100 x the wide area), or too low a confidence (with at
// least one match, inliers / matches below 0.1).
cv::Matx33d validate_automatic_transform(const cv::Mat& matrix, cv::Size clean_size, cv::Size wide_size, int inliers,
                                         int matches);

// Which of the failure kinds a primary failure message names.
AlignmentFailureKind alignment_failure_kind(std::string_view message);

}  // namespace tessary::imaging
