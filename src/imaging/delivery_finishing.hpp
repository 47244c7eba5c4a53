// delivery_finishing.hpp — the local steps that turn a generated image into
// the result a local node would have made: an outpainted canvas with the
// exact source pasted back, and a segmentation mask turned into a cutout, a
// mask image or a transparency.
//
// Inputs are OpenCV arrays as decoded (any channel count and depth where
// said) and canonical BGRA pixel arrays; results are new BGRA arrays. The
// reduction of a sample to 8 bits keeps the high byte of a 16-bit sample and
// clips anything else to 0..255. Pure; any thread.
#pragma once

#include <opencv2/core/mat.hpp>

#include "image_io/pixel_array.hpp"

namespace tessary::imaging {

// The generated colour (8-bit, three channels) resized with Lanczos-4 to the
// canvas when its size differs, at the source's depth (16-bit samples are the
// 8-bit ones times 257) with opaque alpha, and the source's four channels
// copied unchanged into the rectangle at (`left`, `top`). The source must fit
// the canvas there (asserted).
image_io::PixelArray paste_source_on_canvas(const cv::Mat& generated_bgr, int canvas_width, int canvas_height,
                                            const image_io::PixelArray& source, int left, int top);

// Any decoded array's samples as 8 bits (see above), channels kept.
cv::Mat reduce_to_u8(const cv::Mat& array);

// The 8-bit colour of a decoded image: one channel as three equal ones,
// otherwise its first three.
cv::Mat colour_u8(const cv::Mat& decoded);

// The 8-bit mask plane of a decoded segmentation: one channel is the mask; a
// four-channel image whose alpha is anywhere below full gives its alpha;
// anything else the luma of its first three channels.
cv::Mat mask_plane_u8(const cv::Mat& decoded);

// The source's 8-bit colour with alpha = (255 - mask when `invert`, else the
// mask) times the source's alpha / 255, in single precision rounded to the
// nearest integer, halves to even. `mask` is 8-bit, of the source's size.
image_io::PixelArray transparency_from_mask(const image_io::PixelArray& source, const cv::Mat& mask, bool invert);

// The mask in all three colour channels with opaque alpha (8-bit).
image_io::PixelArray mask_image(const cv::Mat& mask);

}  // namespace tessary::imaging
