// resize.hpp — changing an image's pixel size.
//
// Two kinds of resampling live here:
// - `resize_bgra` filters the straight BGRA samples at their own depth (8 or
//   16 bits), exactly as OpenCV's resize does with the named filter; it is
//   what a plain "make it this big" needs when nothing may be lost.
// - `resize_premultiplied_bgra` filters premultiplied colour (colour x alpha)
//   and the alpha as 32-bit reals, then divides the colour back out, so fully
//   transparent pixels never bleed their colour into visible neighbours. It
//   always returns 8 bits per sample. It holds one colour channel at a time
//   as reals, which keeps its memory near that of the input and the output.
// `fit_premultiplied_bgra` puts an image into a box by stretching it,
// covering the box and cutting the overflow, or fitting inside it on a
// transparent canvas; `fit_geometry` says what sizes that takes before any
// pixel is touched, so callers can check the memory first.
//
// Pure functions; any thread may call them (OpenCV may use its own worker
// threads inside a resize).
#pragma once

#include <cstdint>

#include "image_io/pixel_array.hpp"

namespace tessary::imaging {

// OpenCV's filters: pixel-area resampling (for reductions) and Lanczos over
// an 8 x 8 neighbourhood (for enlargements), both aligned on pixel centres.
enum class ResizeFilter : std::uint8_t { AREA, LANCZOS };

// `pixels` resized to `width` x `height` with `filter`, same depth. Both
// sizes must be positive.
image_io::PixelArray resize_bgra(const image_io::PixelArray& pixels, int width, int height, ResizeFilter filter);

// The filter the premultiplied resize uses: area when either side shrinks,
// Lanczos otherwise (so shrinking one side and enlarging the other is area).
ResizeFilter premultiplied_filter(int source_width, int source_height, int width, int height) noexcept;

// `pixels` (8 or 16 bits; 16-bit samples keep their high byte) resized to
// `width` x `height` through premultiplied alpha; 8-bit result. Where the
// resized alpha is not above 1e-6 the colour is 0.
image_io::PixelArray resize_premultiplied_bgra(const image_io::PixelArray& pixels, int width, int height);

// How an image meets a box of another shape.
enum class FitStrategy : std::uint8_t {
  STRETCH,    // resized to the box, proportions given up
  CROP,       // scaled to cover the box, the overflow cut away evenly
  LETTERBOX,  // scaled to fit inside, centred on a transparent black canvas
};

// The sizes a fit takes: the image is first resized to `resized_*`, then the
// box-sized window at `offset_*` is taken (CROP) or the resized image is
// placed at `offset_*` on the box (LETTERBOX). For STRETCH the resized size
// is the box and the offsets are 0.
struct FitGeometry {
  std::int64_t resized_width = 0;
  std::int64_t resized_height = 0;
  std::int64_t offset_x = 0;
  std::int64_t offset_y = 0;
};

// The geometry of fitting a `source_*` image into a `box_*` box; sizes must
// be positive. Scaled sizes are rounded half to even and at least 1.
FitGeometry fit_geometry(std::int64_t source_width, std::int64_t source_height, std::int64_t box_width,
                         std::int64_t box_height, FitStrategy strategy) noexcept;

// `pixels` fitted into a `box_width` x `box_height` box through the
// premultiplied resize; 8-bit result of the box size. The resized size of
// `fit_geometry` must fit an int.
image_io::PixelArray fit_premultiplied_bgra(const image_io::PixelArray& pixels, int box_width, int box_height,
                                            FitStrategy strategy);

}  // namespace tessary::imaging
