// brainstorm_panel.hpp — the stored form of a brainstorm panel asset.
//
// A brainstorm panel is a mood-board frame of the web interface's canvas: a
// titled, coloured panel with its own viewport holding notes, prompts, images
// and videos placed freely. Before a panel is kept as a reusable asset,
// `validate_brainstorm_asset_panel` accepts only a well-formed panel and
// returns its canonical form:
// - known fields only, in one fixed key order, defaults filled in;
// - every text in Normalization Form C, line ends as LF, control characters
//   other than tab and line feed removed, trimmed where the field says so,
//   then held to its length in characters;
// - numbers finite and within their bounds, keeping the form they arrived in
//   (whole-number fields take only true integers); item rotations folded into
//   [-180, 180), a zero rotation stored as the integer 0;
// - media sources reduced to durable references: an absolute path on this or
//   another computer (never a web, blob, data or preview-proxy address), or a
//   stored result with its content digest.
// Anything else is refused with a BrainstormAssetSchemaError (a ValueError
// kind) whose message names the field; the first failure in a fixed order
// wins: the panel's schema, shrunk flag, title and colour, then every item in
// list order and the duplicate checks, then the viewport, then the remaining
// panel fields in key order, and last the encoded size.
//
// The catalogue of reusable assets receives this function when it is built,
// so the library never depends on creative. Pure: no file is read and no path
// is tested for existence. Callable from any thread.
#pragma once

#include <cstddef>

#include "core/error.hpp"
#include "core/json_text.hpp"

namespace tessary::creative {

TESSARY_ERROR_KIND(BrainstormAssetSchemaError, ValueError);

inline constexpr std::size_t MAX_BRAINSTORM_ITEMS = 1000;
// The canonical panel written as compact UTF-8 JSON may take this many bytes.
inline constexpr std::size_t MAX_BRAINSTORM_PANEL_BYTES = 6291456;

core::Json validate_brainstorm_asset_panel(const core::Json& panel);

}  // namespace tessary::creative
