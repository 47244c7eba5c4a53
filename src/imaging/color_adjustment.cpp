/*
 * Applies one named colour adjustment to a BGRA image and returns an 8-bit BGRA copy.
 * apply_color_adjustment picks the route: exposure, levels and curves treat each channel alone and
 * become a 256-entry table, while the other kinds need the whole pixel and work through HLS, HSV
 * or luminance. 16-bit input is cut to its high byte before any adjustment, and alpha is carried
 * along unadjusted. Curves are first cleaned by curve_points and then evaluated by monotone_curve,
 * which depends on the order and count that cleaning guarantees. Numeric parameters that are
 * missing or of another type fall back to neutral defaults.
 */
#include "imaging/color_adjustment.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/value_shapes.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging {

namespace {

using Table = std::array<std::uint8_t, 256>;

// The argument order matters: both comparisons fail for NaN, so NaN comes out as 0 and the later
// conversion to a byte stays defined.
float clip01(float value) noexcept { return std::min(1.0f, std::max(0.0f, value)); }

// The parameter `name` as a real, `fallback` when missing or not a number.
double number(const core::Mapping& params, std::string_view name, double fallback) {
  const core::Value* value = params.find(name);
  return value != nullptr && value->is_number() ? value->as_number() : fallback;
}

// The 8-bit level of a 0..1 real: clip, scale, round half to even.
std::uint8_t to_level(float value) noexcept {
  return static_cast<std::uint8_t>(std::nearbyint(clip01(value) * 255.0f));
}

float from_level(int level) noexcept { return static_cast<float>(level) / 255.0f; }

// The 8-bit reduction of a BGRA array: 8-bit samples copied, 16-bit ones
// keep their high byte.
image_io::PixelArray reduced_u8(const image_io::PixelArray& pixels) {
  // A copy even when no reduction is needed, because color_balance and selective_color write into
  // the result in place and must not touch the caller's pixels.
  if (pixels.bit_depth() == 8) return pixels.clone();
  image_io::PixelArray out(pixels.height(), pixels.width(), 8);
  const std::size_t samples = static_cast<std::size_t>(pixels.width()) * image_io::PixelArray::channels;
  cv::parallel_for_(cv::Range(0, pixels.height()), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const auto* from = reinterpret_cast<const std::uint16_t*>(pixels.row(y));
      std::uint8_t* to = out.row(y);
      // The high byte is taken without rounding: 65535 becomes 255, and 255 becomes 0.
      for (std::size_t i = 0; i < samples; ++i) to[i] = static_cast<std::uint8_t>(from[i] >> 8);
    }
  });
  return out;
}

// The 8-bit reduction of `pixels` with its colour channels mapped through
// `table` and its alpha kept, in one pass over the samples.
image_io::PixelArray mapped_u8(const image_io::PixelArray& pixels, const Table& table) {
  image_io::PixelArray out(pixels.height(), pixels.width(), 8);
  if (pixels.bit_depth() == 8) {
    // One lookup entry per channel lets a single pass cover colour and alpha; the fourth column is
    // the identity, so alpha passes through.
    cv::Mat lut(1, 256, CV_8UC4);
    for (int level = 0; level < 256; ++level) {
      lut.at<cv::Vec4b>(0, level) =
          cv::Vec4b(table[level], table[level], table[level], static_cast<std::uint8_t>(level));
    }
    // The lookup must write into the memory of `out`. The view already has the matching size and
    // type, so OpenCV keeps its buffer instead of allocating a new one.
    cv::Mat target = image_io::mat_view(out);
    cv::LUT(image_io::mat_view(pixels), lut, target);
    return out;
  }
  cv::parallel_for_(cv::Range(0, pixels.height()), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const auto* from = reinterpret_cast<const std::uint16_t*>(pixels.row(y));
      std::uint8_t* to = out.row(y);
      for (int x = 0; x < pixels.width(); ++x, from += 4, to += 4) {
        to[0] = table[from[0] >> 8];
        to[1] = table[from[1] >> 8];
        to[2] = table[from[2] >> 8];
        to[3] = static_cast<std::uint8_t>(from[3] >> 8);
      }
    }
  });
  return out;
}

