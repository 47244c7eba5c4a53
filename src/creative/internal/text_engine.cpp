#include "creative/internal/text_engine.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fribidi.h>
#include <hb-ft.h>
#include <hb.h>

#include "core/error.hpp"
#include "core/outside_file.hpp"
#include "core/text_rules.hpp"
#include "creative/font_catalog.hpp"
#include "creative/font_faces.hpp"

namespace tessary::creative::internal {
namespace {

// A font file mapped read-only for as long as a face reads it.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  MappedFile& operator=(MappedFile&& other) noexcept {
    if (this != &other) {
      release();
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ~MappedFile() { release(); }

  // Regular files only: a FIFO or device named like a font is never waited
  // on, and nothing above the size cap is mapped.
  static std::optional<MappedFile> open(const std::string& path) {
    const core::OutsideFile font =
        core::open_outside_file(path, {.max_bytes = MAX_FONT_FILE_BYTES, .links = core::Links::follow});
    std::optional<MappedFile> out;
    if (font && font.version.size > 0) {
      const auto size = static_cast<std::size_t>(font.version.size);
      void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, font.fd.get(), 0);
      if (data != MAP_FAILED) {
        out.emplace();
        out->data_ = data;
        out->size_ = size;
      }
    }
    return out;
  }

  const unsigned char* data() const noexcept { return static_cast<const unsigned char*>(data_); }
  std::size_t size() const noexcept { return size_; }

 private:
  void release() noexcept {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Whether the first face of the font bytes is TrueType or OpenType (not a
// WOFF or Type 1 file, which FreeType reads and HarfBuzz does not) with a
// table directory and tables that lie within them.
bool tables_fit(const unsigned char* bytes, std::size_t size) {
  constexpr std::uint32_t TRUETYPE = 0x00010000;
  constexpr std::uint32_t APPLE_TRUETYPE = 0x74727565;  // "true"
  constexpr std::uint32_t OPENTYPE = 0x4F54544F;        // "OTTO"
  std::uint32_t flavor = 0;
  const bool fit = first_face_tables(std::string_view(reinterpret_cast<const char*>(bytes), size), flavor).has_value();
  return fit && (flavor == TRUETYPE || flavor == APPLE_TRUETYPE || flavor == OPENTYPE);
}

// One glyph as FreeType rendered it at one size and sub-pixel offset:
// coverage bytes (a one-bit bitmap widened to 0 and 255), row-major, and the
// bitmap's place relative to the pen's whole pixel. A glyph FreeType could
// not load is kept empty, so it is skipped again without asking.
struct RenderedGlyph {
  int left = 0;
  int top = 0;
  int width = 0;
  int rows = 0;
  std::vector<std::uint8_t> coverage;
};

// What decides a rendered glyph's bytes besides its face: the pixel size,
// the glyph index and the pen's offset inside its pixel in 64ths.
struct GlyphKey {
  int pixel_size = 0;
  unsigned glyph = 0;
  int offset_x = 0;
  int offset_y = 0;
  bool operator==(const GlyphKey&) const = default;
};

struct GlyphKeyHash {
  std::size_t operator()(const GlyphKey& key) const noexcept {
    std::uint64_t h = static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.pixel_size));
    h = h * 0x9E3779B97F4A7C15ULL ^ key.glyph;
    h = h * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(key.offset_x);
    h = h * 0x9E3779B97F4A7C15ULL ^ static_cast<std::uint32_t>(key.offset_y);
    return static_cast<std::size_t>(h ^ (h >> 29));
  }
};

struct OpenFace {
  MappedFile file;
  FT_Face face = nullptr;
  hb_font_t* font = nullptr;
  int pixel_size = 0;
  // Glyphs this face rendered, at any size; see `ThreadFaces::glyph`.
  std::unordered_map<GlyphKey, RenderedGlyph, GlyphKeyHash> glyphs;
};

// The calling thread's FreeType library and open faces.
class ThreadFaces {
 public:
  ThreadFaces() {
    if (FT_Init_FreeType(&library_) != 0) library_ = nullptr;
  }
  ~ThreadFaces() {
    clear();
    if (library_ != nullptr) FT_Done_FreeType(library_);
  }
  ThreadFaces(const ThreadFaces&) = delete;
  ThreadFaces& operator=(const ThreadFaces&) = delete;

