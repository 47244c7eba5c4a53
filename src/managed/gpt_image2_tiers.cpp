/*
 * Turns loosely typed node parameters into GPT Image 2 settings and computes the pricing tier as
 * decimal text. native_gpt_image2_settings sizes the request and writes the members that two tier
 * functions later read back: the bucket tier takes the bucket and quality, the exact edit tier the
 * image size and quality. The third tier function bypasses the settings and works from the
 * parameters and the provider's size function. Positions in the quality, bucket and canonical size
 * lists enter the results, so those lists and the tables indexed by them must keep one order.
 */
#include "managed/gpt_image2_tiers.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_members.hpp"
#include "core/json_numbers.hpp"
#include "core/text_rules.hpp"
#include "managed/internal/managed_values.hpp"

namespace tessary::managed {
namespace {

using internal::given;
using internal::index_of;
using internal::text_or;

constexpr const char* SETTINGS_INVALID = "GPT Image 2 settings are invalid";
constexpr const char* BUCKET_INVALID = "GPT Image 2 resolution bucket is invalid";
constexpr const char* ASPECT_INVALID = "GPT Image 2 aspect ratio is invalid";
constexpr const char* DIMENSIONS_INVALID = "GPT Image 2 output dimensions are invalid";
constexpr const char* INPUT_COUNT_INVALID = "GPT Image 2 input count is invalid";
constexpr const char* EDIT_COUNT_INVALID = "GPT Image 2 edit input count is invalid";
constexpr const char* EDIT_DIMENSIONS_INVALID = "GPT Image 2 edit input dimensions are invalid";
// Indexed by the position in GPT_IMAGE2_BUCKETS: 1K, 2K and 4K give a long side of 1024, 2048 and
// 3840 before the area limits apply.
constexpr std::int64_t BUCKET_EDGES[] = {1024, 2048, 3840};
constexpr std::int64_t GRID = 16;

bool is_gpt_image2(std::string_view model) { return index_of(GPT_IMAGE2_MODELS, model).has_value(); }

// The nearest multiple of 16 (a quotient exactly halfway goes to the even
// one), at least 16.
std::int64_t round_to_grid(double length) {
  // 1032 / 16 is 64.5 and goes to 64, so 1024; 1048 / 16 is 65.5 and goes to 66, so 1056. This
  // relies on the default floating rounding mode.
  const double quotient = std::nearbyint(length / static_cast<double>(GRID));  // ties to even
  // Written as a negated comparison so that NaN also ends here instead of reaching the integer
  // cast.
  if (!(quotient >= 1)) return GRID;
  if (quotient > 1e6) return static_cast<std::int64_t>(1e6) * GRID;
  return static_cast<std::int64_t>(quotient) * GRID;
}

// Side `side` scaled by sqrt(target / area), on the 16 grid: the smallest
// multiple at least the exact value (up) or the largest at most it (down).
// Compared as (16k)^2 * area against side^2 * target, exactly.
std::int64_t scaled_side(std::int64_t side, std::int64_t area, std::int64_t target, bool up) {
  const auto fits_below = [&](std::int64_t k) {  // 16k <= side * sqrt(target / area)
    const std::int64_t length = k * GRID;
    return length * length * area <= side * side * target;
  };
  // The exact value lies within a grid step of the floating estimate.
  const double estimate =
      static_cast<double>(side) * std::sqrt(static_cast<double>(target) / static_cast<double>(area));
  // Starts about one step under the estimate and at least at 1; the two loops then correct it with
  // the exact integer test, so a rounding error in the square root cannot change the answer.
  std::int64_t k = std::max<std::int64_t>(1, static_cast<std::int64_t>(estimate / GRID) - 1);
  while (fits_below(k + 1)) ++k;
  while (k > 1 && !fits_below(k)) --k;
  if (!up) return k * GRID;
  // Up: k is the largest multiple at or below; the next one unless k is exact.
  const std::int64_t length = k * GRID;
  // When the scaled side is itself a multiple of 16, rounding up must not add a step.
  const bool exact = length * length * area == side * side * target;
  return (exact ? k : k + 1) * GRID;
}

// Rounded up to the 16 grid, for the aspect fix: ceil(value / 3 / 16) * 16.
std::int64_t third_up(std::int64_t side) {
  // Dividing by 3 * 16 at once rounds up a single time: 1424 gives (1424 + 47) / 48 = 30, so 480,
  // and 3 * 480 = 1440 covers 1424.
  const std::int64_t step = 3 * GRID;
  return (side + step - 1) / step * GRID;
}

// The quality index of a settings object, or nothing.
std::optional<std::size_t> settings_quality(const core::Json& settings) {
  // Matched exactly as stored, with no case mapping; native_gpt_image2_settings lowers the word
  // before writing it.
  const auto quality = internal::text_view(settings, "quality");
  return quality ? index_of(GPT_IMAGE2_QUALITIES, *quality) : std::nullopt;
}

// Checks only that both members are integers; the range of the sides is left to
// gpt_image2_canonical_size_index.
PixelSize size_of(const core::Json& image_size) {
  const auto width = internal::json_integer(core::find_member(image_size, "width"));
  const auto height = internal::json_integer(core::find_member(image_size, "height"));
  if (!width || !height) throw ValueError(EDIT_DIMENSIONS_INVALID);
  return PixelSize{*width, *height};
}

}  // namespace

// Picks a ratio, gives the long side the bucket's edge, then corrects the area and last the
// aspect. For 16:9 at 1K, 1024x576 has 589,824 pixels, too few, and is raised to 1088x608.
GptImage2RequestSize gpt_image2_request_size(const core::Mapping& params, std::optional<PixelSize> source) {
  // A bucket such as "2k" is accepted, and the upper-case form is what gets returned, because the
  // settings tier compares it without case mapping.
  std::string bucket = internal::upper(text_or(params, "resolution", "1K"));
  const auto bucket_index = index_of(GPT_IMAGE2_BUCKETS, bucket);
  if (!bucket_index) throw ValueError(BUCKET_INVALID);
  const std::int64_t edge = BUCKET_EDGES[*bucket_index];

  double ratio = 4.0 / 3.0;
  if (source && source->width > 0 && source->height > 0) {
    // An extreme source is clamped, so 4000x1000 is framed as 3:1, whereas an explicit "4:1" is
    // refused below.
    ratio = std::clamp(static_cast<double>(source->width) / static_cast<double>(source->height), 1.0 / 3.0, 3.0);
  }
  const std::string aspect = internal::lower(core::strip_text(text_or(params, "aspect_ratio", "auto")));
  if (aspect != "auto") {
    // Exactly one colon is required; "16:9" splits into 16 and 9, while "16" and "1:2:3" are
    // refused.
    const std::size_t colon = aspect.find(':');
    if (colon == std::string::npos || aspect.find(':', colon + 1) != std::string::npos) {
      throw ValueError(ASPECT_INVALID);
    }
    const auto first = core::float_from_text(std::string_view(aspect).substr(0, colon));
    const auto second = core::float_from_text(std::string_view(aspect).substr(colon + 1));
    if (!first || !second || !std::isfinite(*first) || !std::isfinite(*second) || *first <= 0 || *second <= 0) {
      throw ValueError(ASPECT_INVALID);
    }
    ratio = *first / *second;
  }
  // Two finite numbers can still overflow to infinity or underflow to zero when divided; both fall
  // outside the range here.
  if (!(ratio >= 1.0 / 3.0 && ratio <= 3.0)) throw ValueError(ASPECT_INVALID);

  std::int64_t width = 0;
  std::int64_t height = 0;
  if (ratio >= 1) {
    width = round_to_grid(static_cast<double>(edge));
    height = round_to_grid(static_cast<double>(edge) / ratio);
  } else {
    width = round_to_grid(static_cast<double>(edge) * ratio);
    height = round_to_grid(static_cast<double>(edge));
  }
  if (width * height < GPT_IMAGE2_MIN_PIXELS) {
    // The area is taken before either side changes, since both must be scaled by the same factor.
    const std::int64_t area = width * height;
    width = scaled_side(width, area, GPT_IMAGE2_MIN_PIXELS, true);
    height = scaled_side(height, area, GPT_IMAGE2_MIN_PIXELS, true);
  }
  // A square 4K request starts at 3840x3840, 14,745,600 pixels; the factor is exactly 0.75, giving
  // 2880x2880, which meets the maximum exactly.
  if (width * height > GPT_IMAGE2_MAX_PIXELS) {
    const std::int64_t area = width * height;
    width = scaled_side(width, area, GPT_IMAGE2_MAX_PIXELS, false);
    height = scaled_side(height, area, GPT_IMAGE2_MAX_PIXELS, false);
  }
  // Grid rounding can push a 3:1 shape past the limit, so this runs last. At 1K, 3:1 starts as
  // 1024x336 and is raised to 1424x464; 3 * 464 is 1392, below 1424, so the height becomes 480.
  if (width > 3 * height) {
    height = third_up(width);
  } else if (height > 3 * width) {
    width = third_up(height);
  }
  if (width < GRID || width > 3840 || height < GRID || height > 3840) throw ValueError(DIMENSIONS_INVALID);
  return {PixelSize{width, height}, std::move(bucket)};
}

core::Json native_gpt_image2_settings(std::string_view model, const core::Mapping& params,
                                      std::optional<PixelSize> source) {
  const auto count = internal::whole_or(params, "num_images", 1);
  const core::Value* sync = params.find("sync_mode");
  // A count that whole_or cannot convert arrives as nothing and is refused like a count other than
  // 1.
  if (!is_gpt_image2(model) || !count || *count != 1 || (sync != nullptr && sync->is_bool() && sync->as_bool())) {
    throw ValueError(SETTINGS_INVALID);
  }
  std::string quality = internal::lower(text_or(params, "quality", "medium"));
  const std::string format = internal::lower(text_or(params, "output_format", "jpeg"));
  if (!index_of(GPT_IMAGE2_QUALITIES, quality) || format != "jpeg") throw ValueError(SETTINGS_INVALID);
  // May raise its own bucket, aspect or dimension messages, which pass through unchanged.
  GptImage2RequestSize request = gpt_image2_request_size(params, source);

  core::Json settings = internal::object_with(6);
  core::append_member(settings, "image_size", providers::size_object(request.size));
  core::append_member(settings, "resolution_bucket", std::move(request.resolution_bucket));
  core::append_member(settings, "quality", std::move(quality));
  core::append_member(settings, "num_images", 1);
  core::append_member(settings, "output_format", "jpeg");
  core::append_member(settings, "sync_mode", false);
  return settings;
}

std::string native_gpt_image2_settings_tier(std::string_view model, const core::Json& settings,
                                            std::int64_t input_count) {
  if (!is_gpt_image2(model) || input_count < 0 || input_count > GPT_IMAGE2_MAX_INPUTS) {
    throw ValueError(INPUT_COUNT_INVALID);
  }
  const auto bucket = internal::text_view(settings, "resolution_bucket");
  const auto bucket_index = bucket ? index_of(GPT_IMAGE2_BUCKETS, *bucket) : std::nullopt;
  const auto quality_index = settings_quality(settings);
  if (!bucket_index || !quality_index) throw ValueError(SETTINGS_INVALID);
  // 2K at high quality is 1 * 3 + 2 = 5.
  const auto output_tier = static_cast<std::int64_t>(*bucket_index * GPT_IMAGE2_QUALITIES.size() + *quality_index);
  if (input_count == 0) return internal::tier_text(output_tier);
  // Each output tier spans 16 input counts: tier 5 with 4 inputs is 5 * 16 + 3 = 83. The numbering
  // overlaps the one without inputs, since 1K at low quality with 6 inputs is also 5, so the text
  // alone does not tell the two apart.
  return internal::tier_text(output_tier * GPT_IMAGE2_MAX_INPUTS + input_count - 1);
}

std::size_t gpt_image2_canonical_size_index(PixelSize size) {
  // The upper bound keeps the 64-bit products of two sides below from overflowing.
  if (size.width < 1 || size.height < 1 || size.width > INT32_MAX || size.height > INT32_MAX) {
    throw ValueError(EDIT_DIMENSIONS_INVALID);
  }
  const std::int64_t area = size.width * size.height;
  std::optional<std::size_t> best;
  double best_distance = 0;
  for (std::size_t i = 0; i < GPT_IMAGE2_CANONICAL_SIZES.size(); ++i) {
    const PixelSize& canonical = GPT_IMAGE2_CANONICAL_SIZES[i];
    const std::int64_t canonical_area = canonical.width * canonical.height;
    // Only sizes with at least the image's area compete; covering goes by area, so a side may
    // still be longer than the canonical one.
    if (canonical_area < area) continue;
    // ln((w / h) / (cw / ch)) as one quotient of products, so equal aspects
    // give exactly zero.
    const double distance = std::fabs(std::log(static_cast<double>(size.width * canonical.height) /
                                               static_cast<double>(size.height * canonical.width)));
    // The three 16:9 sizes tie for a 16:9 image: 1280x720 is at distance zero from all of them and
    // takes 1920x1080, the smallest.
    const bool nearer = !best || distance < best_distance ||
                        (distance == best_distance && canonical_area < GPT_IMAGE2_CANONICAL_SIZES[*best].width *
                                                                           GPT_IMAGE2_CANONICAL_SIZES[*best].height);
    if (nearer) {
      best = i;
      best_distance = distance;
    }
  }
  // Nothing covers an area above 3840x2160, so the last entry stands in.
  return best.value_or(GPT_IMAGE2_CANONICAL_SIZES.size() - 1);
}

// A 1024x1024 output at medium quality costs 53,000,000 and one 1024x768 input 6,000,000; the
// total of 59,000,000 nano-dollars gives tier "6".
std::string native_gpt_image2_exact_edit_tier(std::string_view model, const core::Json& settings,
                                              const std::vector<PixelSize>& input_images) {
  if (!is_gpt_image2(model) || input_images.empty() ||
      input_images.size() > static_cast<std::size_t>(GPT_IMAGE2_MAX_INPUTS)) {
    throw ValueError(EDIT_COUNT_INVALID);
  }
  const core::Json* image_size = core::find_member(settings, "image_size");
  if (image_size == nullptr || !image_size->is_object()) throw ValueError(EDIT_DIMENSIONS_INVALID);
  const std::size_t output_index = gpt_image2_canonical_size_index(size_of(*image_size));
  const auto quality_index = settings_quality(settings);
  if (!quality_index) throw ValueError(SETTINGS_INVALID);
  std::int64_t total = GPT_IMAGE2_OUTPUT_NANOS[output_index][*quality_index];
  for (const PixelSize& input : input_images) {
    const std::size_t index = gpt_image2_canonical_size_index(input);
    // An input above the largest output area is priced as the tallest
    // canonical size, not as the widest.
    total +=
        input.width * input.height > GPT_IMAGE2_MAX_PIXELS ? GPT_IMAGE2_INPUT_NANOS[2] : GPT_IMAGE2_INPUT_NANOS[index];
  }
  // One cent is 10,000,000 nano-dollars, and adding half of that before the division rounds half
  // up. The smallest total in the present tables, 11,000,000, already gives 1, so the floor
  // matters only if prices drop.
  return internal::tier_text(std::max<std::int64_t>(1, (total + 5'000'000) / 10'000'000));
}

std::string native_gpt_image2_pricing_tier(const core::Mapping& params, std::optional<PixelSize> image, bool editing) {
  // The quality is compared as given, so "High" is refused here although
  // native_gpt_image2_settings accepts it.
  const std::string quality = text_or(params, "quality", "medium");
  const auto quality_index = index_of(GPT_IMAGE2_QUALITIES, quality);
  if (!quality_index) throw ValueError("GPT Image 2 quality has no reviewed pricing tier");
  std::string aspect = internal::lower(core::strip_text(text_or(params, "aspect_ratio", "auto")));
  // Empty text counts as auto here; gpt_image2_request_size refuses it.
  if (aspect.empty()) aspect = "auto";
  const bool known_image = image && image->width > 0 && image->height > 0;
  if (editing && aspect == "auto" && !known_image) {
    throw ValueError("GPT Image 2 auto framing requires resolved image dimensions");
  }
  const PixelSize size =
      providers::fal_gpt_image_size(aspect, text_or(params, "resolution", "1K"), known_image ? image : std::nullopt);
  // The size must equal a canonical one; there is no fallback to a covering size as in the edit
  // tier.
  const auto found = std::find(GPT_IMAGE2_CANONICAL_SIZES.begin(), GPT_IMAGE2_CANONICAL_SIZES.end(), size);
  if (found == GPT_IMAGE2_CANONICAL_SIZES.end())
    throw ValueError("GPT Image 2 dimensions have no reviewed pricing tier");
  const auto size_index = static_cast<std::int64_t>(found - GPT_IMAGE2_CANONICAL_SIZES.begin());
  // 1920x1080 at medium quality is 3 * 3 + 1 = 10.
  return internal::tier_text(size_index * static_cast<std::int64_t>(GPT_IMAGE2_QUALITIES.size()) +
                             static_cast<std::int64_t>(*quality_index));
}

}  // namespace tessary::managed
