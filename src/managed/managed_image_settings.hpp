// managed_image_settings.hpp — the canonical creative settings and pricing
// tiers of managed image generations, for every image model family.
//
// A managed image generation is quoted from the exact provider arguments
// that decide the picture (without prompt and media) and an integer tier
// indexing the operation's price table. When the run starts both are
// recomputed here from the node's parameters and source image and must
// equal what the user reviewed. Operations with and without input images
// have separate price tables, so their tiers are separate number spaces.
//
// The family of a model is the first of this order that holds it: GPT Image
// 2, Starter customer image, GPT Image 2.5, Krea, Recraft V2, Nano Banana
// Pro and 2, Recraft V4, and Seedream for every other model. The GPT Image
// 2.5 and Krea settings are the ones the own-key fal requests send
// (providers/native_image_settings.hpp), so a managed and an own-key request
// of the same parameters ask for the same thing.
//
// Every refusal is a ValueError with its family's fixed message, quoted
// below; the plan check passes it through unchanged. Pure functions; any
// thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "managed/gpt_image2_tiers.hpp"
#include "managed/starter_image_settings.hpp"
#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::providers {
class GptImage25;
}  // namespace tessary::providers

namespace tessary::managed {

inline constexpr std::array<std::string_view, 2> GPT_IMAGE25_MODELS{"gpt-image-2.5-flare", "gpt-image-2.5-sunburst"};
inline constexpr std::array<std::string_view, 4> KREA_SETTINGS_MODELS{"krea-2-large", "krea-2-medium",
                                                                     "krea-2-medium-turbo", "krea-2-turbo-open"};
// The sizes of krea-2-turbo-open, in tier order.
inline constexpr std::array<std::string_view, 6> KREA_OPEN_SIZES{"square_hd",     "square",
                                                                "portrait_4_3",  "portrait_16_9",
                                                                "landscape_4_3", "landscape_16_9"};
inline constexpr std::array<std::string_view, 2> RECRAFT_V2_MODELS{"recraft-v2", "recraftv2"};
inline constexpr std::array<std::string_view, 6> RECRAFT_SETTINGS_MODELS{
    "recraft-v4", "recraft-v4.1", "recraft-v4-pro", "recraft-v4.1-pro", "recraft-v4.1-utility",
    "recraft-v4.1-utility-pro"};
inline constexpr std::array<std::string_view, 2> NANO_SETTINGS_MODELS{"nano-banana-pro", "nano-banana-2"};
inline constexpr std::array<std::string_view, 3> RECRAFT_V2_STYLES{"any", "realistic_image", "digital_illustration"};

// A Recraft V2 size parameter and the `image_size` it sends: a named size,
// or {width, height} when `width` is not zero.
struct RecraftV2Size {
  std::string_view parameter;
  std::string_view named;
  std::int64_t width = 0;
  std::int64_t height = 0;
};
inline constexpr std::array<RecraftV2Size, 12> RECRAFT_V2_SIZES{{
    {"1:1", "square_hd"},
    {"4:3", "landscape_4_3"},
    {"3:4", "portrait_4_3"},
    {"16:9", "landscape_16_9"},
    {"9:16", "portrait_16_9"},
    {"3:2", "", 1536, 1024},
    {"2:3", "", 1024, 1536},
    {"1024x1024", "", 1024, 1024},
    {"1365x1024", "", 1365, 1024},
    {"1024x1365", "", 1024, 1365},
    {"1536x1024", "", 1536, 1024},
    {"1024x1536", "", 1024, 1536},
}};

enum class ImageFamily : std::uint8_t {
  GPT_IMAGE2,
  STARTER,
  GPT_IMAGE25,
  KREA,
  RECRAFT_V2,
  NANO,
  RECRAFT_V4,
  SEEDREAM,
};

// The family of a model (Seedream for any model no other family holds).
ImageFamily image_family(std::string_view model) noexcept;

// The settings of `model` from the node's parameters and source image
// (its size), dispatched by family.
core::Json native_image_settings(const providers::GptImage25& gpt, std::string_view model, const core::Mapping& params,
                                 std::optional<PixelSize> source = std::nullopt);
// The tier of `settings` for `input_count` input images, dispatched by
// family.
std::string native_image_settings_tier(std::string_view model, const core::Json& settings, std::int64_t input_count);

// Nano Banana Pro and 2. Settings: ValueError "Nano settings are invalid"
// for a count or tolerance that is no whole number. Tier: "Nano input count
// is invalid" (outside 0..14), "Nano resolution is invalid", "Nano settings
// are invalid".
core::Json native_nano_settings(std::string_view model, const core::Mapping& params);
std::string native_nano_settings_tier(std::string_view model, const core::Json& settings, std::int64_t input_count);

// Recraft V2: "Recraft V2 image settings are invalid"; any input image
// "Recraft V2 text contract does not accept images".
core::Json native_recraft_v2_settings(const core::Mapping& params);
// Recraft V4 family: the colour rule's messages; any input image "Recraft
// text contract does not accept images".
core::Json native_recraft_settings(const core::Mapping& params);

// Seedream: the fal request arguments without prompt, sync mode, image
// limit and safety checker. Tier: "Seedream settings are invalid" for
// settings without a whole `num_images`, "Seedream input count is invalid"
// for a negative count.
core::Json native_seedream_settings(std::string_view model, const core::Mapping& params);
std::string native_seedream_settings_tier(std::string_view model, const core::Json& settings,
                                          std::int64_t input_count);

// Krea tier. "Unsupported Krea settings model", "Krea reference count is
// invalid" (negative, or above 10 references), "Krea Turbo Open settings are
// invalid" (input images, an unknown size), "Krea settings are invalid"
// (settings without a whole `num_images`).
std::string native_krea_settings_tier(std::string_view model, const core::Json& settings, std::int64_t input_count);

// GPT Image 2.5: the own-key settings, refusing a sync request with "GPT
// Image 2.5 managed settings are invalid". Tier: "GPT Image 2.5 input count
// is invalid" (another model, a count outside 0..16), "GPT Image 2.5
// managed settings are invalid" (settings it cannot read).
core::Json native_gpt_image25_managed_settings(const providers::GptImage25& gpt, std::string_view model,
                                               const core::Mapping& params, std::optional<PixelSize> source = std::nullopt);
std::string native_gpt_image25_settings_tier(std::string_view model, const core::Json& settings,
                                             std::int64_t input_count);

}  // namespace tessary::managed
