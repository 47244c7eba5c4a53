// pixel_convert.hpp — conversions between decoded arrays, the canonical BGRA
// array and the 8-bit views the processing cores work on.
//
// Decoders hand back whatever their format holds (one grey plane, three or four
// channels, 8/16/32-bit integers or floats); `to_bgra` brings any of them into
// the canonical form of pixel_array.hpp. The processing cores work on 8-bit
// samples: `split_bgr_alpha_u8` gives them a BGR array and an alpha plane, and
// `combine_bgr_alpha` joins their result with the alpha again, resizing the
// alpha when a core changed the image size.
//
// This header brings in OpenCV's core types because its callers are the places
// that already work with cv::Mat; code that only stores or passes pixels needs
// pixel_array.hpp alone. All functions are pure and may be called from any
// thread.
#pragma once

#include <opencv2/core/mat.hpp>

#include "image_io/pixel_array.hpp"

namespace tessary::image_io {

// The canonical BGRA form of a decoded array:
// - floating-point samples are clipped to 0..1, scaled by 65535 and truncated to
//   16 bits (NaN becomes 0); other sample types than unsigned 8 and 16 bits are
//   converted to unsigned 16 bits, saturating at 0 and 65535;
// - four channels are taken as they are (a contiguous 8/16-bit array is adopted
//   without copying);
// - one channel is copied into B, G and R with a fully opaque alpha;
// - three channels get a fully opaque alpha;
// - any other channel count keeps its first channel as grey, opaque.
// ValueError for an empty or non-two-dimensional array.
PixelArray to_bgra(const cv::Mat& array);

// A cv::Mat header over the samples of `pixels` (CV_8UC4 or CV_16UC4), sharing
// its memory: no copy is made and the array must outlive the view. The view of
// a const array must not be written.
cv::Mat mat_view(PixelArray& pixels);
cv::Mat mat_view(const PixelArray& pixels);

// An 8-bit BGR array and an 8-bit alpha plane.
struct BgrAlpha {
  cv::Mat bgr;    // CV_8UC3
  cv::Mat alpha;  // CV_8UC1
};

// Splits a BGRA array into 8-bit colour and alpha; 16-bit samples keep their
// high byte (a right shift by 8), 8-bit samples are copied. The cv::Mat form
// takes a four-channel 8-bit or 16-bit array (TypeError otherwise).
BgrAlpha split_bgr_alpha_u8(const PixelArray& pixels);
BgrAlpha split_bgr_alpha_u8(const cv::Mat& bgra);

// Joins an 8-bit BGR array and an 8-bit alpha plane into a contiguous 8-bit
// BGRA array. An alpha plane of another size is first resized to the colour's
// size with bilinear interpolation. TypeError for other sample types or channel
// counts.
PixelArray combine_bgr_alpha(const cv::Mat& bgr, const cv::Mat& alpha);

}  // namespace tessary::image_io
