// brush_ribbon.hpp — brush strokes as drawn on a paint or mask surface, and
// the antialiased ribbon that draws the newest strokes.
//
// A `BrushStroke` is a normalized stroke of a paint or mask document read
// into numbers once. The ribbon draws a stroke as one continuous outline: the
// points are thinned, the outline filled as a union of triangles with round
// end caps (overlaps take the maximum, so a stroke crossing itself never
// builds up), softened by one Gaussian pass and laid onto the surface once
// with the stroke's opacity. `lay_ribbon` keeps the coverage only in the
// 64-pixel cells of the stroke's region of interest its outline touches, and
// blurs and lays only what the blur reaches from what was drawn in them:
// with OpenCV's own separable passes (`SeparableGaussian`) over just those
// rows and columns where they give OpenCV's sums, else from OpenCV windows
// reaching the kernel's radius around them. The work follows the stroke's
// own area, not its bounding box, and every pixel gets the value the whole
// region's blur would give it. Blurs ask the caller's cancellation check
// every so many taps or between their bands of rows, as the outline does
// every few hundred pieces. `RibbonBatch` lays many ribbons tile by tile.
// `ribbon_operations` counts the pixels a stroke's drawing touches, without
// drawing, so a caller can refuse a document before it allocates anything.
// Surfaces are `FloatImage`s (BGRA, straight alpha, 0..1) of the
// surface's pixel size; surface pixel (i, j) has its centre at (i + 0.5,
// j + 0.5).
//
// Pure functions; any thread may call them. A `RibbonBatch` belongs to the
// thread drawing its surface.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/json_text.hpp"
#include "creative/cancellable_blur.hpp"
#include "creative/compositor_geometry.hpp"

namespace tessary::creative {

enum class StrokeMode { paint, erase, restore };

struct BrushStroke {
  std::vector<std::array<double, 3>> points;  // x, y as surface fractions; pressure 0..1
  StrokeMode mode = StrokeMode::paint;
  std::array<double, 3> color = {0.0, 0.0, 0.0};  // blue, green, red in 0..1
  double size = 0.01;
  double opacity = 1.0;
  double hardness = 1.0;
  double taper = 0.0;
  int render_version = 1;  // 1 is the legacy renderer

  // A stroke of a normalized document. ValueError when it is malformed.
  static BrushStroke from_json(const core::Json& stroke);
};

// The colour a stroke lays: white for masks and "restore" strokes.
std::array<double, 3> stroke_paint_color(const BrushStroke& stroke, bool mask) noexcept;

// Straight-alpha "over" of `color` at coverage `alpha` onto one surface pixel
// (four samples, BGRA).
void lay_over(double* pixel, const std::array<double, 3>& color, double alpha) noexcept;

struct RibbonPoint {
  double x = 0.0;
  double y = 0.0;
  double half_width = 0.0;
};

struct RibbonPoints {
  std::vector<RibbonPoint> points;
  double sigma = 0.0;  // softness in pixels
};

// The thinned points with their half-widths, for a surface of width x height.
RibbonPoints ribbon_points(const BrushStroke& stroke, int width, int height);

struct RibbonCoverage {
  int x0 = 0;
  int y0 = 0;
  int x1 = 0;
  int y1 = 0;
  std::vector<float> coverage;  // (y1 - y0) x (x1 - x0), row-major, 0..1
};

// The stroke's coverage in its region of interest; none when nothing is
// covered (no points, or a region outside the surface).
std::optional<RibbonCoverage> ribbon_coverage(const BrushStroke& stroke, int width, int height,
                                              const CancelCheck& check_cancelled = {});

// The pixel operations drawing the stroke takes: every piece's tile, the
// region's blur taps and the laying; 0 when nothing is covered.
double ribbon_operations(const BrushStroke& stroke, int width, int height);

// Lays the ribbon onto `surface` in place: coverage times opacity, erasing
// alpha for "erase" strokes and laid "over" otherwise.
void lay_ribbon(FloatImage& surface, const BrushStroke& stroke, bool mask, const CancelCheck& check_cancelled = {});

// Ribbons laid through a batch keep their softened coverage until it holds
// `capacity` samples or is flushed, and are then laid onto the surface one
// 64-pixel tile at a time, each tile taking its strokes in their order: every
// pixel gets exactly what laying each ribbon at once (`lay_ribbon`) gives
// it, while each tile of a large surface is loaded from memory once a batch
// instead of once a stroke. Nothing else may write the surface while the
// batch holds ribbons: flush it first.
class RibbonBatch {
 public:
  static constexpr std::size_t DEFAULT_CAPACITY = std::size_t{16} << 20;  // samples (64 MiB)

  explicit RibbonBatch(FloatImage& surface, std::size_t capacity = DEFAULT_CAPACITY);
  RibbonBatch(const RibbonBatch&) = delete;
  RibbonBatch& operator=(const RibbonBatch&) = delete;

  // Softens the stroke's coverage and keeps it; lays the batch once full.
  void lay(const BrushStroke& stroke, bool mask, const CancelCheck& check_cancelled = {});
  // Lays every kept ribbon, in order, and empties the batch.
  void flush(const CancelCheck& check_cancelled = {});

  // How a kept ribbon is laid.
  struct Laying {
    std::array<double, 3> color;
    double opacity;
    StrokeMode mode;
  };

 private:
  // A kept block's part inside one tile.
  struct Piece {
    int tile;
    std::uint32_t laying;
    int x0, y0, x1, y1;
    std::size_t offset;  // of (x0, y0) in the samples
    std::size_t stride;  // the piece's width
  };
  // Keeps the coverage of the surface rectangle (rows `stride` samples
  // apart) for the newest laying.
  void keep(int x0, int y0, int x1, int y1, const float* samples, std::size_t stride);

  FloatImage& surface_;
  std::size_t capacity_;
  int tiles_across_;
  std::vector<float> samples_;
  std::size_t used_ = 0;  // samples kept since the last flush
  std::vector<Piece> pieces_;
  std::vector<Laying> layings_;
};

}  // namespace tessary::creative