  FT_Library library() const noexcept { return library_; }

  // The glyph of `open` (already at `key.pixel_size`) rendered at the key's
  // offset, from this thread's cache when it was rendered before; valid
  // until the next call. Rendering is a pure function of the face and the
  // key, so a cached glyph has the bytes a new rendering would have. Every
  // service worker thread keeps its own cache, so each stays small: at most
  // MAX_GLYPH_BYTES over all faces (past that it starts again), and glyphs
  // above MAX_KEPT_GLYPH_BYTES (display sizes, where drawing the bitmap
  // costs as much as rendering it) are never kept.
  const RenderedGlyph& glyph(OpenFace& open, const GlyphKey& key) {
    if (auto found = open.glyphs.find(key); found != open.glyphs.end()) return found->second;
    RenderedGlyph rendered = render(open, key);
    if (rendered.coverage.size() > MAX_KEPT_GLYPH_BYTES) {
      unkept_ = std::move(rendered);
      return unkept_;
    }
    const std::size_t bytes = rendered.coverage.size() + sizeof(RenderedGlyph) + sizeof(GlyphKey);
    if (glyph_bytes_ + bytes > MAX_GLYPH_BYTES) {
      for (auto& [path, face] : faces_) face.glyphs.clear();
      glyph_bytes_ = 0;
    }
    glyph_bytes_ += bytes;
    return open.glyphs.emplace(key, std::move(rendered)).first->second;
  }

  // The face of `request` at its size; the built-in face when the file
  // cannot be read.
  OpenFace& face(const FaceRequest& request) {
    if (library_ == nullptr) throw RuntimeError("The text renderer could not start");
    if (request.pixel_size < 1 || request.pixel_size > MAX_PIXEL_SIZE)
      throw ValueError("Text size is too large to draw");
    OpenFace* open = find_or_open(request.path);
    if (open != nullptr && !sized(*open, request.pixel_size)) {
      // A damaged file that opened but cannot be sized draws as the built-in face.
      open = nullptr;
    }
    if (open == nullptr) {
      open = find_or_open(std::string());
      if (open == nullptr) throw RuntimeError("The built-in text face could not be opened");
      if (!sized(*open, request.pixel_size)) throw ValueError("Text size is too large to draw");
    }
    return *open;
  }

 private:
  static constexpr std::size_t MAX_OPEN_FACES = 24;
  static constexpr std::size_t MAX_GLYPH_BYTES = 2u << 20;
  static constexpr std::size_t MAX_KEPT_GLYPH_BYTES = 16u << 10;

  static RenderedGlyph render(OpenFace& open, const GlyphKey& key) {
    RenderedGlyph out;
    FT_Vector delta{key.offset_x, key.offset_y};
    FT_Set_Transform(open.face, nullptr, &delta);
    const bool loaded = FT_Load_Glyph(open.face, key.glyph, FT_LOAD_NO_HINTING | FT_LOAD_RENDER) == 0;
    FT_Set_Transform(open.face, nullptr, nullptr);
    if (!loaded) return out;
    const FT_GlyphSlot slot = open.face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    out.left = slot->bitmap_left;
    out.top = slot->bitmap_top;
    out.width = static_cast<int>(bitmap.width);
    out.rows = static_cast<int>(bitmap.rows);
    out.coverage.assign(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.rows), 0);
    const bool gray = bitmap.pixel_mode == FT_PIXEL_MODE_GRAY;
    const bool mono = bitmap.pixel_mode == FT_PIXEL_MODE_MONO;
    for (int y = 0; y < out.rows; ++y) {
      const unsigned char* src = bitmap.buffer + static_cast<std::ptrdiff_t>(y) * bitmap.pitch;
      std::uint8_t* row = out.coverage.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(out.width);
      if (gray) {
        std::memcpy(row, src, static_cast<std::size_t>(out.width));
      } else if (mono) {
        for (int x = 0; x < out.width; ++x) row[x] = (src[x >> 3] & (0x80 >> (x & 7))) ? 255 : 0;
      }
    }
    return out;
  }
  // FreeType's largest nominal size.
  static constexpr int MAX_PIXEL_SIZE = 0xFFFF;

