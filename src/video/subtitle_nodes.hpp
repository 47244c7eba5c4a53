// subtitle_nodes.hpp — Video Transcribe and Video Subtitles.
//
// Video Transcribe listens to a clip's analysis render through the speech
// to text it is given, groups the words into timed cues and records the
// transcript, the words and the SRT text on the clip (its plan unchanged).
// Video Subtitles burns cues into the picture: from the cues the user
// edited, the `srt` input, the SRT kept with the node, an upstream
// transcription, or, with none of them, a transcription of its own. Every
// cue is a transparent PNG (subtitle_image.hpp) cached by its text and
// style under "<cache>/video/subtitles", overlaid on the slice of the clip
// the cue covers; cues are made frame-exact and never overlap (a cue that
// starts before the previous one ended starts at that end instead), and a
// cue past the clip's end is dropped.
//
// SRT text is written with times rounded to whole milliseconds, ties to
// even, hours as wide as needed.
//
// Handlers run on item threads and keep no state; the helpers are pure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/fraction.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "video/node_types.hpp"

namespace tessary::video {

// One timed cue, in seconds.
struct SubtitleCue {
  core::Rational start;
  core::Rational end;
  std::string text;
  bool operator==(const SubtitleCue&) const = default;
};

// The speech to text the nodes use, as the catalogue hands it to them.
struct SpeechToText {
  struct Request {
    std::string language;
    std::string initial_prompt;
    // (completed, total, item) while the model is fetched.
    std::function<void(std::int64_t completed, std::int64_t total, const std::string& item)> progress;
  };
  // Raises when this computer cannot transcribe at all.
  std::function<void()> require_available;
  // The transcription result of an audio or video file with word timings:
  // {"text", "model", "words": [{"text", "start", "end"}]}.
  std::function<core::Json(const std::filesystem::path& media, const Request& request)> transcribe;
};

// "HH:MM:SS,mmm" of a time; hours widen past 99, negative times are 0.
std::string srt_timestamp(const core::Rational& seconds);

// The SRT text of `cues`, numbered from 1.
std::string srt_text(const std::vector<SubtitleCue>& cues);

// The cues of SRT text, sorted by start, then end. ValueError "Invalid SRT
// timestamp: <text>" or "Video Subtitles could not find any timed SRT cues".
std::vector<SubtitleCue> subtitle_cues(std::string_view srt);

// The cues the user edited; none when the value is not a list or any entry
// is not an object with readable times.
std::vector<SubtitleCue> authored_subtitle_cues(const core::Value& value);

// Words ({"text", "start", "end"}) grouped into cues of at most 9 words and
// under 4 seconds, closed at sentence ends; with no words, one cue of
// `transcript` over 0 .. `duration`.
std::vector<SubtitleCue> transcript_cues(const core::Json& words, const std::string& transcript,
                                         const core::Rational& duration);

core::Value video_transcribe_handler(executor::NodeContext& context, const core::Mapping& params,
                                     const core::Mapping& inputs, const SpeechToText& speech);
core::Value video_subtitles_handler(executor::NodeContext& context, const core::Mapping& params,
                                    const core::Mapping& inputs, const SpeechToText& speech);

// The local video node types this file handles, declared with their handlers.
std::span<const VideoNodeType> subtitle_node_types();

}  // namespace tessary::video
