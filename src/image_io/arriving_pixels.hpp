// arriving_pixels.hpp — pixels a reader takes while they are still decoded.
//
// A source decoded on one thread for a reader on another (an encoder beside
// the decode) arrives top row first in an array of its final size. The reader
// waits for the rows it needs next, and learns when the decoder gave up part
// way and the image was decoded again another way (`PixelsReplaced`): what it
// read is then void, and `whole` gives the image. Any thread may call these.
#pragma once

#include <exception>
#include <memory>

#include "image_io/pixel_array.hpp"

namespace tessary::image_io {

class ArrivingPixels {
 public:
  // The array the rows arrive in; rows [0, n) may be read once
  // `wait_rows(n)` returned.
  virtual std::shared_ptr<const PixelArray> arriving() const = 0;
  // Waits until rows [0, count) have arrived. Raises what stopped the
  // decode, or PixelsReplaced when the rows given so far no longer count.
  virtual void wait_rows(int count) const = 0;
  // Waits for the whole image and returns it (the arriving array, or the
  // one that replaced it); raises what stopped the decode.
  virtual std::shared_ptr<const PixelArray> whole() const = 0;

 protected:
  ~ArrivingPixels() = default;
};

// Raised to a reader of arriving pixels whose rows no longer count.
class PixelsReplaced : public std::exception {
 public:
  const char* what() const noexcept override { return "the arriving pixels were replaced"; }
};

}  // namespace tessary::image_io
