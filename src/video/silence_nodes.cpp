#include "video/silence_nodes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/number_text.hpp"
#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "core/value_shapes.hpp"
#include "media/clip.hpp"
#include "video/audio_envelope.hpp"
#include "video/internal/node_declaring.hpp"
#include "video/internal/video_handler_support.hpp"

namespace tessary::video {

using core::Json;
using core::Mapping;
using core::Rational;
using core::Value;
using namespace internal;

namespace {

constexpr std::string_view CUT_CLIP_REQUIRED = "This node requires a video clip";

Rational clamped(const Rational& value, const Rational& low, const Rational& high) {
  return std::min(std::max(value, low), high);
}

// A parameter read as the exact value of its decimal text.
Rational exact_param(const Mapping& params, std::string_view name, std::string_view label, const Rational& fallback) {
  const Value& value = param(params, name);
  if (value.is_null()) return fallback;
  if (auto exact = exact_of_text(value)) return *exact;
  throw ValueError(std::string(label) + " must be a number of seconds, such as 0.12");
}

// The samples of an analysis: its points, else its waveform.
std::vector<std::pair<Rational, double>> analysis_samples(const Json& analysis) {
  std::vector<std::pair<Rational, double>> samples;
  const auto points = analysis.find("points");
  const Json* source = points != analysis.end() && points->is_array() && !points->empty() ? &*points : nullptr;
  if (source == nullptr) {
    const auto waveform = analysis.find("waveform");
    if (waveform == analysis.end() || !waveform->is_array()) return samples;
    source = &*waveform;
  }
  for (const Json& entry : *source) {
    if (!entry.is_array() || entry.size() < 2 || !entry[1].is_number()) continue;
    if (auto time = exact_of_text(entry[0])) samples.emplace_back(std::move(*time), entry[1].get<double>());
  }
  return samples;
}

// The slices of `clip` at `kept`, one clip: the slice itself, or the slices
// joined under the clip's name (with empty metadata).
media::Clip kept_clip(const media::Clip& clip, const std::vector<TimeRange>& kept) {
  std::vector<media::Clip> pieces;
  for (const auto& [start, end] : kept) pieces.push_back(media::slice_clip(clip, start, end));
  return pieces.size() == 1 ? pieces.front() : media::concat_clips(pieces, clip.name());
}

Json segments_json(const std::vector<TimeRange>& kept, const Rational& duration) {
  std::set<Rational> boundaries{Rational(0), duration};
  for (const auto& [start, end] : kept) boundaries.insert({start, end});
  Json segments = Json::array();
  for (auto it = boundaries.begin(); std::next(it) != boundaries.end(); ++it) {
    const Rational& start = *it;
    const Rational& end = *std::next(it);
    const bool keep = std::any_of(kept.begin(), kept.end(),
                                  [&](const TimeRange& range) { return range.first <= start && end <= range.second; });
    Json segment = Json::object();
    segment["start"] = seconds_float(start);
    segment["end"] = seconds_float(end);
    segment["keep"] = keep;
    segments.push_back(std::move(segment));
  }
  return segments;
}

Value fraction_pairs(const std::vector<TimeRange>& ranges) {
  core::List pairs;
  for (const auto& [start, end] : ranges)
    pairs.emplace_back(core::List{Value(fraction_text(start)), Value(fraction_text(end))});
  return Value(std::move(pairs));
}

}  // namespace

std::vector<TimeRange> complement(std::vector<TimeRange> ranges, const Rational& duration) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<TimeRange> kept;
  Rational cursor(0);
  for (const auto& [raw_start, raw_end] : ranges) {
    const Rational start = clamped(raw_start, Rational(0), duration);
    const Rational end = clamped(raw_end, start, duration);
    if (start > cursor) kept.emplace_back(cursor, start);
    cursor = std::max(cursor, end);
  }
  if (cursor < duration) kept.emplace_back(cursor, duration);
  std::erase_if(kept, [](const TimeRange& range) { return range.second <= range.first; });
  return kept;
}

