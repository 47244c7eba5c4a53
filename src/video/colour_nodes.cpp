#include "video/colour_nodes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/number_text.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"
#include "executor/run_services.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/numeric_rules.hpp"
#include "media/clip.hpp"
#include "video/internal/frame_reader.hpp"
#include "video/internal/node_declaring.hpp"
#include "video/internal/video_handler_support.hpp"

namespace tessary::video {

namespace fs = std::filesystem;
using core::Mapping;
using core::Value;
using namespace internal;

namespace {

constexpr std::string_view COLOUR_CLIP_REQUIRED = "This node requires a video clip";
constexpr std::size_t GRADE_PIXEL_LIMIT = 12000;
constexpr std::size_t EXPOSURE_PIXEL_LIMIT = 16000;
constexpr int SAMPLE_LONGEST_SIDE = 720;

// The step of the every-k-th-pixel subsampling of `count` pixels.
std::size_t subsample_step(std::size_t count, std::size_t limit) { return std::max<std::size_t>(1, count / limit); }

// "Frames per shot": 1 .. 64, truncated.
std::int64_t frames_per_shot(const Mapping& params, double fallback) {
  return static_cast<std::int64_t>(bounded(params, "sample_frames", fallback, "Frames per shot", 1, 64));
}

// `count` frames at the middles of equal parts of the clip's analysis copy.
std::vector<cv::Mat> sample_clip_frames(executor::NodeContext& context, const media::Clip& clip, std::int64_t count) {
  report_progress(context, 5, "Rendering analysis copy");
  const media::VideoArtifact artifact = analysis_artifact(context, clip);
  const double duration = seconds_float(clip.duration_seconds());
  std::vector<cv::Mat> frames;
  FrameReader reader(artifact.path);
  for (std::int64_t i = 0; i < count; ++i) {
    context.check_cancelled();
    report_progress(context, 10 + 80 * i / count, "Sampling frames");
    const double time = duration * (static_cast<double>(i) + 0.5) / static_cast<double>(count);
    if (auto frame = reader.frame_at_seconds(time))
      frames.push_back(shrink_to_longest_side(*frame, SAMPLE_LONGEST_SIDE));
  }
  if (frames.empty()) throw RuntimeError("Video colour analysis could not decode sample frames");
  return frames;
}

// The mean 8-bit Lab of a BGR image over all its pixels.
cv::Vec3d mean_lab_of(const cv::Mat& bgr) {
  cv::Mat lab;
  cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
  const cv::Scalar mean = cv::mean(lab);
  return {mean[0], mean[1], mean[2]};
}

// The mean of the per-frame mean Labs of `count` frames spread over a video.
cv::Vec3d mean_lab_of_video(executor::NodeContext& context, const fs::path& file, std::int64_t count) {
  FrameReader reader(file);
  const std::int64_t frames = std::max<std::int64_t>(1, reader.frame_count());
  const std::int64_t samples = std::max<std::int64_t>(1, count);
  cv::Vec3d total(0, 0, 0);
  std::int64_t read = 0;
  for (std::int64_t i = 0; i < samples; ++i) {
    context.check_cancelled();
    const auto index = static_cast<std::int64_t>(static_cast<double>(frames) * (static_cast<double>(i) + 0.5) /
                                                 static_cast<double>(samples));
    const auto frame = reader.frame_at_index(std::min(frames - 1, index));
    if (!frame) continue;
    total += mean_lab_of(*frame);
    ++read;
  }
  if (read == 0) throw RuntimeError("Shot Match could not decode its reference");
  return total / static_cast<double>(read);
}

Value lab_value(const cv::Vec3d& lab) { return Value(core::List{Value(lab[0]), Value(lab[1]), Value(lab[2])}); }

media::Clip colour_effect(const media::Clip& clip, std::string operation, std::vector<std::string> filters,
                          const core::FrozenDict& metadata) {
  media::EffectOptions options;
  options.operation = std::move(operation);
  options.video_filters = std::move(filters);
  options.metadata = metadata;
  return media::effect_clip(clip, options);
}

// The first clip of the reference video port, when there is one.
std::optional<media::Clip> reference_clip(const Mapping& inputs) {
  const Value* value = inputs.find("reference_video");
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const auto* items = core::list_items(*value)) {
    if (items->empty()) return std::nullopt;
    Mapping first;
    first.set("video", items->front());
    return input_clip(first, "video", COLOUR_CLIP_REQUIRED);
  }
  return input_clip(inputs, "reference_video", COLOUR_CLIP_REQUIRED);
}

// The image on the reference image port, when there is one.
std::optional<image_io::ImageResult> reference_image(const Mapping& inputs) {
  const Value* value = inputs.find("reference_image");
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (const auto* items = core::list_items(*value)) {
    if (items->empty()) return std::nullopt;
    return image_io::ImageResult::from_value(items->front());
  }
  return image_io::ImageResult::from_value(*value);
}

bool is_existing_file(const fs::path& path) {
  std::error_code error;
  return !path.empty() && fs::is_regular_file(path, error);
}

}  // namespace

