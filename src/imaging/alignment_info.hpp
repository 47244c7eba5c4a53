// alignment_info.hpp — how a clean-to-wide transform was found, returned
// beside the matrix by every matcher.
//
// The plain members are the facts shown to the user and written as JSON
// (`alignment_info_json`, members in one fixed order, each only when the way
// the transform was found produces it). The array members (keypoints,
// matches, work images, inlier points) serve the match diagnostic and the
// later restore steps and are never written as JSON.
//
// Three ways produce an info: the registered-frame shortcut (two renders of
// one framing, a pure scale), the primary SIFT matcher, and the structural
// consensus fallback. A value type; copies share the pixel buffers of their
// cv::Mat members, which nobody writes after the info is returned.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "imaging/alignment_rescue.hpp"

namespace tessary::imaging {

// The kind of transform found.
enum class AlignmentMode {
  registered,   // pure scale between two renders of one framing ("registered")
  affine,       // rotation, uniform scale and translation ("affine")
  perspective,  // a homography ("perspective")
};

// How the transform was found, as shown to the user.
enum class AlignmentMethod {
  registered_frame,      // "registered frame": phase correlation of two same-framing renders
  sift_features,         // "SIFT features": the primary matcher
  structural_consensus,  // "SIFT structural consensus": the fallback after a primary failure
};

// Why the primary matcher failed, recorded when the fallback then succeeded.
enum class AlignmentFailureKind {
  collapsed_geometry,     // "collapsed_geometry": the transform squeezed the clean image to nothing
  expanded_geometry,      // "expanded_geometry": the transform blew it up beyond use
  low_confidence,         // "low_confidence": too few inliers among the matches
  insufficient_features,  // "insufficient_features": too few keypoints or matches
  unsolved,               // "unsolved": anything else (no transform could be fitted)
};

std::string_view alignment_mode_text(AlignmentMode mode) noexcept;
std::string_view alignment_method_text(AlignmentMethod method) noexcept;
std::string_view alignment_failure_kind_text(AlignmentFailureKind kind) noexcept;

// What the registered-frame shortcut measured.
struct RegisteredFrameFacts {
  double phase_response = 0.0;          // peak response of the phase correlation
  std::array<double, 2> phase_shift{};  // [dx, dy] in analysis pixels
};

// What alignment anchors (pairs of points the user placed) were fitted with.
enum class AnchorFeatures {
  // The automatic alignment's inlier points, then the anchors.
  automatic_matches,
  // The anchors alone; no automatic alignment ran.
  anchors_only,
};

// What an anchor-aware matcher adds to the info of the alignment it refines.
struct AnchorAlignmentFacts {
  std::int64_t pairs = 0;    // anchors fitted ("alignment_anchor_pairs")
  std::int64_t inliers = 0;  // inlier flags set by the fit ("alignment_anchor_inliers")
  AnchorFeatures features = AnchorFeatures::automatic_matches;
};

// What the structural fallback reports beyond the common facts.
struct StructuralFallbackFacts {
  double inlier_ratio = 0.0;              // inliers / max(1, matches)
  int resolution = 0;                     // ladder rung of the selected candidate
  double fallback_ratio = 0.0;            // descriptor ratio the fallback used
  std::vector<int> resolutions_tried;     // rungs tried up to the stop, in order
  std::optional<double> consensus_error;  // null when a lone candidate was accepted
  double source_coverage = 0.0;           // inlier hull over the clean area
  double destination_coverage = 0.0;      // inlier hull over the wide area
  double reprojection_median = 0.0;       // wide pixels
  std::vector<RescuePair> rescue_pairs;   // drawn from the selected candidate
};

struct AlignmentInfo {
  // Plain facts, present in every info.
  std::int64_t keypoints_clean = 0;  // after the alignment mask
  std::int64_t keypoints_wide = 0;
  std::optional<std::int64_t> masked_keypoints_clean;  // null without a mask
  std::int64_t good_matches = 0;
  std::int64_t inliers = 0;
  AlignmentMode mode = AlignmentMode::perspective;
  AlignmentMethod alignment_method = AlignmentMethod::sift_features;
  std::optional<double> alignment_confidence;  // null for the fallback
  // Present only for the registered-frame shortcut.
  std::optional<RegisteredFrameFacts> registered;
  // Present only for the structural fallback.
  std::optional<StructuralFallbackFacts> fallback;
  // Set by `match_features` when the fallback succeeded after a primary failure.
  std::optional<AlignmentFailureKind> alignment_primary_failure;
  // Set by an anchor-aware matcher: the mode then reads "<mode>+anchors", and
  // an anchors-only fit has no method, confidence or match counts.
  std::optional<AnchorAlignmentFacts> anchors;

  // Arrays for diagnostics and later steps.
  cv::Mat src_inliers;                 // N x 2 CV_32F clean points, full resolution
  cv::Mat dst_inliers;                 // N x 2 CV_32F wide points, full resolution
  std::vector<cv::KeyPoint> kp1;       // clean keypoints at work scale
  std::vector<cv::KeyPoint> kp2;       // wide keypoints at work scale
  std::vector<cv::DMatch> good;        // (clean index, wide index, distance)
  cv::Mat cs;                          // clean work image (BGR)
  cv::Mat ws;                          // wide work image (BGR)
  std::vector<std::uint8_t> inl_mask;  // one 0/1 inlier flag per match
  cv::Mat registered_clean;            // clean resized to the wide size (area)
  cv::Mat registered_wide;             // the wide image
};

// The mode as shown: "registered", "affine" or "perspective", with "+anchors"
// when alignment anchors refined it.
std::string alignment_mode_label(const AlignmentInfo& info);

// How the transform was found, as shown to the user: the method's text, or
// for an anchors-only fit (which has no method) the mode label.
std::string alignment_method_label(const AlignmentInfo& info);

// The plain facts as a JSON object, members in this order (each only when
// present): keypoints_clean, keypoints_wide, masked_keypoints_clean,
// good_matches, inliers, mode, alignment_method, alignment_confidence,
// alignment_anchor_pairs, alignment_anchor_inliers,
// phase_response, phase_shift, alignment_inlier_ratio, alignment_fallback,
// alignment_resolution, alignment_fallback_ratio, alignment_resolutions_tried,
// alignment_consensus_error, alignment_source_coverage,
// alignment_destination_coverage, alignment_reprojection_median,
// alignment_rescue_pairs, alignment_primary_failure. An anchors-only fit
// writes only mode and the two anchor counts.
nlohmann::ordered_json alignment_info_json(const AlignmentInfo& info);

}  // namespace tessary::imaging