Json suggested_silence_segments(const Json& analysis, const SilenceRules& rules) {
  const auto duration_member = analysis.find("duration");
  const auto parsed_duration =
      duration_member != analysis.end() ? exact_of_text(*duration_member) : std::optional<Rational>();
  if (!parsed_duration) throw ValueError("The audio analysis has no duration");
  const Rational duration = std::max(*parsed_duration, Rational(0));
  const auto samples = analysis_samples(analysis);

  std::vector<TimeRange> drops;
  const auto add_run = [&](const Rational& start, const Rational& end) {
    if (end - start < rules.min_silence) return;
    const Rational drop_start = std::min(duration, Rational(start + rules.padding_after));
    const Rational drop_end = std::max(Rational(0), Rational(end - rules.padding_before));
    if (drop_end > drop_start) drops.emplace_back(drop_start, drop_end);
  };
  std::optional<Rational> run_start;
  for (const auto& [time, level] : samples) {
    if (!run_start) {
      if (level <= rules.threshold_db) run_start = time;
    } else if (level > rules.threshold_db) {
      add_run(*run_start, time);
      run_start.reset();
    }
  }
  if (run_start) add_run(*run_start, duration);

  std::vector<TimeRange> kept = complement(drops, duration);
  std::erase_if(kept, [&](const TimeRange& range) { return range.second - range.first < rules.min_kept; });
  return segments_json(kept, duration);
}

