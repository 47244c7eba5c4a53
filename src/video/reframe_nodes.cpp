#include "video/reframe_nodes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <span>

#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/number_text.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/opencv_vision.hpp"
#include "imaging/skin_texture.hpp"
#include "media/clip.hpp"
#include "video/edit_nodes.hpp"
#include "video/internal/frame_reader.hpp"
#include "video/internal/node_declaring.hpp"
#include "video/internal/video_handler_support.hpp"

namespace tessary::video {

using core::Mapping;
using core::Value;
using namespace internal;

namespace {

// The even size of a real pixel size: halved, rounded half to even, doubled,
// at least 2.
std::int64_t reframe_even(double size) {
  const double half = imaging::round_half_even(size / 2);
  return std::max<std::int64_t>(2, static_cast<std::int64_t>(half) * 2);
}

// Six decimals, never "-0.000000".
std::string reframe_number(double value) { return core::fixed_text(value + 0.0, 6); }

ReframeMode reframe_mode_of(const std::string& text) {
  if (text == "center_horizontal") return ReframeMode::center_horizontal;
  if (text == "center_vertical") return ReframeMode::center_vertical;
  return ReframeMode::track;
}

// Forward then backward exponential smoothing with factor `s`.
std::vector<double> smoothed_both_ways(const std::vector<double>& values, double s) {
  std::vector<double> forward(values);
  for (std::size_t i = 1; i < forward.size(); ++i) forward[i] = forward[i - 1] * s + values[i] * (1 - s);
  std::vector<double> out(forward);
  for (std::size_t i = out.size() - 1; i-- > 0;) out[i] = out[i + 1] * s + forward[i] * (1 - s);
  return out;
}

// The largest frontal face of each sampled frame, samples taken from the
// clip's start to its end.
std::vector<SubjectDetection> detect_subjects(executor::NodeContext& context, const std::filesystem::path& file,
                                              double duration, std::int64_t samples, bool torso) {
  std::vector<SubjectDetection> out;
  std::unique_ptr<imaging::CascadeClassifier> classifier;
  const auto cascade = imaging::face_cascade_path();
  try {
    if (!cascade || !(classifier = imaging::load_cascade_classifier(cascade->string()))) return out;
  } catch (const cv::Exception&) {
    return out;
  }
  FrameReader reader(file);
  for (std::int64_t i = 0; i < samples; ++i) {
    context.check_cancelled();
    report_progress(context, 10 + 80 * i / samples, "Tracking subject");
    const double time = duration * static_cast<double>(i) / static_cast<double>(samples - 1);
    const auto frame = reader.frame_at_seconds(time);
    if (!frame) continue;
    cv::Mat grey;
    cv::cvtColor(*frame, grey, cv::COLOR_BGR2GRAY);
    std::vector<cv::Rect> faces;
    try {
      classifier->detect_multi_scale(grey, faces, 1.1, 5, 0, cv::Size());
    } catch (const cv::Exception&) {
      continue;
    }
    if (faces.empty()) continue;
    const cv::Rect* largest = &faces.front();
    for (const cv::Rect& face : faces) {
      if (face.area() > largest->area()) largest = &face;
    }
    const double w = largest->width;
    const double h = largest->height;
    SubjectDetection detection{.time = time, .x = largest->x + w / 2, .y = largest->y + h / 2, .width = w, .height = h};
    if (torso) {
      detection.y += h;
      detection.width = 2.2 * w;
      detection.height = 3.2 * h;
    }
    out.push_back(detection);
  }
  return out;
}

}  // namespace

ReframeWindow plan_reframe_window(std::int64_t clip_width, std::int64_t clip_height, std::int64_t aspect_width,
                                  std::int64_t aspect_height, const ReframeSettings& settings,
                                  const std::vector<SubjectDetection>& detections) {
  ReframeWindow window{.width = aspect_width, .height = aspect_height, .mode = {}, .points = {}};
  const bool tracking = settings.mode == ReframeMode::track;
  if (tracking && !detections.empty()) {
    const double ratio = static_cast<double>(aspect_width) / static_cast<double>(aspect_height);
    const double grow = 1 + 2 * settings.subject_margin / 100;
    std::vector<double> widths, heights;
    for (const auto& detection : detections) {
      widths.push_back(detection.width);
      heights.push_back(detection.height);
    }
    double desired_width = imaging::median(widths) * grow;
    double desired_height = imaging::median(heights) * grow;
    if (desired_width / std::max(desired_height, 0.000001) < ratio) {
      desired_width = desired_height * ratio;
    } else {
      desired_height = desired_width / ratio;
    }
    const double scale = std::min({1.0, clip_width / desired_width, clip_height / desired_height});
    // An odd frame side could round one pixel past the frame; the window stays inside it.
    window.width = std::min(clip_width, reframe_even(desired_width * scale));
    window.height = std::min(clip_height, reframe_even(static_cast<double>(window.width) / ratio));
  }
  const double max_x = static_cast<double>(clip_width - window.width);
  const double max_y = static_cast<double>(clip_height - window.height);
  if (tracking && detections.size() >= 2) {
    window.mode = "track";
    std::vector<double> xs, ys;
    for (const auto& detection : detections) {
      xs.push_back(detection.x);
      ys.push_back(detection.y);
    }
    xs = smoothed_both_ways(xs, settings.smoothing);
    ys = smoothed_both_ways(ys, settings.smoothing);
    const double anchor_x = std::accumulate(xs.begin(), xs.end(), 0.0) / static_cast<double>(xs.size());
    const double anchor_y = std::accumulate(ys.begin(), ys.end(), 0.0) / static_cast<double>(ys.size());
    const double follow = settings.follow_strength / 100;
    for (std::size_t i = 0; i < detections.size(); ++i) {
      const double x = anchor_x + (xs[i] - anchor_x) * follow - window.width / 2.0 + settings.offset_x * max_x;
      const double y = anchor_y + (ys[i] - anchor_y) * follow - window.height / 2.0 + settings.offset_y * max_y;
      window.points.push_back(
          {.time = detections[i].time, .x = std::clamp(x, 0.0, max_x), .y = std::clamp(y, 0.0, max_y)});
    }
    return window;
  }
  window.mode = tracking ? "center_fallback"
                         : (settings.mode == ReframeMode::center_horizontal ? "center_horizontal" : "center_vertical");
  const double x = settings.mode == ReframeMode::center_horizontal
                       ? max_x / 2
                       : std::clamp(max_x / 2 + settings.offset_x * max_x, 0.0, max_x);
  const double y = settings.mode == ReframeMode::center_vertical
                       ? max_y / 2
                       : std::clamp(max_y / 2 + settings.offset_y * max_y, 0.0, max_y);
  window.points.push_back({.time = 0, .x = x, .y = y});
  return window;
}

std::string piecewise_time_expression(const std::vector<double>& times, const std::vector<double>& values) {
  TESSARY_ASSERT(!values.empty() && times.size() == values.size(), "one time per value, at least one");
  std::string expression = reframe_number(values.back());
  for (std::size_t i = values.size() - 1; i-- > 0;) {
    const double span = std::max(times[i + 1] - times[i], 0.000001);
    expression = "if(lt(t\\," + reframe_number(times[i + 1]) + ")\\,(" + reframe_number(values[i]) + "+(" +
                 reframe_number(values[i + 1] - values[i]) + ")*(t-" + reframe_number(times[i]) + ")/" +
                 reframe_number(span) + ")\\," + expression + ")";
  }
  return expression;
}

Value video_auto_reframe_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", "This node requires a video clip");
  const std::string aspect = param_text(params, "aspect", "9:16");
  const std::string mode_text = param_text(params, "mode", "track");
  const bool torso = param_text(params, "subject", "face") == "torso";
  Value offset_x_given, offset_y_given;
  ReframeSettings settings{
      .mode = reframe_mode_of(mode_text),
      .offset_x = bounded(params, "offset_x", 0, "Horizontal offset", -1, 1, &offset_x_given),
      .offset_y = bounded(params, "offset_y", 0, "Vertical offset", -1, 1, &offset_y_given),
      .subject_margin = bounded(params, "subject_margin", 100, "Subject margin", 0, 300),
      .follow_strength = bounded(params, "follow_strength", 100, "Follow strength", 0, 100),
      .smoothing = bounded(params, "smoothing", 0.82, "Path smoothing", 0, 0.99),
  };
  const std::int64_t samples = std::clamp<std::int64_t>(param_integer(params, "samples", 24), 3, 120);
  // The crop keeps a ratio here: the editing node's "original" and "custom" have no meaning.
  if (aspect == "original" || aspect == "custom") {
    throw ValueError("Aspect ratio must be two whole numbers such as 16:9");
  }
  const auto [aspect_width, aspect_height] = crop_size(aspect, clip.width(), clip.height(), 0, 0);

