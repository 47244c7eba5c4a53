/*
 * Draws only from what the alignment info already carries, with no matching of its own; the mode
 * picks one of two branches, and each checks that its images are present before drawing.
 */
#include "imaging/match_diagnostics.hpp"

#include <fmt/format.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/opencv_features.hpp"

namespace tessary::imaging {

cv::Mat draw_matches_debug(const AlignmentInfo& info) {
  if (info.mode == AlignmentMode::registered) {
    // An empty wide image needs no test of its own, since it fails the size comparison;
    // addWeighted needs equal sizes and channels, and equal depths when no output depth is given.
    if (info.registered_clean.empty() || info.registered_clean.size() != info.registered_wide.size() ||
        info.registered_clean.type() != info.registered_wide.type()) {
      throw ValueError("The alignment info holds no registered images to draw.");
    }
    cv::Mat blend;
    cv::addWeighted(info.registered_clean, 0.5, info.registered_wide, 0.5, 0.0, blend);
    // A missing confidence is written as 0.00.
    const std::string caption =
        fmt::format("Already registered  confidence {:.2f}", info.alignment_confidence.value_or(0.0));
    cv::putText(blend, caption, cv::Point(24, 44), cv::FONT_HERSHEY_SIMPLEX, 0.9, cv::Scalar(80, 255, 120), 2,
                cv::LINE_AA);
    return blend;
  }
  if (info.cs.empty() || info.ws.empty()) throw ValueError("The alignment info holds no work images to draw.");
  std::vector<char> shown;
  // Flags run parallel to `good`, one per match, so 5 flags for 6 matches throw; no flags at all
  // is accepted and leaves `shown` empty.
  if (!info.inl_mask.empty()) {
    if (info.inl_mask.size() != info.good.size()) throw ValueError("The inlier flags do not match the matches.");
    shown.assign(info.inl_mask.begin(), info.inl_mask.end());
  }
  cv::Mat out;
  draw_kept_matches(info.cs, info.kp1, info.ws, info.kp2, info.good, out, cv::Scalar(0, 255, 0), cv::Scalar::all(-1),
                    shown);
  return out;
}

}  // namespace tessary::imaging
