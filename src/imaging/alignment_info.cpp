/*
 * Turns the facts of an alignment into display text and an ordered JSON object. Plain functions
 * map enum values to fixed strings, the label functions add what the anchors change, and the JSON
 * writer builds on both. An anchors-only fit takes a separate short route, because its matcher
 * fields hold nothing but defaults. The info is only read.
 */
#include "imaging/alignment_info.hpp"

#include <nlohmann/json.hpp>

namespace tessary::imaging {

// The views point at string literals, so they stay valid for the whole run.
std::string_view alignment_mode_text(AlignmentMode mode) noexcept {
  switch (mode) {
    case AlignmentMode::registered: return "registered";
    case AlignmentMode::affine: return "affine";
    case AlignmentMode::perspective: return "perspective";
  }
  // Reached only by a value outside the enumerators. With no default case in the switch, compilers
  // can warn when a new enumerator lacks its text.
  return "perspective";
}

std::string_view alignment_method_text(AlignmentMethod method) noexcept {
  switch (method) {
    case AlignmentMethod::registered_frame: return "registered frame";
    case AlignmentMethod::sift_features: return "SIFT features";
    case AlignmentMethod::structural_consensus: return "SIFT structural consensus";
  }
  return "SIFT features";
}

std::string_view alignment_failure_kind_text(AlignmentFailureKind kind) noexcept {
  switch (kind) {
    case AlignmentFailureKind::collapsed_geometry: return "collapsed_geometry";
    case AlignmentFailureKind::expanded_geometry: return "expanded_geometry";
    case AlignmentFailureKind::low_confidence: return "low_confidence";
    case AlignmentFailureKind::insufficient_features: return "insufficient_features";
    case AlignmentFailureKind::unsolved: return "unsolved";
  }
  // An unknown value falls back to the kind that stands for anything else.
  return "unsolved";
}

// The suffix depends only on anchor facts being present, in either feature mode: an affine fit
// with anchors reads "affine+anchors".
std::string alignment_mode_label(const AlignmentInfo& info) {
  std::string label(alignment_mode_text(info.mode));
  if (info.anchors) label += "+anchors";
  return label;
}

std::string alignment_method_label(const AlignmentInfo& info) {
  // This test must come first: an anchors-only info still holds the default method and would
  // otherwise be shown as "SIFT features".
  if (info.anchors && info.anchors->features == AnchorFeatures::anchors_only) return alignment_mode_label(info);
  return std::string(alignment_method_text(info.alignment_method));
}

nlohmann::ordered_json alignment_info_json(const AlignmentInfo& info) {
  using Json = nlohmann::ordered_json;
  // ordered_json keeps insertion order, so the sequence of assignments below is the order of the
  // written members; moving a line changes the output.
  Json out = Json::object();
  // Returning early keeps default zeros, such as the match counts, from being written as if they
  // had been measured.
  if (info.anchors && info.anchors->features == AnchorFeatures::anchors_only) {
    out["mode"] = alignment_mode_label(info);
    out["alignment_anchor_pairs"] = info.anchors->pairs;
    out["alignment_anchor_inliers"] = info.anchors->inliers;
    return out;
  }
  out["keypoints_clean"] = info.keypoints_clean;
  out["keypoints_wide"] = info.keypoints_wide;
  // Both branches are wrapped in Json to give the conditional one type. Without a mask the key is
  // still written, with null as its value.
  out["masked_keypoints_clean"] = info.masked_keypoints_clean ? Json(*info.masked_keypoints_clean) : Json(nullptr);
  out["good_matches"] = info.good_matches;
  out["inliers"] = info.inliers;
  out["mode"] = alignment_mode_label(info);
  out["alignment_method"] = alignment_method_text(info.alignment_method);
  out["alignment_confidence"] = info.alignment_confidence ? Json(*info.alignment_confidence) : Json(nullptr);
  if (info.anchors) {
    out["alignment_anchor_pairs"] = info.anchors->pairs;
    out["alignment_anchor_inliers"] = info.anchors->inliers;
  }
  if (info.registered) {
    out["phase_response"] = info.registered->phase_response;
    // A braced list of two numbers becomes a JSON array.
    out["phase_shift"] = {info.registered->phase_shift[0], info.registered->phase_shift[1]};
  }
  // Here absence is shown by leaving the keys out, not by null, so readers must test for the key.
  // The flag alignment_fallback is only ever written as true.
  if (info.fallback) {
    const StructuralFallbackFacts& fallback = *info.fallback;
    out["alignment_inlier_ratio"] = fallback.inlier_ratio;
    out["alignment_fallback"] = true;
    out["alignment_resolution"] = fallback.resolution;
    out["alignment_fallback_ratio"] = fallback.fallback_ratio;
    out["alignment_resolutions_tried"] = fallback.resolutions_tried;
    // Null stays distinct from an error of 0.0, which is a measured value.
    out["alignment_consensus_error"] = fallback.consensus_error ? Json(*fallback.consensus_error) : Json(nullptr);
    out["alignment_source_coverage"] = fallback.source_coverage;
    out["alignment_destination_coverage"] = fallback.destination_coverage;
    out["alignment_reprojection_median"] = fallback.reprojection_median;
    out["alignment_rescue_pairs"] = rescue_set_json(fallback.rescue_pairs);
  }
  if (info.alignment_primary_failure) {
    out["alignment_primary_failure"] = alignment_failure_kind_text(*info.alignment_primary_failure);
  }
  return out;
}

}  // namespace tessary::imaging