std::vector<TimeRange> kept_from_segment_plan(const Value& plan, const Rational& duration) {
  const auto* entries = core::list_items(plan);
  if (entries == nullptr) return {};
  std::vector<TimeRange> kept;
  for (const Value& entry : *entries) {
    if (!core::is_mapping_value(entry)) continue;
    const Value* keep = core::mapping_entry(entry, "keep");
    if (keep == nullptr || !keep->is_bool() || !keep->as_bool()) continue;
    const auto read = [&](std::string_view key) -> std::optional<Rational> {
      const Value* value = core::mapping_entry(entry, key);
      return value == nullptr ? std::optional<Rational>(Rational(0)) : exact_of_text(*value);
    };
    const auto start = read("start");
    const auto end = read("end");
    if (!start || !end) return {};
    const Rational first = clamped(*start, Rational(0), duration);
    const Rational last = clamped(*end, first, duration);
    if (last > first) kept.emplace_back(first, last);
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

Value video_silence_cut_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", CUT_CLIP_REQUIRED);
  SilenceRules rules;
  rules.threshold_db = bounded(params, "threshold_db", -36.0, "Silence threshold", -96.0, 0.0);
  const double min_silence = bounded(params, "min_silence_seconds", 0.4, "Minimum silence", 0.0, 10.0);
  rules.min_silence = *exact_of_text(Value(min_silence));
  rules.padding_before = exact_param(params, "padding_before_seconds", "Padding before seconds", Rational(3, 25));
  rules.padding_after = exact_param(params, "padding_after_seconds", "Padding after seconds", Rational(3, 25));
  rules.min_kept = exact_param(params, "min_kept_seconds", "Minimum kept seconds", Rational(1, 5));

  const Json analysis = video_audio_rms_analysis(context, clip, DEFAULT_ANALYSIS_SAMPLE_RATE);
  const Json suggested = suggested_silence_segments(analysis, rules);
  const std::string signature = analysis.value("signature", "");

  const Rational duration = clip.duration_seconds();
  const Value& plan = param(params, "segment_plan");
  std::vector<TimeRange> kept = kept_from_segment_plan(plan, duration);
  const bool authored = !kept.empty() && param_text(params, "analysis_signature") == signature;
  if (!authored) kept = kept_from_segment_plan(core::value_from_json(suggested), duration);
  if (kept.empty()) throw ValueError("Silence Cut removed the entire clip");

  report_progress(context, 76, "Building silence cut");
  media::Clip result = kept_clip(clip, kept);
  Mapping record;
  record.set("threshold_db", Value(rules.threshold_db));
  record.set("kept", fraction_pairs(kept));
  record.set("analysis_signature", Value(signature));
  record.set("authored_segments", Value(authored));
  result = with_metadata(result, operation_metadata(result.meta(), "silence_cut", record));

  Json output = Json::object();
  output["schema"] = 1;
  output["signature"] = signature;
  output["duration"] = analysis.contains("duration") ? analysis["duration"] : Json(nullptr);
  output["waveform"] = analysis.contains("waveform") ? analysis["waveform"] : Json::array();
  output["suggested_segments"] = suggested;
  output["applied_segments"] = authored ? core::json_ready(plan) : suggested;
  output["threshold_db"] = rules.threshold_db;
  output["recommended_threshold_db"] =
      analysis.contains("recommended_threshold_db") ? analysis["recommended_threshold_db"] : Json(-36.0);
  report_progress(context, 100, "Silence cut ready");

  Mapping out;
  out.set("video", clip_output(result));
  out.set("analysis", Value(core::to_compact_json(output)));
  return Value(std::move(out));
}

Value video_filler_cut_handler(executor::NodeContext&, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", CUT_CLIP_REQUIRED);
  const Value* transcript = clip.meta().find("transcribe");
  const Value* words = transcript != nullptr ? core::mapping_entry(*transcript, "words") : nullptr;
  const auto* word_list = words != nullptr ? core::list_items(*words) : nullptr;
  if (word_list == nullptr || word_list->empty()) {
    throw ValueError("Filler Cut requires a word-timestamp transcript upstream");
  }
  std::set<std::string> fillers;
  if (const auto* entries = core::list_items(param(params, "filler_words"))) {
    for (const Value& entry : *entries) {
      std::string filler = core::casefold(core::strip_text(entry.is_text() ? entry.as_text() : core::text_form(entry)));
      if (!filler.empty()) fillers.insert(std::move(filler));
    }
  }
  const Rational padding = exact_param(params, "padding_seconds", "Padding seconds", Rational(0));
  const Rational duration = clip.duration_seconds();

  std::vector<TimeRange> drops;
  for (const Value& word : *word_list) {
    const Value* text = core::mapping_entry(word, "text");
    if (text == nullptr || !text->is_text()) continue;
    std::string_view bare = text->as_text();
    const auto strip = [](char c) { return c == ' ' || c == ',' || c == '.' || c == '!' || c == '?'; };
    while (!bare.empty() && strip(bare.front())) bare.remove_prefix(1);
    while (!bare.empty() && strip(bare.back())) bare.remove_suffix(1);
    if (!fillers.contains(core::casefold(bare))) continue;
    const Value* start = core::mapping_entry(word, "start");
    const Value* end = core::mapping_entry(word, "end");
    const auto first = start != nullptr ? exact_of_text(*start) : std::nullopt;
    const auto last = end != nullptr ? exact_of_text(*end) : std::nullopt;
    if (!first || !last) throw ValueError("Filler Cut could not read the timing of a transcript word");
    drops.emplace_back(std::max(Rational(0), Rational(*first - padding)),
                       std::min(duration, Rational(*last + padding)));
  }
  const std::vector<TimeRange> kept = complement(drops, duration);
  if (kept.empty()) throw ValueError("Filler Cut removed the entire clip");
  return clip_output(kept_clip(clip, kept));
}

namespace {

const std::array<VideoNodeType, 2> SILENCE_NODE_TYPES{{
    {"video_silence_cut",
     [](const SpeechToText&) {
       return NodeBuilder("video_silence_cut", "Video Silence Cut", "Video")
           .help("Analyze local audio and remove sustained quiet ranges.")
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video"), Port("analysis", PortType::TEXT, "Analysis")})
           .params(
               {Param::number("threshold_db", "RMS threshold dB", -36.0)
                    .range(-96.0, 0.0)
                    .step(0.5)
                    .help("Sets the quiet-volume cutoff; raising it treats louder audio as silence.")
                    .slider(),
                Param::number("min_silence_seconds", "Minimum silence seconds", 0.4)
                    .range(0.0, 5.0)
                    .step(0.01)
                    .help("Sets how long audio must stay quiet before it is removed; raising it ignores shorter "
                          "pauses.")
                    .slider(),
                Param::number("padding_before_seconds", "Padding before seconds", 0.12)
                    .range(0.0, 3.0)
                    .step(0.01)
                    .help("Keeps this much audio before each removed range; raising it preserves more lead-in.")
                    .slider(),
                Param::number("padding_after_seconds", "Padding after seconds", 0.12)
                    .range(0.0, 3.0)
                    .step(0.01)
                    .help("Keeps this much audio after each removed range; raising it preserves more tail audio.")
                    .slider(),
                Param::number("min_kept_seconds", "Minimum kept seconds", 0.2)
                    .range(0.0, 5.0)
                    .step(0.01)
                    .help("Sets the shortest segment retained between cuts; raising it removes more brief fragments.")
                    .slider(),
                Param::json("segment_plan", "Segment plan", core::List()).hidden(),
                Param::text("analysis_signature", "Analysis signature", "").hidden(),
                Param::boolean("hide_removed", "Hide removed segments", true).hidden()})
           .handler(video_silence_cut_handler)
           .build();
     }},
    {"video_filler_cut",
     [](const SpeechToText&) {
       return NodeBuilder("video_filler_cut", "Video Filler Cut", "Video")
           .help("Remove configured word ranges from timestamped transcription metadata.")
           .reactive()
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::json(
                        "filler_words", "Filler words",
                        core::List{core::Value("um"), core::Value("uh"), core::Value("like"), core::Value("you know")}),
                    Param::number("padding_seconds", "Padding seconds", 0.0).range(0.0, 2.0).step(0.01)})
           .handler(video_filler_cut_handler)
           .build();
     }},
}};

}  // namespace

std::span<const VideoNodeType> silence_node_types() { return SILENCE_NODE_TYPES; }

}  // namespace tessary::video
