/*
 * Shifts an image's colours in CIELAB so that the base colour of the selected material lands on a
 * target, then blends the shifted pixels over the source by selection weight. The selection and
 * the base colour are settled first, because the lightness limit, the tonal bands, the metallic
 * test and the highlight range all derive from them. One pass then computes new Lab values and a
 * second blends in 8-bit levels. The finished 8-bit image is converted back to Lab to measure how
 * far its weighted mean lies from the target. No state is kept between calls.
 */
#include "imaging/solid_color_match.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "imaging/internal/array_checks.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/perceptual_color.hpp"

namespace tessary::imaging {

namespace {

// `automatic` is only a request: solid_color_match replaces it with one of the other two before
// the pixel loop, where dielectric alone has a branch of its own.
enum class Response { metallic, dielectric, automatic };

Response response_named(const std::string& text) {
  const std::string lower = core::ascii_lower(text);
  if (lower.empty() || lower == "auto") return Response::automatic;
  if (lower == "dielectric") return Response::dielectric;
  if (lower == "metallic") return Response::metallic;
  throw ValueError("Material Response must be Auto, Dielectric, or Metallic.");
}

// The reference points into `options`, so it must not outlive them. The empty-image path calls
// this for its throw alone.
const cv::Vec3b& required_source(const SolidColorOptions& options) {
  if (!options.source_bgr) throw ValueError("Source Color is required when material selection is enabled.");
  return *options.source_bgr;
}

// Expects t already clamped to 0..1. The slope is zero at both ends, so bands blend in without a
// visible edge; 0.25 gives 0.15625 and 0.5 gives 0.5.
double smoothstep(double t) noexcept { return t * t * (3.0 - 2.0 * t); }

// The target after the brightness, hue and saturation adjustments, made in
// OpenCV's 8-bit HSV (hue in half degrees).
cv::Vec3b adjusted_target(const cv::Vec3b& target, const SolidColorOptions& options) {
  // Without adjustments the HSV round trip is skipped, since its 8-bit rounding could alter the
  // target.
  if (options.color_brightness == 0.0 && options.hue_shift == 0.0 && options.saturation_adjustment == 0.0) {
    return target;
  }
  cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar(target[0], target[1], target[2]));
  cv::cvtColor(pixel, pixel, cv::COLOR_BGR2HSV);
  const cv::Vec3b hsv = pixel.at<cv::Vec3b>(0, 0);
  // The shift is halved to match the half-degree hue: hue 170 with a shift of 40 gives 190, which
  // wraps to 10. Rounding comes before the wrap, so 179.6 becomes 180 and then 0 instead of being
  // stored as 180.
  const double hue = floored_mod(round_half_even(hsv[0] + options.hue_shift / 2.0), 180.0);
  // Saturation is scaled while value below is offset, so a grey target stays grey whatever the
  // saturation adjustment.
  const double saturation = std::clamp(hsv[1] * (1.0 + options.saturation_adjustment / 100.0), 0.0, 255.0);
  const double value = std::clamp(hsv[2] + options.color_brightness * 2.55, 0.0, 255.0);
  pixel.at<cv::Vec3b>(0, 0) =
      cv::Vec3b(static_cast<std::uint8_t>(round_half_even(hue)), static_cast<std::uint8_t>(round_half_even(saturation)),
                static_cast<std::uint8_t>(round_half_even(value)));
  cv::cvtColor(pixel, pixel, cv::COLOR_HSV2BGR);
  return pixel.at<cv::Vec3b>(0, 0);
}

// The per-channel mean of a Lab image weighted by a plane; the plain mean
// when the weights sum to 0.000001 or less. Also gives the weight sum.
cv::Vec3d weighted_lab_mean(const cv::Mat& lab, const cv::Mat& weights, double* weight_sum = nullptr) {
  cv::Vec3d sum(0, 0, 0);
  cv::Vec3d plain(0, 0, 0);
  double total = 0.0;
  for (int y = 0; y < lab.rows; ++y) {
    const cv::Vec3f* in = lab.ptr<cv::Vec3f>(y);
    const float* w = weights.ptr<float>(y);
    for (int x = 0; x < lab.cols; ++x) {
      for (int c = 0; c < 3; ++c) {
        sum[c] += static_cast<double>(w[x]) * in[x][c];
        plain[c] += in[x][c];
      }
      total += w[x];
    }
  }
  if (weight_sum != nullptr) *weight_sum = total;
  const double count = static_cast<double>(lab.total());
  // Dividing by a vanishing weight sum would blow up, and an image without pixels returns zeros.
  if (total <= 1e-6) return count > 0 ? plain / count : plain;
  return sum / total;
}

// Lightness values of the pixels whose selection exceeds `above`.
std::vector<double> lightness_where(const cv::Mat& lab, const cv::Mat& selection, float above) {
  std::vector<double> values;
  for (int y = 0; y < lab.rows; ++y) {
    const cv::Vec3f* in = lab.ptr<cv::Vec3f>(y);
    const float* s = selection.ptr<float>(y);
    for (int x = 0; x < lab.cols; ++x) {
      if (s[x] > above) values.push_back(in[x][0]);
    }
  }
  return values;
}

// Whether the selected material is metallic: the chroma of its brightest
// tenth against the base colour's.
bool looks_metallic(const cv::Mat& lab, const cv::Mat& selection, const cv::Vec3d& base) {
  // Only pixels more than half selected take part. When there are none, the bright chroma stays 0
  // and the material counts as dielectric.
  const std::vector<double> lightness = lightness_where(lab, selection, 0.5f);
  double bright_chroma = 0.0;
  if (!lightness.empty()) {
    const double cut = percentile(lightness, 90.0);
    double sum = 0.0;
    std::size_t count = 0;
    for (int y = 0; y < lab.rows; ++y) {
      const cv::Vec3f* in = lab.ptr<cv::Vec3f>(y);
      const float* s = selection.ptr<float>(y);
      for (int x = 0; x < lab.cols; ++x) {
        if (s[x] > 0.5f && in[x][0] >= cut) {
          sum += std::hypot(static_cast<double>(in[x][1]), static_cast<double>(in[x][2]));
          ++count;
        }
      }
    }
    if (count > 0) bright_chroma = sum / static_cast<double>(count);
  }
  // The floor of 1 keeps a nearly grey base from dividing by almost zero. With a base chroma of
  // 40, a bright chroma of 24 gives 0.6 and reads as metallic, while 20 gives 0.5 and does not.
  const double base_chroma = std::max(1.0, std::hypot(base[1], base[2]));
  return bright_chroma / base_chroma >= 0.55;
}

// Returns the weights and writes the base colour through `base`. The external mask is multiplied
// in after the base is set, so it narrows where the colour goes without changing the base.
cv::Mat selection_of(const cv::Mat& source, const SolidColorOptions& options, const cv::Mat& lab, cv::Vec3d& base) {
  cv::Mat selection;
  if (options.selection == MaterialSelection::near_source_color) {
    const cv::Vec3b& picked = required_source(options);
    selection = perceptual_selection(source, cv::Vec3d(picked[0], picked[1], picked[2]),
                                     {.tolerance = options.tolerance, .softness = options.softness});
    base = single_bgr_lab(cv::Vec3d(picked[0], picked[1], picked[2]));
  } else {
    selection = cv::Mat::ones(source.size(), CV_32FC1);
    base = weighted_lab_mean(lab, selection);
  }
  if (!options.external_mask.empty()) {
    internal::require_plane(options.external_mask, "external mask");
    cv::Mat mask = options.external_mask;
    // `mask` is a second header on the caller's pixels. Resizing to another size allocates a new
    // buffer, so the caller's mask is left as it was.
    if (mask.size() != source.size()) cv::resize(mask, mask, source.size(), 0, 0, cv::INTER_LINEAR);
    selection = selection.mul(internal::clamped_unit(mask));
  }
  return selection;
}

}  // namespace

