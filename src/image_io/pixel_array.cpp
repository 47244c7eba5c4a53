#include "image_io/pixel_array.hpp"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "core/error.hpp"

namespace tessary::image_io {

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

void check_shape(int height, int width, int bit_depth) {
  if (height < 0 || width < 0) {
    throw ValueError("A pixel array cannot have a negative size.");
  }
  if (bit_depth != 8 && bit_depth != 16) {
    throw ValueError("A pixel array has 8-bit or 16-bit samples, not " + std::to_string(bit_depth) + "-bit.");
  }
}

}  // namespace

PixelArray::PixelArray(int height, int width, int bit_depth) : height_(height), width_(width), bit_depth_(bit_depth) {
  check_shape(height, width, bit_depth);
  const std::size_t bytes = size_bytes();
  if (bytes == 0) return;
  if (bytes < 2 * kHugePage) {
    auto buffer = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[bytes]);
    data_ = buffer.get();
    owner_ = std::move(buffer);
    return;
  }
  const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* buffer = std::aligned_alloc(kHugePage, rounded);
  if (buffer == nullptr) throw std::bad_alloc();
  owner_ = std::shared_ptr<void>(buffer, std::free);
  ::madvise(buffer, rounded, MADV_HUGEPAGE);  // a hint: nothing changes where huge pages are off
  data_ = static_cast<std::uint8_t*>(buffer);
}

PixelArray::PixelArray(int height, int width, int bit_depth, void* data, std::shared_ptr<void> owner)
    : height_(height),
      width_(width),
      bit_depth_(bit_depth),
      data_(static_cast<std::uint8_t*>(data)),
      owner_(std::move(owner)) {
  check_shape(height, width, bit_depth);
  if (data_ == nullptr && size_bytes() > 0) {
    throw ValueError("A pixel array needs memory for its samples.");
  }
}

PixelArray::PixelArray(PixelArray&& other) noexcept
    : height_(std::exchange(other.height_, 0)),
      width_(std::exchange(other.width_, 0)),
      bit_depth_(std::exchange(other.bit_depth_, 8)),
      data_(std::exchange(other.data_, nullptr)),
      owner_(std::move(other.owner_)) {}

PixelArray& PixelArray::operator=(PixelArray&& other) noexcept {
  if (this != &other) {
    height_ = std::exchange(other.height_, 0);
    width_ = std::exchange(other.width_, 0);
    bit_depth_ = std::exchange(other.bit_depth_, 8);
    data_ = std::exchange(other.data_, nullptr);
    owner_ = std::move(other.owner_);
  }
  return *this;
}

PixelArray PixelArray::clone() const {
  PixelArray copy(height_, width_, bit_depth_);
  if (size_bytes() > 0) std::memcpy(copy.data_, data_, size_bytes());
  return copy;
}

}  // namespace tessary::image_io