// Exposure, then contrast and brightness, of one level; the 0..1 result.
struct ExposureContrast {
  // A factor of 2 to the power of exposure: 1 doubles the level, -1 halves it.
  float gain;
  // The slope around mid grey: a parameter of 0 gives 1 and changes nothing, -1 flattens every
  // level to 0.5.
  float contrast;
  float brightness;

  explicit ExposureContrast(const core::Mapping& params)
      : gain(static_cast<float>(std::pow(2.0, number(params, "exposure", 0.0)))),
        contrast(static_cast<float>(1.0 + number(params, "contrast", 0.0))),
        brightness(static_cast<float>(number(params, "brightness", 0.0))) {}

  float operator()(int level) const noexcept {
    // Clipping before the contrast step means that detail pushed above 1 by the gain is not
    // brought back by a lower contrast. With exposure 1, contrast 0.5 and brightness 0.1, level 51
    // goes 0.2, 0.4, 0.35, 0.45 and ends as level 115.
    float value = clip01(from_level(level) * gain);
    value = (value - 0.5f) * contrast + 0.5f;
    return clip01(value + brightness);
  }
};

// The curve is called with the integer levels 0 to 255 and may return values outside 0..1, since
// to_level clips them.
Table table_of(auto&& curve) {
  Table table{};
  for (int level = 0; level < 256; ++level) table[level] = to_level(curve(level));
  return table;
}

// Hue, lightness and saturation shifts on OpenCV's 8-bit HLS levels, as
// tables for the H, L and S channels. The sums are 32-bit reals; the hue
// wraps with the floored modulo and every channel is truncated to 8 bits.
cv::Mat hls_tables(const core::Mapping& params) {
  // OpenCV's 8-bit hue counts 180 steps to the full circle, so a parameter of 1 turns the hue by
  // 90 steps, half the circle.
  const float hue = static_cast<float>(number(params, "hue", 0.0) * 90.0);
  const float lightness = static_cast<float>(number(params, "lightness", 0.0) * 255.0);
  const float saturation = static_cast<float>(1.0 + number(params, "saturation", 0.0));
  cv::Mat table(1, 256, CV_8UC3);
  auto* entries = table.ptr<cv::Vec3b>(0);
  for (int level = 0; level < 256; ++level) {
    // With a hue parameter of 0.5 the shift is 45: level 170 gives 215 and wraps to 35. With -0.5,
    // level 10 gives -35 and wraps to 145, where a plain remainder would stay negative.
    const float h = static_cast<float>(floored_mod(static_cast<double>(static_cast<float>(level) + hue), 180.0));
    const float l = std::min(255.0f, std::max(0.0f, static_cast<float>(level) + lightness));
    const float s = std::min(255.0f, std::max(0.0f, static_cast<float>(level) * saturation));
    entries[level] = cv::Vec3b(truncate_to_u8(h), truncate_to_u8(l), truncate_to_u8(s));
  }
  return table;
}

// Runs `work` over bands of rows in parallel; a band's temporary arrays stay
// small, so the whole adjustment holds little more than its input and output.
void for_each_band(int height, const std::function<void(int first, int end)>& work) {
  constexpr int BAND_ROWS = 32;
  // Rounded up so that a short last band is covered: 100 rows make 4 bands, the last running from
  // 96 to 100. Bands do not overlap, so workers may write their rows without locking.
  const int bands = (height + BAND_ROWS - 1) / BAND_ROWS;
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    for (int band = range.start; band < range.end; ++band) {
      work(band * BAND_ROWS, std::min(height, (band + 1) * BAND_ROWS));
    }
  });
}

// The first stage's table lookup of one band of rows, read from the input
// at its own depth (16-bit samples keep their high byte), alpha carried over.
template <typename Sample>
void first_stage(const image_io::PixelArray& in, image_io::PixelArray& out, const Table& table, int first_row,
                 int end_row) {
  for (int y = first_row; y < end_row; ++y) {
    const auto* from = reinterpret_cast<const Sample*>(in.row(y));
    std::uint8_t* to = out.row(y);
    for (int x = 0; x < in.width(); ++x, from += 4, to += 4) {
      // A 16-bit sample must be shifted before it indexes the table, as its full value could run
      // far past 256 entries.
      if constexpr (sizeof(Sample) == 2) {
        to[0] = table[from[0] >> 8];
        to[1] = table[from[1] >> 8];
        to[2] = table[from[2] >> 8];
        to[3] = static_cast<std::uint8_t>(from[3] >> 8);
      } else {
        to[0] = table[from[0]];
        to[1] = table[from[1]];
        to[2] = table[from[2]];
        to[3] = from[3];
      }
    }
  }
}

