/*
 * Shifts an image's colours toward a reference's using statistics of the pixels a mask selects,
 * and reads the median colour of a swatch. `color_match` checks the arrays, thresholds the mask
 * into a region and passes it to one of three matchers. The region decides only where colours are
 * measured; the mapping found there is applied to the whole image. Blending with the input and the
 * last clamp happen once, after the matcher, so strength acts alike for each method. Nothing is
 * kept between calls.
 */
#include "imaging/color_transfer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/internal/array_checks.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging {

ColorMatchMethod color_match_method_named(std::string_view name) noexcept {
  if (name == "meanstd") return ColorMatchMethod::mean_std;
  if (name == "histogram") return ColorMatchMethod::histogram;
  if (name == "reinhard") return ColorMatchMethod::reinhard;
  return ColorMatchMethod::none;
}

namespace {

constexpr int MINIMUM_REGION = 100;

// Mean and population deviation of each channel over the region.
struct ChannelStats {
  cv::Scalar mean;
  cv::Scalar deviation;
};

// The nonzero pixels of `region` are counted, and the deviation divides by their number. It takes
// 8-bit Lab as well as float B, G, R, as the result is double either way.
ChannelStats stats_over(const cv::Mat& image, const cv::Mat& region) {
  ChannelStats stats;
  cv::meanStdDev(image, stats.mean, stats.deviation, region);
  return stats;
}

// The mean-and-deviation rule on a float image with the statistics of both
// sides; channels whose own deviation is at most 1.0 are kept.
cv::Mat apply_stats(const cv::Mat& image, const ChannelStats& own, const ChannelStats& target) {
  cv::Mat out = image.clone();
  for (int c = 0; c < 3; ++c) {
    // Written as a negation so that a NaN deviation also keeps the channel. Dividing only by
    // values above 1.0 means the gain cannot exceed the target's deviation, so a nearly flat
    // channel does not have its noise blown up.
    if (!(own.deviation[c] > 1.0)) continue;
    const double gain = target.deviation[c] / own.deviation[c];
    for (int y = 0; y < out.rows; ++y) {
      float* row = out.ptr<float>(y);
      for (int x = 0; x < out.cols; ++x) {
        float& value = row[3 * x + c];
        // With an own mean of 100 and deviation of 20 against a target of 140 and 10, the gain is
        // 0.5 and a value of 120 becomes 150. Results may leave 0..255 here; the callers clamp.
        value = static_cast<float>((value - own.mean[c]) * gain + target.mean[c]);
      }
    }
  }
  return out;
}

cv::Mat mean_std_match(const cv::Mat& image, const cv::Mat& reference, const cv::Mat& region) {
  return internal::clamped_levels(apply_stats(image, stats_over(image, region), stats_over(reference, region)));
}

cv::Mat reinhard_match(const cv::Mat& image, const cv::Mat& reference, const cv::Mat& region) {
  cv::Mat image_lab;
  cv::Mat reference_lab;
  // In OpenCV's 8-bit Lab all three channels are stored on 0..255, so the deviation limit of 1.0
  // and the clamp to levels in the shared helpers hold here too.
  cv::cvtColor(truncate_to_u8(image), image_lab, cv::COLOR_BGR2Lab);
  cv::cvtColor(truncate_to_u8(reference), reference_lab, cv::COLOR_BGR2Lab);
  const ChannelStats own = stats_over(image_lab, region);
  const ChannelStats target = stats_over(reference_lab, region);
  cv::Mat lab_real;
  image_lab.convertTo(lab_real, CV_32F);
  // Back to 8 bits before the conversion: `cvtColor` reads float Lab in other ranges (L in
  // 0..100), so passing the real-valued result straight on would give wrong colours.
  const cv::Mat matched = truncate_to_u8(internal::clamped_levels(apply_stats(lab_real, own, target)));
  cv::Mat bgr;
  cv::cvtColor(matched, bgr, cv::COLOR_Lab2BGR);
  cv::Mat out;
  bgr.convertTo(out, CV_32F);
  return out;
}

using Cdf = std::array<double, 256>;

// Entry v is the share of region pixels at level v or below, so the entries never decrease; the
// binary search in `specified_level` relies on that.
Cdf region_cdf(const cv::Mat& levels, const cv::Mat& region) {
  std::array<double, 256> counts{};
  for (int y = 0; y < levels.rows; ++y) {
    const std::uint8_t* v = levels.ptr<std::uint8_t>(y);
    const std::uint8_t* in = region.ptr<std::uint8_t>(y);
    for (int x = 0; x < levels.cols; ++x) {
      if (in[x] != 0) counts[v[x]] += 1.0;
    }
  }
  Cdf cdf{};
  double running = 0.0;
  for (int v = 0; v < 256; ++v) {
    running += counts[v];
    cdf[v] = running;
  }
  // Dividing by the final count makes the last entry exactly 1.0, so a share of 1.0 can be found.
  // The floor of 1.0 avoids dividing by zero for an empty region.
  const double last = std::max(cdf[255], 1.0);
  for (double& value : cdf) value /= last;
  return cdf;
}

// The level of the reference whose cumulative share reaches `share`, with
// linear steps between levels. Where the reference has empty levels its
// cumulative share stays flat; the level taken is the first one reaching the
// share (the level where the reference's pixels are), so a two-tone image
// maps onto a two-tone reference exactly and the image's top level onto the
// reference's top level, not onto the last empty level before it or onto 255.
float specified_level(const Cdf& reference, double share) {
  const auto reached = std::lower_bound(reference.begin(), reference.end(), share);
  if (reached == reference.end()) return 255.0f;
  const int j = static_cast<int>(reached - reference.begin());
  // For a reference half at level 50 and half at 200, a share of 0.5 gives 50, 1.0 gives 200 and
  // 0.75 gives 199 + 0.25 / 0.5 = 199.5. The test for j == 0 also keeps the next line from reading
  // before the array.
  if (*reached == share || j == 0) return static_cast<float>(j);
  const double below = reference[j - 1];
  return static_cast<float>((j - 1) + (share - below) / (*reached - below));
}

cv::Mat histogram_match(const cv::Mat& image, const cv::Mat& reference, const cv::Mat& region) {
  std::vector<cv::Mat> image_levels;
  std::vector<cv::Mat> reference_levels;
  cv::split(truncate_to_u8(image), image_levels);
  cv::split(truncate_to_u8(reference), reference_levels);
  std::vector<cv::Mat> channels(3);
  for (int c = 0; c < 3; ++c) {
    const Cdf own = region_cdf(image_levels[c], region);
    const Cdf target = region_cdf(reference_levels[c], region);
    cv::Mat table(1, 256, CV_32F);
    // Pixels outside the region use this table as well: a level darker than any in the region has
    // share 0 and maps to 0, one brighter than all maps to the reference's top level. Float
    // entries keep the fractional levels.
    for (int v = 0; v < 256; ++v) table.at<float>(v) = specified_level(target, own[v]);
    cv::LUT(image_levels[c], table, channels[c]);
  }
  cv::Mat out;
  cv::merge(channels, out);
  return out;
}

}  // namespace

