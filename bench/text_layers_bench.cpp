// Compositor text and the storyboard board against the library work they
// come down to, each pair measured side by side in the same run:
// - render_text_layer of 2,000 characters in 20 lines against FreeType alone
//   rendering the same glyphs at the same positions into one plane (goal
//   1.3x);
// - wrapped_lines ("words", 200,000 characters, a 600-pixel box) against one
//   HarfBuzz shaping of the whole text (goal 3x);
// - the catalogue of the installed fonts against opening face 0 of each of
//   its files with FreeType, one after the other (goal 1.2x);
// - render_storyboard (24 frames, 1024 x 1024 stills, 1920 x 1080) against
//   its OpenCV work alone (the float conversion of the part of each still
//   its image region shows, the warp, the fills) and the FreeType glyphs of
//   its texts (goal 1.5x).
// Fonts come from the Debian packages scripts/setup installs.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "bench_support.hpp"
#include "creative/compositor_state.hpp"
#include "creative/font_catalog.hpp"
#include "creative/storyboard_render.hpp"
#include "creative/text_layers.hpp"
#include "creative/text_layout.hpp"
#include "graph/storyboard_ports.hpp"

namespace tessary {
namespace {

using core::Json;
using creative::FontCatalog;

// The references open this very file, while the measured code asks its catalogue for "DejaVu Sans"
// in the same folder. Both sides must draw one font, or the ratios would compare different glyphs.
constexpr const char* FACE = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The function-local static is constructed on the first call and lives until the process ends, so
// callers may keep the reference or take its address.
const FontCatalog& dejavu_catalog() {
  static const FontCatalog catalog({"/usr/share/fonts/truetype/dejavu"});
  return catalog;
}

// One FreeType face and its HarfBuzz font for the references.
struct Face {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  hb_font_t* font = nullptr;
  explicit Face(int pixel_size) {
    FT_Init_FreeType(&library);
    FT_New_Face(library, FACE, 0, &face);
    // The size has to be set before the HarfBuzz font is created, because that font takes its
    // scale from the face's current size.
    FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(pixel_size));
    font = hb_ft_font_create_referenced(face);
    // Matches the FT_LOAD_NO_HINTING in draw_glyphs, so the advances used for placing belong to
    // the same unhinted outlines that get drawn.
    hb_ft_font_set_load_flags(font, FT_LOAD_NO_HINTING);
  }
  ~Face() {
    // Released in reverse order of creation: the HarfBuzz font holds its own reference to the
    // face, and the face belongs to the library.
    hb_font_destroy(font);
    FT_Done_Face(face);
    FT_Done_FreeType(library);
  }
};

// A glyph index of the face (not a character code) with its pen position in pixels, y growing
// downwards to the baseline.
struct Placed {
  unsigned glyph;
  double x, y;
};

// The glyphs of `lines` shaped once, at their positions: line i's baseline
// at y0 + i x advance.
std::vector<Placed> placed_glyphs(Face& face, const std::vector<std::string>& lines, double x0, double y0,
                                  double advance) {
  std::vector<Placed> out;
  // FreeType metrics are in 1/64 pixel. Adding the ascender below makes y0 the top of the first
  // line, with the baseline that much lower.
  const double ascender = face.face->size->metrics.ascender / 64.0;
  hb_buffer_t* buffer = hb_buffer_create();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Shaping turns the buffer's text into glyphs, so it must be emptied before it can take the
    // next line. Reusing it saves an allocation per line.
    hb_buffer_clear_contents(buffer);
    hb_buffer_add_utf8(buffer, lines[i].data(), static_cast<int>(lines[i].size()), 0, -1);
    // Fills in direction, script and language from the text just added; hb_shape needs a
    // direction, and clearing the buffer has dropped the previous one.
    hb_buffer_guess_segment_properties(buffer);
    hb_shape(face.font, buffer, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
    const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
    double pen = x0;
    for (unsigned g = 0; g < count; ++g) {
      // After shaping, codepoint holds the glyph index. x_offset shifts this glyph alone, while
      // x_advance moves the pen for those after it: an advance of 640 is 10 pixels. The values are
      // copied because the arrays belong to the buffer.
      out.push_back(
          {infos[g].codepoint, pen + positions[g].x_offset / 64.0, y0 + static_cast<double>(i) * advance + ascender});
      pen += positions[g].x_advance / 64.0;
    }
  }
  hb_buffer_destroy(buffer);
  return out;
}

// FreeType alone: each glyph rendered at its sub-pixel position and kept by
// its largest coverage in one 8-bit plane.
void draw_glyphs(Face& face, const std::vector<Placed>& glyphs, cv::Mat& plane) {
  for (const Placed& g : glyphs) {
    const double fx = std::floor(g.x);
    const double fy = std::floor(g.y);
    // The whole pixels place the bitmap and the remainder, in 1/64 pixel, shifts the outline
    // before it is rendered. FreeType's y axis points up, hence the minus: y = 22.25 gives row 22
    // and a delta of -16, a quarter pixel down.
    FT_Vector delta{static_cast<FT_Pos>(std::lround((g.x - fx) * 64)),
                    static_cast<FT_Pos>(-std::lround((g.y - fy) * 64))};
    FT_Set_Transform(face.face, nullptr, &delta);
    // A glyph that fails to load is left out and the rest are still drawn.
    if (FT_Load_Glyph(face.face, g.glyph, FT_LOAD_NO_HINTING | FT_LOAD_RENDER) != 0) continue;
    const FT_Bitmap& bitmap = face.face->glyph->bitmap;
    const int left = static_cast<int>(fx) + face.face->glyph->bitmap_left;
    // bitmap_top counts upwards from the baseline to the bitmap's first row, so it is subtracted
    // to get a row of the plane.
    const int top = static_cast<int>(fy) - face.face->glyph->bitmap_top;
    for (int y = 0; y < static_cast<int>(bitmap.rows); ++y) {
      if (top + y < 0 || top + y >= plane.rows) continue;
      std::uint8_t* row = plane.ptr<std::uint8_t>(top + y);
      for (int x = 0; x < static_cast<int>(bitmap.width); ++x) {
        if (left + x < 0 || left + x >= plane.cols) continue;
        // Rows of the bitmap are pitch bytes apart, which can exceed its width. Taking the maximum
        // keeps overlapping glyphs from adding up past full coverage.
        row[left + x] = std::max(row[left + x], bitmap.buffer[y * bitmap.pitch + x]);
      }
    }
  }
  // The transform stays on the face until replaced. Clearing it matters where the same face is
  // shaped again after drawing, as the storyboard reference does.
  FT_Set_Transform(face.face, nullptr, nullptr);
}

// Returns exactly `length` ASCII bytes, so bytes and characters agree. Each index starts 7
// characters further into the 71-character sentence, wrapping round: index 1 begins with "ws
// every". Neighbouring lines therefore differ.
std::string sample_line(std::size_t index, std::size_t length) {
  static const std::string words = "Kiv draws every storyboard frame with the same text layer renderer, so ";
  std::string out;
  for (std::size_t i = 0; out.size() < length; ++i) out.push_back(words[(index * 7 + i) % words.size()]);
  return out;
}

void BM_RenderTextLayer(benchmark::State& state) {
  std::vector<std::string> lines;
  std::string content;
  for (std::size_t i = 0; i < 20; ++i) {
    lines.push_back(sample_line(i, 100));
    // No newline after the last line, which keeps the text at 20 lines instead of adding an empty
    // one.
    content += lines.back() + (i + 1 < 20 ? "\n" : "");
  }
  creative::Layer layer = creative::Layer::with_id("t");
  layer.kind = "text";
  layer.text.font_family = "DejaVu Sans";
  layer.text.content = content;
  layer.text.wrap_mode = "manual";
  // Given as a fraction: on the 1080-pixel-high canvas it comes to 24 pixels, the size the
  // reference face is opened at. Change it together with `pixels`.
  layer.text.font_size = 24.0 / 1080.0;
  layer.text.wrap_width = 1.0;
  const int pixels = 24;
  // 24 x 1.2 = 28.8, rounded to 29 pixels per line, so the reference plane is 580 rows high.
  const int advance = static_cast<int>(std::nearbyint(pixels * 1.2));
  Face face(pixels);
  // Shaped once outside the timed part: the reference pays for clearing the plane and rendering
  // glyphs, not for layout.
  const std::vector<Placed> glyphs = placed_glyphs(face, lines, 0.0, 0.0, advance);
  bench::alternate_pair(
      state,
      [&] {
        benchmark::DoNotOptimize(creative::render_text_layer(layer, 1920, 1080, std::nullopt, &dejavu_catalog()));
      },
      [&] {
        cv::Mat plane(advance * 20, 1920, CV_8UC1, cv::Scalar(0));
        draw_glyphs(face, glyphs, plane);
        benchmark::DoNotOptimize(plane.data);
      });
}
BENCHMARK(BM_RenderTextLayer)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_WrapWords(benchmark::State& state) {
  std::string text;
  // Each piece is 98 bytes with its space, so the loop stops at 2,041 pieces or 200,018 bytes, and
  // the resize cuts it to the exact length.
  for (std::size_t i = 0; text.size() < 200000; ++i) text += sample_line(i, 97) + " ";
  text.resize(200000);
  creative::TextSettings settings;
  settings.font_family = "DejaVu Sans";
  const creative::TextFont font = creative::resolved_font(settings, 24, dejavu_catalog());
  Face face(24);
  bench::alternate_pair(
      state, [&] { benchmark::DoNotOptimize(creative::wrapped_lines(font, text, 600.0, 0.0, "words")); },
      [&] {
        hb_buffer_t* buffer = hb_buffer_create();
        hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), 0, -1);
        hb_buffer_guess_segment_properties(buffer);
        hb_shape(face.font, buffer, nullptr, 0);
        unsigned count = 0;
        benchmark::DoNotOptimize(hb_buffer_get_glyph_positions(buffer, &count));
        hb_buffer_destroy(buffer);
      });
}
BENCHMARK(BM_WrapWords)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FontCatalog(benchmark::State& state) {
  const std::vector<std::filesystem::path> folders = creative::font_directories();
  std::vector<std::string> files;
  {
    // This catalogue only supplies the paths and is gone before timing starts; the measured side
    // builds a new one on each run.
    const FontCatalog catalog(folders);
    for (const auto& file : catalog.files()) files.push_back(file.path);
  }
  state.counters["files"] = static_cast<double>(files.size());
  FT_Library library = nullptr;
  FT_Init_FreeType(&library);
  bench::alternate_pair(
      state, [&] { benchmark::DoNotOptimize(FontCatalog(folders).families().size()); },
      [&] {
        std::size_t named = 0;
        for (const auto& path : files) {
          FT_Face face = nullptr;
          // Files FreeType cannot open are skipped. Counting the family names gives the loop a
          // result the compiler has to keep.
          if (FT_New_Face(library, path.c_str(), 0, &face) == 0) {
            named += face->family_name != nullptr;
            FT_Done_Face(face);
          }
        }
        benchmark::DoNotOptimize(named);
      });
  FT_Done_FreeType(library);
}
BENCHMARK(BM_FontCatalog)->UseManualTime()->Unit(benchmark::kMillisecond);

