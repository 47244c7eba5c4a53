#include "video/scene_nodes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <set>
#include <span>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/canonical.hpp"
#include "core/error.hpp"
#include "core/number_text.hpp"
#include "media/clip_render.hpp"
#include "video/audio_envelope.hpp"
#include "video/internal/capture_module.hpp"
#include "video/internal/node_declaring.hpp"
#include "video/internal/scene_split_calls.hpp"
#include "video/internal/video_handler_support.hpp"

namespace tessary::video {

using core::Json;
using core::Mapping;
using core::Rational;
using core::Value;
using namespace internal;

namespace {

constexpr std::string_view SCENE_CLIP_REQUIRED = "This node requires a video clip";
constexpr std::size_t RECENT_SCORES = 24;
constexpr int SCORE_WIDTH = 64;
constexpr int SCORE_HEIGHT = 36;

// The frame shrunk to the scoring size in 8-bit Lab.
void score_frame(SceneSplitCalls& calls, const cv::Mat& frame, cv::Mat& small, cv::Mat& lab) {
  calls.resize(frame, small, cv::Size(SCORE_WIDTH, SCORE_HEIGHT));
  cv::cvtColor(small, lab, cv::COLOR_BGR2Lab);
}

// One end of a segment moved to the nearest beat within `tolerance` ticks;
// the earlier of two equally near beats wins.
std::int64_t snapped_tick(std::int64_t tick, const std::vector<std::int64_t>& beats, std::int64_t tolerance) {
  if (beats.empty()) return tick;
  const auto after = std::lower_bound(beats.begin(), beats.end(), tick);
  std::optional<std::int64_t> best;
  if (after != beats.begin()) best = *std::prev(after);
  if (after != beats.end() && (!best || *after - tick < tick - *best)) best = *after;
  const std::int64_t distance = *best > tick ? *best - tick : tick - *best;
  return distance <= tolerance ? *best : tick;
}

media::Clip with_plan(const media::Clip& clip, media::RenderPlan plan) {
  media::Clip::Fields fields = clip.fields();
  const Rational duration = media::plan_duration(plan);
  Mapping id;
  id.set("clip", Value(clip.item_id()));
  id.set("operation", Value("beat_cut"));
  id.set("plan", media::plan_to_value(plan));
  fields.item_id = core::semantic_digest(Value(std::move(id)));
  fields.plan = std::move(plan);
  fields.timeline_time_base = Rational(1) / Rational(boost::multiprecision::denominator(duration));
  fields.duration_ticks = boost::multiprecision::numerator(duration).convert_to<std::int64_t>();
  return media::Clip(std::move(fields));
}

}  // namespace

bool SceneCutRule::cut(double score) {
  const double baseline =
      recent_.empty() ? 0.0
                      : std::accumulate(recent_.begin(), recent_.end(), 0.0) / static_cast<double>(recent_.size());
  bool cut = false;
  if (detector_ == SceneDetector::content || recent_.empty()) {
    cut = score >= threshold_;
  } else {
    cut = score >= std::max(threshold_ * 0.5, baseline * (1.0 + threshold_ / 100.0));
  }
  recent_.push_back(score);
  if (recent_.size() > RECENT_SCORES) recent_.erase(recent_.begin());
  return cut;
}

std::vector<std::int64_t> beat_ticks(const Json& points, const Rational& time_base, std::int64_t duration_ticks) {
  std::vector<std::pair<Rational, double>> windows;
  if (points.is_array()) {
    for (const Json& point : points) {
      if (!point.is_array() || point.size() < 2 || !point[1].is_number()) continue;
      if (auto time = exact_of_text(point[0])) windows.emplace_back(std::move(*time), point[1].get<double>());
    }
  }
  std::set<std::int64_t> ticks;
  for (std::size_t i = 1; i + 1 < windows.size(); ++i) {
    const double level = windows[i].second;
    if (!(level - windows[i - 1].second > 2.0 && level >= windows[i + 1].second)) continue;
    const core::BigInt tick = rounded_half_even(windows[i].first / time_base);
    if (tick > 0 && tick < duration_ticks) ticks.insert(tick.convert_to<std::int64_t>());
  }
  return {ticks.begin(), ticks.end()};
}

media::SourcePlan snap_source_plan(const media::SourcePlan& plan, const SourceBeats& beats, const Rational& tolerance) {
  const auto& segments = plan.segments();
  std::vector<std::pair<std::int64_t, std::int64_t>> snapped;
  snapped.reserve(segments.size());
  for (const media::Segment& segment : segments) {
    const auto found = beats.find(segment.source().source_id());
    if (found == beats.end()) {
      snapped.emplace_back(segment.start_ticks(), segment.end_ticks());
      continue;
    }
    const core::BigInt window = rounded_half_even(tolerance / segment.source().video_time_base());
    const std::int64_t ticks = window > INT64_MAX ? INT64_MAX : window.convert_to<std::int64_t>();
    std::int64_t start = snapped_tick(segment.start_ticks(), found->second, ticks);
    std::int64_t end = snapped_tick(segment.end_ticks(), found->second, ticks);
    if (end <= start) {
      start = segment.start_ticks();
      end = segment.end_ticks();
    }
    snapped.emplace_back(start, end);
  }
  for (std::size_t i = 1; i < snapped.size(); ++i) {
    if (snapped[i].first < snapped[i - 1].second) {
      snapped[i - 1].second = segments[i - 1].end_ticks();
      snapped[i].first = segments[i].start_ticks();
    }
  }
  std::vector<media::Segment> out;
  out.reserve(segments.size());
  for (std::size_t i = 0; i < segments.size(); ++i) {
    out.emplace_back(segments[i].source(), snapped[i].first, snapped[i].second);
  }
  return media::SourcePlan(std::move(out));
}

media::Clip snap_clip_to_beats(const media::Clip& clip, const SourceBeats& beats, const Rational& tolerance) {
  const auto snapped_input = [&](const media::ClipRef& input) -> media::ClipRef {
    media::Clip snapped = snap_clip_to_beats(*input, beats, tolerance);
    return snapped.item_id() == input->item_id() ? input : std::make_shared<const media::Clip>(std::move(snapped));
  };
  struct Visitor {
    const media::Clip& clip;
    const SourceBeats& beats;
    const Rational& tolerance;
    const decltype(snapped_input)& input_of;
    std::optional<media::RenderPlan> operator()(const media::SourcePlan& plan) const {
      media::SourcePlan snapped = snap_source_plan(plan, beats, tolerance);
      if (snapped == plan) return std::nullopt;
      return media::RenderPlan(std::move(snapped));
    }
    std::optional<media::RenderPlan> operator()(const media::ConcatPlan& plan) const {
      std::vector<media::ClipRef> inputs;
      bool changed = false;
      for (const auto& input : plan.inputs()) {
        inputs.push_back(input_of(input));
        changed = changed || inputs.back() != input;
      }
      if (!changed) return std::nullopt;
      return media::RenderPlan(media::ConcatPlan(std::move(inputs)));
    }
    std::optional<media::RenderPlan> operator()(const media::EffectPlan& plan) const {
      media::ClipRef input = input_of(plan.input_ref());
      if (input == plan.input_ref()) return std::nullopt;
      return media::RenderPlan(
          media::EffectPlan(std::move(input), plan.video_filters(), plan.audio_filters(), plan.duration_scale()));
    }
    std::optional<media::RenderPlan> operator()(const media::OverlayPlan& plan) const {
      media::ClipRef input = input_of(plan.input_ref());
      if (input == plan.input_ref()) return std::nullopt;
      return media::RenderPlan(
          media::OverlayPlan(std::move(input), plan.image_path(), plan.content_sha256(), plan.x(), plan.y()));
    }
    std::optional<media::RenderPlan> operator()(const media::SlicePlan&) const { return std::nullopt; }
  };
  std::optional<media::RenderPlan> plan = std::visit(Visitor{clip, beats, tolerance, snapped_input}, clip.plan());
  return plan ? with_plan(clip, std::move(*plan)) : clip;
}

Value video_scene_split_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", SCENE_CLIP_REQUIRED);
  const double threshold = bounded(params, "threshold", 27.0, "Scene threshold", 0.1, 100.0);
  const std::string detector_name = param_text(params, "detector", "content");
  if (detector_name != "content" && detector_name != "adaptive") {
    throw ValueError("Scene detector must be content or adaptive");
  }
  const media::VideoArtifact rendered = analysis_artifact(context, clip);
  SceneSplitCalls& calls = scene_split_calls();
  std::unique_ptr<CaptureSource> reader = calls.open_capture(rendered.path);
  if (!reader->is_opened()) throw RuntimeError("Scene Split could not decode the video");

