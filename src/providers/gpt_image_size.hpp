// gpt_image_size.hpp — the output sizes GPT Image 2 and 2.5 requests carry.
//
// `fal_gpt_image_size` turns an aspect ratio and a resolution bucket (1K, 2K,
// 4K) into the pixel size a GPT Image request asks for: sides on the 16-pixel
// grid, at least 655,360 pixels, within 3:1 and at most 3840 a side. The
// GPT Image 2.5 settings (`GptImage25::fal_size`) bring such a size under
// the 2.5 pixel cap and check it; the unified provider nodes use both to hand
// the OpenAI nodes a semantic size.
//
// Pure functions; any thread may call them. Refusals are ValueErrors with
// the fixed messages quoted below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tessary::providers {

struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// The least area of a requested size.
inline constexpr std::int64_t GPT_IMAGE_MIN_PIXELS = 655360;

// The requested size for `aspect` ("W:H", or "auto": the source's width over
// height clamped to 1/3..3, else 4/3) and `resolution` (long edge 1024, 2048
// or 3840 for 1K, 2K, 4K; 1024 otherwise). ValueError "GPT Image 2 requires a
// valid Aspect ratio." for an unreadable aspect, "GPT Image 2 supports aspect
// ratios from 1:3 through 3:1." for one outside those bounds.
PixelSize fal_gpt_image_size(std::string_view aspect, std::string_view resolution,
                             std::optional<PixelSize> source = std::nullopt);

// "<width>x<height>".
std::string size_text(PixelSize size);

// {"width", "height"}: the size as the requests and their settings carry it.
nlohmann::ordered_json size_object(PixelSize size);

}  // namespace tessary::providers
