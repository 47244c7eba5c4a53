// handler_support.hpp — what the local image node handlers share: reading
// their resolved parameters leniently (a missing or mistyped value takes the
// handler's fallback, so the preview routes may pass partial maps), emitting
// progress and warnings, and reading their image inputs and profiles.
//
// Pure apart from the events and the image store; any item thread may call
// these functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "image_io/image_store.hpp"

namespace tessary::nodes {

// A number parameter as a double; `fallback` when absent, not a number or
// not finite.
double number_param(const core::Mapping& params, std::string_view name, double fallback);

// An integer parameter exactly as given; a float truncated toward zero and
// kept within the int64 range; `fallback` when absent, not a number or not
// finite.
std::int64_t integer_param(const core::Mapping& params, std::string_view name, std::int64_t fallback);

// A text parameter; `fallback` when absent or not text.
std::string text_param(const core::Mapping& params, std::string_view name, std::string_view fallback);

// A "node_warning" event carrying `text` as its message and warning.
void emit_warning(const graph::NodeContext& context, const std::string& text);

// The image on a required input port; KeyError when the port is missing.
image_io::ImageResult input_image(const core::Mapping& inputs, std::string_view port);

// The name a result derived from `image` is called after: the source's file
// name without its last extension ("src.png" gives "src"), so a derived
// "<prefix>-<stem>.png" never doubles the extension; `fallback` when that
// leaves nothing (no name, or a name such as ".png").
std::string result_stem(const image_io::ImageResult& image, std::string_view fallback);

// The colour profile the store resolves for an image; nothing when it has
// none or it cannot be read.
std::optional<std::string> icc_bytes(const image_io::ImageStore& store, const image_io::ImageResult& image);

}  // namespace tessary::nodes
