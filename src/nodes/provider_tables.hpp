// provider_tables.hpp — which node types need a provider key, a local tool or
// may run items in parallel, and the two decorators that attach it.
//
// The tables are fixed data of the catalogue. `with_provider_requirement` and
// `with_item_parallelism` turn a built-in declaration into the definition the
// registry holds: the first sets the requirement fields (a static key field,
// or a key chosen by a parameter's value, and the local tools), the second
// raises the item parallelism of the parallel image providers. Both return a
// changed copy, or the same definition when nothing changes, and never fail
// for a valid definition. Plug-ins pass through neither.
//
// Pure data and functions; any thread may read or call them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "graph/node_definition.hpp"

namespace tessary::nodes {

// Items a parallel provider node may run at once.
inline constexpr std::int64_t PROVIDER_ITEM_PARALLELISM = 8;

using KeyRow = std::pair<std::string_view, std::string_view>;

// Node type -> the settings field of the provider key it needs.
inline constexpr std::array<KeyRow, 22> STATIC_PROVIDER_SECRETS{{
    {"video_fal_text_to_video", "fal_api_key"},
    {"video_fal_image_to_video", "fal_api_key"},
    {"video_byteplus_text_to_video", "byteplus_api_key"},
    {"video_byteplus_image_to_video", "byteplus_api_key"},
    {"video_fal_upscale", "fal_api_key"},
    {"video_fal_frame_interpolation", "fal_api_key"},
    {"fal_sam3_mask", "fal_api_key"},
    {"skin_openai", "openai_api_key"},
    {"openai_text_to_image", "openai_api_key"},
    {"skin_fal", "fal_api_key"},
    {"seedream_image_to_image", "fal_api_key"},
    {"seedream_text_to_image", "fal_api_key"},
    {"fal_text_to_image", "fal_api_key"},
    {"recraft_image_to_image", "recraft_api_key"},
    {"recraft_text_to_image", "recraft_api_key"},
    {"magnific_upscale", "magnific_api_key"},
    {"image_expand", "fal_api_key"},
    {"skin_gemini", "gemini_api_key"},
    {"gemini_text_to_image", "gemini_api_key"},
    {"skin_krea", "krea_api_key"},
    {"krea_text_to_image", "krea_api_key"},
    {"generate_3d", "fal_api_key"},
}};

// The Text Agent's `provider` value -> key field, in this order.
inline constexpr std::array<KeyRow, 4> TEXT_AGENT_PROVIDER_SECRETS{{
    {"openai", "openai_api_key"},
    {"gemini", "gemini_api_key"},
    {"anthropic", "anthropic_api_key"},
    {"fal", "fal_api_key"},
}};

// A unified node's `provider` value -> key field, in this order (all four
// unified nodes, the two video ones included).
inline constexpr std::array<KeyRow, 6> UNIFIED_IMAGE_PROVIDER_SECRETS{{
    {"fal", "fal_api_key"},
    {"openai", "openai_api_key"},
    {"gemini", "gemini_api_key"},
    {"krea", "krea_api_key"},
    {"recraft", "recraft_api_key"},
    {"byteplus", "byteplus_api_key"},
}};

// The node types whose items may run in parallel.
inline constexpr std::array<std::string_view, 14> PARALLEL_IMAGE_PROVIDER_IDS{
    "skin_fal",
    "skin_krea",
    "skin_gemini",
    "skin_openai",
    "image_expand",
    "text_to_image",
    "image_to_image",
    "fal_text_to_image",
    "gemini_text_to_image",
    "openai_text_to_image",
    "recraft_text_to_image",
    "recraft_image_to_image",
    "seedream_text_to_image",
    "seedream_image_to_image",
};

// The node types that need the ffmpeg tools.
inline constexpr std::array<std::string_view, 33> FFMPEG_NODE_IDS{
    "video_trim",
    "video_input",
    "video_speed",
    "video_concat",
    "video_export",
    "video_resize",
    "text_to_video",
    "video_preview",
    "image_to_video",
    "video_beat_cut",
    "video_subtitles",
    "video_auto_grade",
    "video_filler_cut",
    "video_shot_match",
    "video_transcribe",
    "video_crop_rotate",
    "video_fal_upscale",
    "video_scene_split",
    "video_silence_cut",
    "video_auto_reframe",
    "video_folder_input",
    "video_text_overlay",
    "video_negative_space",
    "video_compress_export",
    "video_noise_reduction",
    "video_voice_isolation",
    "video_fal_text_to_video",
    "video_exposure_normalize",
    "video_fal_image_to_video",
    "video_loudness_normalize",
    "video_byteplus_text_to_video",
    "video_byteplus_image_to_video",
    "video_fal_frame_interpolation",
};

// The settings field of a static key requirement, or empty.
std::string_view static_provider_secret(std::string_view type_id) noexcept;

// The definition with `required_secret`, `required_secret_param`,
// `required_secret_values` and `required_capabilities` set from the tables;
// whatever the declaration held in them is replaced.
graph::NodeDefinitionPtr with_provider_requirement(const graph::NodeDefinitionPtr& definition);

// The definition with `parallel_items` raised to PROVIDER_ITEM_PARALLELISM
// when its type is a parallel image provider, it is paid, not slow and runs
// one item at a time; otherwise the same definition.
graph::NodeDefinitionPtr with_item_parallelism(const graph::NodeDefinitionPtr& definition);

}  // namespace tessary::nodes
