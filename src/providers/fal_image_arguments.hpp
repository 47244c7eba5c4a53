// fal_image_arguments.hpp — the model tables and small argument rules the fal
// image nodes share: how many references each fal image editor takes, the
// Seedream models with their endpoints, aliases, sizes and request
// arguments, LoRA adapters, and the size, resolution and colour conversions
// of GPT Image, Nano Banana, LoRA and Recraft requests.
//
// They live here, below the nodes, because the managed runs of the account
// build the same requests from them. Everything is pure: no input or output,
// no state; any thread may call anything. Every refusal is a ValueError with
// the fixed message quoted below, raised before a caller uploads anything or
// sends a paid request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "core/value.hpp"
#include "net/public_url.hpp"

namespace tessary::providers {

class FalExtendedModels;

// -- Reference capacities of the fal image editors

// One editor's capacity: how many reference images it takes after the
// primary image; nothing for no fixed limit.
struct ReferenceCapacity {
  std::string model;
  std::optional<std::int64_t> additional;
};

// The extended edit models' capacities first, then the fixed rows, which
// replace an extended row of the same id in its place.
std::vector<ReferenceCapacity> fal_image_editor_reference_capacities(const FalExtendedModels& extended);

// The capacity of `model`; nothing for an unknown model or an unlimited one.
std::optional<std::int64_t> fal_image_editor_reference_capacity(const FalExtendedModels& extended,
                                                                std::string_view model);

// ValueError "{model} accepts at most {capacity} additional reference(s)
// after the primary image. Disconnect the unavailable References sockets."
// when `count` exceeds the capacity; nothing for an unknown or unlimited
// model.
void validate_fal_image_editor_references(const FalExtendedModels& extended, std::string_view model,
                                          std::int64_t count);

// -- Seedream

// The four Seedream ids, newest first.
inline constexpr std::array<std::string_view, 4> SEEDREAM_MODEL_IDS{"seedream-v5-pro", "seedream-v5-lite",
                                                                    "seedream-v4.5", "seedream-v4"};

using EndpointTable = std::array<std::pair<std::string_view, std::string_view>, 4>;

inline constexpr EndpointTable SEEDREAM_DEFAULT_IMAGE_SIZES{{
    {"seedream-v5-pro", "auto_1K"},
    {"seedream-v5-lite", "auto_2K"},
    {"seedream-v4.5", "auto_4K"},
    {"seedream-v4", "auto_4K"},
}};

// The named sizes every Seedream model accepts.
inline constexpr std::array<std::string_view, 6> SEEDREAM_NAMED_IMAGE_SIZES{
    "square", "square_hd", "portrait_4_3", "landscape_4_3", "portrait_16_9", "landscape_16_9"};

// The value beside `key` in a table, or nothing.
std::optional<std::string_view> table_value(const EndpointTable& table, std::string_view key) noexcept;

// Whether `model` is one of the four Seedream ids.
bool is_seedream_id(std::string_view model) noexcept;

// A model's size choices: the named sizes, then its own "auto" sizes; empty
// for a model that is no Seedream id.
std::vector<std::string_view> seedream_model_size_choices(std::string_view model);

// The sixteen saved endpoint names of the Seedream models ("bytedance/
// seedream/{version}/edit" and ".../text-to-image", with and without
// "fal-ai/"), each with its Seedream id.
const std::vector<std::pair<std::string, std::string_view>>& seedream_model_aliases();

// The Seedream id of an alias; any other text unchanged.
std::string seedream_alias_model(std::string_view value);

// The model of a Seedream request: the value's text form, "seedream-v5-lite"
// when it is absent, null or empty, an alias replaced by its Seedream id.
std::string seedream_model_id(std::string_view value);
std::string seedream_model_id(const core::Value* value);

// "png" or "jpeg": Seedream 5 Pro returns the requested format lower-cased
// when it is one of the two (else "png"); every other model returns "png".
// An absent or null request reads as `fallback`.
std::string seedream_provider_format(std::string_view model, const core::Value* requested,
                                     std::string_view fallback = "png");

// The fal arguments of a Seedream request, in fal's order: `prompt`
// (trimmed), `image_size` (the parameter when the model offers it, else the
// model's default), `num_images` (1..6), `sync_mode`,
// `enable_safety_checker`, `image_urls` when given; then `output_format` for
// Seedream 5 Pro or `max_images` 1 for the others; `seed` (0 or more) for
// Seedream 4 and 4.5; `enhance_prompt_mode` ("fast" or "standard") for
// Seedream 4.
core::Json seedream_arguments(std::string_view model, const core::Mapping& params, std::string_view prompt,
                              const std::vector<std::string>* image_urls = nullptr);
// The creative members of the same request, in the same order: without
// `prompt`, `sync_mode`, `enable_safety_checker`, `image_urls` and
// `max_images`. The settings a Seedream generation is quoted from.
core::Json seedream_settings(std::string_view model, const core::Mapping& params);

// -- LoRA adapters

// The required LoRA family of a LoRA model, or nothing.
std::optional<std::string_view> fal_lora_family(std::string_view model) noexcept;

// Whether an IP address literal is globally routable (see net/public_url.hpp).
using net::is_global_ip_literal;

// The LoRA weights of a LoRA model, each {`path`, `scale`}: the descriptors
// of the `lora` input (one mapping, or a list) followed by the items of the
// `loras` parameter. An empty list for a model outside the LoRA table.
// ValueErrors "Add at least one compatible LoRA before running this model.",
// "A LoRA generation supports at most 16 adapters.", and per descriptor n
// "LoRA {n} is invalid.", "LoRA {n} is for {family}, but {model} requires
// {required}.", "LoRA {n} requires a public HTTPS URL without credentials or
// fragments.", "LoRA {n} scale must be between 0 and 2.".
core::Json fal_lora_weights(const core::Mapping& params, std::string_view model, const core::Mapping* inputs = nullptr);

inline constexpr std::size_t FAL_LORA_LIMIT = 16;

// -- Sizes, resolutions, colours

// The resolution word: the value upper-cased (fallback "1K"); Nano Banana
// Pro takes only "1K", "2K" or "4K" and reads anything else as "1K".
std::string fal_resolution(std::string_view model, const core::Value* value);

// The fal size preset of a LoRA aspect ratio ("square_hd" for anything not
// in the table, "auto" included).
std::string fal_lora_image_size(std::string_view aspect);

// The size of a GPT Image 1.5, 1 or 1-mini request: "1:1", "3:2" and "2:3"
// by the table, another explicit aspect "1024x1024"; "auto" stays "auto"
// when editing and for every model but "gpt-image-1.5", which gets
// "1024x1024".
std::string fal_legacy_gpt_image_size(std::string_view aspect, bool editing, std::string_view model);

// {`r`, `g`, `b`} of a HEX colour (a value's text form): the text trimmed, leading "#" dropped,
// three digits doubled. ValueErrors "{label} must be a 3 or 6 digit HEX
// color." and "{label} must be a valid HEX color." (only hexadecimal digits
// count).
core::Json recraft_rgb(std::string_view text, std::string_view label);

// The longest prompt Recraft V3 accepts, in characters (code points).
inline constexpr std::size_t RECRAFT_V3_PROMPT_LIMIT = 1000;

}  // namespace tessary::providers
