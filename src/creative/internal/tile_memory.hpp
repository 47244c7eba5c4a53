// tile_memory.hpp — pixel arrays for the short-lived tiles and surfaces of
// text and storyboard drawing.
//
// They come from the C allocator, which hands back the memory of earlier
// tiles (already cleared when `zeroed`) instead of mapping and faulting in
// fresh pages for every tile, as arrays of their own allocation do.
#pragma once

#include "image_io/pixel_array.hpp"

namespace tessary::creative::internal {

// An 8-bit BGRA array of height x width; all zero when `zeroed`, else
// uninitialised. std::bad_alloc when the memory cannot be had.
image_io::PixelArray tile_pixels(int height, int width, bool zeroed);

}  // namespace tessary::creative::internal
