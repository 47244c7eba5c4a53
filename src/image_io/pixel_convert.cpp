/*
 * Converts between OpenCV matrices and the four-channel pixel array. An incoming matrix first gets
 * unsigned 8-bit or 16-bit samples, then four channels, and is then wrapped with its matrix kept
 * as the owner. Views go the other way and lend the array's memory to OpenCV without owning it;
 * splitting an array and joining colour with alpha both work through such views.
 */
#include "image_io/pixel_convert.hpp"

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"

namespace tessary::image_io {

namespace {

// Clips to 0..1, scales by 65535 and truncates, in the sample's own precision so
// that values just below 1 stay below 65535. NaN fails both comparisons and
// becomes 0.
template <typename Float>
void floats_to_u16(const cv::Mat& source, cv::Mat& target) {
  target.create(source.rows, source.cols, CV_MAKETYPE(CV_16U, source.channels()));
  // Channels are interleaved, so a row is walked as cols * channels plain samples. Rows are
  // fetched one by one because the source may have padding between them.
  const int count = source.cols * source.channels();
  for (int y = 0; y < source.rows; ++y) {
    const Float* in = source.ptr<Float>(y);
    std::uint16_t* out = target.ptr<std::uint16_t>(y);
    for (int i = 0; i < count; ++i) {
      const Float value = in[i];
      // Clipping comes before the cast, since casting a float outside the target's range is
      // undefined. Infinity ends here as 65535, while 0.5 goes on to 32767.5 and truncates to
      // 32767.
      if (value >= Float(1)) {
        out[i] = 65535;
      } else if (value > Float(0)) {
        out[i] = static_cast<std::uint16_t>(value * Float(65535));
      } else {
        out[i] = 0;
      }
    }
  }
}

// Brings the samples to unsigned 8 or 16 bits.
cv::Mat to_unsigned_samples(const cv::Mat& array) {
  switch (array.depth()) {
    case CV_8U:
    // Returns a header on the same buffer, which is what lets four-channel input be adopted
    // without a copy.
    case CV_16U: return array;
    case CV_32F: {
      cv::Mat out;
      floats_to_u16<float>(array, out);
      return out;
    }
    case CV_64F: {
      cv::Mat out;
      floats_to_u16<double>(array, out);
      return out;
    }
    case CV_16F: {
      cv::Mat widened;
      array.convertTo(widened, CV_32F);
      cv::Mat out;
      floats_to_u16<float>(widened, out);
      return out;
    }
    default: {
      cv::Mat out;
      // Values are not rescaled: a signed -5 becomes 0, 100 stays 100 and 70000 becomes 65535.
      array.convertTo(out, CV_16U);  // saturating
      return out;
    }
  }
}

// Wraps a contiguous, reference-counted CV_8UC4 / CV_16UC4 Mat without copying.
PixelArray adopt(const cv::Mat& bgra) {
  // Copying the header adds a reference to the sample buffer, so the samples last as long as the
  // array even after the caller's matrix is gone.
  auto keeper = std::make_shared<cv::Mat>(bgra);
  const int bit_depth = bgra.depth() == CV_16U ? 16 : 8;
  return PixelArray(bgra.rows, bgra.cols, bit_depth, keeper->data, keeper);
}

}  // namespace

PixelArray to_bgra(const cv::Mat& array) {
  if (array.dims != 2) {
    throw ValueError("An image array must have two dimensions and its channels.");
  }
  if (array.empty()) {
    throw ValueError("An image array must not be empty.");
  }
  cv::Mat samples = to_unsigned_samples(array);
  const int channels = samples.channels();
  cv::Mat bgra;
  if (channels == 4) {
    // Memory the Mat does not own (a view over a foreign buffer) is copied, so
    // the result never outlives the samples it points at.
    bgra = samples.isContinuous() && samples.u != nullptr ? samples : samples.clone();
  } else if (channels == 3) {
    // The added alpha is the sample type's maximum, 255 or 65535, so the depth must already be
    // settled here.
    cv::cvtColor(samples, bgra, cv::COLOR_BGR2BGRA);
  } else if (channels == 1) {
    cv::cvtColor(samples, bgra, cv::COLOR_GRAY2BGRA);
  } else {
    cv::Mat first;
    cv::extractChannel(samples, first, 0);
    cv::cvtColor(first, bgra, cv::COLOR_GRAY2BGRA);
  }
  return adopt(bgra);
}

cv::Mat mat_view(PixelArray& pixels) {
  const int type = pixels.bit_depth() == 16 ? CV_16UC4 : CV_8UC4;
  return cv::Mat(pixels.height(), pixels.width(), type, pixels.data());
}

cv::Mat mat_view(const PixelArray& pixels) { return mat_view(const_cast<PixelArray&>(pixels)); }

BgrAlpha split_bgr_alpha_u8(const cv::Mat& bgra) {
  if (bgra.dims != 2 || bgra.channels() != 4 || (bgra.depth() != CV_8U && bgra.depth() != CV_16U)) {
    throw TypeError("Splitting colour and alpha needs a four-channel 8-bit or 16-bit image.");
  }
  BgrAlpha out;
  out.bgr.create(bgra.rows, bgra.cols, CV_8UC3);
  out.alpha.create(bgra.rows, bgra.cols, CV_8UC1);
  if (bgra.depth() == CV_8U) {
    // Pairs of source and target channel, the targets numbered in sequence: 0 to 2 fall in bgr and
    // 3 is the alpha plane. mixChannels does not allocate, hence the create calls above.
    const int from_to[] = {0, 0, 1, 1, 2, 2, 3, 3};
    cv::Mat targets[] = {out.bgr, out.alpha};
    cv::mixChannels(&bgra, 1, targets, 2, from_to, 4);
    return out;
  }
  for (int y = 0; y < bgra.rows; ++y) {
    const std::uint16_t* in = bgra.ptr<std::uint16_t>(y);
    std::uint8_t* colour = out.bgr.ptr<std::uint8_t>(y);
    std::uint8_t* alpha = out.alpha.ptr<std::uint8_t>(y);
    for (int x = 0; x < bgra.cols; ++x, in += 4, colour += 3) {
      // The high byte maps 65535 to 255 and 32767 to 127.
      colour[0] = static_cast<std::uint8_t>(in[0] >> 8);
      colour[1] = static_cast<std::uint8_t>(in[1] >> 8);
      colour[2] = static_cast<std::uint8_t>(in[2] >> 8);
      alpha[x] = static_cast<std::uint8_t>(in[3] >> 8);
    }
  }
  return out;
}

BgrAlpha split_bgr_alpha_u8(const PixelArray& pixels) { return split_bgr_alpha_u8(mat_view(pixels)); }

PixelArray combine_bgr_alpha(const cv::Mat& bgr, const cv::Mat& alpha) {
  if (bgr.dims != 2 || bgr.type() != CV_8UC3) {
    throw TypeError("Joining colour and alpha needs an 8-bit three-channel colour array.");
  }
  if (alpha.dims != 2 || alpha.type() != CV_8UC1) {
    throw TypeError("Joining colour and alpha needs an 8-bit one-channel alpha plane.");
  }
  PixelArray out(bgr.rows, bgr.cols, 8);
  // Empty colour gives an empty result whatever the alpha's size; past this point the alpha must
  // have samples to resize.
  if (out.empty()) return out;
  cv::Mat plane = alpha;
  if (alpha.size() != bgr.size()) {
    if (alpha.empty()) {
      throw ValueError("The alpha plane to join with the colour is empty.");
    }
    // The sizes differ, so resize gives plane a new buffer and the caller's alpha, which it shared
    // until now, stays untouched.
    cv::resize(alpha, plane, bgr.size(), 0, 0, cv::INTER_LINEAR);
  }
  cv::Mat target = mat_view(out);
  const cv::Mat sources[] = {bgr, plane};
  const int from_to[] = {0, 0, 1, 1, 2, 2, 3, 3};
  cv::mixChannels(sources, 2, &target, 1, from_to, 4);
  return out;
}

}  // namespace tessary::image_io
