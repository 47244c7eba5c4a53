// color_ramp_image.hpp — ColorRamp on stored images: an image's luminance
// mapped through a colour ramp, either to new colours or to transparency.
//
// Luminance is 0.2126 R + 0.7152 G + 0.0722 B of the stored (not
// linearised) samples, as a fraction of the array's full value. It is
// computed exactly: the weighted sum is a whole number of ten-thousandths,
// divided once, so a grey at exactly half of full value sits exactly on a
// stop at 0.5.
//
// - Colours: each pixel takes the ramp's colour at its luminance, written at
//   the image's depth (rounded to the nearest code value, ties to even); its
//   alpha is kept. The ramp's own stop alpha does not reach the pixels.
// - Transparency: the colours are kept and the alpha becomes the ramp's
//   transparency (`ramp_alpha`) at the luminance, or one minus it when
//   inverted, times the source alpha.
//
// The kernel (`color_ramp_pixels`) takes and returns `PixelArray`s and works
// by bands of rows on a few threads; an 8-bit image evaluates the ramp once
// per distinct luminance. `color_ramp` is the ColorRamp node's handler: it
// loads, calls the kernel and persists. Any thread may call these.
#pragma once

#include <cstddef>

#include "core/value.hpp"
#include "creative/color_ramp.hpp"
#include "executor/node_context.hpp"
#include "image_io/image_result.hpp"
#include "image_io/pixel_array.hpp"

namespace tessary::nodes {

struct ColorRampImageOptions {
  // The ramp gives transparency instead of colours.
  bool convert_to_transparency = false;
  // With `convert_to_transparency`: one minus the ramp's transparency.
  bool invert_transparency = false;
  // Threads for the bands; 0: every core.
  std::size_t threads = 0;
};

image_io::PixelArray color_ramp_pixels(const image_io::PixelArray& image, const creative::RampEvaluator& ramp,
                                       const ColorRampImageOptions& options = {});

// The ColorRamp handler. `params`: `ramp` (a ramp document; the default ramp
// when absent), `convert_to_transparency` and `invert_transparency` (truth
// values, default false); `inputs`: `image`. The ramp is checked first
// (ValueError with the messages of `normalize_ramp`); the image store's
// errors pass through. The result keeps the source's colour space and ICC
// profile, is flagged as having alpha when the source has alpha or
// transparency was converted, and is named "color_ramp_" + the source's name
// ("color_ramp_image" when it has none).
image_io::ImageResult color_ramp(const executor::NodeContext& context, const core::Mapping& params,
                                 const core::Mapping& inputs);

}  // namespace tessary::nodes
