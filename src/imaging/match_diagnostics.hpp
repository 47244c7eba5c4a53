// match_diagnostics.hpp — the picture that shows how an alignment was found.
//
// For a registered-frame result, the two registered images blended half and
// half with the confidence written on it; for a feature result, the clean and
// wide work images side by side with a green line per inlier match. Pure;
// any thread may call it.
#pragma once

#include <opencv2/core/mat.hpp>

#include "imaging/alignment_info.hpp"

namespace tessary::imaging {

// The diagnostic image (8-bit BGR) of an info returned by a matcher.
// ValueError when the info lacks the images it needs.
cv::Mat draw_matches_debug(const AlignmentInfo& info);

}  // namespace tessary::imaging