  std::vector<SubjectDetection> detections;
  if (settings.mode == ReframeMode::track) {
    report_progress(context, 5, "Rendering analysis copy");
    const media::VideoArtifact artifact = analysis_artifact(context, clip);
    detections = detect_subjects(context, artifact.path, seconds_float(clip.duration_seconds()), samples, torso);
  }
  const ReframeWindow window =
      plan_reframe_window(clip.width(), clip.height(), aspect_width, aspect_height, settings, detections);

  std::vector<double> times, xs, ys;
  core::List points;
  for (const ReframePoint& point : window.points) {
    times.push_back(point.time);
    xs.push_back(point.x);
    ys.push_back(point.y);
    Mapping entry;
    entry.set("time", Value(point.time));
    entry.set("x", Value(point.x));
    entry.set("y", Value(point.y));
    points.push_back(Value(std::move(entry)));
  }
  Mapping record;
  record.set("aspect", Value(aspect));
  record.set("mode", Value(window.mode));
  record.set("offset_x", offset_x_given);
  record.set("offset_y", offset_y_given);
  record.set("points", Value(std::move(points)));

  media::EffectOptions options;
  options.operation = "auto_reframe";
  options.video_filters = {"crop=" + std::to_string(window.width) + ":" + std::to_string(window.height) + ":x='" +
                           piecewise_time_expression(times, xs) + "':y='" + piecewise_time_expression(times, ys) + "'"};
  options.width = window.width;
  options.height = window.height;
  options.metadata = operation_metadata(clip.meta(), options.operation, record);
  report_progress(context, 100, "Reframed");
  return clip_output(media::effect_clip(clip, options));
}

