/*
 * Builds BGRA results from decoded images: an exact source pasted over generated colour, a mask
 * applied as transparency, or a mask shown as an image. A decoded segmentation goes through
 * mask_plane_u8 first, because the functions that use a mask assert an 8-bit plane and convert
 * nothing. Where loops are split across threads, each row is written by one thread. The reducing
 * helpers return an array already in the wanted form as it is, sharing its pixels with the input.
 */
#include "imaging/delivery_finishing.hpp"

#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "image_io/pixel_convert.hpp"

namespace tessary::imaging {

namespace {

constexpr std::uint8_t OPAQUE8 = 255;
constexpr std::uint16_t OPAQUE16 = 65535;

// The first three channels (a grey plane repeated), at the input's depth.
cv::Mat first_three_channels(const cv::Mat& decoded) {
  if (decoded.channels() == 3) return decoded;
  std::vector<cv::Mat> planes;
  cv::split(decoded, planes);
  while (planes.size() < 3) planes.push_back(planes.front());
  // A fourth channel is dropped here; a two-channel image has its first plane again as the third.
  planes.resize(3);
  cv::Mat colour;
  cv::merge(planes, colour);
  return colour;
}

}  // namespace

image_io::PixelArray paste_source_on_canvas(const cv::Mat& generated_bgr, int canvas_width, int canvas_height,
                                            const image_io::PixelArray& source, int left, int top) {
  TESSARY_ASSERT(generated_bgr.type() == CV_8UC3, "the generated colour is 8-bit BGR");
  TESSARY_ASSERT(
      left >= 0 && top >= 0 && left + source.width() <= canvas_width && top + source.height() <= canvas_height,
      "the source fits the canvas");
  cv::Mat colour = generated_bgr;
  if (colour.cols != canvas_width || colour.rows != canvas_height) {
    // `colour` starts as a header on the input's pixels. Since the size differs, resize allocates
    // a new buffer for it and the caller's image stays untouched.
    cv::resize(generated_bgr, colour, cv::Size(canvas_width, canvas_height), 0, 0, cv::INTER_LANCZOS4);
  }
  const bool wide = source.bit_depth() == 16;
  image_io::PixelArray canvas(canvas_height, canvas_width, wide ? 16 : 8);
  cv::parallel_for_(cv::Range(0, canvas_height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const std::uint8_t* in = colour.ptr<std::uint8_t>(y);
      if (wide) {
        auto* out = reinterpret_cast<std::uint16_t*>(canvas.row(y));
        for (int x = 0; x < canvas_width; ++x, in += 3, out += 4) {
          // 257 is 65535 / 255, so 255 maps to full scale and 128 to 32896; the high byte of the
          // result is the 8-bit value again.
          out[0] = static_cast<std::uint16_t>(in[0] * 257);
          out[1] = static_cast<std::uint16_t>(in[1] * 257);
          out[2] = static_cast<std::uint16_t>(in[2] * 257);
          out[3] = OPAQUE16;
        }
      } else {
        std::uint8_t* out = canvas.row(y);
        for (int x = 0; x < canvas_width; ++x, in += 3, out += 4) {
          out[0] = in[0];
          out[1] = in[1];
          out[2] = in[2];
          out[3] = OPAQUE8;
        }
      }
    }
  });
  // The source's own samples, its alpha included, bit for bit.
  const std::size_t row_bytes = source.row_bytes();
  const std::size_t offset = static_cast<std::size_t>(left) * 4 * source.bytes_per_sample();
  // The paste must follow the fill, which writes whole canvas rows; parallel_for_ returns only
  // once they are done.
  for (int y = 0; y < source.height(); ++y) {
    std::memcpy(canvas.row(top + y) + offset, source.row(y), row_bytes);
  }
  return canvas;
}

cv::Mat reduce_to_u8(const cv::Mat& array) {
  if (array.depth() == CV_8U) return array;
  cv::Mat out;
  if (array.depth() == CV_16U) {
    out.create(array.size(), CV_MAKETYPE(CV_8U, array.channels()));
    const int samples = array.cols * array.channels();
    for (int y = 0; y < array.rows; ++y) {
      const auto* in = array.ptr<std::uint16_t>(y);
      auto* to = out.ptr<std::uint8_t>(y);
      for (int i = 0; i < samples; ++i) to[i] = static_cast<std::uint8_t>(in[i] >> 8);
    }
    return out;
  }
  // convertTo rounds and clips, so 300.0 becomes 255 and -5.0 becomes 0.
  array.convertTo(out, CV_8U);
  return out;
}

