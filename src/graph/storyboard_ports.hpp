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
// The field tables the check reads are public so the compositor and the layout
// read the same defaults, enumerations and bounds: the default layout, style
// and image records, the enumerations and explicit ranges by field name, and
// `storyboard_fields`, the one record check.
//
// Documents are `Value`s: objects may be `Mapping`s or `FrozenDict`s and lists
// may be lists or tuples (graph parameters arrive frozen); the normalized
// document uses `Mapping`s and lists. Pure functions, callable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_text.hpp"
#include "core/value.hpp"

namespace tessary::graph {

// Longest frame or group identity, in characters.
inline constexpr std::size_t MAX_STORYBOARD_IDENTITY = 96;
inline constexpr std::size_t MAX_STORYBOARD_FRAMES = 24;

// 1 to 96 characters of A-Z, a-z, 0-9, "_" and "-".
bool is_storyboard_identity(std::string_view text) noexcept;

// The normalized document; ValueError with the first broken rule's message.
core::Value normalize_storyboard(const core::Value& raw);
// The same for a JSON document.
core::Json normalize_storyboard(const core::Json& raw);

// The default records, every field in normalized order.
const core::Mapping& storyboard_layout_defaults();
const core::Mapping& storyboard_style_defaults();  // 100 fields
const core::Mapping& storyboard_image_defaults();

// An inclusive range of a numeric field.
struct StoryboardRange {
  double minimum;
  double maximum;
  bool operator==(const StoryboardRange&) const = default;
};

// The allowed texts of every enumerated field (layout, style and image
// records share one table: the style and image `fit` take the same texts).
const std::unordered_map<std::string_view, std::vector<std::string_view>>& storyboard_enumerations();

// The explicitly listed ranges, keyed by field name and shared by the three
// records. Fields without one take theirs from the name's suffix.
const std::unordered_map<std::string_view, StoryboardRange>& storyboard_explicit_bounds();

// The range of `field`: its explicit one, else by suffix ("_size" 1..2048,
// "_weight" 100..900, "_line_height" 0.5..4, "_spacing" -0.25..1), else none.
std::optional<StoryboardRange> storyboard_field_bounds(std::string_view field);

// Checks `raw` against the record kind whose defaults are given; `label`
// ("layout", "style", "image", "overrides") names it in the messages
// "Unknown or invalid <label> fields" and "Invalid <label>.<key>". With
// `sparse` the result holds only the given fields in their order; otherwise
// it is the whole default record with the given values laid over it.
core::Mapping storyboard_fields(const core::Value& raw, const core::Mapping& defaults, std::string_view label,
                                bool sparse = false);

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
