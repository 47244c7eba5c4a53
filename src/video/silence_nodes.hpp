// silence_nodes.hpp — cutting ranges of time out of a clip: Silence Cut by
// the loudness envelope (audio_envelope.hpp), Filler Cut by the word timings
// an upstream transcription recorded.
//
// Both only build plans: the kept ranges become slices of the input clip,
// joined by a concatenation when there are several. Silence Cut proposes a
// segment list (keep and remove ranges covering the clip) from the envelope
// and its threshold, and uses a segment list the user edited instead when it
// was made on the same analysis (same signature) and keeps something. Its
// second output is the analysis the interface draws, as compact JSON.
//
// Times are exact fractions throughout: a time read from JSON is the exact
// value of its shortest decimal text (0.12 is 3/25).
//
// Handlers run on item threads and keep no state; the helpers are pure.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "core/fraction.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "video/node_types.hpp"

namespace tessary::video {

using TimeRange = std::pair<core::Rational, core::Rational>;

// The options of `suggested_silence_segments`, in seconds.
struct SilenceRules {
  double threshold_db = -36.0;
  core::Rational min_silence = core::Rational(2, 5);
  core::Rational padding_before = core::Rational(3, 25);
  core::Rational padding_after = core::Rational(3, 25);
  core::Rational min_kept = core::Rational(1, 5);
};

// The keep/remove segment list over 0 .. the analysis duration.
core::Json suggested_silence_segments(const core::Json& analysis, const SilenceRules& rules);

// The ranges of 0 .. `duration` that `ranges` leave uncovered, ascending.
std::vector<TimeRange> complement(std::vector<TimeRange> ranges, const core::Rational& duration);

// The kept ranges of a segment list, clamped to 0 .. `duration`; nothing
// for a value that is not a list or holds a time that cannot be read.
std::vector<TimeRange> kept_from_segment_plan(const core::Value& plan, const core::Rational& duration);

core::Value video_silence_cut_handler(executor::NodeContext& context, const core::Mapping& params,
                                      const core::Mapping& inputs);
core::Value video_filler_cut_handler(executor::NodeContext& context, const core::Mapping& params,
                                     const core::Mapping& inputs);

// The local video node types this file handles, declared with their handlers.
std::span<const VideoNodeType> silence_node_types();

}  // namespace tessary::video
