// solid_color_node.hpp — the Solid Color node and the reading of hex colours.
//
// Solid Color (`solid_color`) is a source: it fills an 8-bit BGRA image of
// the declared size (8..16384 on each side) with one colour written as
// "#RRGGBB" or "#RRGGBBAA" (any number of leading "#", digits in either
// case), in sRGB without a profile, marked as having alpha when the colour
// is not opaque. The size is checked against the free memory before the
// image is allocated.
//
// `hex_color_bgr` reads the six-digit colours other nodes take as
// parameters (Match Color's target and source colours). Pure apart from the
// image store the handler writes to; any thread may call these.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "graph/node_definition.hpp"

namespace tessary::nodes {

graph::NodeDefinitionPtr solid_color_definition();

// ValueError "Color must be a hex colour such as #808080 or #808080ff." for
// a colour that is not exactly six or eight hex digits after its leading "#".
core::Value solid_color_handler(graph::NodeContext& context, const core::Mapping& params, const core::Mapping& inputs);

// Blue, green, red and alpha of a "#RRGGBB" / "#RRGGBBAA" text (alpha 255
// for six digits); the error above otherwise.
std::array<std::uint8_t, 4> solid_color_bgra(std::string_view text);

// (blue, green, red) of `value`'s text form, trimmed, which must be an
// optional "#" and exactly six hex digits; otherwise ValueError "<label>
// must be a six-digit hex colour such as #ACB39B.".
std::array<std::uint8_t, 3> hex_color_bgr(const core::Value& value, std::string_view label);

}  // namespace tessary::nodes