// Exposure, contrast and brightness are written into `out` first, and the HLS shifts then work on
// that result band by band. Swapping the two stages would change the colours, because both clip.
image_io::PixelArray color_correction(const image_io::PixelArray& pixels, const core::Mapping& params) {
  const Table first = table_of(ExposureContrast(params));
  const cv::Mat shifts = hls_tables(params);
  image_io::PixelArray out(pixels.height(), pixels.width(), 8);
  // A view over the samples of `out`: the bands below read the first stage's result from it and
  // write the final colours back.
  cv::Mat bgra = image_io::mat_view(out);
  for_each_band(pixels.height(), [&](int first_row, int end_row) {
    if (pixels.bit_depth() == 16) {
      first_stage<std::uint16_t>(pixels, out, first, first_row, end_row);
    } else {
      first_stage<std::uint8_t>(pixels, out, first, first_row, end_row);
    }
    cv::Mat band = bgra.rowRange(first_row, end_row);
    cv::Mat hls;
    // The conversion drops the fourth channel, so alpha has to survive in `out` itself.
    cv::cvtColor(band, hls, cv::COLOR_BGR2HLS);
    cv::LUT(hls, shifts, hls);
    cv::Mat bgr;
    cv::cvtColor(hls, bgr, cv::COLOR_HLS2BGR);
    for (int y = 0; y < band.rows; ++y) {
      const std::uint8_t* from = bgr.ptr<std::uint8_t>(y);
      std::uint8_t* to = band.ptr<std::uint8_t>(y);
      // The steps differ, 3 bytes against 4, and the fourth byte is skipped to keep the alpha that
      // first_stage wrote.
      for (int x = 0; x < band.cols; ++x, from += 3, to += 4) {
        to[0] = from[0];
        to[1] = from[1];
        to[2] = from[2];
      }
    }
  });
  return out;
}

Table levels_table(const core::Mapping& params) {
  const double black = number(params, "black", 0.0);
  // White is held at least 0.0001 above black so that the span stays positive even when the two
  // are equal or reversed.
  const double white = std::max(black + 0.0001, number(params, "white", 1.0));
  // The floor keeps the exponent 1 / gamma at 100 or less and rules out a division by zero.
  const double gamma = std::max(0.01, number(params, "gamma", 1.0));
  const float low = static_cast<float>(black);
  const float span = static_cast<float>(white - black);
  const float power = static_cast<float>(1.0 / gamma);
  // Clipping comes before the power, since a negative base with a fractional exponent gives NaN.
  // With black 0.2, white 0.6 and gamma 2, level 102 is 0.4, becomes 0.5 of the span, then 0.707,
  // and ends as level 180.
  return table_of([&](int level) { return std::pow(clip01((from_level(level) - low) / span), power); });
}

Table curves_table(const core::Mapping& params) {
  std::array<float, 256> levels{};
  for (int level = 0; level < 256; ++level) levels[level] = from_level(level);
  // The curve is evaluated once for all 256 levels, so its tangents are not worked out again for
  // each entry. A missing "points" entry arrives as null and means the identity curve.
  const std::vector<float> mapped = monotone_curve(levels, params.find("points"));
  return table_of([&](int level) { return mapped[level]; });
}