  static bool sized(OpenFace& open, int pixel_size) {
    if (open.pixel_size == pixel_size) return true;
    if (FT_Set_Pixel_Sizes(open.face, 0, static_cast<FT_UInt>(pixel_size)) != 0) {
      open.pixel_size = 0;
      return false;
    }
    open.pixel_size = pixel_size;
    hb_ft_font_changed(open.font);
    return true;
  }

  // The face of the file at `path` (the built-in face for an empty path),
  // opened once per thread; null when it cannot be read, is damaged or
  // HarfBuzz cannot read it.
  OpenFace* find_or_open(const std::string& path) {
    if (auto found = faces_.find(path); found != faces_.end()) return found->second.face ? &found->second : nullptr;
    if (faces_.size() >= MAX_OPEN_FACES) clear();
    OpenFace open;
    const unsigned char* bytes = builtin_face_data();
    std::size_t size = builtin_face_size();
    if (!path.empty()) {
      auto file = MappedFile::open(path);
      if (file) {
        open.file = std::move(*file);
        bytes = open.file.data();
        size = open.file.size();
      } else {
        bytes = nullptr;
      }
    }
    if (bytes != nullptr && tables_fit(bytes, size) &&
        FT_New_Memory_Face(library_, bytes, static_cast<FT_Long>(size), 0, &open.face) == 0) {
      if (!FT_IS_SCALABLE(open.face)) {
        FT_Done_Face(open.face);
        open.face = nullptr;
      }
    } else {
      open.face = nullptr;
    }
    if (open.face != nullptr) {
      // The HarfBuzz font takes a reference of its own, and drops it at once
      // for a face it refuses; this face's own reference keeps the face (and
      // the font's functions that read it) alive until `release`.
      open.font = hb_ft_font_create_referenced(open.face);
      // Unhinted advances: glyphs sit at sub-pixel positions.
      hb_ft_font_set_load_flags(open.font, FT_LOAD_NO_HINTING);
      // A face HarfBuzz refused has no glyphs to shape: never used.
      if (hb_face_get_glyph_count(hb_font_get_face(open.font)) == 0) release(open);
    }
    if (open.face == nullptr) open.file = MappedFile();
    auto [it, inserted] = faces_.emplace(path, std::move(open));
    return it->second.face ? &it->second : nullptr;
  }

  // The HarfBuzz font first (it may read the face as it goes), then the face,
  // both before the file they read is unmapped.
  static void release(OpenFace& open) noexcept {
    if (open.font != nullptr) hb_font_destroy(open.font);
    if (open.face != nullptr) FT_Done_Face(open.face);
    open.font = nullptr;
    open.face = nullptr;
  }

  void clear() {
    for (auto& [path, open] : faces_) release(open);
    faces_.clear();
    glyph_bytes_ = 0;
  }

