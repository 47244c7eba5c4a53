// corner_warp.hpp — a smooth mesh warp through eight handles around the
// edge of the overlap between a placed image and its reference.
//
// Each handle's shift comes from the matcher's residuals near it (steadier
// where the reference has generated artefacts, as only inlier matches count)
// and from a template match of the placed image's gray against the
// reference's around it; a spline bend then moves the reliable handles. It
// returns the image unchanged, with the reason in its record, whenever it
// lacks reliable handles.
//
// Images are B, G, R (CV_32FC3 levels, or CV_8UC3); region and validity are
// CV_32FC1 planes in 0..1 at the same size; points are (x, y) positions on
// the reference canvas.
//
// Pure functions; any thread may call them.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <opencv2/core/mat.hpp>

#include "core/json_text.hpp"

namespace tessary::imaging {

// A shift found by matching a patch, with its correlation score.
struct LocalShift {
  cv::Point2f shift;
  float score = 0.0f;
};

struct LocalShiftOptions {
  // Half the side of the patch around the point.
  double patch_radius = 64.0;
  // How far the patch may move in each direction.
  double search_radius = 36.0;
};

// Where the patch of `source_gray` around (cx, cy) lies in `reference_gray`
// (both CV_8UC1 of one size), by OpenCV's normalised correlation-coefficient
// match: the best window's offset from the patch's own window. None when the
// patch is narrower or lower than 24 pixels, nearly featureless (deviation
// below 5), or its best score is below 0.28.
std::optional<LocalShift> estimate_local_shift(const cv::Mat& source_gray, const cv::Mat& reference_gray,
                                               cv::Point2d centre, const LocalShiftOptions& options = {});

// Shifts of handles estimated from the residuals the global alignment left.
struct HandleShifts {
  std::vector<cv::Point2f> shifts;
  std::vector<double> scores;
  // "feature_residuals", or why there are none: "no_feature_residuals",
  // "not_enough_feature_residuals", "not_enough_valid_feature_residuals".
  std::string tag;
};

// For each handle, the robust weighted mean residual (destination - moved) of
// the kept points (valid above 0.2 at the point, residual shorter than
// 1.75 x max shift) among its 28 nearest within 1.35 x radius, with a score
// of proximity, count and agreement. Handles without enough support get a
// zero shift and score; with too few points overall every handle does.
HandleShifts feature_handle_shifts(const std::vector<cv::Point2d>& moved, const std::vector<cv::Point2d>& destination,
                                   const cv::Mat& valid, const std::vector<cv::Point2d>& handles, double max_shift,
                                   double radius);

// Why the corner warp did or did not bend the image.
enum class CornerWarpReason {
  unknown,
  // Fewer than 100 pixels with validity above 0.25.
  not_enough_overlap,
  // The overlap's box is narrower or lower than 40 pixels.
  overlap_too_small,
  // Fewer than 3 handles scored at least 0.28.
  not_enough_reliable_handles,
  // The largest reliable shift is below 0.35 pixels.
  handles_found_but_shift_is_too_small,
  // The gated region nowhere exceeds 0.01.
  empty_warp_region,
  ok,
};

const char* corner_warp_reason_text(CornerWarpReason reason) noexcept;

// What the corner warp did, for display.
struct CornerWarpDebug {
  bool applied = false;
  CornerWarpReason reason = CornerWarpReason::unknown;
  int good = 0;
  int total = 0;
  // "none", then the residual tag of `feature_handle_shifts`.
  std::string source = "none";
  // [x0, y0, x1, y1] of the overlap, once it has 100 pixels.
  std::optional<std::array<int, 4>> bbox = std::nullopt;
  // Per handle, once measured: score, position, shift, and the candidates
  // used ("feature", "patch", "feature+patch" or "none").
  bool measured = false;
  std::vector<double> scores = {};
  std::vector<cv::Point2d> pts = {};
  std::vector<cv::Point2d> shifts = {};
  std::vector<std::string> sources = {};

  // {"applied", "reason", "good", "total", "source", "bbox", "scores", "pts",
  // "shifts", "sources"} in that order, the last five only once known.
  core::Json to_json() const;
};

struct CornerWarpOptions {
  // Fraction of each shift applied, clamped to 0..1; also widens the search.
  double strength = 1.0;
  // Stiffness of the bend, clamped to 1..100; also widens the handles' reach.
  double smooth = 15.0;
  // Softening of the region's boundary (see `soften_warp_gate`).
  double feather = 0.0;
  // Longest shift a handle may take.
  double max_shift = 90.0;
  std::vector<cv::Point2d> moved_points = {};
  std::vector<cv::Point2d> destination_points = {};
};

struct CornerWarpResult {
  cv::Mat image;  // float
  CornerWarpDebug debug;
};

// ValueError for arrays of other types or sizes.
CornerWarpResult corner_warp(const cv::Mat& placed, const cv::Mat& reference, const cv::Mat& region,
                             const cv::Mat& validity, const CornerWarpOptions& options = {});

}  // namespace tessary::imaging
