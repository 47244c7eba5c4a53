// crop.hpp — a rectangle cut out of an image, and where that rectangle lies.
//
// The crop rectangle travels as four fractions of the image size (left, top,
// width, height) so that an interface can draw it over the full source, plus
// an aspect-ratio mode. `crop_rectangle` turns those into whole pixels: the
// fractions are clamped into the image, a ratio mode reshapes the rectangle
// about its centre keeping its area, and a ratio of whole numbers snaps the
// pixel size to whole ratio units, so a "16:9" crop is 16k x 9k pixels.
// `crop_pixels` copies that window of a BGRA array at its own sample depth.
//
// Pure functions; any thread may call them.
#pragma once

#include <string>

#include "image_io/pixel_array.hpp"

namespace tessary::imaging {

// The crop as its parameters give it. Fractions outside 0..1 are clamped.
struct CropRequest {
  double x = 0.0;       // left edge, fraction of the width
  double y = 0.0;       // top edge, fraction of the height
  double width = 1.0;   // fraction of the width
  double height = 1.0;  // fraction of the height
  // "free", "original", or two whole numbers around a colon ("16:9"); the
  // text is trimmed and case-folded. Empty and unreadable ratios crop freely.
  std::string aspect_ratio = "free";
};

// A pixel window: columns left..left + width - 1, rows top..top + height - 1.
struct PixelRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelRect&) const = default;
};

// The window of a `image_width` x `image_height` image that `request` asks
// for; always inside the image and at least 1 x 1. Both sizes must be
// positive.
PixelRect crop_rectangle(int image_width, int image_height, const CropRequest& request);

// A copy of that window of `pixels`, same depth, all four channels. The
// window must lie inside the array.
image_io::PixelArray crop_pixels(const image_io::PixelArray& pixels, const PixelRect& window);

}  // namespace tessary::imaging