  FT_Library library_ = nullptr;
  std::size_t glyph_bytes_ = 0;
  RenderedGlyph unkept_;
  std::unordered_map<std::string, OpenFace> faces_;
};

ThreadFaces& thread_faces() {
  thread_local ThreadFaces faces;
  return faces;
}

thread_local hb_buffer_t* t_buffer = nullptr;

hb_buffer_t* thread_buffer() {
  struct Holder {
    ~Holder() {
      if (t_buffer != nullptr) hb_buffer_destroy(t_buffer);
    }
  };
  thread_local Holder holder;
  if (t_buffer == nullptr) t_buffer = hb_buffer_create();
  hb_buffer_clear_contents(t_buffer);
  return t_buffer;
}

// A run of one embedding level, in logical positions [start, end).
struct LevelRun {
  std::size_t start = 0;
  std::size_t end = 0;
  int level = 0;
};

// The direction runs of one line, in visual order.
std::vector<LevelRun> direction_runs(const std::u32string& text, bool visual) {
  std::vector<LevelRun> runs;
  if (text.empty()) return runs;
  bool all_ltr = true;
  for (char32_t c : text) {
    // Below the Hebrew block nothing is right-to-left or directional control.
    if (c >= 0x0590) {
      all_ltr = false;
      break;
    }
  }
  if (all_ltr) {
    runs.push_back({0, text.size(), 0});
    return runs;
  }
  const auto length = static_cast<FriBidiStrIndex>(text.size());
  std::vector<FriBidiCharType> types(text.size());
  std::vector<FriBidiBracketType> brackets(text.size());
  std::vector<FriBidiLevel> levels(text.size());
  const auto* chars = reinterpret_cast<const FriBidiChar*>(text.data());
  fribidi_get_bidi_types(chars, length, types.data());
  fribidi_get_bracket_types(chars, length, types.data(), brackets.data());
  FriBidiParType direction = FRIBIDI_PAR_ON;
  if (fribidi_get_par_embedding_levels_ex(types.data(), brackets.data(), length, &direction, levels.data()) == 0) {
    runs.push_back({0, text.size(), 0});
    return runs;
  }
  std::size_t start = 0;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || levels[i] != levels[start]) {
      runs.push_back({start, i, static_cast<int>(levels[start])});
      start = i;
    }
  }
  if (!visual) return runs;
  // Reverse every sequence of runs at each level and above, highest first.
  int highest = 0;
  int lowest_odd = 255;
  for (const auto& run : runs) {
    highest = std::max(highest, run.level);
    if (run.level % 2 == 1) lowest_odd = std::min(lowest_odd, run.level);
  }
  for (int level = highest; level >= lowest_odd && level > 0; --level) {
    for (std::size_t i = 0; i < runs.size();) {
      if (runs[i].level < level) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < runs.size() && runs[j].level >= level) ++j;
      std::reverse(runs.begin() + static_cast<std::ptrdiff_t>(i), runs.begin() + static_cast<std::ptrdiff_t>(j));
      i = j;
    }
  }
  return runs;
}

// Shapes one run of `text` in its context; the buffer holds the glyphs in
// visual order, clusters indexing `text`.
hb_buffer_t* shape_run(OpenFace& face, const std::u32string& text, const LevelRun& run) {
  hb_buffer_t* buffer = thread_buffer();
  hb_buffer_set_cluster_level(buffer, HB_BUFFER_CLUSTER_LEVEL_MONOTONE_CHARACTERS);
  hb_buffer_add_utf32(buffer, reinterpret_cast<const std::uint32_t*>(text.data()), static_cast<int>(text.size()),
                      static_cast<unsigned>(run.start), static_cast<int>(run.end - run.start));
  hb_buffer_set_direction(buffer, run.level % 2 == 1 ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
  hb_buffer_guess_segment_properties(buffer);
  hb_shape(face.font, buffer, nullptr, 0);
  return buffer;
}

constexpr double UNIT = 64.0;  // HarfBuzz positions of an FT font are 26.6

void blend_glyph(const RenderedGlyph& glyph, int left, int top, const CoveragePlane& plane) {
  const int x0 = std::max(0, left);
  const int x1 = std::min(plane.width, left + glyph.width);
  const int y0 = std::max(0, top);
  const int y1 = std::min(plane.height, top + glyph.rows);
  if (x0 >= x1 || y0 >= y1) return;
  const std::ptrdiff_t step = plane.pixel_step;
  const std::ptrdiff_t row_step = plane.row_step != 0 ? plane.row_step : plane.width * step;
  if (plane.span_left != nullptr) {
    for (int y = y0; y < y1; ++y) {
      plane.span_left[y] = std::min(plane.span_left[y], x0);
      plane.span_right[y] = std::max(plane.span_right[y], x1);
    }
  }
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* src = glyph.coverage.data() + static_cast<std::ptrdiff_t>(y - top) * glyph.width - left;
    std::uint8_t* row = plane.data + static_cast<std::ptrdiff_t>(y) * row_step;
    for (int x = x0; x < x1; ++x) {
      const unsigned value = src[x];
      if (value == 0) continue;
      std::uint8_t& target = row[x * step];
      const unsigned old = target;
      target = old == 0 ? static_cast<std::uint8_t>(value)
                        : static_cast<std::uint8_t>(old + value - (old * value + 127) / 255);
    }
  }
}

}  // namespace