VideoGrade solve_video_grade(const std::vector<cv::Mat>& frames, double intensity, bool skin_only) {
  double sums[3] = {0, 0, 0};  // B, G, R
  std::size_t pooled = 0;
  for (const cv::Mat& frame : frames) {
    TESSARY_ASSERT(frame.type() == CV_8UC3, "grades take 8-bit BGR frames");
    cv::Mat kept = frame.isContinuous() ? frame.reshape(3, 1) : frame.clone().reshape(3, 1);
    if (skin_only) {
      cv::Mat ycrcb, mask;
      cv::cvtColor(frame, ycrcb, cv::COLOR_BGR2YCrCb);
      cv::inRange(ycrcb, cv::Scalar(0, 133, 77), cv::Scalar(255, 173, 127), mask);
      const cv::Mat flat_mask = mask.reshape(1, 1);
      cv::Mat skin(1, cv::countNonZero(flat_mask), CV_8UC3);
      int next = 0;
      for (int i = 0; i < flat_mask.cols; ++i) {
        if (flat_mask.at<std::uint8_t>(0, i) != 0) skin.at<cv::Vec3b>(0, next++) = kept.at<cv::Vec3b>(0, i);
      }
      kept = skin;
    }
    const auto count = static_cast<std::size_t>(kept.cols);
    const std::size_t step = subsample_step(count, GRADE_PIXEL_LIMIT);
    for (std::size_t i = 0; i < count; i += step) {
      const cv::Vec3b& pixel = kept.at<cv::Vec3b>(0, static_cast<int>(i));
      for (int c = 0; c < 3; ++c) sums[c] += pixel[c];
      ++pooled;
    }
  }
  if (pooled == 0) throw ValueError("Auto Grade found no skin pixels; turn off Correct skin only");
  const double red = sums[2] / pooled / 255.0;
  const double green = sums[1] / pooled / 255.0;
  const double blue = sums[0] / pooled / 255.0;
  const double grey = 0.2126 * red + 0.7152 * green + 0.0722 * blue;
  VideoGrade grade;
  const double means[3] = {red, green, blue};
  for (int c = 0; c < 3; ++c) {
    const double solved = std::clamp(grey / std::max(means[c], 0.00001), 0.5, 2.0);
    grade.gains[static_cast<std::size_t>(c)] = 1 + (solved - 1) * intensity;
  }
  grade.contrast = 1 + 0.05 * intensity;
  grade.saturation = 1 + 0.04 * intensity;
  return grade;
}

Mapping video_grade_record(const VideoGrade& grade) {
  Mapping record;
  record.set("contrast", Value(grade.contrast));
  record.set("saturation", Value(grade.saturation));
  record.set("gains", Value(core::List{Value(grade.gains[0]), Value(grade.gains[1]), Value(grade.gains[2])}));
  return record;
}

std::vector<std::string> video_grade_filters(const VideoGrade& grade) {
  return {"colorchannelmixer=rr=" + core::general_text(grade.gains[0], 6) +
              ":gg=" + core::general_text(grade.gains[1], 6) + ":bb=" + core::general_text(grade.gains[2], 6),
          "eq=contrast=" + core::general_text(grade.contrast, 5) +
              ":saturation=" + core::general_text(grade.saturation, 5)};
}

Value video_auto_grade_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", COLOUR_CLIP_REQUIRED);
  const double intensity = bounded(params, "intensity", 100, "Intensity", 0, 100) / 100;
  const std::int64_t count = frames_per_shot(params, 12);
  const bool skin_only = core::truth_value(param(params, "skin_only"));
  const VideoGrade grade = solve_video_grade(sample_clip_frames(context, clip, count), intensity, skin_only);
  Mapping record;
  record.set("intensity", Value(intensity * 100));
  const core::FrozenDict metadata = metadata_with(operation_metadata(clip.meta(), "auto_grade", record), "video_grade",
                                                  Value(video_grade_record(grade)));
  report_progress(context, 100, "Graded");
  return clip_output(colour_effect(clip, "auto_grade", video_grade_filters(grade), metadata));
}

Value video_exposure_normalize_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", COLOUR_CLIP_REQUIRED);
  Value target_given, percentile_given, intensity_given;
  const double target = bounded(params, "target_luminance", 0.5, "Target luminance", 0.001, 1, &target_given);
  const double intensity = bounded(params, "intensity", 100, "Intensity", 0, 100, &intensity_given);
  const double percent = bounded(params, "percentile", 50, "Luminance percentile", 1, 99, &percentile_given);
  const std::int64_t count = frames_per_shot(params, 8);
  std::vector<double> lumas;
  for (const cv::Mat& frame : sample_clip_frames(context, clip, count)) {
    cv::Mat ycrcb, luma;
    cv::cvtColor(frame, ycrcb, cv::COLOR_BGR2YCrCb);
    cv::extractChannel(ycrcb, luma, 0);
    const cv::Mat flat = luma.reshape(1, 1);
    const auto pixels = static_cast<std::size_t>(flat.cols);
    const std::size_t step = subsample_step(pixels, EXPOSURE_PIXEL_LIMIT);
    for (std::size_t i = 0; i < pixels; i += step) lumas.push_back(flat.at<std::uint8_t>(0, static_cast<int>(i)));
  }
  const double measured = imaging::percentile(lumas, percent) / 255.0;
  const double brightness = std::clamp((target - measured) * intensity / 100, -1.0, 1.0);
  Mapping record;
  record.set("target_luminance", target_given);
  record.set("measured_luminance", Value(measured));
  record.set("percentile", percentile_given);
  record.set("sample_frames", Value(count));
  record.set("intensity", intensity_given);
  report_progress(context, 100, "Normalized");
  return clip_output(colour_effect(clip, "exposure_normalize", {"eq=brightness=" + core::general_text(brightness, 6)},
                                   operation_metadata(clip.meta(), "exposure_normalize", record)));
}

