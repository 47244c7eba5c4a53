// value_text.hpp — the text form of a loosely typed document value, safe for
// values of any depth.
//
// Palette and material settings read colours, names and choices from JSON
// members that may hold anything. A list or object is never a valid colour
// or name, but its text still appears in messages; the JSON writer recurses
// once per level, so a container nested deeper than `MAX_TEXT_DEPTH` levels
// is written as "[...]" or "{...}" instead. Pure; any thread may call it.
#pragma once

#include <string>

#include "core/json_text.hpp"

namespace tessary::creative::internal {

inline constexpr int MAX_TEXT_DEPTH = 64;

// `core::text_of`, with deep containers shortened as above.
std::string value_text(const core::Json& value);

}  // namespace tessary::creative::internal
