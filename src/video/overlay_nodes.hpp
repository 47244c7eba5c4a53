// overlay_nodes.hpp — Video Text Overlay and Video Negative Space.
//
// Text Overlay draws its caption once into a transparent PNG in
// "<cache>/video/overlays", named by the digest of the trimmed text, the font
// parameter and the size, so the same caption is drawn once for every
// workflow; the clip gains an overlay step over its whole length, rendered
// later. Text is laid out with Pango (centred lines, bidi, glyph fallback)
// and drawn with cairo: white fill, a black outline of alpha 175.
//
// The font is found by `overlay_font` (caption_fonts.hpp), the lookup the
// Subtitles node shares.
//
// Negative Space scores the cells of a grid over sampled frames by their
// grey standard deviation and records the calmest cell in the clip's
// metadata; the plan and the clip's identity stay as they were.
//
// Handlers run on item threads; drawing is serialised inside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "executor/node_context.hpp"
#include "video/caption_fonts.hpp"
#include "video/node_types.hpp"

namespace tessary::video {

core::Value video_text_overlay_handler(executor::NodeContext& context, const core::Mapping& params,
                                       const core::Mapping& inputs);
core::Value video_negative_space_handler(executor::NodeContext& context, const core::Mapping& params,
                                         const core::Mapping& inputs);

struct CaptionStyle {
  int stroke = 1;   // outline width in pixels
  int padding = 4;  // transparent margin around the outlined text
};

// The PNG bytes of `text` drawn centre-aligned line by line in `font`, white
// with a black outline of alpha 175, on a transparent image fitting it with
// the padding. ValueError when the image would exceed 16384 pixels a side.
std::string caption_png(std::string_view text, const OverlayFont& font, const CaptionStyle& style);

// The local video node types this file handles, declared with their handlers.
std::span<const VideoNodeType> overlay_node_types();

}  // namespace tessary::video
