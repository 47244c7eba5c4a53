// tile_fixtures.hpp — pixel arrays the tiling tests and benchmarks build
// themselves: flat colours, smooth deterministic pictures and a sample
// reader that works at either depth.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "image_io/pixel_array.hpp"

namespace tessary::test {

// A `width` x `height` array of one BGRA colour given in 8-bit levels; a
// 16-bit array holds each level x 257.
inline image_io::PixelArray flat_image(int width, int height, std::array<int, 4> bgra, int depth = 8) {
  image_io::PixelArray out(height, width, depth);
  const std::size_t count = static_cast<std::size_t>(width) * height;
  for (std::size_t p = 0; p < count; ++p) {
    for (int c = 0; c < 4; ++c) {
      if (depth == 16) {
        out.data16()[4 * p + c] = static_cast<std::uint16_t>(bgra[c] * 257);
      } else {
        out.data()[4 * p + c] = static_cast<std::uint8_t>(bgra[c]);
      }
    }
  }
  return out;
}

// A smooth opaque picture with some texture, the same for the same seed.
inline image_io::PixelArray smooth_image(int width, int height, int seed = 1, int depth = 8) {
  image_io::PixelArray out(height, width, depth);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double shade = 0.5 + 0.5 * std::sin((x + 7 * seed) / 23.0) * std::cos((y + 3 * seed) / 17.0);
      const int levels[4] = {static_cast<int>(30 + 180 * shade), (x * 255) / std::max(1, width - 1),
                             (y * 255) / std::max(1, height - 1), 255};
      for (int c = 0; c < 4; ++c) {
        const std::size_t at = 4 * (static_cast<std::size_t>(y) * width + x) + c;
        if (depth == 16) {
          out.data16()[at] = static_cast<std::uint16_t>(levels[c] * 257);
        } else {
          out.data()[at] = static_cast<std::uint8_t>(levels[c]);
        }
      }
    }
  }
  return out;
}

// Sample c of pixel (x, y), whatever the depth.
inline int sample_at(const image_io::PixelArray& image, int x, int y, int c) {
  const std::size_t at = 4 * (static_cast<std::size_t>(y) * image.width() + x) + c;
  return image.bit_depth() == 16 ? image.data16()[at] : image.data()[at];
}

}  // namespace tessary::test
