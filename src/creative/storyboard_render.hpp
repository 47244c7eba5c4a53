// storyboard_render.hpp — drawing one storyboard layer, and the warnings of
// its text.
//
// `render_storyboard` draws a storyboard layer into a surface of the layer's
// size on the canvas (canvas width x scale by canvas height x scale x
// stretch): the group background (its alpha times `group_opacity`), one
// rounded tile per laid-out frame (background, image box, shot image, image
// border, number, title, description, timing, clipped to the frame's corner
// radius, frame border), the heading and caption, the group border and the
// group's rounded corners. The compositor places the surface like any image
// source, with a stretch of 1 (the stretch is already in its height). Every
// raster here is 8-bit BGRA with straight alpha, composited with integer
// straight-alpha "over"; colours are "#RRGGBBAA" texts.
//
// The board's geometry comes from `storyboard_layout` unless a caller passes
// another `BoardLayout`; positions and sizes in it are fractions of the
// surface, and each becomes a pixel rectangle by rounding (ties to even).
//
// `storyboard_warnings` measures every text region of every storyboard layer
// the way the renderer draws it and reports, per frame and role in the order
// number, title, description, timing, a family the catalogue does not offer
// and text that does not fit its region. Neither ever fails for a font or an
// overflow: missing families draw in the catalogue's first family, and text
// is clipped to its region.
//
// A surface larger than four canvases is refused before anything is drawn,
// and every surface and raster passes the canvas guard before it is
// allocated, against the free memory read once per drawing less what the
// drawing holds at the time. Any thread may call these.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "image_io/pixel_array.hpp"

namespace tessary::creative {

class FontCatalog;
struct CompositorState;
struct Layer;

// A rectangle as fractions of the surface.
struct BoardRegion {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// One frame's cell and its regions ("image_box", "image", "title",
// "description", "number", "timing"; each present only when shown).
struct BoardCell {
  std::string frame_id;
  BoardRegion cell;
  std::map<std::string, BoardRegion, std::less<>> regions;
};

struct BoardGeometry {
  std::optional<BoardRegion> heading;
  std::optional<BoardRegion> caption;
  std::vector<BoardCell> cells;
};

// The storyboard layout: the geometry of a normalized board on a surface of
// `width` x `height` pixels.
using BoardLayout = std::function<BoardGeometry(const core::Json& board, double width, double height)>;

struct StoryboardLayout;

// The layout's cells and bands as the renderer's geometry: each region shown
// by the layout under its role name.
BoardGeometry board_geometry(const StoryboardLayout& layout);

// `storyboard_layout` read through `board_geometry`: the layout every board is
// drawn and measured with.
const BoardLayout& storyboard_board_layout();

// Shot images by key "storyboard.<group id>.<frame id>.image" (BGRA, 8 or 16
// bits); texts by key "storyboard.<group id>.<frame id>.<title|description>".
using StoryboardSources = std::map<std::string, const image_io::PixelArray*, std::less<>>;
using StoryboardTexts = std::map<std::string, std::string, std::less<>>;

struct StoryboardWarning {
  std::string group_id;
  std::string frame_id;
  std::string message;  // "Frame <n> <role>: <message>"
  bool operator==(const StoryboardWarning&) const = default;
};

// ValueError "Storyboard group exceeds four canvas areas; reduce its width or
// height" for a surface above four canvas areas. `catalog` null: the process
// catalogue.
image_io::PixelArray render_storyboard(const Layer& layer, int canvas_width, int canvas_height,
                                       const StoryboardSources& sources, const StoryboardTexts* texts,
                                       const BoardLayout& layout = storyboard_board_layout(),
                                       const FontCatalog* catalog = nullptr);

// A rectangle of pixels of a board's surface (the canvas, for a board drawn
// without scaling); empty when its width or height is 0.
struct SurfaceWindow {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool empty() const noexcept { return width <= 0 || height <= 0; }
  bool operator==(const SurfaceWindow&) const = default;
};

// Every surface pixel the shot image under `key` can reach: its image region
// inside its frame's tile and the surface; empty when the board shows no
// image for the key. Pixels outside it do not depend on that image.
SurfaceWindow storyboard_shot_window(const Layer& layer, int canvas_width, int canvas_height, std::string_view key,
                                     const BoardLayout& layout = storyboard_board_layout());

// The part of `render_storyboard`'s surface inside `window` (which must meet
// the surface), a window.width x window.height array (less where the window
// passes the surface's edge) equal to those pixels of the whole surface. Text
// regions outside the window are not drawn, so a film redraws a shot's
// changing image without its texts.
image_io::PixelArray render_storyboard_window(const Layer& layer, int canvas_width, int canvas_height,
                                              const StoryboardSources& sources, const StoryboardTexts* texts,
                                              const SurfaceWindow& window,
                                              const BoardLayout& layout = storyboard_board_layout(),
                                              const FontCatalog* catalog = nullptr);

std::vector<StoryboardWarning> storyboard_warnings(const CompositorState& state, const StoryboardTexts* texts,
                                                   const BoardLayout& layout = storyboard_board_layout(),
                                                   const FontCatalog* catalog = nullptr);

// "MM:SS.ss" of a shot duration: hundredths rounded half to even.
std::string format_shot_time(double seconds);

// The drawing primitives of the board, exposed for their tests.

// An 8-bit coverage mask, row-major: a rounded rectangle filling width x
// height with corner `radius` (at most half the smaller side), drawn at three
// times the size and reduced by exact area averaging.
std::vector<std::uint8_t> rounded_mask(int width, int height, double radius);

// A border raster: transparent for thickness <= 0; "solid" a ring between
// the outer and inset rounded masks with the colour's alpha; "dashed" (4u on,
// 2u off) and "dotted" (a dot every 2.5u), u = max(1, thickness), walked
// along the stroke's centre line and written without blending.
image_io::PixelArray border_image(int width, int height, std::string_view color, double thickness,
                                  std::string_view style, double radius);

// A shot image placed in a width x height region by its image transform
// (`scale`, `x`, `y`, `rotation`, `flip_h`, `flip_v`, `fit`,
// `ignore_transparent_padding`) and the style's fit, warped bilinearly on
// premultiplied alpha.
image_io::PixelArray placed_image(const image_io::PixelArray& source, const core::Json& transform, int width,
                                  int height, std::string_view style_fit);

// One text region: `text` drawn with the style's `<role>_*` typography,
// wrapped at words to the width and cut to width x height.
image_io::PixelArray text_region(std::string_view text, const core::Json& style, std::string_view role, int width,
                                 int height, const FontCatalog* catalog = nullptr);

}  // namespace tessary::creative
