// paint_raster.hpp — drawing paint and mask documents into pixels.
//
// A paint layer's document is drawn on a surface of the canvas width with the
// document's aspect (`paint_raster_size`); a mask is drawn at its source's
// own pixel size, so it follows the source through placement. `paint_pixels`
// rasterises a normalized document: selection regions (masks), the vector
// shape (paint), region feathering, the `base` mask combination, then the
// strokes in order — version 4 as ribbons, older versions as chains of round
// dabs (legacy dabs build up; version 2 and 3 dabs are gathered in a buffer
// and laid once, so a stroke never exceeds its opacity).
//
// Rasters are cached process-wide by the SHA-256 of the document's canonical
// text, size and mask flag; a cached array is shared and read-only.
//
// A document may ask for very many dabs (long legacy strokes with tiny
// brushes): one needing more than 20,000,000 is refused before drawing, and
// `check_cancelled` (when given) is called between strokes, every 65,536
// dabs or every 16 megapixels of dabs, whichever comes first, and between
// the bands of every blur, so a cancelled run stops promptly.
// `paint_operations` estimates the pixel operations a document's drawing
// takes without drawing it, for callers that admit work before starting.
//
// Any thread may call these.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "creative/brush_ribbon.hpp"
#include "creative/cancellable_blur.hpp"
#include "creative/compositor_state.hpp"
#include "image_io/pixel_array.hpp"

namespace tessary::creative {

inline constexpr std::int64_t MAX_PAINT_EDGE = 32768;
inline constexpr std::int64_t MAX_PAINT_AREA = 67108864;
inline constexpr double MAX_PAINT_DABS = 20000000;
inline constexpr std::size_t DABS_BETWEEN_CANCEL_CHECKS = 65536;
inline constexpr double DAB_PIXELS_BETWEEN_CANCEL_CHECKS = 16777216;
inline constexpr std::size_t PAINT_CACHE_BYTES = 134217728;  // 128 MiB

struct PaintSize {
  int width = 1;
  int height = 1;
  bool operator==(const PaintSize&) const = default;
};

// Width the canvas width (at least 1), height keeping the document's aspect.
// ValueError "Paint surface exceeds 64 megapixels or a 32,768 pixel edge. ..."
// beyond the limits.
PaintSize paint_raster_size(const core::Json& document, double canvas_width);

struct Dab {
  double x = 0.0;
  double y = 0.0;
  double radius = 0.0;
};

// The dabs of a version 1, 2 or 3 stroke in surface pixels, in drawing order.
std::vector<Dab> stroke_dabs(const BrushStroke& stroke, int width, int height);
// How many dabs `stroke_dabs` gives, counted without making them.
double stroke_dab_count(const BrushStroke& stroke, int width, int height);

// The document drawn as a height x width 8-bit BGRA array (shared; never
// write it). ValueError "Paint is too detailed to render; simplify its
// strokes" for a document needing more than MAX_PAINT_DABS dabs.
std::shared_ptr<const image_io::PixelArray> paint_pixels(const core::Json& document, int width, int height,
                                                         bool mask = false, const CancelCheck& check_cancelled = {});

// The pixel operations drawing `document` on a width x height surface takes:
// the surface, its regions, shape and blurs, every dab's pixels and every
// ribbon's (`ribbon_operations`), nested bases included. Bounded work: it
// reads the strokes' points once.
double paint_operations(const core::Json& document, int width, int height, bool mask = false);

// The mask's alpha (height x width, row-major, 0..1): all ones when it is
// disabled, else its drawn alpha, inverted when asked, then feathered.
std::vector<double> resolved_mask_alpha(const core::Json& mask, int width, int height,
                                        const CancelCheck& check_cancelled = {});

// The layer's source as 8 bits with its enabled mask applied to the alpha,
// then bent by its perspective pins.
image_io::PixelArray layer_source_edits(const Layer& layer, const image_io::PixelArray& source,
                                        const CancelCheck& check_cancelled = {});

// 16 hexadecimal characters naming the code that draws paint (rasteriser,
// ribbon, raster cache, perspective pins); it changes with that code.
std::string paint_implementation_fingerprint();

}  // namespace tessary::creative
