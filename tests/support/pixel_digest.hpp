// pixel_digest.hpp — a pixel array named by its size and the SHA-256 of its
// bytes, so a test can pin what a renderer draws in one short line.
#pragma once

#include <string>
#include <string_view>

#include "core/digest.hpp"
#include "image_io/pixel_array.hpp"

namespace tessary::test {

// "<width>x<height>:<64 hex digits>".
inline std::string pixel_digest(const image_io::PixelArray& pixels) {
  return std::to_string(pixels.width()) + "x" + std::to_string(pixels.height()) + ":" +
         core::sha256_hex(std::string_view(reinterpret_cast<const char*>(pixels.data()), pixels.size_bytes()));
}

}  // namespace tessary::test
