// colour_nodes.hpp — Video Auto Grade, Video Exposure Normalize and Video
// Shot Match: colour measured on a few frames, corrected by an effect step.
//
// Each node renders the clip's analysis copy, decodes a handful of frames of
// it (shrunk to 720 pixels on their longer side) and adds one ordinary ffmpeg
// effect step: grey-world channel gains with a light contrast and saturation
// lift, a brightness shift toward a luminance target, or a brightness and
// colour-balance shift toward the mean 8-bit Lab of a reference video or
// image. Frames that cannot be decoded are skipped; none at all is an error.
//
// The grade itself (`solve_video_grade`, `video_grade_record`,
// `video_grade_filters`) is apart from the node so that other video
// producers can grade and record the same way; the record is what the LUT
// export reads under the clip metadata's "video_grade".
//
// Handlers run on item threads and keep no state; the grade helpers are pure.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "video/node_types.hpp"

namespace tessary::video {

core::Value video_auto_grade_handler(executor::NodeContext& context, const core::Mapping& params,
                                     const core::Mapping& inputs);
core::Value video_exposure_normalize_handler(executor::NodeContext& context, const core::Mapping& params,
                                             const core::Mapping& inputs);
core::Value video_shot_match_handler(executor::NodeContext& context, const core::Mapping& params,
                                     const core::Mapping& inputs);

// Channel gains with a contrast and saturation lift.
struct VideoGrade {
  std::array<double, 3> gains{1, 1, 1};  // red, green, blue
  double contrast = 1;
  double saturation = 1;
};

// The grey-world grade of 8-bit BGR frames at `intensity` (0 .. 1): the
// pooled channel means (at most 12,000 pixels of each frame, every k-th),
// each channel's gain toward the Rec. 709 grey clamped to 0.5 .. 2 and
// scaled by the intensity; contrast 1 + 0.05 I, saturation 1 + 0.04 I. With
// `skin_only` only pixels of skin chroma (Cr 133 .. 173, Cb 77 .. 127) count.
// ValueError "Auto Grade found no skin pixels; turn off Correct skin only"
// when no pixel counts.
VideoGrade solve_video_grade(const std::vector<cv::Mat>& frames, double intensity, bool skin_only);

// {"contrast", "saturation", "gains": [red, green, blue]}.
core::Mapping video_grade_record(const VideoGrade& grade);

// "colorchannelmixer=rr=..:gg=..:bb=.." (6 significant digits) and
// "eq=contrast=..:saturation=.." (5 significant digits).
std::vector<std::string> video_grade_filters(const VideoGrade& grade);

// The local video node types this file handles, declared with their handlers.
std::span<const VideoNodeType> colour_node_types();

}  // namespace tessary::video
