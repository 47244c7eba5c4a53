// overlay_nodes.hpp — Video Text Overlay and Video Negative Space.
//
// Text Overlay draws its caption once into a transparent PNG in
// "<cache>/video/overlays", named by the digest of the trimmed text, the font
// parameter and the size, so the same caption is drawn once for every
// workflow; the clip gains an overlay step over its whole length, rendered
// later. Text is laid out with Pango (centred lines, bidi, glyph fallback)
// and drawn with cairo: white fill, a black outline of alpha 175.
//
// Fonts (`overlay_font`): the named font file, a file of that name in the
// system's font folders, or a family fontconfig knows by exactly that name;
// then DejaVu Sans Bold; then the system's default sans-serif. A font that
// cannot be loaded is never an error, the next candidate is used. A chosen
// file is drawn from a private font set holding it (and DejaVu for glyphs it
// lacks), so another installed font of the same family never stands in.
//
// Negative Space scores the cells of a grid over sampled frames by their
// grey standard deviation and records the calmest cell in the clip's
// metadata; the plan and the clip's identity stay as they were.
//
// Handlers run on item threads; drawing is serialised inside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/value.hpp"
#include "executor/node_context.hpp"

namespace tessary::video {

core::Value video_text_overlay_handler(executor::NodeContext& context, const core::Mapping& params,
                                       const core::Mapping& inputs);
core::Value video_negative_space_handler(executor::NodeContext& context, const core::Mapping& params,
                                         const core::Mapping& inputs);

// The font a caption is drawn with.
struct OverlayFont {
  std::filesystem::path file;  // empty: the system's default sans-serif
  int pixel_size = 0;
};

// The first candidate of `name` (trimmed; skipped when empty), DejaVu Sans
// Bold, the system default, that loads as a scalable font.
OverlayFont overlay_font(std::string_view name, int pixel_size);

struct CaptionStyle {
  int stroke = 1;   // outline width in pixels
  int padding = 4;  // transparent margin around the outlined text
};

// The PNG bytes of `text` drawn centre-aligned line by line in `font`, white
// with a black outline of alpha 175, on a transparent image fitting it with
// the padding. ValueError when the image would exceed 16384 pixels a side.
std::string caption_png(std::string_view text, const OverlayFont& font, const CaptionStyle& style);

}  // namespace tessary::video
