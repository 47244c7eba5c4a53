/*
 * Turns a JSON description into a DepthProcessor and applies it to images. Reading starts from the
 * header's defaults, overrides what the document sets, and refuses settings that prepare could not
 * carry out. working_size then chooses the dimensions for one image, and prepare resizes to them
 * and normalises the pixels. Both are const and take the side as an argument, so calls share no
 * changing state.
 */
#include "models/depth_processor.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::models {

namespace {

[[noreturn]] void refuse_processor(std::string_view reason) {
  throw ValueError(fmt::format("The depth model's image processor cannot be used: {}.", reason));
}

// A missing key yields the fallback, but a present key must be a JSON boolean: 0, null and "true"
// are refused, not converted.
bool flag(const core::Json& config, const char* key, bool fallback) {
  if (!config.contains(key)) return fallback;
  if (!config.at(key).is_boolean()) refuse_processor(fmt::format("\"{}\" is not true or false", key));
  return config.at(key).get<bool>();
}

// The key is taken whole or refused, so configured and default channels do not mix. Integers pass
// as numbers.
std::array<double, 3> triple(const core::Json& config, const char* key, std::array<double, 3> fallback) {
  if (!config.contains(key)) return fallback;
  const auto& values = config.at(key);
  if (!values.is_array() || values.size() != 3) refuse_processor(fmt::format("\"{}\" is not three numbers", key));
  std::array<double, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!values[i].is_number()) refuse_processor(fmt::format("\"{}\" is not three numbers", key));
    out[i] = values[i].get<double>();
    if (!std::isfinite(out[i])) refuse_processor(fmt::format("\"{}\" is not three numbers", key));
  }
  return out;
}

// The range is tested at 64 bits before the value is narrowed to int, so a huge number cannot wrap
// into an accepted side. A float such as 518.0 is refused as well.
int side_value(const core::Json& value) {
  if (!value.is_number_integer() || value.get<std::int64_t>() < 14 || value.get<std::int64_t>() > 4096) {
    refuse_processor("its size is not a side from 14 to 4096");
  }
  return value.get<int>();
}

// The nearest multiple of `multiple` (halves to even), at least one multiple.
int constrain_to_multiple(double value, int multiple) {
  // For a multiple of 14, 35 is 2.5 patches and gives 28, 49 is 3.5 patches and gives 56, and 5
  // rounds to zero patches and is raised to 14.
  const double rounded = imaging::round_half_even(value / multiple) * multiple;
  return static_cast<int>(std::max<double>(multiple, rounded));
}

}  // namespace

DepthProcessor DepthProcessor::from_config(std::string_view preprocessor_config_json) {
  core::Json config;
  try {
    config = core::parse_json(preprocessor_config_json, {.max_bytes = 1 << 20, .max_depth = 16});
  } catch (const Error&) {
    refuse_processor("it is not a JSON document");
  }
  if (!config.is_object()) refuse_processor("it is not a JSON object");
  DepthProcessor processor;
  if (config.contains("size")) {
    const auto& size = config.at("size");
    if (size.is_object() && size.contains("height") && size.contains("width")) {
      processor.height_ = side_value(size.at("height"));
      processor.width_ = side_value(size.at("width"));
    } else if (size.is_object() && size.contains("shortest_edge")) {
      processor.height_ = processor.width_ = side_value(size.at("shortest_edge"));
    } else {
      // Takes a bare integer. An object with neither pair of keys also lands here and is refused,
      // because it is not an integer.
      processor.height_ = processor.width_ = side_value(size);
    }
  }
  processor.keep_aspect_ratio_ = flag(config, "keep_aspect_ratio", true);
  if (config.contains("ensure_multiple_of")) {
    const auto& multiple = config.at("ensure_multiple_of");
    // multiple_ is not read from the document, so any other value has to be refused or it would be
    // silently ignored.
    if (!multiple.is_number_integer() || multiple.get<std::int64_t>() != 14)
      refuse_processor("its sides are not multiples of 14");
  }
  if (config.contains("resample") && config.at("resample") != 3) refuse_processor("it does not resize bicubically");
  processor.do_resize_ = flag(config, "do_resize", true);
  processor.do_rescale_ = flag(config, "do_rescale", true);
  processor.do_normalize_ = flag(config, "do_normalize", true);
  // prepare resizes whatever this flag says, so a document that turns resizing off cannot be
  // honoured.
  if (!processor.do_resize_) refuse_processor("it does not resize");
  if (config.contains("do_pad") && flag(config, "do_pad", false)) refuse_processor("it pads");
  if (config.contains("rescale_factor")) {
    const auto& factor = config.at("rescale_factor");
    if (!factor.is_number() || !(factor.get<double>() > 0.0) || factor.get<double>() > 1.0) {
      refuse_processor("its rescale factor is not in (0, 1]");
    }
    processor.rescale_factor_ = factor.get<double>();
  }
  processor.mean_ = triple(config, "image_mean", processor.mean_);
  processor.std_ = triple(config, "image_std", processor.std_);
  // prepare divides by these values, so a zero would turn the scale and shift into infinities.
  for (double deviation : processor.std_) {
    if (!(deviation > 0.0)) refuse_processor("a deviation is not positive");
  }
  return processor;
}

