// text_engine.hpp — the one place FreeType, HarfBuzz and FriBidi are used.
//
// FreeType objects are not thread-safe, so each thread keeps its own library
// and its own open faces (a few, keyed by file path; the empty path is the
// built-in face). Every call below opens or finds the calling thread's face
// and leaves nothing shared behind, so callers on different threads never
// touch the same FreeType object.
//
// Font files are read through `open_font_file`: a regular file only, opened
// without blocking and checked after opening, at most MAX_FONT_FILE_BYTES,
// mapped read-only; a face whose tables do not fit its file
// (`first_face_tables`), or that HarfBuzz cannot read, is never used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::creative::internal {

// The first face's names of a font file (the built-in face's for an empty
// path); none when it is no readable font.
struct FaceNames {
  std::string family;
  std::string style;
};
std::optional<FaceNames> read_face_names(const std::string& path);

// A line or paragraph as code points with the byte offset of each in its
// UTF-8 text (one more offset: the text's size).
struct CodePoints {
  std::u32string text;
  std::vector<std::size_t> offsets;
};
CodePoints decode_utf8(std::string_view text);

// A face at a pixel size for the calling thread. A path whose file cannot be
// opened falls back to the built-in face; a size the face cannot take is a
// ValueError.
struct FaceRequest {
  std::string path;  // empty: the built-in face
  int pixel_size = 12;
};

// Ascender of the face at its size, in pixels.
double face_ascender(const FaceRequest& face);

// The advance width of `text` shaped as one line (split into direction runs),
// in pixels.
double shaped_width(const FaceRequest& face, const std::u32string& text);

// Per code point of `text` shaped as one paragraph: the advance the shaping
// gave it in context (its cluster's advance on its first code point), and the
// advance it would have at the end of a line (without the pair adjustment
// with what follows it).
struct LogicalAdvances {
  std::vector<double> in_context;
  std::vector<double> at_line_end;
};
LogicalAdvances logical_advances(const FaceRequest& face, const std::u32string& text);

// Draws `line` with its left end at x and the face's ascender line at y into
// a coverage plane (row-major, `width` x `height`), letter spacing added
// between clusters in visual order. Coverage combines as alpha "over".
struct CoveragePlane {
  std::uint8_t* data = nullptr;  // the coverage byte of the top-left pixel
  int width = 0;
  int height = 0;
  std::ptrdiff_t pixel_step = 1;  // bytes from one pixel's coverage to the next
  std::ptrdiff_t row_step = 0;    // bytes from one row to the next (0: width x pixel_step)
  // When given (one entry per row), widened to the columns each row's
  // drawing touched: [span_left, span_right).
  int* span_left = nullptr;
  int* span_right = nullptr;
};
void draw_line(const FaceRequest& face, const std::u32string& line, double x, double y, double spacing,
               const CoveragePlane& plane);

// Big-endian numbers of font data; `at` plus the width lies within `bytes`.
inline std::uint32_t be32(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}
inline std::uint16_t be16(std::string_view bytes, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline constexpr std::size_t SFNT_HEADER_BYTES = 12;
inline constexpr std::size_t SFNT_ENTRY_BYTES = 16;

// One table of a font file's first face: its tag and its bytes.
struct FontTable {
  std::uint32_t tag = 0;
  std::string_view data;
};

// The first face's version tag (`flavor`) and its tables in tag order; none
// when the face's table directory or any table it lists lies outside the
// file, or the directory lists no table, more than MAX_FONT_TABLES or one
// tag twice. FreeType opens such a face anyway (taking table bytes for the
// directory entries it lacks); such a face is never handed to it.
std::optional<std::vector<FontTable>> first_face_tables(std::string_view font, std::uint32_t& flavor);

// The built-in face's bytes (DejaVu Sans).
const unsigned char* builtin_face_data() noexcept;
std::size_t builtin_face_size() noexcept;

}  // namespace tessary::creative::internal