SolidColorMatch solid_color_match(const cv::Mat& image, const cv::Vec3b& target_bgr, const SolidColorOptions& options) {
  const cv::Mat source = internal::u8_bgr_of(image, "image");
  if (source.empty()) {
    // Nothing to recolour; the options are still checked as for any image.
    if (options.selection == MaterialSelection::near_source_color) required_source(options);
    response_named(options.material_response);
    return {.image = source.clone(), .selection = cv::Mat(source.size(), CV_32FC1)};
  }
  const cv::Mat lab = float_lab_from_bgr(source);
  const cv::Vec3b target = adjusted_target(target_bgr, options);
  const cv::Vec3d target_lab = single_bgr_lab(cv::Vec3d(target[0], target[1], target[2]));

  cv::Vec3d base;
  const cv::Mat selection = selection_of(source, options, lab, base);

  // Lightness range of the selected pixels: how far the shift may go before
  // it pushes them past black or white, and the tonal bands.
  const std::vector<double> selected_lightness = lightness_where(lab, selection, 0.01f);
  double lightness_offset = target_lab[0] - base[0];
  bool tonal = false;
  std::array<double, 4> tonal_cuts{};  // p5, p40, p60, p95
  if (!selected_lightness.empty()) {
    const double asked[] = {0.5, 99.5, 5.0, 40.0, 60.0, 95.0};
    const std::vector<double> cuts = percentiles(selected_lightness, asked);
    // Keeps the 0.5 percentile at or above 0 and the 99.5 percentile at or below 100. With cuts of
    // 20 and 90, an offset of 30 is held to 10 and one of -35 to -20. The extreme half percent at
    // each end may still clip later.
    lightness_offset = std::min(std::max(lightness_offset, -cuts[0]), 100.0 - cuts[1]);
    tonal = selected_lightness.size() >= 2;
    tonal_cuts = {cuts[2], cuts[3], cuts[4], cuts[5]};
  }
  // In a flat material the percentiles coincide; the floor of 3 keeps the ramps below from
  // dividing by zero.
  const double shadow_span = std::max(3.0, tonal_cuts[1] - tonal_cuts[0]);
  const double highlight_span = std::max(3.0, tonal_cuts[3] - tonal_cuts[2]);

  Response response = response_named(options.material_response);
  if (response == Response::automatic) {
    response = looks_metallic(lab, selection, base) ? Response::metallic : Response::dielectric;
  }
  // Capping the start at 92 with a range of at least 8 leaves the ramp at least 8 wide. With the
  // default options, a base lightness of 50 gives 62 to 85, and one of 95 gives 92 to 100.
  const double start = std::min(92.0, base[0] + std::clamp(options.dielectric_highlight_start, -20.0, 60.0));
  const double end = std::min(100.0, start + std::clamp(options.dielectric_highlight_range, 8.0, 80.0));
  const double preservation = std::clamp(options.dielectric_highlight_preservation, 0.0, 100.0) / 100.0;

  const double shift_a = target_lab[1] - base[1];
  const double shift_b = target_lab[2] - base[2];
  cv::Mat recoloured_lab(lab.size(), CV_32FC3);
  for (int y = 0; y < lab.rows; ++y) {
    const cv::Vec3f* s = lab.ptr<cv::Vec3f>(y);
    cv::Vec3f* r = recoloured_lab.ptr<cv::Vec3f>(y);
    for (int x = 0; x < lab.cols; ++x) {
      const double sl = s[x][0];
      double rl = sl + lightness_offset;
      double ra = s[x][1] + shift_a;
      double rb = s[x][2] + shift_b;
      double tone = options.exposure * 12.5;
      if (tonal) {
        // The bands are read from the source lightness, not the shifted one, because the cuts were
        // taken from the source. The weight is 0 at p40 and, when the span exceeds 3, reaches 1 at
        // p5; a shadow amount of 20 lowers such a pixel by 5.
        const double shadow = smoothstep(std::clamp((tonal_cuts[1] - sl) / shadow_span, 0.0, 1.0));
        const double highlight = smoothstep(std::clamp((sl - tonal_cuts[2]) / highlight_span, 0.0, 1.0));
        tone += -options.shadow_amount * 0.25 * shadow + options.highlight_amount * 0.25 * highlight;
      }
      rl += tone;
      if (response == Response::dielectric) {
        // Pulls only a and b back to the source's own values; lightness keeps its shift. On a ramp
        // from 62 to 85, a pixel at 73.5 gets half its own colour at full preservation.
        const double w = smoothstep(std::clamp((sl - start) / std::max(0.001, end - start), 0.0, 1.0)) * preservation;
        ra = ra * (1.0 - w) + s[x][1] * w;
        rb = rb * (1.0 - w) + s[x][2] * w;
      }
      // The tone is added after the offset was limited, so lightness can still leave 0..100 and
      // must be clamped before conversion.
      r[x] =
          cv::Vec3f(static_cast<float>(std::clamp(rl, 0.0, 100.0)), static_cast<float>(std::clamp(ra, -127.0, 127.0)),
                    static_cast<float>(std::clamp(rb, -127.0, 127.0)));
    }
  }
  cv::Mat recoloured_unit;
  cv::cvtColor(recoloured_lab, recoloured_unit, cv::COLOR_Lab2BGR);

  const float strength = static_cast<float>(std::clamp(options.strength, 0.0, 1.0));
  cv::Mat blended(lab.size(), CV_32FC3);
  for (int y = 0; y < lab.rows; ++y) {
    const cv::Vec3b* src = source.ptr<cv::Vec3b>(y);
    const cv::Vec3f* rec = recoloured_unit.ptr<cv::Vec3f>(y);
    const float* sel = selection.ptr<float>(y);
    cv::Vec3f* out = blended.ptr<cv::Vec3f>(y);
    for (int x = 0; x < lab.cols; ++x) {
      const float amount = std::clamp(sel[x] * strength, 0.0f, 1.0f);
      for (int c = 0; c < 3; ++c) {
        // The recoloured value is rounded to a whole level before blending. Source 100 and level
        // 180 at amount 0.25 give 75 + 45 = 120; an amount of 0 gives back the source level.
        const float level = static_cast<float>(std::clamp(round_half_even(rec[x][c] * 255.0), 0.0, 255.0));
        out[x][c] = std::clamp(src[x][c] * (1.0f - amount) + level * amount, 0.0f, 255.0f);
      }
    }
  }

  SolidColorMatch result;
  result.image = truncate_to_u8(blended);
  result.selection = selection;
  double weight_sum = 0.0;
  // Measured on the 8-bit result against the adjusted target, so rounding and clipping count.
  // Strength is not part of the weights, so a low strength shows up as a larger difference.
  const cv::Vec3d achieved = weighted_lab_mean(float_lab_from_bgr(result.image), selection, &weight_sum);
  // For a vanishing weight sum the mean covers the whole image and says nothing about the
  // selection, so both differences stay 0.
  if (weight_sum > 1e-6) {
    result.delta_e = cv::norm(achieved - target_lab);
    result.delta_e_2000 = delta_e_ciede2000(achieved, target_lab);
  }
  return result;
}

}  // namespace tessary::imaging
