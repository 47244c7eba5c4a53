// font_faces.hpp — what the compositor editor learns about the face a text
// tile was drawn with, and that face's file as a web font.
//
// The editor shows editable text over a rendered tile, so it needs the face
// the server drew with: its names and ascent (`face_details`), and the face
// itself as WOFF 1.0 (`woff_font`), which browsers load from a URL.
//
// The WOFF writer takes the first face of an OpenType or TrueType file, or
// of a collection ("ttcf", whose first face becomes a font of its own), and
// writes its tables sorted by tag, each zlib-compressed only when that makes
// it smaller and padded to four bytes. Nothing in the tables changes but
// the head table's whole-font checksum, computed again for the font the
// WOFF decodes to; timestamps stay as stored. Everything read from the file
// is checked before use (every offset and length inside the file, no table
// twice, a sane table count), so a damaged or hostile file is refused with a
// ValueError instead of read out of bounds.
//
// Any thread may call these.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessary::creative {

class TextFont;

// WOFF files carry at most this many tables; real fonts have a few dozen.
inline constexpr std::uint32_t MAX_FONT_TABLES = 1024;

struct FaceDetails {
  std::string family;
  std::string style;
  // Distance from the top of a line to its baseline, in pixels at the
  // font's size.
  double ascent = 0.0;
};

// The names of the face's file (the built-in face's when it has none) and
// its ascent. Names are empty when the file can no longer be read.
FaceDetails face_details(const TextFont& font);

// The first face of the font bytes as a WOFF 1.0 file. ValueError "Font
// file is damaged" for anything that is not a whole OpenType, TrueType or
// collection file, and "Font file is too large" for a result beyond 4 GiB.
std::string woff_font(std::string_view font);

// The same for a font file: a regular file only, opened without blocking and
// at most MAX_FONT_FILE_BYTES; none when it cannot be read or re-encoded.
std::optional<std::string> woff_font_file(const std::string& path);

}  // namespace tessary::creative
