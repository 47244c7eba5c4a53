/*
 * Boils an image down to a few weighted colours. Visible pixels are sampled as packed 24-bit keys,
 * sorted, and counted in runs, which gives distinct colours in ascending key order. Those that
 * pass the filters get an L*a*b* value, are grouped around seeds picked from the image itself, and
 * come back as 8-bit averages, heaviest first, minus near-duplicates. The sort has to come before
 * the counting and the seed scans, because runs and tie-breaking both rest on key order. The only
 * shared state is a gamma table built once on first use.
 */
#include "creative/palette_extraction.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/error.hpp"

namespace tessary::creative {

namespace {

constexpr std::int64_t MAXIMUM_COLORS = 12;
constexpr int MAXIMUM_PASSES = 32;
constexpr std::uint8_t VISIBLE_ALPHA = 16;

using Lab = std::array<double, 3>;

// Linear light for the 256 sRGB levels, so converting a colour needs lookups and no power
// function. Level 10 (10 / 255 = 0.0392) takes the straight segment and level 11 (0.0431) the
// power curve. The local static is initialised once, even with several threads calling.
const std::array<double, 256>& linear_table() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> out{};
    for (int i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      out[static_cast<std::size_t>(i)] = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    }
    return out;
  }();
  return table;
}

// The L*a*b* curve: a cube root, replaced near zero by a straight line that meets it at t =
// (6/29)^3, about 0.00886, with the same slope. For t = 0 it gives 4/29, which makes L come out as
// 116 x 4/29 - 16 = 0 for black.
double lab_f(double t) noexcept {
  constexpr double delta = 6.0 / 29.0;
  if (t > delta * delta * delta) return std::cbrt(t);
  return t / (3.0 * delta * delta) + 4.0 / 29.0;
}

// Left squared because ranking needs no root; the minimum separation is a plain distance, so that
// test takes the root itself.
double squared_distance(const Lab& a, const Lab& b) noexcept {
  const double dl = a[0] - b[0];
  const double da = a[1] - b[1];
  const double db = a[2] - b[2];
  return dl * dl + da * da + db * db;
}

struct Colour {
  std::uint32_t key = 0;  // red << 16 | green << 8 | blue: ascending keys are the tie order
  double weight = 0.0;
  Lab lab{};
  int red() const noexcept { return static_cast<int>(key >> 16); }
  int green() const noexcept { return static_cast<int>((key >> 8) & 0xFF); }
  int blue() const noexcept { return static_cast<int>(key & 0xFF); }
};

// The keys of the sampled visible pixels.
std::vector<std::uint32_t> sampled_keys(const RgbImageView& image, std::int64_t maximum_samples) {
  const auto channels = static_cast<std::size_t>(image.channels);
  const std::size_t total = static_cast<std::size_t>(image.height) * static_cast<std::size_t>(image.width);
  const std::uint8_t* data = image.data;
  const bool has_alpha = channels == 4;
  const auto key_at = [&](std::size_t pixel) {
    const std::uint8_t* p = data + pixel * channels;
    return (static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2];
  };
  std::size_t visible = total;
  if (has_alpha) {
    visible = 0;
    for (std::size_t i = 0; i < total; ++i) visible += data[i * 4 + 3] >= VISIBLE_ALPHA ? 1 : 0;
  }
  if (visible == 0) throw ValueError("The image has no visible pixels to extract");

  // At least 2, because target() divides by samples - 1.
  const auto samples = static_cast<std::size_t>(std::max<std::int64_t>(maximum_samples, 2));
  std::vector<std::uint32_t> keys;
  if (visible <= samples) {
    keys.reserve(visible);
    for (std::size_t i = 0; i < total; ++i) {
      if (!has_alpha || data[i * 4 + 3] >= VISIBLE_ALPHA) keys.push_back(key_at(i));
    }
    return keys;
  }
  keys.reserve(samples);
  // Sample k is the visible pixel at k x (visible - 1) / (samples - 1),
  // rounded down: strictly increasing, the first and the last included.
  const auto target = [&](std::size_t k) {
    // The 128-bit product cannot overflow. With visible = 10 and samples = 4 the picks are 0, 3, 6
    // and 9; they never repeat because visible exceeds samples here.
    return static_cast<std::size_t>(static_cast<unsigned __int128>(k) * (visible - 1) / (samples - 1));
  };
  if (!has_alpha) {
    for (std::size_t k = 0; k < samples; ++k) keys.push_back(key_at(target(k)));
    return keys;
  }
  // With alpha, target() counts visible pixels only, so their positions are found by one walk:
  // seen is the ordinal of the current visible pixel and next the ordinal wanted.
  std::size_t k = 0;
  std::size_t next = target(0);
  std::size_t seen = 0;
  for (std::size_t i = 0; i < total && k < samples; ++i) {
    if (data[i * 4 + 3] < VISIBLE_ALPHA) continue;
    if (seen == next) {
      keys.push_back(key_at(i));
      ++k;
      if (k < samples) next = target(k);
    }
    ++seen;
  }
  return keys;
}

