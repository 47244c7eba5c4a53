// starter_image_settings.hpp — the settings and tiers of the Starter
// customer image models (the Nano Banana and Gemini image routes sold to
// every customer).
//
// Each model is a route with its resolutions, whether it thinks, and whether
// it takes the extreme aspects (4:1 to 1:8). Parameters arrive as the web
// interface wrote them, so numbers are read by the interface's own rule
// (`starter_number`); the settings are canonical, that is, deriving them
// from themselves gives them back unchanged, and the tier refuses settings
// that are not.
//
// Every refusal is a ValueError with the fixed message quoted below. Pure
// functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::managed {

inline constexpr std::array<std::string_view, 6> STARTER_CUSTOMER_IMAGE_MODELS{
    "nano-banana",          "nano-banana-lite",       "gemini-2.5-flash-image", "gemini-3.1-flash-lite-image",
    "gemini-3.1-flash-image", "gemini-3-pro-image"};

inline constexpr std::size_t STARTER_SYSTEM_PROMPT_BYTES = 16'384;
inline constexpr std::int64_t STARTER_SEED_MAXIMUM = 2'147'483'647;

// A number as the interface reads it: a whole number, a floating-point
// number, or not-a-number (std::monostate). A boolean is 1 or 0, null is 0,
// numbers stay as they are, text is trimmed (empty is 0) and read as a
// floating-point number when it holds "." or an "e" of either case,
// otherwise as a whole number of ASCII digits; anything else is not a
// number.
using StarterNumber = std::variant<std::monostate, std::int64_t, double>;
StarterNumber starter_number(const core::Value& value);

// The canonical settings of a Starter route. ValueErrors, in check order:
// "Starter customer image settings are invalid", "Starter customer image
// count is invalid", "Starter customer image settings are invalid",
// "Starter customer image resolution is invalid", "Starter customer image
// aspect ratio is invalid", "Starter customer image output format is
// invalid", "Starter customer image safety setting is invalid", "Starter
// customer image system prompt is too large", "Starter customer image seed
// is invalid".
core::Json native_starter_customer_image_settings(std::string_view model, const core::Mapping& params);

// The tier: resolution index x 14 + input count - 1 with inputs (else the
// resolution index), times 4, plus the count - 1. ValueErrors "Starter
// customer image pricing inputs are invalid" (unknown route, inputs outside
// 0..14), "Starter customer image settings are not canonical".
std::string native_starter_customer_image_settings_tier(std::string_view model, const core::Json& settings,
                                                        std::int64_t input_count);

}  // namespace tessary::managed
