// audio_envelope.hpp — a clip's loudness over time, measured once per media
// content and cached on disk.
//
// The envelope is ffmpeg's RMS level of consecutive windows of 2,048 samples
// at the analysis rate (astats reset per window, printed by ametadata). Only
// the lines the ametadata filter prints are read, so nothing ffmpeg echoes
// back from its input (a file name, a tag) can shift the pairing of times and
// levels. The result is one JSON object (`schema` 3): its `signature` is the
// digest of what was listened to (media identity, start, duration, stream,
// sample rate), `points` every window, `waveform` at most 900 of them plus
// the last, and `recommended_threshold_db` a silence threshold for it.
//
// The cache holds one compact JSON file per signature in its folder,
// replaced atomically; a file that cannot be read, does not parse or names
// another signature is measured again and replaced. Two runs measuring the
// same media at once each rename an identical file into place.
//
// `rms_envelope` and `clip_audio_analysis` need no node context, so the
// service's audio-analysis route uses them too; the node form reads the
// tools, folders, cancellation and progress from its context. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/fraction.hpp"
#include "core/json_text.hpp"
#include "executor/node_context.hpp"
#include "media/clip.hpp"
#include "media/ffmpeg_runner.hpp"

namespace tessary::video {

inline constexpr std::int64_t DEFAULT_ANALYSIS_SAMPLE_RATE = 22050;
inline constexpr std::int64_t AUDIO_ANALYSIS_SCHEMA = 3;
inline constexpr std::size_t MAX_WAVEFORM_POINTS = 900;

// What an envelope measurement needs besides its media.
struct AudioAnalysisTools {
  std::filesystem::path ffmpeg;
  std::filesystem::path envelope_cache;  // "<cache>/video/audio-analysis"
  std::filesystem::path render_cache;    // "<cache>/video/analysis", for a clip that must be rendered first
  media::CancelCheck check_cancelled = [] {};
  // Receives (completed of 100, message); may be empty.
  std::function<void(std::int64_t completed, std::string_view message)> progress = {};
};

// The media one envelope listens to.
struct EnvelopeRequest {
  std::filesystem::path media_path;
  std::string media_identity;  // digest of the content listened to
  core::Rational duration;     // seconds
  std::int64_t sample_rate = DEFAULT_ANALYSIS_SAMPLE_RATE;
  core::Rational start = core::Rational(0);
  std::optional<std::int64_t> audio_stream_index = std::nullopt;
};

// The analysis identity of `request` (64 hex digits).
std::string envelope_signature(const EnvelopeRequest& request);

// The ffmpeg arguments (after the executable) that measure `request`.
std::vector<std::string> envelope_arguments(const EnvelopeRequest& request);

// The [time, level] points of ffmpeg's error output: times rounded to 5
// decimals, levels to 3 within -96..0 ("-inf" is -96), paired by position.
core::Json envelope_points(std::string_view ffmpeg_errors);

// A silence threshold for `levels` (dB): a multiple of 0.5 within -72..-12,
// -36 for none.
double recommended_silence_threshold(std::span<const double> levels);

// The analysis object of `request`, from the cache when it holds it. The
// errors of `run_capture` and the cancellation error propagate.
core::Json rms_envelope(const AudioAnalysisTools& tools, const EnvelopeRequest& request);

// The analysis of `clip`'s sound at `sample_rate`: a clip that plays one
// range of one source with sound is listened to in that file, anything else
// is rendered into the render cache first.
core::Json clip_audio_analysis(const AudioAnalysisTools& tools, const media::Clip& clip, std::int64_t sample_rate);

// The tools of a node run: its ffmpeg, the profile's cache folders, its
// cancellation and progress.
AudioAnalysisTools node_analysis_tools(executor::NodeContext& context);

// `clip_audio_analysis` for a node.
core::Json video_audio_rms_analysis(executor::NodeContext& context, const media::Clip& clip,
                                    std::int64_t sample_rate = DEFAULT_ANALYSIS_SAMPLE_RATE);

}  // namespace tessary::video
