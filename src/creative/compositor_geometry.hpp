// compositor_geometry.hpp — the pixel mathematics beneath the compositor's
// layer loop: placing a layer's source on the canvas, bending it by its
// perspective pins, the twelve separable blend modes, and source-over
// compositing on straight (non-premultiplied) alpha.
//
// Geometry works on 8-bit BGRA arrays (a 16-bit source is first reduced to 8
// bits, rounding half to even). Compositing works on `FloatImage`s: BGRA
// doubles in 0..1 with straight alpha. Canvas pixel centres lie at integer
// coordinates; a layer at canvas fractions (x, y) has its centre at the
// pixel-centre point (x * W - 0.5, y * H - 0.5).
//
// The placement helpers express the fit, cover, stretch and alignment presets
// in the document's canvas-fraction units. Sizes are (width, height) in
// pixels; extents are (width, height) in canvas fractions.
//
// Pure functions; any thread may call them.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "creative/compositor_state.hpp"
#include "image_io/pixel_array.hpp"

namespace tessary::creative {

// BGRA doubles in 0..1, straight alpha, row-major and contiguous.
struct FloatImage {
  int height = 0;
  int width = 0;
  std::vector<double> samples;  // height * width * 4

  FloatImage() = default;
  // Every sample set to `fill`.
  FloatImage(int height, int width, double fill = 0.0);
  std::size_t pixel_count() const noexcept {
    return static_cast<std::size_t>(height) * static_cast<std::size_t>(width);
  }
};

// Samples as fractions of their depth's full value (255 or 65535).
FloatImage to_float_image(const image_io::PixelArray& pixels);
// Clipped to 0..1, scaled by 255 and rounded half to even.
image_io::PixelArray to_pixels8(const FloatImage& image);
// The array itself as an 8-bit copy (16-bit codes divided by 257, rounded
// half to even).
image_io::PixelArray reduce_to_8bit(const image_io::PixelArray& pixels);

struct PixelSize {
  double width = 0.0;
  double height = 0.0;
};
struct Extent {
  double width = 0.0;
  double height = 0.0;
  bool operator==(const Extent&) const = default;
};
struct CanvasPoint {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const CanvasPoint&) const = default;
};
struct ScaleStretch {
  double scale = 1.0;
  double stretch = 1.0;
  bool operator==(const ScaleStretch&) const = default;
};

// The layer `scale` at which the source, at stretch 1, fits inside the canvas
// or, with `cover`, covers it. ValueError "Source dimensions must be
// positive" for a source edge of 0 or less.
double fit_scale(PixelSize source, PixelSize canvas, bool cover = false);
// Scale 1 and the stretch that fills the canvas exactly. Same refusal.
ScaleStretch stretch_for(PixelSize source, PixelSize canvas);
// The centre placing a layer of `extent` at one of the nine `ALIGNMENTS`;
// ValueError "Unknown alignment <alignment>" otherwise.
CanvasPoint alignment_position(std::string_view alignment, Extent extent);
// The extent of the placed layer's bounding box, rotation included.
Extent layer_extent(const Layer& layer, PixelSize source, PixelSize canvas);

// True when the source is 8-bit, exactly canvas-sized and the layer has the
// default placement (centre, scale and stretch 1, no rotation, no flips): it
// is then placed as it is, without resampling.
bool uses_identity_transform(const image_io::PixelArray& source, const Layer& layer, int canvas_width,
                             int canvas_height);
// A rectangle of canvas pixels: columns [x0, x1), rows [y0, y1).
struct PixelBox {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  bool empty() const noexcept { return x1 <= x0 || y1 <= y0; }
  bool operator==(const PixelBox&) const = default;
};

// A placed layer and the box that holds every pixel it covers: outside
// `box`, every alpha of `pixels` is 0.
struct PlacedLayer {
  image_io::PixelArray pixels;
  PixelBox box;
};

// A canvas-sized 8-bit array holding the placed source (mirrored, reduced by
// area averaging when shrunk below half, Lanczos-warped), transparent outside
// its antialiased outline. ValueError for an empty source or a canvas outside
// 1..MAX_CANVAS.
image_io::PixelArray warp_layer(const image_io::PixelArray& source, const Layer& layer, int canvas_width,
                                int canvas_height);
// `warp_layer` with the box of its outline (grown by the antialiased edge),
// so later passes can leave the transparent rest of the canvas alone.
PlacedLayer place_layer(const image_io::PixelArray& source, const Layer& layer, int canvas_width, int canvas_height);
// The source bent by its perspective pins, at the source's size, as 8 bits;
// without corners an 8-bit copy of the source.
image_io::PixelArray perspective_pixels(const image_io::PixelArray& source, const std::optional<Perspective>& corners);

// One colour channel of a blend: B(Cb, Cs), both in 0..1.
double blend_channel(BlendMode mode, double backdrop, double source) noexcept;
// The blend of whole arrays, colour channels only; the result takes the
// source's alpha. Both arrays have the same size.
FloatImage blend_images(BlendMode mode, const FloatImage& backdrop, const FloatImage& source);

// Source-over with the blend mode and an opacity in 0..1; a new array, the
// inputs unchanged. ValueError when the sizes differ.
FloatImage composite_over(const FloatImage& backdrop, const FloatImage& source, BlendMode mode, double opacity);
// The same over a backdrop known to be fully opaque: alpha stays 1.
FloatImage composite_over_opaque(const FloatImage& backdrop, const FloatImage& source, BlendMode mode, double opacity);
// `composite_over` (or, with `opaque_backdrop`, `composite_over_opaque`)
// written into the backdrop itself, so a large canvas is not copied per
// layer. Rows are shared among OpenCV's worker threads.
void composite_onto(FloatImage& backdrop, const FloatImage& source, BlendMode mode, double opacity,
                    bool opaque_backdrop);
// The same for a canvas-sized 8-bit source whose alpha is 0 outside `box`,
// read as fractions of 255 where it is used, so no float copy of it is made.
// Outside the box only a translucent backdrop is visited, to re-normalise
// its colours exactly as a transparent source pixel would.
void composite_onto(FloatImage& backdrop, const image_io::PixelArray& source, const PixelBox& box, BlendMode mode,
                    double opacity, bool opaque_backdrop);
// The same for a source of one colour (blue, green, red in 0..1) whose
// alpha is the canvas-sized plane `alpha`: a shadow or a glow without its
// four-sample copy.
void composite_color_onto(FloatImage& backdrop, const std::array<double, 3>& color, const std::vector<double>& alpha,
                          BlendMode mode, double opacity, bool opaque_backdrop);

}  // namespace tessary::creative
