/*
 * Allocates 8-bit BGRA arrays from the C allocator, each freed through the shared owner it
 * carries.
 */
#include "creative/internal/tile_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>

namespace tessary::creative::internal {

image_io::PixelArray tile_pixels(int height, int width, bool zeroed) {
  // At least one byte, since malloc(0) may return null, which would read as a failure below.
  const std::size_t bytes =
      std::max<std::size_t>(1, static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * 4);
  void* data = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
  if (data == nullptr) throw std::bad_alloc();
  std::shared_ptr<void> owner(data, std::free);
  return image_io::PixelArray(height, width, 8, data, std::move(owner));
}

}  // namespace tessary::creative::internal