namespace {

const std::array<VideoNodeType, 1> REFRAME_NODE_TYPES{{
    {"video_auto_reframe",
     [](const SpeechToText&) {
       return NodeBuilder("video_auto_reframe", "Video Auto Reframe", "Video")
           .help("Reframe to a social aspect with deliberate positional controls.")
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::select("aspect", "Aspect ratio", "9:16", {"1:1", "4:5", "3:4", "9:16"}),
                    Param::select("mode", "Reframe mode", "track", {"track", "center_horizontal", "center_vertical"}),
                    Param::select("subject", "Track subject", "face", {"face", "torso"}),
                    Param::number("offset_x", "Horizontal offset", 0.0).range(-1.0, 1.0).step(0.01),
                    Param::number("offset_y", "Vertical offset", 0.0).range(-1.0, 1.0).step(0.01),
                    Param::number("subject_margin", "Subject margin", 100.0).range(0.0, 300.0).step(5.0),
                    Param::number("follow_strength", "Follow strength", 100.0).range(0.0, 100.0),
                    Param::integer("samples", "Tracking samples", 24).range(3, 120).advanced(),
                    Param::number("smoothing", "Path smoothing", 0.82).range(0.0, 0.99).step(0.01).advanced()})
           .handler(video_auto_reframe_handler)
           .build();
     }},
}};

}  // namespace

std::span<const VideoNodeType> reframe_node_types() { return REFRAME_NODE_TYPES; }

}  // namespace tessary::video
