// managed_video_settings.hpp — the canonical settings and pricing tiers of
// managed video generations (Seedance and Kling, through fal or BytePlus).
//
// When a managed video run starts, its settings and tier are recomputed
// here from the node's parameters and must equal what the user reviewed.
// Three generations of operations price differently:
// - BytePlus operations use the BytePlus execution profiles' settings and
//   tiers;
// - the later fal Seedance operations ("fal_seedance_2_..._to_video_v4",
//   reference "..._v3") have a tier numbering of their own that includes
//   480p, over explicit aspects;
// - every other operation uses the earlier Seedance and Kling codecs; the
//   earlier fal Seedance aspect operations add the aspect to the tier.
// One Seedance arithmetic serves all three. An "auto" aspect is resolved
// before pricing: image operations (and reference operations given a
// source) take the Seedance aspect nearest to the source image, the others
// 16:9.
//
// Every refusal is a ValueError with the fixed message quoted below. Pure
// functions; any thread may call them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "providers/gpt_image_size.hpp"

namespace tessary::providers {
class BytePlusProfiles;
}  // namespace tessary::providers

namespace tessary::managed {

// The Seedance aspects in tier order.
inline constexpr std::array<std::string_view, 6> SEEDANCE_ASPECTS{"21:9", "16:9", "4:3", "1:1", "3:4", "9:16"};

// Whether the id is one of the later fal Seedance operations.
bool is_seedance_v23_operation(std::string_view operation_id) noexcept;

// The earlier codecs: Seedance {`duration` (text), `resolution`,
// `generate_audio`, `aspect_ratio`} ("Invalid Seedance settings") for the
// Seedance models, Kling {`duration`, `generate_audio`, `shot_type`, and for
// kling-v3-pro `negative_prompt` and `cfg_scale`} ("Invalid Kling
// duration", "Invalid Kling settings") for every other model.
core::Json native_video_settings(std::string_view model, const core::Mapping& params);
core::Json native_kling_settings(std::string_view model, const core::Mapping& params);
// (duration - 4) x resolutions x 2 + resolution index x 2 + audio for
// Seedance; (duration - 3) x 2 + audio for Kling.
std::string native_video_settings_tier(std::string_view model, const core::Json& settings);
std::string native_kling_settings_tier(const core::Json& settings);

// The later Seedance settings: the operation must belong to the node's
// model ("Seedance operation does not match the selected model"), durations
// 4 to 15, the later resolutions ("Invalid Seedance settings").
core::Json seedance_v23_settings(std::string_view operation_id, std::string_view model, const core::Mapping& params);
// The later tier over settings that re-derive to themselves with an
// explicit aspect; "Invalid explicit Seedance settings" otherwise.
std::string seedance_v23_tier(std::string_view operation_id, std::string_view model, const core::Json& settings);

// The settings of an operation, its "auto" aspect resolved against the
// source image where the operation prices the aspect. "Invalid BytePlus
// video settings", the codecs' messages, and "Seedance Auto requires a
// verified source image size" for an image operation without a sized source.
core::Json native_video_settings_for_operation(const providers::BytePlusProfiles& byteplus,
                                               std::string_view operation_id, std::string_view model,
                                               const core::Mapping& params,
                                               std::optional<providers::PixelSize> source = std::nullopt);
// The tier of an operation's settings; nothing when BytePlus finds none or
// an earlier aspect operation is asked for an "auto" aspect or a model
// outside the Seedance table.
std::optional<std::string> native_video_settings_tier_for_operation(const providers::BytePlusProfiles& byteplus,
                                                                    std::string_view operation_id,
                                                                    std::string_view model,
                                                                    const core::Json& settings);

}  // namespace tessary::managed
