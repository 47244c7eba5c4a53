/*
 * Composites a clean image onto a wide one. The matcher supplies one matrix, and that matrix
 * carries the image, its masks and its matched points into the wide canvas, where all later steps
 * work. Coverage then drives the blend mask, the edge ramps and the validity plane that limits the
 * local warp. The warped image is bent first, then filled from the wide image, colour matched and
 * blended. RestoreInfo collects the intermediate planes as they arise, and some steps read them
 * back from there, so the order of the steps matters. base_pass_rgba later packs the stored
 * foreground and mask into one image.
 */
#include "imaging/restore_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/anchor_warp.hpp"
#include "imaging/blends.hpp"
#include "imaging/edge_warp.hpp"
#include "imaging/flow_warp.hpp"
#include "imaging/internal/alignment_steps.hpp"
#include "imaging/internal/array_checks.hpp"
#include "imaging/internal/point_rows.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/perspective_warp.hpp"
#include "imaging/restore_composite.hpp"
#include "imaging/restore_masks.hpp"
#include "imaging/warp_fields.hpp"

namespace tessary::imaging {

namespace {

// A plane (any single-channel array) in clean space at the clean size, as
// CV_32F: resized bilinearly when its size differs.
cv::Mat clean_plane(const cv::Mat& plane, cv::Size clean_size, std::string_view name) {
  // An empty plane passes through unchanged, and the steps below take emptiness to mean that the
  // option was not given.
  if (plane.empty()) return plane;
  if (plane.channels() != 1) throw ValueError(std::string(name) + " must be a single-channel plane");
  cv::Mat out;
  // Only the type changes, not the numbers: an 8-bit 255 becomes 255.0 and is brought to 1 by a
  // later clip. Converting before the resize lets the interpolation work in float.
  plane.convertTo(out, CV_32F);
  if (out.size() != clean_size) cv::resize(out, out, clean_size, 0, 0, cv::INTER_LINEAR);
  return out;
}

// A clean-space plane carried into the wide canvas (bilinear, zero border),
// clipped to 0..1.
cv::Mat warped_plane(const cv::Mat& plane, const cv::Matx33d& m, cv::Size wide_size) {
  return internal::clamped_unit(warp_perspective_high_quality(
      plane, m, wide_size, {.interpolation = WarpInterpolation::bilinear, .border = WarpBorder::constant}));
}

// The 8-bit image of `front` over `back` by `weight` (front x w + back x
// (1 - w)); `front` float BGR, `back` 8-bit BGR.
cv::Mat over(const cv::Mat& front, const cv::Mat& back, const cv::Mat& weight) {
  cv::Mat out(front.size(), CV_8UC3);
  for (int y = 0; y < front.rows; ++y) {
    const auto* f = front.ptr<cv::Vec3f>(y);
    const auto* b = back.ptr<cv::Vec3b>(y);
    const float* w = weight.ptr<float>(y);
    auto* o = out.ptr<cv::Vec3b>(y);
    for (int x = 0; x < front.cols; ++x) {
      // The mix is truncated rather than rounded: 200 over 101 at weight 0.5 is 150.5 and is
      // stored as 150.
      for (int c = 0; c < 3; ++c) o[x][c] = truncate_to_u8(f[x][c] * w[x] + b[x][c] * (1.0f - w[x]));
    }
  }
  return out;
}

// `front` where covered, `back` elsewhere: front x c + back x (1 - c), float.
cv::Mat filled(const cv::Mat& front, const cv::Mat& back, const cv::Mat& coverage) {
  cv::Mat out(front.size(), CV_32FC3);
  const cv::Mat back_float = internal::float_bgr_of(back, "wide");
  for (int y = 0; y < front.rows; ++y) {
    const auto* f = front.ptr<cv::Vec3f>(y);
    const auto* b = back_float.ptr<cv::Vec3f>(y);
    const float* c = coverage.ptr<float>(y);
    auto* o = out.ptr<cv::Vec3f>(y);
    // Partly covered pixels at the image's edge are mixed in proportion, so the foreground has no
    // uncovered holes when colours are matched and bands are blended.
    for (int x = 0; x < front.cols; ++x) o[x] = f[x] * c[x] + b[x] * (1.0f - c[x]);
  }
  return out;
}

// The local warp of step 11: `warped` bent onto `wide`, `region` replaced by
// the warp's own weight where it has one.
void run_local_warp(const RestoreOptions& o, const AlignmentInfo& alignment, const cv::Matx33d& m, const cv::Mat& wide,
                    const cv::Mat& validity, const cv::Mat& painted_region, cv::Mat& warped, RestoreInfo& info) {
  std::vector<cv::Point2d> moved;
  std::vector<cv::Point2d> destination;
  // Fewer than four inliers, or lists of different length, leave both vectors empty, and the
  // chosen warp then runs without matched points.
  if (alignment.src_inliers.rows >= 4 && alignment.dst_inliers.rows == alignment.src_inliers.rows) {
    // The clean inliers go through the same matrix as the image, so both lists are in wide canvas
    // pixels and differ only by the remaining misalignment.
    moved = internal::project_points(m, internal::points_of_rows(alignment.src_inliers));
    destination = internal::points_of_rows(alignment.dst_inliers);
  }
  const cv::Mat wide_float = internal::float_bgr_of(wide, "wide");
  switch (o.warp_method) {
    case LocalWarpMethod::edge: {
      EdgeWarpResult bent = edge_warp(warped, wide_float, validity, painted_region,
                                      {.band = {.distance = o.warp_distance, .transition = o.warp_transition},
                                       .strength = o.warp_strength,
                                       .moved_points = moved,
                                       .destination_points = destination});
      warped = std::move(bent.image);
      // The edge and manual warps return their own weight, which replaces the gate stored before
      // the call. The other three methods take that gate as input, and it is not reassigned here.
      info.warp_region = std::move(bent.weight);
      return;
    }
    case LocalWarpMethod::manual: {
      std::vector<cv::Point2d> pair_moved;
      std::vector<cv::Point2d> pair_destination;
      const ManualPairs pairs = o.manual_pairs.value_or(ManualPairs{});
      // Lists of unequal length cannot be paired, so all of the pairs are dropped. The warp still
      // runs and receives the matched points for its edge step.
      if (!pairs.clean_points.empty() && pairs.clean_points.size() == pairs.wide_points.size()) {
        // Only the clean points need projecting; the wide points are already in canvas pixels.
        pair_moved = internal::project_points(m, pairs.clean_points);
        pair_destination = pairs.wide_points;
      }
      // Settings that travel with the pairs take precedence. The strength falls back to the
      // general warp strength, the others to the constants given here.
      ManualWarpResult bent = manual_warp(warped, wide_float, validity, pair_moved, pair_destination,
                                          {.band = {.distance = o.warp_distance, .transition = o.warp_transition},
                                           .strength = pairs.strength.value_or(o.warp_strength),
                                           .stiffness = pairs.stiffness.value_or(15.0),
                                           .bump_radius = pairs.bump_radius.value_or(0.0),
                                           .max_pair_shift = pairs.max_pair_shift.value_or(300.0),
                                           .edge_polish = pairs.edge_polish.value_or(EdgePolish::after_pairs),
                                           .edge_moved_points = moved,
                                           .edge_destination_points = destination});
      warped = std::move(bent.image);
      info.warp_region = std::move(bent.weight);
      info.manual_debug = std::move(bent.debug);
      return;
    }
    case LocalWarpMethod::anchor:
      warped = anchor_warp(warped, moved, destination, info.warp_region,
                           {.strength = o.warp_strength, .smooth = o.warp_smooth});
      return;
    case LocalWarpMethod::corner: {
      CornerWarpResult bent = corner_warp(warped, wide_float, info.warp_region, validity,
                                          {.strength = o.warp_strength,
                                           .smooth = o.warp_smooth,
                                           .feather = 0.0,
                                           .moved_points = moved,
                                           .destination_points = destination});
      warped = std::move(bent.image);
      info.corner_debug = std::move(bent.debug);
      return;
    }
    case LocalWarpMethod::flow:
      warped = flow_warp(warped, wide_float, info.warp_region,
                         {.strength = o.warp_strength, .smooth = o.warp_smooth, .feather = 0.0});
      return;
  }
}

}  // namespace

// Matching is exact and case sensitive, and an unknown name yields the default instead of an
// error. The three lookups below behave the same way.
ColorDirection color_direction_named(std::string_view name) noexcept {
  return name == "wide_to_clean" ? ColorDirection::wide_to_clean : ColorDirection::clean_to_wide;
}

// Anything unknown falls back to feather.
BlendMethod blend_method_named(std::string_view name) noexcept {
  if (name == "laplacian") return BlendMethod::laplacian;
  if (name == "poisson") return BlendMethod::poisson;
  return BlendMethod::feather;
}

// The name "auto" selects the overlap mode, and an unknown name turns the warp off.
WarpMode warp_mode_named(std::string_view name) noexcept {
  if (name == "auto") return WarpMode::overlap;
  if (name == "painted") return WarpMode::painted;
  return WarpMode::off;
}

// Anything unknown falls back to flow.
LocalWarpMethod local_warp_method_named(std::string_view name) noexcept {
  if (name == "edge") return LocalWarpMethod::edge;
  if (name == "manual") return LocalWarpMethod::manual;
  if (name == "anchor") return LocalWarpMethod::anchor;
  if (name == "corner") return LocalWarpMethod::corner;
  return LocalWarpMethod::flow;
}

RestoreResult restore(const cv::Mat& clean, const cv::Mat& wide, const RestoreOptions& o, const Matcher& matcher) {
  if (clean.type() != CV_8UC3 || clean.empty()) throw ValueError("clean must be a non-empty 8-bit BGR image");
  if (wide.type() != CV_8UC3 || wide.empty()) throw ValueError("wide must be a non-empty 8-bit BGR image");
  const cv::Size clean_size = clean.size();
  const cv::Size wide_size = wide.size();
  // The subject mask is checked before clean_plane sees it, because that helper would quietly
  // resize it. The manual mask, warp mask and alpha may differ in size and are resized.
  if (!o.subject_mask.empty() && (o.subject_mask.size() != clean_size || o.subject_mask.channels() != 1)) {
    throw ValueError("The subject mask must be one plane of the clean image's size.");
  }
  const cv::Mat manual_mask = clean_plane(o.manual_mask, clean_size, "manual_mask");
  const cv::Mat warp_mask = clean_plane(o.warp_mask, clean_size, "warp_mask");
  const cv::Mat clean_alpha = clean_plane(o.clean_alpha, clean_size, "clean_alpha");
  const cv::Mat subject_mask = clean_plane(o.subject_mask, clean_size, "subject_mask");
  const bool composite = o.stage == RestoreStage::composite;
  const bool diagnostics = o.diagnostics == RestoreDiagnostics::keep;
  const bool warping = o.warp_mode != WarpMode::off;

  // 1. Match.
  const MatchOptions match{.ratio = o.ratio,
                           .model = o.model,
                           .align_mask = o.align_mask,
                           .max_work_dim = std::clamp(o.max_work_dim, 800, 4096)};
  AlignmentResult aligned = matcher(clean, wide, match);
  RestoreResult out;
  RestoreInfo& info = out.info;
  // Moving info out leaves the separate matrix member intact, so it can still be read on the next
  // line.
  info.alignment = std::move(aligned.info);
  const cv::Matx33d m = aligned.matrix;
  info.matrix = m;

  // 2. Warp; 3. coverage.
  cv::Mat warped = warp_clean(clean, m, wide_size);
  // In registered mode the whole canvas counts as covered. The margin factor is then 1 everywhere,
  // while the edge ramps still fade inward from the canvas border.
  info.coverage = info.alignment.mode == AlignmentMode::registered
                      ? cv::Mat::ones(wide_size, CV_32F)
                      : warped_coverage(clean_size, m, wide_size, WarpInterpolation::bilinear);
  // This refers to the stored plane itself, so replacing info.coverage further down would change
  // what every later step reads.
  const cv::Mat& coverage = info.coverage;

  // 7. (carried ahead) the clean image's alpha in the wide canvas.
  const cv::Mat warped_alpha =
      clean_alpha.empty() ? cv::Mat() : warped_plane(internal::clamped_unit(clean_alpha), m, wide_size);

  // 4-9. The blend mask, and the edge ramps it and the diagnostics share.
  if (composite || diagnostics) {
    // Both ramps are also stored when only diagnostics are wanted. Without a warp the second is a
    // plane of ones, which has no effect as a factor.
    info.composite_edge_opacity = edge_opacity_from_outside(
        coverage, {.distance = o.composite_transparency_distance, .transition = o.composite_transparency_transition});
    info.warp_edge_opacity = warping
                                 ? edge_opacity_from_outside(coverage, {.distance = o.warp_transparency_distance,
                                                                        .transition = o.warp_transparency_transition})
                                 : cv::Mat::ones(wide_size, CV_32F);
  }
  if (composite) {
    // An even feather takes the next odd size, 250 becoming 251. This kernel serves the manual
    // mask only, as build_mask does its own rounding.
    const int kernel = o.feather_px % 2 == 1 ? o.feather_px : o.feather_px + 1;
    cv::Mat mask;
    if (!manual_mask.empty()) {
      // A manual mask replaces the coverage mask entirely, so erosion and core hold do not apply
      // to it. It is blurred after the warp, which makes the feather a size in wide canvas pixels.
      mask = warped_plane(manual_mask, m, wide_size);
      if (kernel > 1) mask = gaussian_blur_odd(mask, kernel);
    } else {
      mask = build_mask(wide_size, coverage, {.erode = o.erode_px, .feather = o.feather_px, .core_hold = o.core_hold});
    }
    // A feather of 251 gives a margin of 125.5, a feather of 4 is raised to 6, and large values
    // stop at 300.
    const double margin = std::min(300.0, std::max(6.0, o.feather_px * 0.5));
    const cv::Mat valid_soft = coverage_margin_factor(coverage, margin);
    cv::multiply(mask, valid_soft, mask);
    mask = internal::clamped_unit(mask);
    if (!warped_alpha.empty()) cv::multiply(mask, warped_alpha, mask);
    // The subject joins after the alpha has been applied, so a transparent clean image does not
    // weaken it. Taking the larger value means a mask of 0.2 and a subject of 0.9 give 0.9.
    if (!subject_mask.empty()) {
      cv::Mat subject = warped_plane(subject_mask, m, wide_size);
      // The subject gets the same margin factor as the mask; otherwise the maximum would bring
      // opacity back next to uncovered canvas.
      cv::multiply(subject, valid_soft, subject);
      mask = internal::clamped_unit(cv::max(mask, subject));
    }
    // The edge ramps come last so that they fade the subject as well as the mask.
    cv::multiply(mask, info.composite_edge_opacity, mask);
    if (warping) cv::multiply(mask, info.warp_edge_opacity, mask);
    info.mask = std::move(mask);
  }

  // 10. Validity.
  cv::Mat validity = coverage;
  // This assigns a new plane instead of writing in place. Until then validity shares its pixels
  // with info.coverage, which has to stay unchanged.
  if (!warped_alpha.empty()) validity = internal::clamped_unit(coverage.mul(warped_alpha));
  info.warp_validity = validity;
  if (diagnostics) info.warp_before = over(warped, wide, validity);

  // 11. Local warp.
  if (diagnostics || warping) info.warp_region = cv::Mat::zeros(wide_size, CV_32F);
  if (warping && o.warp_strength > 0.0) {
    cv::Mat painted_region;
    cv::Mat gate = validity;
    // Painted mode without a mask falls back to the validity plane as its gate, and painted_region
    // then stays empty.
    if (o.warp_mode == WarpMode::painted && !warp_mask.empty()) {
      painted_region = warped_plane(warp_mask, m, wide_size);
      gate = painted_region;
    }
    const double feather = std::isfinite(o.warp_feather) ? std::trunc(o.warp_feather) : 0.0;
    cv::Mat region = soften_warp_gate(gate, feather);
    // Softening can spread the gate past the edge of the image, so it is multiplied by validity to
    // remain within usable pixels.
    cv::multiply(region, validity, region);
    // This has to be stored before the call below, since the anchor, corner and flow methods read
    // their gate from info.
    info.warp_region = internal::clamped_unit(region);
    run_local_warp(o, info.alignment, m, wide, validity, painted_region, warped, info);
  }

  // 12. After the local warp.
  if (diagnostics) info.warp_after = over(warped, wide, validity);
  // Taken after the local warp but before the coverage fill and colour transfer, and kept for both
  // kinds of stage.
  info.warped_precolor = truncate_to_u8(warped);
  // Copying a Mat shares its pixels, so later changes to the caller's wide image show up here too.
  info.wide = wide;
  // Other stages end here with the image, the mask and the coloured foreground left empty.
  if (!composite) return out;

  // 13. Coverage fill; 14. colour transfer; 15. blend.
  cv::Mat foreground = filled(warped, wide, coverage);
  warped.release();
  // The clone gives the background pixels of its own, separate from the caller's image.
  cv::Mat background = internal::float_bgr_of(wide, "wide").clone();
  const ColorMatchOptions colour{.method = o.color_method, .strength = o.color_strength};
  // Only one side is recoloured. In the wide_to_clean direction the background changes, so the
  // result differs from the wide image even where the mask is 0, provided the transfer has an
  // effect.
  if (o.color_direction == ColorDirection::wide_to_clean) {
    background = color_match(background, foreground, info.mask, colour);
  } else {
    foreground = color_match(foreground, background, info.mask, colour);
  }
  cv::Mat blended;
  switch (o.blend_method) {
    case BlendMethod::laplacian: blended = laplacian_blend(foreground, background, info.mask); break;
    case BlendMethod::poisson: blended = poisson_blend(foreground, background, info.mask); break;
    case BlendMethod::feather: blended = feather_blend(foreground, background, info.mask); break;
  }
  out.image = truncate_to_u8(blended);
  // This is the foreground as it entered the blend, including any colour transfer, which keeps it
  // consistent with info.mask for base_pass_rgba.
  info.warped = truncate_to_u8(foreground);
  return out;
}

cv::Mat base_pass_rgba(const RestoreInfo& info) {
  // A default Mat has another type, so info from a run that stopped before the composite is
  // rejected here.
  if (info.warped.type() != CV_8UC3) throw ValueError("The restore info has no foreground.");
  internal::require_plane(info.mask, "mask");
  internal::require_size(info.mask, info.warped.size(), "mask");
  cv::Mat out(info.warped.size(), CV_8UC4);
  for (int y = 0; y < out.rows; ++y) {
    const auto* c = info.warped.ptr<cv::Vec3b>(y);
    const float* w = info.mask.ptr<float>(y);
    auto* o = out.ptr<cv::Vec4b>(y);
    for (int x = 0; x < out.cols; ++x) {
      // NaN is caught first because clamp would pass it through and the cast to a byte would be
      // undefined. A weight of 0.5 gives 127.5 and is stored as 127.
      const float alpha = std::isnan(w[x]) ? 0.0f : std::clamp(w[x], 0.0f, 1.0f) * 255.0f;
      // The colour channels keep the order they have in info.warped, blue first, and are not
      // multiplied by alpha.
      o[x] = cv::Vec4b(c[x][0], c[x][1], c[x][2], static_cast<std::uint8_t>(alpha));
    }
  }
  return out;
}

}  // namespace tessary::imaging
