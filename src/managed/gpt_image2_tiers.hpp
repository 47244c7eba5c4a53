// gpt_image2_tiers.hpp — the settings and pricing tiers of managed GPT Image
// 2 generations.
//
// GPT Image 2 is quoted under three contracts, each recomputed from the node
// when the run starts so that what is sent is what was priced:
// - the customer bucket contract: canonical settings holding the exact
//   request size, and a tier from the resolution bucket, the quality and the
//   number of input images;
// - the exact edit contract: a tier that is the price in US cents, summed
//   in integer nano-dollars (10^-9 US dollars) from the output price of the
//   covering canonical size and one input price per input image;
// - the earlier contract of plans without image settings: a tier from the
//   provider's own semantic size and the quality.
//
// The request size is computed here, apart from the provider's semantic size
// (providers/gpt_image_size.hpp): lengths go to the 16-pixel grid with halves
// to even, the area is raised to 655,360 pixels and then lowered to
// 8,294,400, and the aspect is kept within 3:1. Raising and lowering are
// exact integer comparisons, so a size never lands one grid step short of a
// bound through rounding.
//
// Every refusal is a ValueError with the fixed message quoted below. Pure
// functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "providers/gpt_image_size.hpp"

namespace tessary::managed {

using providers::PixelSize;

inline constexpr std::array<std::string_view, 1> GPT_IMAGE2_MODELS{"gpt-image-2"};
inline constexpr std::array<std::string_view, 3> GPT_IMAGE2_QUALITIES{"low", "medium", "high"};
inline constexpr std::array<std::string_view, 3> GPT_IMAGE2_BUCKETS{"1K", "2K", "4K"};
// The canonical sizes every price is kept for, smallest index first.
inline constexpr std::array<PixelSize, 6> GPT_IMAGE2_CANONICAL_SIZES{
    {{1024, 768}, {1024, 1024}, {1024, 1536}, {1920, 1080}, {2560, 1440}, {3840, 2160}}};
inline constexpr std::int64_t GPT_IMAGE2_MIN_PIXELS = 655'360;
inline constexpr std::int64_t GPT_IMAGE2_MAX_PIXELS = 8'294'400;
inline constexpr std::int64_t GPT_IMAGE2_MAX_INPUTS = 16;

// Output price of one image in nano-dollars, by canonical size and quality.
inline constexpr std::array<std::array<std::int64_t, 3>, 6> GPT_IMAGE2_OUTPUT_NANOS{{
    {5'000'000, 37'000'000, 145'000'000},
    {6'000'000, 53'000'000, 211'000'000},
    {5'000'000, 42'000'000, 165'000'000},
    {5'000'000, 40'000'000, 158'000'000},
    {7'000'000, 56'000'000, 222'000'000},
    {12'000'000, 101'000'000, 401'000'000},
}};
// Price of one input image in nano-dollars, by canonical size.
inline constexpr std::array<std::int64_t, 6> GPT_IMAGE2_INPUT_NANOS{6'000'000,  9'000'000,  13'000'000,
                                                                    13'000'000, 12'000'000, 12'000'000};

struct GptImage2RequestSize {
  PixelSize size;
  std::string resolution_bucket;
};

// The exact request size of the `resolution` (bucket, default "1K") and
// `aspect_ratio` (default "auto": the source's ratio clamped to 1/3..3, else
// 4/3) parameters. ValueErrors "GPT Image 2 resolution bucket is invalid",
// "GPT Image 2 aspect ratio is invalid", "GPT Image 2 output dimensions are
// invalid".
GptImage2RequestSize gpt_image2_request_size(const core::Mapping& params, std::optional<PixelSize> source);

// {`image_size`, `resolution_bucket`, `quality`, `num_images` 1,
// `output_format` "jpeg", `sync_mode` false}. ValueError "GPT Image 2
// settings are invalid" for another model, a count other than 1, a sync
// request, an unknown quality or a format other than JPEG; the request
// size's messages.
core::Json native_gpt_image2_settings(std::string_view model, const core::Mapping& params,
                                      std::optional<PixelSize> source = std::nullopt);

// The customer bucket tier. ValueErrors "GPT Image 2 input count is
// invalid" (another model, a count outside 0..16), "GPT Image 2 settings are
// invalid" (an unknown bucket or quality).
std::string native_gpt_image2_settings_tier(std::string_view model, const core::Json& settings,
                                            std::int64_t input_count = 0);

// The index of the canonical size that prices `size`: among the sizes whose
// area covers it, the nearest in aspect (ties to the smaller), else 5.
// ValueError "GPT Image 2 edit input dimensions are invalid" for sides below 1.
std::size_t gpt_image2_canonical_size_index(PixelSize size);

// The exact edit tier: the price in cents of the output at the settings'
// `image_size` and `quality` plus every input image (the node's image, then
// its references), rounded half up, at least 1. ValueErrors "GPT Image 2
// edit input count is invalid" (another model, not 1..16 inputs), "GPT Image
// 2 edit input dimensions are invalid", "GPT Image 2 settings are invalid".
std::string native_gpt_image2_exact_edit_tier(std::string_view model, const core::Json& settings,
                                              const std::vector<PixelSize>& input_images);

// The earlier tier of plans without image settings. ValueErrors "GPT Image 2
// quality has no reviewed pricing tier", "GPT Image 2 auto framing requires
// resolved image dimensions", "GPT Image 2 dimensions have no reviewed
// pricing tier", and the semantic size's own messages.
std::string native_gpt_image2_pricing_tier(const core::Mapping& params, std::optional<PixelSize> image, bool editing);

}  // namespace tessary::managed
