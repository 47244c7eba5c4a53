// reframe_nodes.hpp — Video Auto Reframe: a social-aspect crop whose window
// follows a face or upper body.
//
// In tracking mode the node samples frames of the clip's analysis render,
// finds the largest frontal face in each with the stock Haar cascade (a
// classifier of its own per call: a cascade is not safe to share between
// threads), sizes the crop from the median subject and smooths the subject's
// path. The path becomes one crop filter whose x and y are piecewise-linear
// expressions of the time, so nothing is rendered here. Too few detections
// never fail the node: it centres the window and records "center_fallback".
//
// The handler runs on item threads and keeps no state; the planning helpers
// are pure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "video/node_types.hpp"

namespace tessary::video {

core::Value video_auto_reframe_handler(executor::NodeContext& context, const core::Mapping& params,
                                       const core::Mapping& inputs);

// One sampled frame's subject, in frame pixels of the clip.
struct SubjectDetection {
  double time = 0;  // seconds
  double x = 0;     // centre
  double y = 0;
  double width = 0;
  double height = 0;
};

enum class ReframeMode {
  track,              // follow the detected subject
  center_horizontal,  // centred x, vertical offset only
  center_vertical,    // centred y, horizontal offset only
};

struct ReframeSettings {
  ReframeMode mode = ReframeMode::track;
  double offset_x = 0;  // -1 .. 1 of the free room
  double offset_y = 0;
  double subject_margin = 100;   // percent of the subject on each side
  double follow_strength = 100;  // percent
  double smoothing = 0.82;       // 0 .. 0.99
};

// A key time of the crop window's top-left corner.
struct ReframePoint {
  double time = 0;
  double x = 0;
  double y = 0;
};

struct ReframeWindow {
  std::int64_t width = 0;  // crop size
  std::int64_t height = 0;
  std::string mode;  // "track", "center_horizontal", "center_vertical" or "center_fallback"
  std::vector<ReframePoint> points;
};

// The crop window of a clip of `clip_width` x `clip_height` whose aspect crop
// is `aspect_width` x `aspect_height`, given the detections of a tracking run
// (ignored in the centred modes).
ReframeWindow plan_reframe_window(std::int64_t clip_width, std::int64_t clip_height, std::int64_t aspect_width,
                                  std::int64_t aspect_height, const ReframeSettings& settings,
                                  const std::vector<SubjectDetection>& detections);

// The ffmpeg expression of the piecewise-linear function through (times[i],
// values[i]), every number with six decimals: one value alone, else nested
// "if(lt(t\,T)\,(line)\,rest)", the first segment extended before the first
// time and the last value held after the last. `times` and `values` have the
// same, non-zero length.
std::string piecewise_time_expression(const std::vector<double>& times, const std::vector<double>& values);

// The local video node types this file handles, declared with their handlers.
std::span<const VideoNodeType> reframe_node_types();

}  // namespace tessary::video
