// pixel_array.hpp — the canonical pixel array every image of the system uses.
//
// A `PixelArray` holds height x width x 4 samples in B, G, R, A order, row-major
// and contiguous (no padding between rows), with unsigned 8-bit or unsigned
// 16-bit samples in native byte order. Decoders produce it, the image store
// persists and loads it, exports encode it; processing cores view it through
// OpenCV (pixel_convert.hpp) without copying.
//
// The array owns its samples: either a buffer it allocated itself or memory it
// adopted together with an owner object (for example a decoded cv::Mat) that it
// keeps alive. It is move-only so that two holders never write the same samples
// by accident; `clone` makes an independent copy. An array is not synchronised:
// one thread writes it at a time, any number may read it while nobody writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace tessary::image_io {

// The fully opaque alpha value of a sample type: 255 for 8-bit and 65535 for
// 16-bit samples.
template <typename Sample>
inline constexpr Sample FULL_ALPHA = std::numeric_limits<Sample>::max();

class PixelArray {
 public:
  static constexpr int channels = 4;

  // An empty array (0 x 0, 8-bit).
  PixelArray() = default;
  // A fresh array whose samples are left uninitialised. ValueError for a
  // negative size or a bit depth other than 8 and 16; std::bad_alloc when the
  // memory cannot be had. Whoever fills a fresh array writes every byte once,
  // and with 4 KB pages a large array spends much of that taking a page fault
  // every 4 KB (several times the copying itself on virtual machines). An
  // array of 4 MB or more therefore starts on a 2 MB boundary and asks for
  // transparent huge pages, one fault every 2 MB; where huge pages are off the
  // request changes nothing. Better still, such an array takes over the
  // buffer of a released array of the same rounded size when one was let go
  // in the last few seconds (at most 256 MB are kept), its pages already in
  // place, and so holds whatever samples that array left.
  PixelArray(int height, int width, int bit_depth);
  // Adopts `data` (contiguous, height * width * 4 samples) whose memory is kept
  // alive by `owner` for as long as this array or a move of it lives.
  PixelArray(int height, int width, int bit_depth, void* data, std::shared_ptr<void> owner);

  PixelArray(PixelArray&& other) noexcept;
  PixelArray& operator=(PixelArray&& other) noexcept;
  PixelArray(const PixelArray&) = delete;
  PixelArray& operator=(const PixelArray&) = delete;
  ~PixelArray() = default;

  // An independent copy with its own buffer.
  PixelArray clone() const;

  int height() const noexcept { return height_; }
  int width() const noexcept { return width_; }
  int bit_depth() const noexcept { return bit_depth_; }
  bool empty() const noexcept { return height_ == 0 || width_ == 0; }
  std::size_t bytes_per_sample() const noexcept { return bit_depth_ == 16 ? 2 : 1; }
  std::size_t row_bytes() const noexcept { return static_cast<std::size_t>(width_) * channels * bytes_per_sample(); }
  std::size_t size_bytes() const noexcept { return row_bytes() * static_cast<std::size_t>(height_); }

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::uint8_t* row(int y) noexcept { return data_ + row_bytes() * static_cast<std::size_t>(y); }
  const std::uint8_t* row(int y) const noexcept { return data_ + row_bytes() * static_cast<std::size_t>(y); }
  // The samples of a 16-bit array.
  std::uint16_t* data16() noexcept { return reinterpret_cast<std::uint16_t*>(data_); }
  const std::uint16_t* data16() const noexcept { return reinterpret_cast<const std::uint16_t*>(data_); }

 private:
  int height_ = 0;
  int width_ = 0;
  int bit_depth_ = 8;
  std::uint8_t* data_ = nullptr;
  std::shared_ptr<void> owner_;
};

}  // namespace tessary::image_io