std::optional<std::vector<FontTable>> first_face_tables(std::string_view font, std::uint32_t& flavor) {
  constexpr std::uint32_t COLLECTION_TAG = 0x74746366;  // "ttcf"
  if (font.size() < SFNT_HEADER_BYTES) return std::nullopt;
  std::uint64_t face = 0;
  if (be32(font, 0) == COLLECTION_TAG) {
    if (font.size() < 16 || be32(font, 8) == 0) return std::nullopt;
    face = be32(font, 12);
    if (face + SFNT_HEADER_BYTES > font.size()) return std::nullopt;
  }
  flavor = be32(font, face);
  const std::uint32_t count = be16(font, face + 4);
  if (count == 0 || count > MAX_FONT_TABLES) return std::nullopt;
  if (face + SFNT_HEADER_BYTES + std::uint64_t{count} * SFNT_ENTRY_BYTES > font.size()) return std::nullopt;
  std::vector<FontTable> tables;
  tables.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t entry = face + SFNT_HEADER_BYTES + std::uint64_t{i} * SFNT_ENTRY_BYTES;
    const std::uint64_t offset = be32(font, entry + 8);
    const std::uint64_t length = be32(font, entry + 12);
    if (offset > font.size() || length > font.size() - offset) return std::nullopt;
    tables.push_back({be32(font, entry), font.substr(offset, length)});
  }
  std::sort(tables.begin(), tables.end(), [](const FontTable& a, const FontTable& b) { return a.tag < b.tag; });
  for (std::size_t i = 1; i < tables.size(); ++i) {
    if (tables[i].tag == tables[i - 1].tag) return std::nullopt;
  }
  return tables;
}

std::optional<FaceNames> read_face_names(const std::string& path) {
  std::optional<MappedFile> file;
  const unsigned char* data = builtin_face_data();
  std::size_t size = builtin_face_size();
  if (!path.empty()) {
    file = MappedFile::open(path);
    if (!file) return std::nullopt;
    data = file->data();
    size = file->size();
  }
  FT_Library library = thread_faces().library();
  if (library == nullptr) return std::nullopt;
  FT_Face face = nullptr;
  // Only the names are read here, by FreeType alone: a ".woff" file (what
  // the page is served) qualifies as one, FreeType checking its tables as it
  // inflates them; any other file must hold a face that drawing would use.
  const bool woff = path.ends_with(".woff") && size >= 4 && std::memcmp(data, "wOFF", 4) == 0;
  if ((!woff && !tables_fit(data, size)) ||
      FT_New_Memory_Face(library, data, static_cast<FT_Long>(size), 0, &face) != 0) {
    return std::nullopt;
  }
  std::optional<FaceNames> names;
  if (FT_Set_Pixel_Sizes(face, 0, 12) == 0) {
    names.emplace();
    if (face->family_name != nullptr) names->family = face->family_name;
    if (face->style_name != nullptr) names->style = face->style_name;
  }
  FT_Done_Face(face);
  return names;
}