cv::Mat colour_u8(const cv::Mat& decoded) { return reduce_to_u8(first_three_channels(decoded)); }

cv::Mat mask_plane_u8(const cv::Mat& decoded) {
  if (decoded.channels() == 1) return reduce_to_u8(decoded);
  if (decoded.channels() == 4) {
    cv::Mat alpha;
    cv::extractChannel(decoded, alpha, 3);
    double lowest = 0;
    cv::minMaxLoc(alpha, &lowest);
    const double full = decoded.depth() == CV_16U ? 65535.0 : decoded.depth() == CV_8U ? 255.0 : 1.0;
    // An alpha that is full everywhere carries no shape, so such an image falls through to its
    // luma. A single 254 in 8-bit data is enough to choose the alpha.
    if (lowest < full) return reduce_to_u8(alpha);
  }
  cv::Mat grey;
  // Luma is computed at the input's depth and reduced afterwards, so 16-bit samples lose their low
  // byte only at the end.
  cv::cvtColor(first_three_channels(decoded), grey, cv::COLOR_BGR2GRAY);
  return reduce_to_u8(grey);
}

image_io::PixelArray transparency_from_mask(const image_io::PixelArray& source, const cv::Mat& mask, bool invert) {
  TESSARY_ASSERT(mask.type() == CV_8UC1 && mask.cols == source.width() && mask.rows == source.height(),
                 "the mask is an 8-bit plane of the source's size");
  image_io::PixelArray out(source.height(), source.width(), 8);
  const bool wide = source.bit_depth() == 16;
  cv::parallel_for_(cv::Range(0, source.height()), [&](const cv::Range& rows) {
    // Halves to even, whatever mode the caller's thread left.
    const int previous = std::fegetround();
    // nearbyint follows the rounding mode, which belongs to each thread, so it is set inside the
    // worker body and put back for whatever that thread runs next.
    std::fesetround(FE_TONEAREST);
    for (int y = rows.start; y < rows.end; ++y) {
      const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
      std::uint8_t* to = out.row(y);
      if (wide) {
        const auto* in = reinterpret_cast<const std::uint16_t*>(source.row(y));
        for (int x = 0; x < source.width(); ++x, in += 4, to += 4) {
          const float alpha = static_cast<float>(invert ? 255 - m[x] : m[x]);
          to[0] = static_cast<std::uint8_t>(in[0] >> 8);
          to[1] = static_cast<std::uint8_t>(in[1] >> 8);
          to[2] = static_cast<std::uint8_t>(in[2] >> 8);
          // The source's alpha drops to its high byte first. Mask 128 over alpha 128 gives 128 x
          // 128 / 255 = 64.25, stored as 64; a full source alpha leaves the mask value, and a zero
          // one keeps the pixel transparent.
          to[3] = static_cast<std::uint8_t>(std::nearbyint(alpha * (static_cast<float>(in[3] >> 8) / 255.0f)));
        }
      } else {
        const std::uint8_t* in = source.row(y);
        for (int x = 0; x < source.width(); ++x, in += 4, to += 4) {
          const float alpha = static_cast<float>(invert ? 255 - m[x] : m[x]);
          to[0] = in[0];
          to[1] = in[1];
          to[2] = in[2];
          to[3] = static_cast<std::uint8_t>(std::nearbyint(alpha * (static_cast<float>(in[3]) / 255.0f)));
        }
      }
    }
    std::fesetround(previous);
  });
  return out;
}

image_io::PixelArray mask_image(const cv::Mat& mask) {
  TESSARY_ASSERT(mask.type() == CV_8UC1, "the mask is an 8-bit plane");
  image_io::PixelArray out(mask.rows, mask.cols, 8);
  for (int y = 0; y < mask.rows; ++y) {
    const std::uint8_t* m = mask.ptr<std::uint8_t>(y);
    std::uint8_t* to = out.row(y);
    for (int x = 0; x < mask.cols; ++x, to += 4) {
      // A mask value of 200 becomes the opaque grey 200, 200, 200, 255.
      to[0] = to[1] = to[2] = m[x];
      to[3] = OPAQUE8;
    }
  }
  return out;
}

}  // namespace tessary::imaging