  SceneCutRule rule(detector_name == "adaptive" ? SceneDetector::adaptive : SceneDetector::content, threshold);
  const Rational duration = clip.duration_seconds();
  const Rational shortest_scene(1, 5);
  std::vector<Rational> boundaries{Rational(0)};
  cv::Mat frame;
  cv::Mat small;
  cv::Mat lab;
  cv::Mat previous;
  const double samples = double(SCORE_WIDTH) * SCORE_HEIGHT * 3;
  for (std::int64_t index = 0;; ++index) {
    context.check_cancelled();
    if (!reader->grab()) break;
    // A frame that does not decode is skipped; its neighbours are compared.
    if (!reader->retrieve(frame) || frame.empty()) continue;
    score_frame(calls, frame, small, lab);
    if (!previous.empty()) {
      const double score = cv::norm(lab, previous, cv::NORM_L1) / samples;
      if (rule.cut(score)) {
        const Rational time = Rational(index) / clip.fps();
        if (time - boundaries.back() >= shortest_scene) boundaries.push_back(std::min(time, duration));
      }
    }
    std::swap(previous, lab);
  }
  reader.reset();
  boundaries.push_back(duration);

  core::List scenes;
  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    if (boundaries[i + 1] <= boundaries[i]) continue;
    scenes.push_back(media::slice_clip(clip, boundaries[i], boundaries[i + 1]).to_value());
  }
  return Value(std::move(scenes));
}