void color_balance(image_io::PixelArray& pixels, const core::Mapping& params) {
  // Shifts by band (shadows, midtones, highlights) and channel (R, G, B).
  float shift[3][3];
  const char* bands[3] = {"shadows", "midtones", "highlights"};
  const char* channels[3] = {"red", "green", "blue"};
  for (int band = 0; band < 3; ++band) {
    for (int channel = 0; channel < 3; ++channel) {
      shift[band][channel] =
          static_cast<float>(number(params, std::string(bands[band]) + "_" + channels[channel], 0.0));
    }
  }
  cv::parallel_for_(cv::Range(0, pixels.height()), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      std::uint8_t* p = pixels.row(y);
      for (int x = 0; x < pixels.width(); ++x, p += 4) {
        // Samples lie in memory as B, G, R, A; they are reordered here to match the channel index
        // of `shift`.
        float rgb[3] = {from_level(p[2]), from_level(p[1]), from_level(p[0])};
        const float luminance = 0.2126f * rgb[0] + 0.7152f * rgb[1] + 0.0722f * rgb[2];
        // The three weights add up to 1: a luminance of 0.25 gives shadows 0.5, midtones 0.5 and
        // highlights 0, and 0.5 is pure midtone. They are fixed before the loop alters `rgb`, so
        // one band's shift does not influence the weight of the next.
        const float shadows = clip01(1.0f - 2.0f * luminance);
        const float highlights = clip01(2.0f * luminance - 1.0f);
        const float weights[3] = {shadows, clip01(1.0f - shadows - highlights), highlights};
        for (int band = 0; band < 3; ++band) {
          for (int channel = 0; channel < 3; ++channel) rgb[channel] += weights[band] * shift[band][channel];
        }
        p[2] = to_level(rgb[0]);
        p[1] = to_level(rgb[1]);
        p[0] = to_level(rgb[2]);
      }
    }
  });
}

// The cyan, magenta, yellow and black amounts of the selected target: from
// `values_by_target[target]` where the caller gives them, else the flat
// parameters.
std::array<double, 4> selective_amounts(const core::Mapping& params, const std::string& target) {
  static constexpr std::array<std::string_view, 4> names = {"cyan", "magenta", "yellow", "black"};
  const core::Value* by_target = params.find("values_by_target");
  const core::Value* own = by_target != nullptr ? core::mapping_entry(*by_target, target) : nullptr;
  // An entry for the target that is not a mapping is treated as absent.
  if (own != nullptr && !core::is_mapping_value(*own)) own = nullptr;
  std::array<double, 4> amounts{};
  for (std::size_t i = 0; i < names.size(); ++i) {
    const core::Value* value = own != nullptr ? core::mapping_entry(*own, names[i]) : nullptr;
    // The fallback works ink by ink: a target entry that names cyan alone still takes magenta,
    // yellow and black from the flat parameters.
    amounts[i] = value != nullptr && value->is_number() ? value->as_number() : number(params, names[i], 0.0);
  }
  return amounts;
}

void selective_color(image_io::PixelArray& pixels, const core::Mapping& params) {
  const core::Value* target_value = params.find("target");
  const std::string target = target_value != nullptr && target_value->is_text() ? target_value->as_text() : "reds";
  const auto [c, m, ye, k] = selective_amounts(params, target);
  // Ink takes light away, so each amount is subtracted from its complementary channel and black
  // from all three. Cyan 0.2 with black 0.1 gives -0.3 for red and -0.1 for green and blue, at
  // full weight.
  const float delta[3] = {static_cast<float>(-c - k), static_cast<float>(-m - k), static_cast<float>(-ye - k)};

  static constexpr std::array<std::pair<std::string_view, double>, 6> hue_centres = {{
      {"reds", 0.0},
      {"yellows", 1.0 / 6.0},
      {"greens", 1.0 / 3.0},
      {"cyans", 0.5},
      {"blues", 2.0 / 3.0},
      {"magentas", 5.0 / 6.0},
  }};
  // Stays empty for targets that are not a hue; the HUE case below dereferences it and is chosen
  // just when it is set.
  std::optional<float> centre;
  for (const auto& [name, value] : hue_centres) {
    if (name == target) centre = static_cast<float>(value);
  }
  enum class Family { HUE, WHITES, BLACKS, NEUTRALS };
  // A target that is neither a hue, "whites" nor "blacks" is handled as neutrals, and that
  // includes unknown names.
  const Family family = centre               ? Family::HUE
                        : target == "whites" ? Family::WHITES
                        : target == "blacks" ? Family::BLACKS
                                             : Family::NEUTRALS;

  cv::Mat bgra = image_io::mat_view(pixels);
  for_each_band(pixels.height(), [&](int first_row, int end_row) {
    cv::Mat hsv;
    // The HSV copy of the band is made before its pixels are overwritten, so the weights come from
    // the unadjusted colours.
    cv::cvtColor(bgra.rowRange(first_row, end_row), hsv, cv::COLOR_BGR2HSV);
    for (int y = first_row; y < end_row; ++y) {
      std::uint8_t* p = pixels.row(y);
      // The HSV rows count from the start of the band, the image rows from the top of the image.
      const std::uint8_t* q = hsv.ptr<std::uint8_t>(y - first_row);
      for (int x = 0; x < pixels.width(); ++x, p += 4, q += 3) {
        const float h = static_cast<float>(q[0]) / 180.0f;
        const float s = static_cast<float>(q[1]) / 255.0f;
        const float v = static_cast<float>(q[2]) / 255.0f;
        float weight = 0.0f;
        switch (family) {
          case Family::HUE: {
            // Adding 0.5 before the wrap puts the target hue in the middle of the range, so reds
            // work across the end of the circle. A hue level of 175 is 0.972, which wraps to 0.472
            // at a distance of 0.028 and gives a weight of 0.667 before saturation.
            const float wrapped = static_cast<float>(floored_mod(static_cast<double>(h - *centre + 0.5f), 1.0));
            const float distance = std::fabs(wrapped - 0.5f);
            // The weight reaches zero one twelfth of the circle from the centre, halfway to the
            // next hue in the list, so neighbouring hues meet without overlapping. Grey pixels
            // have no saturation and stay as they are.
            weight = clip01(1.0f - 12.0f * distance) * s;
            break;
          }
          // Rises from brightness 0.65 to 1 and fades with saturation: a grey at 0.825 gets 0.5.
          case Family::WHITES: weight = clip01((v - 0.65f) / 0.35f) * (1.0f - s); break;
          // Saturation plays no part here, so dark colours are affected as much as dark greys
          // below 0.35.
          case Family::BLACKS: weight = clip01((0.35f - v) / 0.35f); break;
          // Strongest for mid greys; it is gone at a saturation of two thirds and at either end of
          // the brightness range.
          case Family::NEUTRALS: weight = clip01(1.0f - 1.5f * s) * clip01(1.0f - 2.0f * std::fabs(v - 0.5f)); break;
        }
        const float r = from_level(p[2]) + weight * delta[0];
        const float g = from_level(p[1]) + weight * delta[1];
        const float b = from_level(p[0]) + weight * delta[2];
        p[2] = to_level(r);
        p[1] = to_level(g);
        p[0] = to_level(b);
      }
    }
  });
}

}  // namespace