Value video_shot_match_handler(executor::NodeContext& context, const Mapping& params, const Mapping& inputs) {
  const media::Clip clip = input_clip(inputs, "video", COLOUR_CLIP_REQUIRED);
  const double intensity = bounded(params, "intensity", 100, "Intensity", 0, 100) / 100;
  const std::int64_t count = frames_per_shot(params, 8);
  const std::optional<media::Clip> video = reference_clip(inputs);
  const std::optional<image_io::ImageResult> image = video ? std::nullopt : reference_image(inputs);

  report_progress(context, 5, "Rendering analysis copy");
  const media::VideoArtifact artifact = analysis_artifact(context, clip);
  std::optional<fs::path> reference_file;
  if (video) {
    reference_file = analysis_artifact(context, *video).path;
  } else if (image && is_existing_file(image->path)) {
    reference_file = image->path;
  }
  if (!reference_file) throw ValueError("Shot Match requires a reference video or image");

  report_progress(context, 40, "Measuring colour");
  const cv::Vec3d source = mean_lab_of_video(context, artifact.path, count);
  cv::Vec3d reference;
  if (video) {
    reference = mean_lab_of_video(context, *reference_file, count);
  } else {
    const image_io::PixelArray pixels = context.services().image_store.load(*image);
    reference = mean_lab_of(image_io::split_bgr_alpha_u8(pixels).bgr);
  }
  const auto shift = [&](int channel) {
    return std::clamp((reference[channel] - source[channel]) / 255.0 * intensity, -1.0, 1.0);
  };
  Mapping record;
  record.set("intensity", Value(intensity * 100));
  record.set("sample_frames", Value(count));
  record.set("source_lab", lab_value(source));
  record.set("reference_lab", lab_value(reference));
  report_progress(context, 100, "Matched");
  return clip_output(
      colour_effect(clip, "shot_match",
                    {"eq=brightness=" + core::general_text(shift(0), 6),
                     "colorbalance=rs=" + core::general_text(shift(1), 6) + ":bs=" + core::general_text(shift(2), 6)},
                    operation_metadata(clip.meta(), "shot_match", record)));
}

namespace {

const std::array<VideoNodeType, 3> COLOUR_NODE_TYPES{{
    {"video_auto_grade",
     [](const SpeechToText&) {
       return NodeBuilder("video_auto_grade", "Video Auto Grade", "Video")
           .help("Apply a restrained local contrast and saturation normalization.")
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::integer("sample_frames", "Frames per shot", 12).range(1, 64),
                    Param::number("intensity", "Intensity", 100.0).range(0.0, 100.0),
                    Param::boolean("skin_only", "Correct skin only", false)})
           .handler(video_auto_grade_handler)
           .build();
     }},
    {"video_exposure_normalize",
     [](const SpeechToText&) {
       return NodeBuilder("video_exposure_normalize", "Video Exposure Normalize", "Video")
           .help("Normalize exposure toward a controlled luminance target.")
           .inputs({Port("video", PortType::VIDEO, "Video")})
           .outputs({Port("video", PortType::VIDEO, "Video")})
           .params({Param::number("target_luminance", "Target luminance", 0.5).range(0.001, 1.0).step(0.001),
                    Param::number("percentile", "Luminance percentile", 50.0).range(1.0, 99.0),
                    Param::integer("sample_frames", "Frames per shot", 8).range(1, 64),
                    Param::number("intensity", "Intensity", 100.0).range(0.0, 100.0)})
           .handler(video_exposure_normalize_handler)
           .build();
     }},
    {"video_shot_match",
     [](const SpeechToText&) {
       return NodeBuilder("video_shot_match", "Video Shot Match", "Video")
           .help("Match average CIELAB color against a reference video or image.")
           .inputs({Port("video", PortType::VIDEO, "Video"),
                    Port("reference_video", PortType::VIDEO, "Reference video").optional(),
                    Port("reference_image", PortType::IMAGE, "Reference image").optional()})
           .outputs({Port("video", PortType::VIDEO, "Matched video")})
           .params({Param::integer("sample_frames", "Frames per shot", 8).range(1, 64),
                    Param::number("intensity", "Intensity", 100.0).range(0.0, 100.0)})
           .handler(video_shot_match_handler)
           .build();
     }},
}};

}  // namespace

std::span<const VideoNodeType> colour_node_types() { return COLOUR_NODE_TYPES; }

}  // namespace tessary::video