// For 1920 x 1080 and a target of 518 the scales are 0.270 and 0.480. The height's is nearer 1, so
// both sides use it: 1920 becomes 920.9, rounded to 924, and the result is 924 x 518. A tie also
// goes to the height.
cv::Size DepthProcessor::working_size(cv::Size image, int side) const {
  const int target_height = side > 0 ? side : height_;
  const int target_width = side > 0 ? side : width_;
  const double rows = std::max(1, image.height), columns = std::max(1, image.width);
  double scale_height = target_height / rows;
  double scale_width = target_width / columns;
  if (keep_aspect_ratio_) {
    // Scale as little as possible: the side whose scale is nearer 1 decides.
    if (std::abs(1.0 - scale_width) < std::abs(1.0 - scale_height)) {
      scale_height = scale_width;
    } else {
      scale_width = scale_height;
    }
  }
  const cv::Size size(constrain_to_multiple(scale_width * columns, multiple_),
                      constrain_to_multiple(scale_height * rows, multiple_));
  // 924 x 518 holds 66 * 37 = 2442 patches, under the limit of 6 * 37 * 37 = 8214. An image of
  // 7000 x 500 would need 518 * 37 = 19166 and is refused. The target's counts are raised to 1
  // because a side below 14 would give zero.
  const double patches = (size.width / multiple_) * static_cast<double>(size.height / multiple_);
  const double target_patches =
      std::max(1, target_width / multiple_) * static_cast<double>(std::max(1, target_height / multiple_));
  if (patches > DEPTH_MAX_AREA_FACTOR * target_patches) {
    throw ValueError(
        fmt::format("The depth model cannot work on a {}x{} image at {}x{}: crop it closer to a square and try again.",
                    image.width, image.height, size.width, size.height));
  }
  return size;
}

cv::Mat DepthProcessor::prepare(const cv::Mat& rgb, int side) const {
  const cv::Size size = working_size(rgb.size(), side);
  cv::Mat resized;
  // Here resized shares the caller's pixels. That does no harm because convertTo writes into a
  // separate matrix and the later steps work on that one.
  if (size == rgb.size()) {
    resized = rgb;
  } else {
    cv::resize(rgb, resized, size, 0, 0, cv::INTER_CUBIC);
  }
  // One pass: (value x rescale - mean) / deviation, per channel.
  const double rescale = do_rescale_ ? rescale_factor_ : 1.0;
  cv::Mat out;
  resized.convertTo(out, CV_32FC3);
  // The formula is expanded to value * (rescale / deviation) - mean / deviation. With the
  // defaults, 255 in the first channel gives 4.367 - 2.118 = 2.249.
  const cv::Scalar scale = do_normalize_ ? cv::Scalar(rescale / std_[0], rescale / std_[1], rescale / std_[2])
                                         : cv::Scalar(rescale, rescale, rescale);
  const cv::Scalar shift =
      do_normalize_ ? cv::Scalar(-mean_[0] / std_[0], -mean_[1] / std_[1], -mean_[2] / std_[2]) : cv::Scalar(0, 0, 0);
  cv::multiply(out, scale, out);
  cv::add(out, shift, out);
  return out;
}

// The result is meant for the side argument above, where 0 selects the configured size. 512 is
// 36.57 patches and becomes 37 * 14 = 518, while 256 becomes 252.
int depth_side_for_resolution(int resolution) noexcept {
  if (resolution < 256) return 0;
  return static_cast<int>(imaging::round_half_even(resolution / 14.0)) * 14;
}

}  // namespace tessary::models