// The match is exact and case-sensitive. An unknown name is not an error: apply_color_adjustment
// then returns the plain 8-bit reduction.
std::optional<AdjustmentKind> adjustment_kind_from_text(std::string_view text) noexcept {
  if (text == "color_correction") return AdjustmentKind::COLOR_CORRECTION;
  if (text == "exposure") return AdjustmentKind::EXPOSURE;
  if (text == "levels") return AdjustmentKind::LEVELS;
  if (text == "curves") return AdjustmentKind::CURVES;
  if (text == "color_balance") return AdjustmentKind::COLOR_BALANCE;
  if (text == "selective_color") return AdjustmentKind::SELECTIVE_COLOR;
  return std::nullopt;
}

image_io::PixelArray apply_color_adjustment(const image_io::PixelArray& pixels, std::string_view kind,
                                            const core::Mapping& params) {
  const std::optional<AdjustmentKind> known = adjustment_kind_from_text(kind);
  if (known && !pixels.empty()) {
    // Kinds that map each channel by itself are one table lookup per sample.
    switch (*known) {
      case AdjustmentKind::EXPOSURE: return mapped_u8(pixels, table_of(ExposureContrast(params)));
      case AdjustmentKind::LEVELS: return mapped_u8(pixels, levels_table(params));
      case AdjustmentKind::CURVES: return mapped_u8(pixels, curves_table(params));
      case AdjustmentKind::COLOR_CORRECTION: return color_correction(pixels, params);
      default: break;
    }
  }
  // The remaining kinds edit this 8-bit copy in place; unknown kinds and empty images go out with
  // nothing more done.
  image_io::PixelArray out = reduced_u8(pixels);
  if (!known || out.empty()) return out;
  switch (*known) {
    case AdjustmentKind::COLOR_BALANCE: color_balance(out, params); break;
    case AdjustmentKind::SELECTIVE_COLOR: selective_color(out, params); break;
    default: break;
  }
  return out;
}

