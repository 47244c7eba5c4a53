// noise_pixels.hpp — an 8-bit BGRA array of noise, the same for a seed, whose
// alpha runs through every level unless it is asked to be opaque: every
// blend branch (clear, opaque, in between) meets it.
#pragma once

#include <cstdint>

#include "image_io/pixel_array.hpp"

namespace tessary::test {

inline image_io::PixelArray noise_pixels(int width, int height, std::uint32_t seed, bool opaque = false) {
  image_io::PixelArray out(height, width, 8);
  std::uint32_t state = seed * 2654435761u + 1u;
  for (std::size_t i = 0; i < out.size_bytes(); ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    out.data()[i] = opaque && i % 4 == 3 ? 255 : static_cast<std::uint8_t>(state);
  }
  return out;
}

}  // namespace tessary::test
