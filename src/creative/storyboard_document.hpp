// storyboard_document.hpp — per-frame storyboard style and the image keys of
// a compositor state's storyboards.
//
// The document itself is checked by `graph::normalize_storyboard`; what lives
// here is what the board renderer, the layout and the compositor node need on
// top of it:
// - the field tables `DEFAULTS`, `ENUMS`, `BOUNDS`, `IDENTITY` and the record
//   check `fields`: views of the document check's own tables, never copies,
//   so what the layout falls back to is what the check fills in.
// - `frame_style`: the board style with one frame's overrides laid over it
//   (the override wins); every computation for a frame uses it, while the
//   board heading and caption use the board style alone.
// - `storyboard_image_keys`: the image port names
//   "storyboard.<group id>.<frame id>.image" of every storyboard layer, layers
//   in state order and frames in board order; shot images are bound under
//   these keys.
// - `storyboard_implementation_fingerprint`: 16 lowercase hex digits naming
//   the storyboard implementation, so compositor results cached by an older
//   one are not reused.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json_text.hpp"
#include "graph/storyboard_ports.hpp"

namespace tessary::creative {

struct CompositorState;

// The default records as {"layout": ..., "style": ..., "image": ...}, every
// field in normalized order.
const core::Json& DEFAULTS();
// The allowed texts of each enumerated field.
const std::unordered_map<std::string_view, std::vector<std::string_view>>& ENUMS();
// The explicitly listed ranges by field name; `graph::storyboard_field_bounds`
// adds the ranges that follow from a field's suffix.
const std::unordered_map<std::string_view, graph::StoryboardRange>& BOUNDS();
// Frame and group identities: the whole text matches this pattern.
inline constexpr std::string_view IDENTITY = "[A-Za-z0-9_-]{1,96}";

// `raw` checked against a default record (one of `DEFAULTS`); `label` names
// the record in the messages. See `graph::storyboard_fields`.
core::Json fields(const core::Json& raw, const core::Json& defaults, std::string_view label, bool sparse = false);

// The merged style of `frame` on a normalized `board`.
core::Json frame_style(const core::Json& board, const core::Json& frame);

// ValueError "Invalid storyboard group identity" for a storyboard layer whose
// id is no storyboard identity.
std::vector<std::string> storyboard_image_keys(const CompositorState& state);

// The implementation digest of the "storyboard_model" component at length 16;
// the same within one build, whenever asked.
std::string storyboard_implementation_fingerprint();

}  // namespace tessary::creative
