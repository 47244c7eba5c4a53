// native_image_settings.hpp — the canonical request settings of the GPT
// Image 2.5 and Krea 2 models on fal, shared by the fal nodes and the
// account's managed runs, so a direct and a managed run of the same node
// parameters ask for the same thing.
//
// Each function turns node parameters into the exact fields the provider
// receives, in fal's order, or refuses them with a ValueError quoted below.
// Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "providers/gpt_image25.hpp"
#include "providers/gpt_image_size.hpp"

namespace tessary::providers {

// The proprietary Krea 2 models (style references, styles, moodboards).
bool is_proprietary_krea2(std::string_view model) noexcept;

// GPT Image 2.5 settings: `image_size` (the 2.5 size rule applied to the
// size of `aspect_ratio` and `resolution`, the source's shape deciding
// "auto"), `quality`, `num_images`, `output_format`, `sync_mode` false, and
// `background` unless it is "auto". ValueErrors "Unsupported GPT Image 2.5
// settings model" for another model, "Transparent output requires PNG or
// WebP." for a transparent JPEG, "GPT Image 2.5 managed settings are
// invalid" for another format, a count outside 1..4 or an unknown
// background; the size and quality rules' own messages.
core::Json native_gpt_image25_settings(const GptImage25& gpt, std::string_view model, const core::Mapping& params,
                                       std::optional<PixelSize> source = std::nullopt);

// Krea 2 settings. "krea-2-turbo-open": `image_size`, `acceleration`,
// `enable_prompt_expansion`, `enable_safety_checker`, `num_images`,
// `output_format`, `seed` (0 or more). The proprietary models:
// `aspect_ratio`, `creativity`, `num_images`, `style_reference_strength`,
// `seed`, `styles` (up to 10) and `moodboards` when given. ValueError
// "Unsupported Krea settings model" for any other model.
core::Json native_krea_settings(std::string_view model, const core::Mapping& params);

// What a proprietary Krea 2 request sends: the settings without
// `style_reference_strength`, plus `image_style_references` (one
// {`image_url`, `strength`} per URL) when URLs are given. ValueError "Krea
// style reference strength is missing" when URLs come without a strength.
core::Json native_krea_provider_arguments(const core::Json& settings,
                                          const std::vector<std::string>* reference_urls = nullptr);

}  // namespace tessary::providers