// A 6 x 4 grid standing in for the board layout: image on the upper part of
// each cell, number and timing in a row under it, title and description below.
creative::BoardGeometry grid(const Json& board, double, double) {
  // Positions are fractions of the canvas, so the two size arguments go unused. Frame 8 falls in
  // column 2, row 1, at x = 0.337, y = 0.255. Four rows hold 24 frames; a 25th would start at y =
  // 0.99.
  creative::BoardGeometry out;
  const Json& frames = board.at("frames");
  for (std::size_t i = 0; i < frames.size(); ++i) {
    creative::BoardCell cell;
    cell.frame_id = frames[i].at("frame_id").get<std::string>();
    const double x = 0.01 + static_cast<double>(i % 6) * (0.98 / 6);
    const double y = 0.01 + static_cast<double>(i / 6) * (0.98 / 4);
    const double w = 0.98 / 6 - 0.01;
    const double h = 0.98 / 4 - 0.01;
    cell.cell = {x, y, w, h};
    cell.regions["image_box"] = {x + 0.004, y + 0.008, w - 0.008, h * 0.6};
    cell.regions["image"] = cell.regions["image_box"];
    cell.regions["number"] = {x + 0.004, y + h * 0.62, w * 0.3, h * 0.12};
    cell.regions["timing"] = {x + w * 0.6, y + h * 0.62, w * 0.38, h * 0.12};
    cell.regions["title"] = {x + 0.004, y + h * 0.74, w - 0.008, h * 0.12};
    cell.regions["description"] = {x + 0.004, y + h * 0.86, w - 0.008, h * 0.12};
    out.cells.push_back(std::move(cell));
  }
  return out;
}

