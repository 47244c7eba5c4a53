// scene_nodes.hpp — restructuring a clip by its content: Scene Split and
// Beat Cut.
//
// Scene Split decodes the clip's analysis render frame by frame (OpenCV's
// reader over ffmpeg), compares neighbouring frames at 64 x 36 in 8-bit Lab
// and expands the clip into one slice per scene. The "content" detector
// cuts where the mean absolute difference reaches the threshold; the
// "adaptive" one also asks for a jump above the mean of the last 24 scores.
// Cuts closer than 1/5 s to the previous boundary are ignored.
//
// Beat Cut finds loudness onsets in the envelope of each source with sound
// (audio_envelope.hpp, cached) and moves each source segment's in and out
// points to the nearest onset within the tolerance, in source ticks. A move
// that would empty a segment or make two segments cross is undone; a clip
// nothing moved in keeps its identity. Slices are left as they are.
//
// Handlers run on item threads and keep no state; the helpers are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/fraction.hpp"
#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "media/clip.hpp"
#include "video/node_types.hpp"

namespace tessary::video {

// How Scene Split decides a cut from a frame's score.
enum class SceneDetector {
  content,   // score at or above the threshold
  adaptive,  // also well above the recent scores' mean
};

// Decides cuts from consecutive frame scores (the first frame has none).
class SceneCutRule {
 public:
  SceneCutRule(SceneDetector detector, double threshold) : detector_(detector), threshold_(threshold) {}
  // Whether the frame with `score` (its difference to the previous frame)
  // starts a new scene; the score then joins the recent scores.
  bool cut(double score);

 private:
  SceneDetector detector_;
  double threshold_;
  std::vector<double> recent_;  // the last 24 scores, oldest first
};

// The onset ticks of an envelope's points ([time, level] in seconds and dB)
// in a source's `time_base`, strictly inside 0 .. `duration_ticks`, ascending
// and distinct.
std::vector<std::int64_t> beat_ticks(const core::Json& points, const core::Rational& time_base,
                                     std::int64_t duration_ticks);

// Beats per source id.
using SourceBeats = std::map<std::string, std::vector<std::int64_t>, std::less<>>;

// The source plan with each segment's ends moved onto beats within
// `tolerance` seconds.
media::SourcePlan snap_source_plan(const media::SourcePlan& plan, const SourceBeats& beats,
                                   const core::Rational& tolerance);

// The clip with its source segments snapped; the clip itself when nothing
// moved.
media::Clip snap_clip_to_beats(const media::Clip& clip, const SourceBeats& beats, const core::Rational& tolerance);

core::Value video_scene_split_handler(executor::NodeContext& context, const core::Mapping& params,
                                      const core::Mapping& inputs);
core::Value video_beat_cut_handler(executor::NodeContext& context, const core::Mapping& params,
                                   const core::Mapping& inputs);

// The local video node types this file handles, declared with their handlers.
std::span<const VideoNodeType> scene_node_types();

}  // namespace tessary::video