// Saturation is the channel spread over the largest channel: (200, 150, 100) gives 100 / 200 =
// 0.5. Black is set to 0 to avoid dividing by zero.
bool kept_by_filters(std::uint32_t key, double minimum_saturation, bool exclude_extremes) {
  const int r = static_cast<int>(key >> 16);
  const int g = static_cast<int>((key >> 8) & 0xFF);
  const int b = static_cast<int>(key & 0xFF);
  const int largest = std::max({r, g, b});
  const int smallest = std::min({r, g, b});
  const double saturation = largest == 0 ? 0.0 : static_cast<double>(largest - smallest) / largest;
  if (saturation < minimum_saturation) return false;
  if (exclude_extremes) {
    // Weighted from the stored values without linearising. Grey 8 gives 0.0314 and is dropped,
    // grey 9 gives 0.0353 and stays; at the top 246 stays and 247 goes.
    const double luminance = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255.0;
    if (luminance < 0.035 || luminance > 0.965) return false;
  }
  return true;
}

std::string hex_of(int red, int green, int blue) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X", red, green, blue);
  return text;
}

}  // namespace

std::array<double, 3> srgb_to_lab(int red, int green, int blue) noexcept {
  const auto& linear = linear_table();
  const double r = linear[static_cast<std::size_t>(std::clamp(red, 0, 255))];
  const double g = linear[static_cast<std::size_t>(std::clamp(green, 0, 255))];
  const double b = linear[static_cast<std::size_t>(std::clamp(blue, 0, 255))];
  // Dividing by the D65 white point makes white come out near x = y = z = 1, hence L near 100 with
  // a and b near 0.
  const double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
  const double y = (0.2126729 * r + 0.7151522 * g + 0.0721750 * b) / 1.0;
  const double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
  const double fx = lab_f(x);
  const double fy = lab_f(y);
  const double fz = lab_f(z);
  return {116.0 * fy - 16.0, 500.0 * (fx - fy), 200.0 * (fy - fz)};
}