Value video_beat_cut_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", SCENE_CLIP_REQUIRED);
  const double tolerance_number = bounded(params, "tolerance_seconds", 0.15, "Snap tolerance", 0.0, 2.0);
  const Rational tolerance = *exact_of_text(Value(tolerance_number));
  const std::int64_t sample_rate =
      static_cast<std::int64_t>(bounded(params, "sample_rate", 22050, "Analysis sample rate", 8000.0, 48000.0));

  const AudioAnalysisTools tools = node_analysis_tools(context);
  SourceBeats beats;
  Mapping sources;
  std::set<Rational> beat_seconds;
  for (const media::MediaSource& source : media::iter_sources(clip)) {
    if (!source.has_audio()) continue;
    const Json envelope = rms_envelope(tools, {.media_path = source.path(),
                                               .media_identity = source.content_sha256(),
                                               .duration = source.duration_seconds(),
                                               .sample_rate = sample_rate});
    const auto points = envelope.find("points");
    std::vector<std::int64_t> ticks = beat_ticks(points != envelope.end() ? *points : Json::array(),
                                                 source.video_time_base(), source.duration_ticks());
    core::List tick_values;
    for (const std::int64_t tick : ticks) {
      tick_values.emplace_back(tick);
      beat_seconds.insert(tick * source.video_time_base());
    }
    Mapping entry;
    entry.set("source_time_base",
              Value(core::List{
                  Value(boost::multiprecision::numerator(source.video_time_base()).convert_to<std::int64_t>()),
                  Value(boost::multiprecision::denominator(source.video_time_base()).convert_to<std::int64_t>())}));
    entry.set("ticks", Value(std::move(tick_values)));
    sources.set(source.source_id(), Value(std::move(entry)));
    beats[source.source_id()] = std::move(ticks);
  }

  const media::Clip snapped = snap_clip_to_beats(clip, beats, tolerance);
  core::List seconds;
  for (const Rational& beat : beat_seconds) seconds.emplace_back(seconds_float(beat));
  Mapping record;
  record.set("sample_rate", Value(sample_rate));
  record.set("tolerance_seconds", Value(fraction_text(tolerance)));
  record.set("beats_seconds", Value(std::move(seconds)));
  record.set("sources", Value(std::move(sources)));
  return clip_output(with_metadata(snapped, operation_metadata(snapped.meta(), "beat_cut", record)));
}

namespace {

const std::array<VideoNodeType, 2> SCENE_NODE_TYPES{{
    {"video_scene_split",
     [](const SpeechToText&) {
       return NodeBuilder("video_scene_split", "Video Scene Split", "Video")
           .behavior(Behavior::EXPAND)
           .help("Decode locally and expand the clip into detected scenes.")
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Scenes")})
           .params({Param::select("detector", "Detector", "content", {"content", "adaptive"}),
                    Param::number("threshold", "Detection threshold", 27.0).range(0.1, 100.0).step(0.1)})
           .handler(video_scene_split_handler)
           .build();
     }},
    {"video_beat_cut",
     [](const SpeechToText&) {
       return NodeBuilder("video_beat_cut", "Video Beat Cut", "Video")
           .help("Analyze local audio onsets and preserve beat timing in clip metadata.")
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::number("tolerance_seconds", "Snap tolerance seconds", 0.15).range(0.0, 2.0).step(0.01),
                    Param::integer("sample_rate", "Analysis sample rate", 22050).range(8000, 48000).advanced()})
           .handler(video_beat_cut_handler)
           .build();
     }},
}};

}  // namespace

std::span<const VideoNodeType> scene_node_types() { return SCENE_NODE_TYPES; }

}  // namespace tessary::video
