/*
 * Measures how loud a clip's audio is over time and suggests a level below which it counts as
 * silence. A clip is first reduced to a media file, a start, a duration and perhaps a stream; a
 * signature of those values then names a JSON cache entry. On a miss, ffmpeg runs with a filter
 * chain that logs one level per audio block, and its log text is parsed into time and level pairs.
 * A thinned waveform, the full points and the threshold are stored and returned together. The last
 * functions connect this to a running node's tools, cache folders, cancellation and progress.
 */
#include "video/audio_envelope.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/file_primitives.hpp"
#include "core/logging.hpp"
#include "core/number_text.hpp"
#include "core/text_rules.hpp"
#include "executor/run_services.hpp"
#include "imaging/numeric_rules.hpp"
#include "media/clip_render.hpp"
#include "video/internal/video_handler_support.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using core::Json;
using core::Rational;
using core::Value;

namespace {

// A cache file larger than this is no envelope of ours (an hour at 8 kHz is
// about 14,000 points, far below).
constexpr std::size_t MAX_CACHE_FILE_BYTES = 256u * 1024u * 1024u;

// The floor in decibels for every level. Digital silence is logged as "-inf", which JSON cannot
// hold as a number, so it becomes this finite value.
constexpr double LOWEST_LEVEL = -96.0;

// `scale` is the reciprocal of the step: 1e3 keeps three decimals, so -23.45678 becomes -23.457.
double rounded_to(double value, double scale) { return std::nearbyint(value * scale) / scale; }

// The number text at the start of `text` made of the characters `allowed`.
std::string_view leading(std::string_view text, std::string_view allowed) {
  std::size_t n = 0;
  while (n < text.size() && allowed.find(text[n]) != std::string_view::npos) ++n;
  return text.substr(0, n);
}

// The whole text must be one finite number. "1.2.3" gives nothing, because parsing stops at the
// second point and leaves characters over.
std::optional<double> number_of(std::string_view text) {
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// The level after "RMS_level=": an optional minus and a number, or "inf"
// in any letter case.
std::optional<double> level_of(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  if (text.size() >= 3) {
    const std::string head = core::ascii_lower(text.substr(0, 3));
    if (head == "inf") return negative ? LOWEST_LEVEL : 0.0;
  }
  // Other words, such as "nan", leave no digits here and so give no level. Levels above full scale
  // are clamped: "3.5" becomes 0.
  const auto value = number_of(leading(text, "0123456789."));
  if (!value) return std::nullopt;
  return std::clamp(negative ? -*value : *value, LOWEST_LEVEL, 0.0);
}

// ffmpeg starts each log line of a filter with its name and its position in the chain. The
// position is left out of the match, so adding a filter before this one does not break the
// parsing.
bool is_ametadata_line(std::string_view line) { return line.starts_with("[Parsed_ametadata_"); }

// Gives an entry only when the signature stored inside it equals the requested one. A missing
// file, bad JSON or another signature all count as a miss.
std::optional<Json> cached_analysis(const fs::path& file, const std::string& signature) {
  try {
    const Json document = core::parse_json(core::read_file(file, core::Links::refuse, MAX_CACHE_FILE_BYTES));
    const auto member = document.is_object() ? document.find("signature") : document.end();
    if (member != document.end() && member->is_string() && member->get<std::string>() == signature) return document;
  } catch (const std::exception&) {
    // Unreadable or damaged: measured again below.
  }
  return std::nullopt;
}

void store_analysis(const fs::path& file, const Json& analysis) {
  try {
    core::create_private_directories(file.parent_path());
    core::AtomicWriteOptions options;
    options.durable = false;  // measured again when it goes missing
    core::write_file_atomic(file, core::to_compact_json(analysis), options);
  } catch (const std::exception& error) {
    // The analysis stands without its cache entry; the next run measures again.
    core::log_warning(std::string("The audio analysis could not be cached: ") + error.what());
  }
}

}  // namespace

// Everything that changes the measurement goes in, with times as exact fractions. The file path
// stays out, so the same content at another path finds the same entry. A new schema value makes
// older entries unreachable.
std::string envelope_signature(const EnvelopeRequest& request) {
  core::Mapping identity;
  identity.set("content_sha256", Value(request.media_identity));
  identity.set("duration", Value(internal::fraction_text(request.duration)));
  identity.set("sample_rate", Value(request.sample_rate));
  identity.set("start", Value(internal::fraction_text(request.start)));
  identity.set("audio_stream_index", request.audio_stream_index ? Value(*request.audio_stream_index) : Value(nullptr));
  identity.set("schema", Value(AUDIO_ANALYSIS_SCHEMA));
  return core::semantic_digest(Value(std::move(identity)));
}

// Order matters to ffmpeg: "-ss" before "-i" seeks in the input, while "-t" after it limits the
// output. The log level must stay at its default, since the measurements arrive as ordinary log
// lines.
std::vector<std::string> envelope_arguments(const EnvelopeRequest& request) {
  std::vector<std::string> args{"-hide_banner", "-nostats"};
  if (request.start > 0) {
    args.insert(args.end(), {"-ss", core::general_text(internal::seconds_float(request.start), 9)});
  }
  args.insert(args.end(), {"-i", request.media_path.string(), "-t",
                           core::general_text(internal::seconds_float(request.duration), 9)});
  // The index counts all streams of the file, not just the audio ones: 2 gives "0:2".
  if (request.audio_stream_index) args.insert(args.end(), {"-map", "0:" + std::to_string(*request.audio_stream_index)});
  // Each frame is cut to 2048 samples and `reset=1` restarts the statistics for each one, so a
  // level covers one block: 0.256 seconds at 8000 Hz. The null output discards the audio itself.
  args.insert(args.end(), {"-vn", "-af",
                           "aresample=" + std::to_string(request.sample_rate) +
                               ",asetnsamples=n=2048,astats=metadata=1:reset=1,ametadata=print:key=lavfi.astats."
                               "Overall.RMS_level",
                           "-f", "null", "-"});
  return args;
}

// Time and level are logged on separate lines, so they are gathered in two lists and paired by
// position.
Json envelope_points(std::string_view errors) {
  std::vector<double> times;
  std::vector<double> levels;
  while (!errors.empty()) {
    // Either character ends a line. "\r\n" therefore yields an extra empty line, which the prefix
    // check skips.
    const std::size_t end = errors.find_first_of("\r\n");
    const std::string_view line = errors.substr(0, end);
    errors.remove_prefix(end == std::string_view::npos ? errors.size() : end + 1);
    if (!is_ametadata_line(line)) continue;
    if (const std::size_t at = line.find("pts_time:"); at != std::string_view::npos) {
      if (const auto time = number_of(leading(line.substr(at + 9), "0123456789."))) times.push_back(*time);
    }
    if (const std::size_t at = line.find("RMS_level="); at != std::string_view::npos) {
      if (const auto level = level_of(line.substr(at + 10))) levels.push_back(*level);
    }
  }
  Json points = Json::array();
  // When the log ends between a time and its level, the unpaired time is dropped.
  const std::size_t count = std::min(times.size(), levels.size());
  for (std::size_t i = 0; i < count; ++i) {
    points.push_back(Json::array({rounded_to(times[i], 1e5), rounded_to(levels[i], 1e3)}));
  }
  return points;
}

// The 25th percentile serves as the noise floor, and the threshold sits above it by 38% of the
// distance to the 80th, kept within 3 to 12 dB. With -50 and -30 that is 7.6 dB, giving -42.4,
// rounded to the nearest half: -42.5. Complete silence gives -93, raised to the lower limit of
// -72.
double recommended_silence_threshold(std::span<const double> levels) {
  if (levels.empty()) return -36.0;
  std::vector<double> clamped(levels.begin(), levels.end());
  for (double& level : clamped) level = std::clamp(level, LOWEST_LEVEL, 0.0);
  const double floors[] = {25.0, 80.0};
  const std::vector<double> found = imaging::percentiles(clamped, floors);
  const double noise_floor = found[0];
  const double separation = std::max(0.0, found[1] - noise_floor);
  const double recommendation = std::clamp(noise_floor + std::clamp(separation * 0.38, 3.0, 12.0), -72.0, -12.0);
  return imaging::round_half_even(recommendation * 2.0) / 2.0;
}

Json rms_envelope(const AudioAnalysisTools& tools, const EnvelopeRequest& request) {
  const std::string signature = envelope_signature(request);
  const fs::path cache_file = tools.envelope_cache / (signature + ".json");
  if (auto cached = cached_analysis(cache_file, signature)) return std::move(*cached);
  if (tools.progress) tools.progress(4, "Analyzing audio waveform");

  std::vector<std::string> command{tools.ffmpeg.string()};
  for (auto& arg : envelope_arguments(request)) command.push_back(std::move(arg));
  // The levels are read from the error stream, where ffmpeg writes its log.
  const auto [output, errors] = media::run_capture(command, tools.check_cancelled);
  Json points = envelope_points(errors);

  Json waveform = Json::array();
  if (points.size() > MAX_WAVEFORM_POINTS) {
    // Rounded up: with a limit of 1000, 2501 points give a step of 3, keeping indexes 0, 3, and so
    // on to 2499.
    const std::size_t step = (points.size() + MAX_WAVEFORM_POINTS - 1) / MAX_WAVEFORM_POINTS;
    std::size_t last = 0;
    for (std::size_t i = 0; i < points.size(); i += step) {
      waveform.push_back(points[i]);
      last = i;
    }
    // Keeps the end of the audio visible when the step jumps past it; in the example above, index
    // 2500 is added.
    if (last != points.size() - 1) waveform.push_back(points.back());
  } else {
    waveform = points;
  }
  // Taken from the full points, so thinning does not affect the threshold, and before `points` is
  // moved into the analysis below.
  std::vector<double> levels;
  levels.reserve(points.size());
  for (const Json& point : points) levels.push_back(point[1].get<double>());

  Json analysis = Json::object();
  analysis["schema"] = AUDIO_ANALYSIS_SCHEMA;
  analysis["signature"] = signature;
  analysis["duration"] = internal::seconds_float(request.duration);
  analysis["sample_rate"] = request.sample_rate;
  analysis["waveform"] = std::move(waveform);
  analysis["points"] = std::move(points);
  analysis["recommended_threshold_db"] = recommended_silence_threshold(levels);
  store_analysis(cache_file, analysis);
  return analysis;
}

Json clip_audio_analysis(const AudioAnalysisTools& tools, const media::Clip& clip, std::int64_t sample_rate) {
  // A clip that is one piece of one source with audio is measured straight from that file, which
  // saves rendering it. Any other clip is rendered first.
  if (const auto* plan = std::get_if<media::SourcePlan>(&clip.plan());
      plan != nullptr && plan->segments().size() == 1 && plan->segments().front().source().has_audio()) {
    const media::Segment& segment = plan->segments().front();
    const media::MediaSource& source = segment.source();
    // Ticks times the time base give seconds: 90 ticks at 1/30 are exactly 3.
    const Rational start = segment.start_ticks() * source.video_time_base();
    core::Mapping identity;
    identity.set("source", Value(source.content_sha256()));
    identity.set("start", Value(internal::fraction_text(start)));
    identity.set("end", Value(internal::fraction_text(segment.end_ticks() * source.video_time_base())));
    // Dereferencing relies on the `has_audio` check in the condition above.
    identity.set("audio_stream_index", Value(*source.audio_stream_index()));
    return rms_envelope(tools, {.media_path = source.path(),
                                .media_identity = core::semantic_digest(Value(std::move(identity))),
                                .duration = clip.duration_seconds(),
                                .sample_rate = sample_rate,
                                .start = start,
                                .audio_stream_index = source.audio_stream_index()});
  }
  const media::VideoArtifact rendered =
      media::render_clip(clip, tools.render_cache, tools.ffmpeg, tools.check_cancelled);
  return rms_envelope(tools, {.media_path = rendered.path,
                              .media_identity = rendered.content_sha256,
                              .duration = clip.duration_seconds(),
                              .sample_rate = sample_rate});
}

AudioAnalysisTools node_analysis_tools(executor::NodeContext& context) {
  return {.ffmpeg = context.tool("ffmpeg"),
          .envelope_cache = internal::video_cache_folder(context, "audio-analysis"),
          .render_cache = internal::video_cache_folder(context, "analysis"),
          .check_cancelled = internal::cancel_check(context),
          .progress = [&context](std::int64_t completed, std::string_view message) {
            context.progress(completed, 100, executor::ProgressDetails{.item = std::string(message)});
          }};
}

Json video_audio_rms_analysis(executor::NodeContext& context, const media::Clip& clip, std::int64_t sample_rate) {
  return clip_audio_analysis(node_analysis_tools(context), clip, sample_rate);
}

}  // namespace tessary::video