void BM_RenderStoryboard(benchmark::State& state) {
  Json raw = {{"frames", Json::array()}, {"style", {{"radius", 12}, {"border_width", 2}, {"image_radius", 8}}}};
  for (int i = 0; i < 24; ++i) {
    raw["frames"].push_back({{"frame_id", "f" + std::to_string(i)},
                             {"title", "Shot " + std::to_string(i + 1) + " wide"},
                             {"description", "The camera moves in"},
                             {"duration", 2.5}});
  }
  creative::Layer layer = creative::Layer::with_id("g");
  layer.kind = "storyboard";
  layer.storyboard = std::make_shared<const Json>(graph::normalize_storyboard(raw));
  std::vector<image_io::PixelArray> stills;
  creative::StoryboardSources sources;
  for (int i = 0; i < 24; ++i) stills.push_back(bench::test_picture(1024));
  // Pointers are taken only once all stills are in the vector, since a later push_back could move
  // them. The key joins the layer id "g" and the frame id.
  for (int i = 0; i < 24; ++i)
    sources["storyboard.g.f" + std::to_string(i) + ".image"] = &stills[static_cast<std::size_t>(i)];

  // The reference: per frame, the same float conversion and warp of the
  // still, the tile fill, and the glyphs of its four texts.
  const creative::BoardGeometry geometry = grid(*layer.storyboard, 1920, 1080);
  Face title_face(24);
  Face small_face(12);
  bench::alternate_pair(
      state,
      [&] {
        benchmark::DoNotOptimize(
            creative::render_storyboard(layer, 1920, 1080, sources, nullptr, grid, &dejavu_catalog()));
      },
      [&] {
        cv::Mat surface(1080, 1920, CV_8UC4, cv::Scalar(255, 255, 255, 255));
        for (std::size_t i = 0; i < geometry.cells.size(); ++i) {
          const auto& cell = geometry.cells[i];
          const cv::Rect tile(static_cast<int>(cell.cell.x * 1920), static_cast<int>(cell.cell.y * 1080),
                              static_cast<int>(cell.cell.width * 1920), static_cast<int>(cell.cell.height * 1080));
          cv::Mat tile_raster(tile.size(), CV_8UC4, cv::Scalar(36, 32, 32, 255));
          const auto& image = cell.regions.at("image");
          const cv::Size size(static_cast<int>(image.width * 1920), static_cast<int>(image.height * 1080));
          // Only the part of the still that covers the image region.
          const double scale = std::max(size.width / 1024.0, size.height / 1024.0);
          // For a 279 x 152 region the scale is 279 / 1024 = 0.272, so the full width and 558 + 2
          // = 560 of 1024 rows are needed. The two extra rows leave the interpolation a margin.
          const int seen_width = std::min(1024, static_cast<int>(std::ceil(size.width / scale)) + 2);
          const int seen_height = std::min(1024, static_cast<int>(std::ceil(size.height / scale)) + 2);
          const cv::Rect seen((1024 - seen_width) / 2, (1024 - seen_height) / 2, seen_width, seen_height);
          cv::Mat still(1024, 1024, CV_8UC4, stills[i].data());
          cv::Mat floats;
          still(seen).convertTo(floats, CV_32FC4, 1.0 / 255.0);
          // Scales the crop and puts its centre on the region's centre. In the same example the
          // vertical shift is 76 - 280 x 0.272, about -0.29 pixel.
          const cv::Matx23d map(scale, 0, size.width / 2.0 - seen_width / 2.0 * scale, 0, scale,
                                size.height / 2.0 - seen_height / 2.0 * scale);
          cv::Mat warped;
          cv::warpAffine(floats, warped, cv::Mat(map), size, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
          cv::Mat bytes;
          warped.convertTo(bytes, CV_8UC4, 255.0);
          // The minimum keeps the target rectangle inside the tile; at these sizes the whole 279 x
          // 152 image fits in the 294 x 253 tile.
          bytes.copyTo(tile_raster(
              cv::Rect(6, 8, std::min(size.width, tile.width - 6), std::min(size.height, tile.height - 8))));
          cv::Mat plane(tile.size(), CV_8UC1, cv::Scalar(0));
          draw_glyphs(title_face, placed_glyphs(title_face, {"Shot " + std::to_string(i + 1) + " wide"}, 6, 150, 29),
                      plane);
          draw_glyphs(small_face, placed_glyphs(small_face, {"The camera moves in"}, 6, 180, 14), plane);
          // Two strings make two lines, with tops at 120 and 149. Shaping is timed here, unlike in
          // the text layer reference.
          draw_glyphs(title_face, placed_glyphs(title_face, {"01", "00:02.50"}, 6, 120, 29), plane);
          tile_raster.copyTo(surface(tile & cv::Rect(0, 0, 1920, 1080)));
        }
        benchmark::DoNotOptimize(surface.data);
      });
}
BENCHMARK(BM_RenderStoryboard)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tessary

int main(int argc, char** argv) {
  tessary::bench::RecordingReporter reporter;
  if (!tessary::bench::run_benchmarks(&argc, argv, reporter)) return 1;
  using tessary::bench::print_pair_ratio;
  // Google Benchmark appends "/manual_time" to benchmarks registered with UseManualTime, so the
  // names looked up here must carry it.
  print_pair_ratio(reporter, "BM_RenderTextLayer/manual_time", "text layer / FreeType glyphs alone", 1.3);
  print_pair_ratio(reporter, "BM_WrapWords/manual_time", "words wrapping / one HarfBuzz shaping", 3.0);
  print_pair_ratio(reporter, "BM_FontCatalog/manual_time", "font catalogue / FreeType face 0 of each file", 1.2);
  print_pair_ratio(reporter, "BM_RenderStoryboard/manual_time", "storyboard board / its OpenCV and FreeType work", 1.5);
  benchmark::Shutdown();
  return 0;
}
