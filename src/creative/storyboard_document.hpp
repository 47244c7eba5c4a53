// storyboard_document.hpp — per-frame storyboard style and the image keys of
// a compositor state's storyboards.
//
// The document itself is checked by `graph::normalize_storyboard`; what lives
// here is what the board renderer, the layout and the compositor node need on
// top of it:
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

#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace tessary::creative {

struct CompositorState;

// The merged style of `frame` on a normalized `board`.
core::Json frame_style(const core::Json& board, const core::Json& frame);

// ValueError "Invalid storyboard group identity" for a storyboard layer whose
// id is no storyboard identity.
std::vector<std::string> storyboard_image_keys(const CompositorState& state);

// The implementation digest of the "storyboard_model" component at length 16;
// the same within one build, whenever asked.
std::string storyboard_implementation_fingerprint();

}  // namespace tessary::creative