// Returns at least two points with x in ascending order, which monotone_curve depends on. One
// malformed item discards the whole list in favour of the identity rather than bending the curve
// through the rest.
std::vector<CurvePoint> curve_points(const core::Value* points) {
  const std::vector<CurvePoint> identity = {{0.0f, 0.0f}, {1.0f, 1.0f}};
  if (points == nullptr || points->is_null()) return identity;
  const auto* items = core::list_items(*points);
  if (items == nullptr) return identity;
  if (items->empty()) return identity;
  std::vector<std::pair<double, double>> read;
  for (const core::Value& item : *items) {
    const auto* pair = core::list_items(item);
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_number() || !(*pair)[1].is_number()) return identity;
    read.emplace_back((*pair)[0].as_number(), (*pair)[1].as_number());
  }
  // Pairs sort by x and then by y, so among points of equal x the one with the highest y comes
  // last and replaces the others below.
  std::sort(read.begin(), read.end());
  std::vector<CurvePoint> kept;
  for (const auto& [x, y] : read) {
    const CurvePoint point{static_cast<float>(std::clamp(x, 0.0, 1.0)), static_cast<float>(std::clamp(y, 0.0, 1.0))};
    // Compared after clamping, so points beyond the range also merge: x = 1.2 and x = 1.5 both
    // become 1, and the second is kept.
    if (!kept.empty() && std::fabs(point.x - kept.back().x) < 1e-6f) {
      kept.back() = point;
    } else {
      kept.push_back(point);
    }
  }
  if (kept.size() < 2) return identity;
  return kept;
}

std::vector<float> monotone_curve(std::span<const float> values, const core::Value* points) {
  return monotone_curve(values, curve_points(points));
}

// Needs at least two points with ascending x, as curve_points delivers them; with none, the
// unsigned n - 1 would wrap around. It builds a cubic Hermite curve whose tangents are limited so
// that it does not overshoot between points.
std::vector<float> monotone_curve(std::span<const float> values, const std::vector<CurvePoint>& points) {
  const std::size_t n = points.size();
  std::vector<float> widths(n - 1);
  std::vector<float> secants(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    widths[i] = points[i + 1].x - points[i].x;
    secants[i] = (points[i + 1].y - points[i].y) / std::max(widths[i], 1e-6f);
  }
  std::vector<float> tangents(n);
  tangents[0] = secants[0];
  tangents[n - 1] = secants[n - 2];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    // Where the slope changes sign or is flat, a level tangent keeps the peak or valley at the
    // point itself. It also keeps zero secants out of the divisions below.
    if (secants[i - 1] * secants[i] <= 0.0f) {
      tangents[i] = 0.0f;
      continue;
    }
    const float a = 2.0f * widths[i] + widths[i - 1];
    const float b = widths[i] + 2.0f * widths[i - 1];
    // A weighted harmonic mean, which leans towards the gentler slope. For the points (0, 0),
    // (0.5, 0.25) and (1, 1) the secants are 0.5 and 1.5, a and b are both 1.5, and the tangent is
    // 3 / 4 = 0.75, where a plain mean would give 1.
    tangents[i] = (a + b) / (a / secants[i - 1] + b / secants[i]);
  }
  std::vector<float> out(values.size());
  for (std::size_t k = 0; k < values.size(); ++k) {
    const float v = values[k];
    // Finds the right end of the segment holding `v`. Values at or before the first point take its
    // y, and values past the last point take that one's, so the curve is flat outside its points.
    const auto found = std::find_if(points.begin(), points.end(), [&](const CurvePoint& p) { return p.x >= v; });
    float result;
    if (found == points.begin()) {
      result = points.front().y;
    } else if (found == points.end()) {
      result = points.back().y;
    } else {
      const std::size_t j = static_cast<std::size_t>(found - points.begin());
      const float w = std::max(points[j].x - points[j - 1].x, 1e-6f);
      const float t = (v - points[j - 1].x) / w;
      const float t2 = t * t;
      const float t3 = t2 * t;
      // The tangents are slopes per unit of x, so they are scaled by the segment width w. With the
      // three points above and v = 0.25, t is 0.5 and the terms 0, 0.03125, 0.125 and -0.046875
      // add up to 0.109375.
      result = (2.0f * t3 - 3.0f * t2 + 1.0f) * points[j - 1].y + (t3 - 2.0f * t2 + t) * w * tangents[j - 1] +
               (-2.0f * t3 + 3.0f * t2) * points[j].y + (t3 - t2) * w * tangents[j];
    }
    out[k] = clip01(result);
  }
  return out;
}

}  // namespace tessary::imaging
