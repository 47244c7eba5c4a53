// restore_pipeline.hpp — the one-call Stitch Restore pass: a sharp "clean"
// image aligned onto a "wide" image of the same scene, warped into the wide
// canvas, optionally bent locally onto the wide image's content, recoloured
// and blended in.
//
// In order: match (the matcher is an argument), warp, coverage, blend mask,
// validity margin, source alpha, subject mask, edge-transparency ramps,
// local warp, coverage fill, colour transfer, blend. The result has the wide
// image's size; the info keeps every intermediate plane later steps and the
// diagnostics need. A caller that builds its own mask, colour transfer and
// blend from the planes asks for `RestoreStage::planes`, which stops after
// the local warp and skips the blend mask; `RestoreDiagnostics::drop` skips
// the planes only the warp diagnostics show.
//
// Images are 8-bit BGR (CV_8UC3); planes are CV_32FC1 in 0..1. Conversions
// to 8 bits clip to 0..255 and truncate. Alignment errors of the matcher pass
// through unchanged. Pure: nothing is kept between calls, so concurrent
// restores with different matchers never meet.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include "imaging/alignment_info.hpp"
#include "imaging/color_transfer.hpp"
#include "imaging/corner_warp.hpp"
#include "imaging/feature_alignment.hpp"
#include "imaging/manual_warp.hpp"

namespace tessary::imaging {

// Which side is recoloured.
enum class ColorDirection {
  clean_to_wide,  // the clean image takes the wide image's colours ("clean_to_wide")
  wide_to_clean,  // the wide image takes the clean image's colours ("wide_to_clean")
};

// How foreground and background are joined.
enum class BlendMethod {
  laplacian,  // the multiband blend ("laplacian")
  poisson,    // the gradient-domain blend ("poisson")
  feather,    // the plain mask blend (any other name)
};

// Where a local warp may bend the placed image.
enum class WarpMode {
  off,      // no local warp ("off")
  overlap,  // the whole overlap ("auto")
  painted,  // the painted warp region, else the overlap ("painted")
};

// Which local warp runs.
enum class LocalWarpMethod {
  edge,    // the edge-band warp ("edge")
  manual,  // the user's pairs, then the edge warp ("manual")
  anchor,  // a spline through the matched points ("anchor")
  corner,  // eight handles around the overlap ("corner")
  flow,    // dense optical flow (any other name)
};

// How far the pass goes.
enum class RestoreStage {
  composite,  // the whole pass, with its blended result
  planes,     // alignment, warp, coverage, validity and local warp only
};

// Whether the planes only the warp diagnostics show are made.
enum class RestoreDiagnostics {
  keep,  // edge ramps, warp before and after
  drop,
};

ColorDirection color_direction_named(std::string_view name) noexcept;
BlendMethod blend_method_named(std::string_view name) noexcept;
WarpMode warp_mode_named(std::string_view name) noexcept;
LocalWarpMethod local_warp_method_named(std::string_view name) noexcept;

// Pairs for the manual warp, in clean and wide pixels, with settings that
// replace the pass's own when present.
struct ManualPairs {
  std::vector<cv::Point2d> clean_points;
  std::vector<cv::Point2d> wide_points;
  std::optional<double> strength;
  std::optional<double> stiffness;
  std::optional<double> bump_radius;
  std::optional<double> max_pair_shift;
  std::optional<EdgePolish> edge_polish;
};

struct RestoreOptions {
  double ratio = 0.72;
  TransformModel model = TransformModel::perspective;
  // Clamped to 800..4096 before it reaches the matcher.
  int max_work_dim = 3200;
  double erode_px = 45.0;
  int feather_px = 251;
  double core_hold = 0.0;
  ColorMatchMethod color_method = ColorMatchMethod::mean_std;
  double color_strength = 1.0;
  ColorDirection color_direction = ColorDirection::clean_to_wide;
  BlendMethod blend_method = BlendMethod::laplacian;
  WarpMode warp_mode = WarpMode::off;
  LocalWarpMethod warp_method = LocalWarpMethod::edge;
  double warp_strength = 1.0;
  double warp_smooth = 15.0;
  double warp_feather = 0.0;
  double warp_distance = 220.0;
  double warp_transition = 60.0;
  double warp_transparency_distance = 0.0;
  double warp_transparency_transition = 0.0;
  double composite_transparency_distance = 0.0;
  double composite_transparency_transition = 0.0;
  std::optional<ManualPairs> manual_pairs = std::nullopt;
  // Optional planes in clean space (CV_32FC1, 0..1). The warp mask, manual
  // mask and clean alpha of another size are resized (bilinear) to the clean
  // size; the subject mask must have the clean size (ValueError otherwise).
  cv::Mat warp_mask = cv::Mat();
  cv::Mat manual_mask = cv::Mat();
  cv::Mat subject_mask = cv::Mat();
  cv::Mat clean_alpha = cv::Mat();
  cv::Mat align_mask = cv::Mat();
  RestoreStage stage = RestoreStage::composite;
  RestoreDiagnostics diagnostics = RestoreDiagnostics::keep;
};

// Everything the pass made, beside the alignment info. Planes are at the
// wide size; a plane the stage or the diagnostics skipped is empty.
struct RestoreInfo {
  AlignmentInfo alignment;
  cv::Matx33d matrix = cv::Matx33d::eye();  // clean to wide
  cv::Mat coverage;                         // where the warped clean image lies
  cv::Mat composite_edge_opacity;           // the composite edge ramp
  cv::Mat warp_edge_opacity;                // the warp edge ramp; ones with the warp off
  cv::Mat warp_validity;                    // coverage x warped clean alpha
  cv::Mat warp_before;                      // 8-bit: warped over wide by validity, before the local warp
  cv::Mat warp_region;                      // weight of the local warp; zeros without one
  std::optional<ManualWarpDebug> manual_debug;
  std::optional<CornerWarpDebug> corner_debug;
  cv::Mat warp_after;       // 8-bit: as warp_before, after the local warp
  cv::Mat warped_precolor;  // 8-bit: the warped clean image after the local warp
  cv::Mat mask;             // the blend mask
  cv::Mat warped;           // 8-bit: the foreground as blended
  cv::Mat wide;             // 8-bit: the wide image
};

struct RestoreResult {
  cv::Mat image;  // 8-bit BGR composite of the wide size; empty for the planes stage
  RestoreInfo info;
};

// The restore pass of `clean` onto `wide` (both CV_8UC3). ValueError for
// other arrays or a subject mask of another size.
RestoreResult restore(const cv::Mat& clean, const cv::Mat& wide, const RestoreOptions& options = {},
                      const Matcher& matcher = FeatureMatcher{});

// The info's foreground (`warped`) as 8-bit BGRA with alpha = the mask
// clipped to 0..1, times 255, truncated.
cv::Mat base_pass_rgba(const RestoreInfo& info);

}  // namespace tessary::imaging
