// manual_warp.hpp — an art-directed warp: correspondence pairs clicked by the
// user resolve the ambiguous part first (a spline bend through them, gated to
// bumps around each pair and the edge band), then the automatic edge warp
// polishes what remains.
//
// Images are B, G, R (CV_32FC3 levels, or CV_8UC3), validity a CV_32FC1
// plane in 0..1 at the same size; points are (x, y) positions on the
// reference canvas.
//
// Pure function; any thread may call it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <opencv2/core/mat.hpp>

#include "core/json_text.hpp"
#include "imaging/edge_warp.hpp"

namespace tessary::imaging {

// Whether the automatic edge warp runs after the pairs.
enum class EdgePolish {
  // The pairs alone.
  none,
  // The edge warp runs on the paired result, with the edge points.
  after_pairs,
};

struct ManualWarpOptions {
  EdgeBandOptions band = {};
  // Fraction of each pair's way travelled, clamped to 0..1.
  double strength = 1.0;
  // Stiffness of the bend, clamped to 1..100.
  double stiffness = 15.0;
  // Radius of the bump drawn around each pair; 0 or less for
  // max(60, 1.5 x the pair's shift).
  double bump_radius = 0.0;
  // Pairs shifted further than this are left out.
  double max_pair_shift = 300.0;
  EdgePolish edge_polish = EdgePolish::after_pairs;
  // The points the edge warp's similarity pass uses.
  std::vector<cv::Point2d> edge_moved_points = {};
  std::vector<cv::Point2d> edge_destination_points = {};
};

// Why the pairs did or did not bend the image.
enum class ManualWarpReason {
  // No pair lists, lists of different lengths or empty ones.
  no_pairs,
  // Fewer than four pairs were usable.
  need_at_least_4_pairs,
  // The pairs bent the image.
  ok,
};

// What the manual warp did, for display.
struct ManualWarpDebug {
  bool applied = false;
  int pairs_total = 0;
  int pairs_used = 0;
  // (1-based pair number, "outside_frame" or "shift_<n>px_over_limit").
  std::vector<std::pair<int, std::string>> excluded = {};
  double max_shift = 0.0;
  double mean_shift = 0.0;
  ManualWarpReason reason = ManualWarpReason::no_pairs;
  bool edge_after = false;

  // {"applied", "pairs_total", "pairs_used", "excluded", "max_shift",
  // "mean_shift", "reason", "edge_after"} in that order; each exclusion is a
  // [number, reason] pair.
  core::Json to_json() const;
};

// The reason's text: "no_pairs", "need_at_least_4_pairs" or "ok".
const char* manual_warp_reason_text(ManualWarpReason reason) noexcept;

struct ManualWarpResult {
  cv::Mat image;   // float
  cv::Mat weight;  // the per-pixel deformation strength
  ManualWarpDebug debug;
};

// A pair is usable when its moved point lies strictly inside the image grown
// by 10 pixels and its shift is at most the max pair shift. With four or more
// usable pairs the image is bent through them; with edge polish the edge
// warp runs after (also when the pairs did not bend anything). ValueError for
// arrays of other types or sizes.
ManualWarpResult manual_warp(const cv::Mat& placed, const cv::Mat& reference, const cv::Mat& validity,
                             const std::vector<cv::Point2d>& moved, const std::vector<cv::Point2d>& destination,
                             const ManualWarpOptions& options = {});

}  // namespace tessary::imaging
