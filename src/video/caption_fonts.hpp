// caption_fonts.hpp — the fonts of the text burned into video (Text
// Overlay and Subtitles) and the layout of that text.
//
// One lookup serves both (`overlay_font`): the named font file, a file of
// that name in the system's font folders, or a family fontconfig knows by
// exactly that name; then DejaVu Sans Bold; then the system's default
// sans-serif. A font that cannot be loaded is never an error, the next
// candidate is used. Text is laid out by Pango from a font map holding only
// the chosen file (and DejaVu for glyphs it lacks), so another installed
// font of the same family never stands in.
//
// fontconfig's and Pango's shared state is not for concurrent first use:
// `overlay_font` takes `caption_lock()` itself; whoever lays out and draws
// text holds it meanwhile.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

typedef struct _PangoContext PangoContext;
typedef struct _PangoLayout PangoLayout;

namespace tessary::video {

// The font a caption is drawn with.
struct OverlayFont {
  std::filesystem::path file;  // empty: the system's default sans-serif
  int pixel_size = 0;
};

// The first candidate of `name` (trimmed; skipped when empty), DejaVu Sans
// Bold, the system default, that loads as a scalable font.
OverlayFont overlay_font(std::string_view name, int pixel_size);

std::mutex& caption_lock();

struct GObjectRelease {
  void operator()(void* object) const noexcept;
};

// Text laid out in one font, with a Pango context of its own.
struct CaptionLayout {
  std::unique_ptr<PangoContext, GObjectRelease> context;
  std::unique_ptr<PangoLayout, GObjectRelease> layout;
};

// `text` laid out centre-aligned line by line in `font` at its pixel size,
// glyphs antialiased in grey and metrics unhinted. Caption lock held.
CaptionLayout caption_layout(const OverlayFont& font, std::string_view text);

}  // namespace tessary::video
