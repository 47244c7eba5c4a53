// reference_nodes.hpp — References, Prompt, LoRA Input and Prompt Merger,
// and the bundled preview they share with the image flipper.
//
// These light source nodes feed the generation nodes and call no provider:
// References gathers reference images (paths saved in its `images`
// parameter, then the connected images) into one ordered collection and can
// show them as one grid picture, the bundled preview; Prompt holds a block of
// text; LoRA Input describes one LoRA adapter; Prompt Merger arranges the
// connected prompts around editable connecting segments.
//
// The bundled preview is one opaque 8-bit picture of a grid of cells, each
// the size of the largest image, every image scaled to fit its cell and
// centred on the empty-space colour. Its canvas is checked against the
// image size limit before anything is allocated.
//
// Handlers run on executor item threads; everything here is pure apart from
// the image store the handlers read and write.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"
#include "image_io/image_result.hpp"

namespace tessary::nodes {

graph::NodeDefinitionPtr reference_definition();
graph::NodeDefinitionPtr prompt_definition();
graph::NodeDefinitionPtr lora_input_definition();
graph::NodeDefinitionPtr prompt_merger_definition();

core::Value reference_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);
core::Value prompt_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);
core::Value lora_input_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);
core::Value prompt_merger_handler(graph::NodeContext& context, const core::Mapping& params,
                                  const core::Mapping& inputs);

// The LoRA value of the parameters: {url (trimmed), compatibility ("flux1-dev"
// when empty), scale (as stored), trigger_words, name ("LoRA" when empty)}.
core::Value lora_value(const core::Mapping& params);

// The merged prompt of the connected prompts (see prompt_merger_handler).
std::string merged_prompt(const core::Value* prompts, const core::Value* segments);

// An 8-bit colour as red, green, blue.
using Rgb = std::array<std::uint8_t, 3>;

// The fallback empty-space colour, #17191f.
inline constexpr Rgb DEFAULT_PREVIEW_COLOUR{23, 25, 31};

// A colour written as hexadecimal text: trimmed, leading "#" removed, a
// three-digit form doubled digit by digit; red, green and blue from the
// character pairs 1-2, 3-4 and 5-6, a pair cut short by the end read as far
// as it goes, characters after the sixth ignored. Nothing when a pair is
// empty or holds anything but ASCII hexadecimal digits.
std::optional<Rgb> parse_preview_colour(std::string_view text);

// Rows and columns of the bundled preview of `count` images: `rows` when
// above 0, else the square root of the count rounded half to even (at least
// 1), then at most `count`; columns the count divided by the rows, rounded up.
std::array<std::int64_t, 2> bundled_grid(std::int64_t count, std::int64_t rows);

// The four parameters that shape a bundled preview, in their inspector
// order: `bundled_preview_rows`, `bundled_preview_color`,
// `bundled_preview_requested` (hidden; its help is `requested_help`) and
// `bundled_preview_alpha_color`.
std::vector<graph::ParamSchema> bundled_preview_params(std::string_view requested_help = {});

// The bundled preview of a non-empty, ordered list of images, reading
// `bundled_preview_rows`, `bundled_preview_color` and
// `bundled_preview_alpha_color`. The image size limit's ValueError when the
// canvas would be larger; the store's errors for an image that cannot be read.
image_io::ImageResult bundled_image_preview(graph::NodeContext& context, const core::Mapping& params,
                                            const std::vector<image_io::ImageResult>& images);

}  // namespace tessary::nodes
