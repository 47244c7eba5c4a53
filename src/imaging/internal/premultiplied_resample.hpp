// premultiplied_resample.hpp — the premultiplied resize computed in one pass.
//
// The premultiplied resize is defined by its reference computation: each
// channel premultiplied into a single-channel float plane (colour x alpha /
// 255, and alpha / 255), each plane resized by OpenCV's float resize with
// pixel-area resampling or Lanczos-4, and the colour divided back. This file
// computes exactly those bytes without any full-size plane: every output row
// band reads the source rows it needs, premultiplies them into four-lane
// floats (blue, green, red, alpha) and filters all four lanes together, in
// the very arithmetic the float resize performs on each plane — the same
// coefficients, the same order of every addition, the same borders — and then
// divides and rounds into the 8-bit result. Bands run on OpenCV's worker
// threads.
//
// The float resize does not add in one order everywhere: where it works on
// four samples at a time it sums some filters from the last tap to the
// first, and the samples left over at the end of each row in the written
// order. Those orders are reproduced per output column, so the result stays
// the reference's to the last bit; the reference resize is checked against
// this one in the tests.
#pragma once

#include "image_io/pixel_array.hpp"

namespace tessary::imaging::internal {

// `pixels` (8 or 16 bits; 16-bit samples keep their high byte) resized to
// `width` x `height` through premultiplied alpha: pixel-area resampling when
// `area`, Lanczos-4 otherwise (the same size is a copy of the premultiplied
// pixels). Colour is 0 where the resized alpha is not above 1e-6. 8-bit
// result.
image_io::PixelArray resample_premultiplied(const image_io::PixelArray& pixels, int width, int height, bool area);

}  // namespace tessary::imaging::internal