std::vector<Swatch> extract_palette(const RgbImageView& image, const PaletteExtractionOptions& options) {
  // Checked before sampled_keys casts the sizes to unsigned and reads the data. A null pointer is
  // accepted for an empty image, which then fails there with the no-visible-pixels error.
  const bool shaped = (image.channels == 3 || image.channels == 4) && image.height >= 0 && image.width >= 0 &&
                      (image.data != nullptr || image.height * image.width == 0);
  if (!shaped) throw ValueError("Palette extraction requires an RGB or RGBA image");

  std::vector<std::uint32_t> keys = sampled_keys(image, options.maximum_samples);
  std::sort(keys.begin(), keys.end());
  const double minimum_saturation =
      std::isnan(options.minimum_saturation) ? 0.0 : std::clamp(options.minimum_saturation, 0.0, 1.0);
  std::vector<Colour> colours;
  // Equal keys are adjacent after the sort: i starts a run, j ends one past it, and j - i is the
  // weight.
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t j = i;
    while (j < keys.size() && keys[j] == keys[i]) ++j;
    if (kept_by_filters(keys[i], minimum_saturation, options.exclude_extremes)) {
      colours.push_back(Colour{keys[i], static_cast<double>(j - i), {}});
    }
    i = j;
  }
  if (colours.empty()) throw ValueError("No colors remain after the grab filters");
  for (Colour& colour : colours) colour.lab = srgb_to_lab(colour.red(), colour.green(), colour.blue());

  const std::size_t n = colours.size();
  // A count of 0 still gives 1 cluster, and 20 with 15 colours gives 12. k never exceeds n, so the
  // seed loop has an unused colour left on each round.
  const auto k = static_cast<std::size_t>(
      std::clamp<std::int64_t>(std::min<std::int64_t>(options.count, static_cast<std::int64_t>(n)), 1, MAXIMUM_COLORS));

  // Seeds: the heaviest colour, then repeatedly the colour farthest from the
  // seeds, weighed by the square root of its share of the largest weight.
  double largest_weight = 0.0;
  std::size_t first_seed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (colours[i].weight > largest_weight) {
      largest_weight = colours[i].weight;
      first_seed = i;
    }
  }
  std::vector<Lab> centres{colours[first_seed].lab};
  std::vector<bool> is_seed(n, false);
  is_seed[first_seed] = true;
  std::vector<double> nearest_seed(n);
  for (std::size_t i = 0; i < n; ++i) nearest_seed[i] = squared_distance(colours[i].lab, centres[0]);
  std::vector<double> weight_factor(n);
  // The root softens the pull of large areas: a colour with 100 samples against a largest of 400
  // gets 0.5, not 0.25.
  for (std::size_t i = 0; i < n; ++i) weight_factor[i] = std::sqrt(colours[i].weight / std::max(1.0, largest_weight));
  while (centres.size() < k) {
    double best_score = -1.0;
    std::size_t best = 0;
    bool found = false;
    for (std::size_t i = 0; i < n; ++i) {
      // Seeds score -1, below the lowest possible score of 0 for the others, so none is picked
      // twice.
      const double score = is_seed[i] ? -1.0 : nearest_seed[i] * weight_factor[i];
      if (!found || score > best_score) {
        best_score = score;
        best = i;
        found = true;
      }
    }
    is_seed[best] = true;
    centres.push_back(colours[best].lab);
    for (std::size_t i = 0; i < n; ++i)
      nearest_seed[i] = std::min(nearest_seed[i], squared_distance(colours[i].lab, centres.back()));
  }

  // Weighted k-means on the distinct colours.
  std::vector<std::size_t> assignment(n, 0);
  for (int pass = 0; pass < MAXIMUM_PASSES; ++pass) {
    // The first pass counts as changed, since assignment starts as all zeros and the centres still
    // have to move from the seeds.
    bool changed = pass == 0;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t best = 0;
      double best_distance = squared_distance(colours[i].lab, centres[0]);
      for (std::size_t c = 1; c < k; ++c) {
        const double distance = squared_distance(colours[i].lab, centres[c]);
        if (distance < best_distance) {
          best_distance = distance;
          best = c;
        }
      }
      if (assignment[i] != best) {
        assignment[i] = best;
        changed = true;
      }
    }
    if (!changed) break;
    std::vector<Lab> sums(k, Lab{0.0, 0.0, 0.0});
    std::vector<double> weights(k, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t c = assignment[i];
      for (int axis = 0; axis < 3; ++axis) sums[c][axis] += colours[i].lab[axis] * colours[i].weight;
      weights[c] += colours[i].weight;
    }
    for (std::size_t c = 0; c < k; ++c) {
      // An empty cluster keeps its centre instead of dividing by zero.
      if (weights[c] <= 0.0) continue;
      for (int axis = 0; axis < 3; ++axis) centres[c][axis] = sums[c][axis] / weights[c];
    }
  }

  // One result per centre with members: its weight and the weighted mean of
  // its members' channels.
  struct Result {
    double weight = 0.0;
    std::array<int, 3> rgb{};
    Lab lab{};
  };
  std::vector<std::array<double, 4>> sums(k, {0.0, 0.0, 0.0, 0.0});
  for (std::size_t i = 0; i < n; ++i) {
    auto& sum = sums[assignment[i]];
    sum[0] += colours[i].red() * colours[i].weight;
    sum[1] += colours[i].green() * colours[i].weight;
    sum[2] += colours[i].blue() * colours[i].weight;
    sum[3] += colours[i].weight;
  }
  std::vector<Result> results;
  for (const auto& sum : sums) {
    if (sum[3] <= 0.0) continue;
    Result result;
    result.weight = sum[3];
    for (int c = 0; c < 3; ++c) {
      result.rgb[static_cast<std::size_t>(c)] =
          static_cast<int>(std::clamp(core::round_half_even(sum[static_cast<std::size_t>(c)] / sum[3]), 0.0, 255.0));
    }
    // Recomputed from the rounded colour, so the separation test below compares the colours that
    // are returned, not the cluster centres.
    result.lab = srgb_to_lab(result.rgb[0], result.rgb[1], result.rgb[2]);
    results.push_back(result);
  }
  std::stable_sort(results.begin(), results.end(), [](const Result& a, const Result& b) {
    if (a.weight != b.weight) return a.weight > b.weight;
    return a.rgb < b.rgb;
  });

  const double separation = std::isnan(options.minimum_separation) ? 0.0 : std::max(0.0, options.minimum_separation);
  std::vector<Result> kept;
  // Compared only with kept results, heaviest first: with a separation of 10, B at 8 from A is
  // dropped, and C at 8 from B but 16 from A stays. The test is a strict less-than, so a
  // separation of 0 drops nothing.
  for (const Result& result : results) {
    const bool close = std::any_of(kept.begin(), kept.end(), [&](const Result& other) {
      return std::sqrt(squared_distance(result.lab, other.lab)) < separation;
    });
    if (!close) kept.push_back(result);
  }
  std::vector<Swatch> swatches;
  swatches.reserve(kept.size());
  for (const Result& result : kept)
    swatches.emplace_back(core::Json(hex_of(result.rgb[0], result.rgb[1], result.rgb[2])));
  return swatches;
}

}  // namespace tessary::creative