// Arrays are checked before the early returns, so a wrong size or type throws even when the method
// is `none`.
cv::Mat color_match(const cv::Mat& image, const cv::Mat& reference, const cv::Mat& mask,
                    const ColorMatchOptions& options) {
  internal::require_float_bgr(image, "image");
  internal::require_float_bgr(reference, "reference");
  internal::require_plane(mask, "mask");
  internal::require_size(reference, image.size(), "reference");
  internal::require_size(mask, image.size(), "mask");
  if (options.method == ColorMatchMethod::none || options.strength <= 0.0 || image.empty()) return image.clone();

  const cv::Mat region = internal::above(mask, 0.05);
  if (cv::countNonZero(region) < MINIMUM_REGION) return image.clone();

  cv::Mat matched;
  switch (options.method) {
    case ColorMatchMethod::mean_std: matched = mean_std_match(image, reference, region); break;
    case ColorMatchMethod::reinhard: matched = reinhard_match(image, reference, region); break;
    case ColorMatchMethod::histogram: matched = histogram_match(image, reference, region); break;
    case ColorMatchMethod::none: return image.clone();
  }
  cv::Mat blended;
  const double strength = options.strength;
  // A strength above 1 extrapolates: 100 matched to 120 gives 130 at 1.5. This is why the blend is
  // clamped again.
  cv::addWeighted(image, 1.0 - strength, matched, strength, 0.0, blended, CV_32F);
  return internal::clamped_levels(blended);
}

namespace {

// The median of one channel of an 8-bit image, from its histogram.
double median_of_levels(const cv::Mat& image, int channel) {
  std::array<std::size_t, 256> counts{};
  const int channels = image.channels();
  for (int y = 0; y < image.rows; ++y) {
    const std::uint8_t* row = image.ptr<std::uint8_t>(y);
    for (int x = 0; x < image.cols; ++x) ++counts[row[x * channels + channel]];
  }
  // Needs at least one pixel, since the subtraction below is unsigned; `dominant_solid_bgr`
  // rejects empty images first.
  const std::size_t total = image.total();
  // The levels at ranks (total - 1) / 2 and total / 2, averaged.
  const auto level_at = [&](std::size_t rank) {
    // Ranks start at 0, hence the strict comparison. For levels 10, 10, 20, 30 the ranks are 1 and
    // 2, which give 10 and 20, so the median is 15.
    std::size_t seen = 0;
    for (int v = 0; v < 256; ++v) {
      seen += counts[v];
      if (seen > rank) return v;
    }
    return 255;
  };
  return (level_at((total - 1) / 2) + level_at(total / 2)) / 2.0;
}

double median_of_channel(const cv::Mat& image, int channel) {
  if (image.depth() == CV_8U) return median_of_levels(image, channel);
  cv::Mat plane;
  cv::extractChannel(image, plane, channel);
  plane.convertTo(plane, CV_64F);
  // The span treats the plane as one run of doubles, which holds only when its rows adjoin in
  // memory.
  if (!plane.isContinuous()) plane = plane.clone();
  return median(std::span<const double>(plane.ptr<double>(), plane.total()));
}

}  // namespace

cv::Vec3b dominant_solid_bgr(const cv::Mat& image) {
  if (image.channels() < 3 || image.empty()) {
    throw ValueError("Target Color must be an image containing a solid colour.");
  }
  cv::Vec3b colour;
  for (int c = 0; c < 3; ++c) {
    const double level = round_half_even(median_of_channel(image, c));
    // Deeper images can have medians above 255, which saturate here. NaN needs its own case
    // because `clamp` lets it through and casting it to an integer is undefined.
    colour[c] = static_cast<std::uint8_t>(std::isnan(level) ? 0.0 : std::clamp(level, 0.0, 255.0));
  }
  return colour;
}

}  // namespace tessary::imaging