CodePoints decode_utf8(std::string_view text) {
  CodePoints out;
  out.text.reserve(text.size());
  out.offsets.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t length = core::next_code_point(text, i, c);
    out.text.push_back(c);
    out.offsets.push_back(i);
    i += length;
  }
  out.offsets.push_back(text.size());
  return out;
}

double face_ascender(const FaceRequest& request) {
  OpenFace& face = thread_faces().face(request);
  return static_cast<double>(face.face->size->metrics.ascender) / UNIT;
}

double shaped_width(const FaceRequest& request, const std::u32string& text) {
  if (text.empty()) return 0.0;
  OpenFace& face = thread_faces().face(request);
  std::int64_t total = 0;
  for (const auto& run : direction_runs(text, false)) {
    hb_buffer_t* buffer = shape_run(face, text, run);
    unsigned count = 0;
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    for (unsigned i = 0; i < count; ++i) total += positions[i].x_advance;
  }
  return static_cast<double>(total) / UNIT;
}

LogicalAdvances logical_advances(const FaceRequest& request, const std::u32string& text) {
  LogicalAdvances out;
  out.in_context.assign(text.size(), 0.0);
  out.at_line_end.assign(text.size(), 0.0);
  if (text.empty()) return out;
  OpenFace& face = thread_faces().face(request);
  std::vector<int> glyphs_of(text.size(), 0);
  for (const auto& run : direction_runs(text, false)) {
    hb_buffer_t* buffer = shape_run(face, text, run);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    for (unsigned i = 0; i < count; ++i) {
      const std::size_t cluster = std::min<std::size_t>(infos[i].cluster, text.size() - 1);
      out.in_context[cluster] += positions[i].x_advance / UNIT;
      if (++glyphs_of[cluster] == 1) {
        out.at_line_end[cluster] = hb_font_get_glyph_h_advance(face.font, infos[i].codepoint) / UNIT;
      }
    }
  }
  // A cluster of several glyphs (or none) keeps its shaped advance.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (glyphs_of[i] != 1) out.at_line_end[i] = out.in_context[i];
  }
  return out;
}

void draw_line(const FaceRequest& request, const std::u32string& line, double x, double y, double spacing,
               const CoveragePlane& plane) {
  if (line.empty()) return;
  ThreadFaces& faces = thread_faces();
  OpenFace& face = faces.face(request);
  const double baseline = y + static_cast<double>(face.face->size->metrics.ascender) / UNIT;
  double pen = x;
  bool first_cluster = true;
  for (const auto& run : direction_runs(line, true)) {
    hb_buffer_t* buffer = shape_run(face, line, run);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    for (unsigned i = 0; i < count; ++i) {
      if (i == 0 || infos[i].cluster != infos[i - 1].cluster) {
        if (!first_cluster) pen += spacing;
        first_cluster = false;
      }
      const double gx = pen + positions[i].x_offset / UNIT;
      const double gy = baseline - positions[i].y_offset / UNIT;
      pen += positions[i].x_advance / UNIT;
      const double fx = std::floor(gx);
      const double fy = std::floor(gy);
      if (fx < -1e7 || fx > 1e7 || fy < -1e7 || fy > 1e7) continue;
      const GlyphKey key{request.pixel_size, infos[i].codepoint, static_cast<int>(std::lround((gx - fx) * UNIT)),
                         static_cast<int>(-std::lround((gy - fy) * UNIT))};
      const RenderedGlyph& glyph = faces.glyph(face, key);
      if (glyph.coverage.empty()) continue;
      blend_glyph(glyph, static_cast<int>(fx) + glyph.left, static_cast<int>(fy) - glyph.top, plane);
    }
  }
}

}  // namespace tessary::creative::internal
