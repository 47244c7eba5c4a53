// storyboard_ports.hpp — the storyboard document check and the dynamic input
// ports a storyboard exposes.
//
// A storyboard is a board of 1 to 24 shots ("frames") kept inside a compositor
// state as a layer of kind "storyboard". `normalize_storyboard` checks a raw
// document against every field rule (types, enumerations, bounds, colours,
// unique frame identities) and returns a fresh, complete document: missing
// fields take their defaults, keys come in one fixed order, numbers keep the
// form they arrived in (an integer stays an integer). Normalizing a normalized
// document gives an equal document. Any unknown key anywhere refuses the whole
// document; every failure is a ValueError with a fixed message.
//
// `storyboard_ports` lists, for every frame in order, the three dynamic input
// ports "storyboard.<group id>.<frame id>.<role>" (roles image, title,
// description) with their labels ("01 Image", "01 Title", ...). Graph
// validation and the executor turn them into optional input ports of
// compositor and storyboard nodes.
//
// Documents are `Value`s: objects may be `Mapping`s or `FrozenDict`s and lists
// may be lists or tuples (graph parameters arrive frozen); the normalized
// document uses `Mapping`s and lists. Pure functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::graph {

// Longest frame or group identity, in characters.
inline constexpr std::size_t kMaxStoryboardIdentity = 96;
inline constexpr std::size_t kMaxStoryboardFrames = 24;

// 1 to 96 characters of A-Z, a-z, 0-9, "_" and "-".
bool is_storyboard_identity(std::string_view text) noexcept;

// The normalized document; ValueError with the first broken rule's message.
core::Value normalize_storyboard(const core::Value& raw);
// The same for a JSON document.
core::Json normalize_storyboard(const core::Json& raw);

struct StoryboardPort {
  std::string name;   // "storyboard.<group id>.<frame id>.<role>"
  std::string role;   // "image", "title" or "description"
  std::string label;  // "01 Image"
  bool operator==(const StoryboardPort&) const = default;
};

// The ports of a normalized board, frames in order, roles image, title,
// description. ValueError "Invalid storyboard group identity" for a group id
// that is not a storyboard identity.
std::vector<StoryboardPort> storyboard_ports(std::string_view group_id, const core::Value& board);

}  // namespace tessary::graph
