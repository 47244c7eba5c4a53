/*
 * Works out a pixel size in stages: the aspect text or the source image gives two proportions, the
 * resolution sets the long edge, and the short side follows by one division. Both sides are then
 * snapped to multiples of 16, enlarged if the area is too small, and corrected if rounding pushed
 * them past 3:1. Two helpers write the finished size as text or as JSON.
 */
#include "providers/gpt_image_size.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/text_rules.hpp"

namespace tessary::providers {
namespace {

constexpr std::int64_t GPT_IMAGE_MAX_SIDE = 3840;

// A positive finite decimal number written as plain digits with at most one
// point, or nothing.
std::optional<double> positive_number(std::string_view text) {
  const std::string stripped = core::strip_text(text);
  text = stripped;
  // Only digits and a point get through, so from_chars never meets a sign, an exponent, "inf" or
  // "nan".
  if (text.empty() || text.size() > 32 || text.find_first_not_of("0123456789.") != std::string_view::npos ||
      std::count(text.begin(), text.end(), '.') > 1 || text == ".") {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Rounds up to the next multiple of 16: 1079.4 becomes 1088, while 1088 stays.
std::int64_t ceil16(double side) { return static_cast<std::int64_t>(std::ceil(side / 16.0)) * 16; }

}  // namespace

PixelSize fal_gpt_image_size(std::string_view aspect, std::string_view resolution, std::optional<PixelSize> source) {
  const std::string wanted = core::to_lower(core::strip_text(aspect.empty() ? std::string_view("auto") : aspect));
  double ratio = 4.0 / 3.0;
  double w_part = 4;
  double h_part = 3;
  if (wanted == "auto") {
    if (source && source->width > 0 && source->height > 0) {
      w_part = static_cast<double>(source->width);
      h_part = static_cast<double>(source->height);
      ratio = std::clamp(w_part / h_part, 1.0 / 3.0, 3.0);
      // A clamped ratio replaces the proportions too, since the sides are computed from them: a
      // 4000x1000 source becomes 3 to 1.
      if (ratio != w_part / h_part) {
        w_part = ratio;
        h_part = 1;
      }
    }
  } else {
    const auto colon = wanted.find(':');
    const auto w =
        colon == std::string::npos ? std::nullopt : positive_number(std::string_view(wanted).substr(0, colon));
    const auto h =
        colon == std::string::npos ? std::nullopt : positive_number(std::string_view(wanted).substr(colon + 1));
    // A zero height is refused before it can divide; a zero width gives ratio 0, which the range
    // check below refuses.
    if (!w || !h || *h == 0) throw ValueError("GPT Image 2 requires a valid Aspect ratio.");
    w_part = *w;
    h_part = *h;
    ratio = w_part / h_part;
  }
  if (!(ratio >= 1.0 / 3.0 && ratio <= 3.0))
    throw ValueError("GPT Image 2 supports aspect ratios from 1:3 through 3:1.");
  const std::string bucket = core::to_upper(resolution.empty() ? std::string_view("1K") : resolution);
  const double edge = bucket == "2K" ? 2048 : bucket == "4K" ? 3840 : 1024;
  // The short side as edge x h / w (or edge x w / h), one division, so exact
  // ratios give exact sides.
  double width = edge;
  double height = edge;
  if (ratio >= 1) {
    height = edge * h_part / w_part;
  } else {
    width = edge * w_part / h_part;
  }
  const auto grid = [](double side) {
    return std::max<std::int64_t>(16, static_cast<std::int64_t>(core::round_half_even(side / 16.0)) * 16);
  };
  std::int64_t w = grid(width);
  std::int64_t h = grid(height);
  // Rounding both sides up keeps the area from falling short again. 16:9 at 1K starts as 1024x576,
  // is scaled by about 1.054 and ends as 1088x608.
  if (w * h < GPT_IMAGE_MIN_PIXELS) {
    const double factor = std::sqrt(static_cast<double>(GPT_IMAGE_MIN_PIXELS) / static_cast<double>(w * h));
    w = ceil16(static_cast<double>(w) * factor);
    h = ceil16(static_cast<double>(h) * factor);
  }
  // Rounding can overshoot 3:1: at 1K that ratio reaches 1424x464 here, and the height is raised
  // to 480.
  if (w > 3 * h) h = ceil16(static_cast<double>(w) / 3.0);
  if (h > 3 * w) w = ceil16(static_cast<double>(h) / 3.0);
  return {std::min(GPT_IMAGE_MAX_SIDE, w), std::min(GPT_IMAGE_MAX_SIDE, h)};
}

std::string size_text(PixelSize size) { return std::to_string(size.width) + "x" + std::to_string(size.height); }

nlohmann::ordered_json size_object(PixelSize size) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object.get_ref<nlohmann::ordered_json::object_t&>().reserve(2);
  core::append_member(object, "width", size.width);
  core::append_member(object, "height", size.height);
  return object;
}

}  // namespace tessary::providers
