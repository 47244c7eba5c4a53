// alpha_kernels.hpp — the pixel kernels of the alpha operations: a second
// image turned into transparency through a colour ramp, and the box of an
// image's visible pixels.
//
// The kernels take and return `PixelArray`s (BGRA, 8 or 16 bits) and know
// nothing of nodes, stores or parameters, so tests and benchmarks call them
// alone; the Alpha Convert handler (alpha_convert.hpp) loads, calls them and
// persists.
//
// Samples are read as fractions of their array's own full value (255 or
// 65535) and results are written back at the depth of the image they belong
// to, rounded to the nearest code value with ties to even. Luminance is
// always 0.2126 R + 0.7152 G + 0.0722 B of the stored values, never
// linearised.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "creative/color_ramp.hpp"
#include "image_io/pixel_array.hpp"

namespace tessary::creative {

// The scalar an alpha source gives at every pixel of a `width` x `height`
// image, row-major, each in 0..1. A source of another size is first resized
// to that size with bilinear interpolation (pixel centres aligned), working
// on its samples as fractions. The scalar is the source's alpha when
// `source_has_alpha` (the handle's flag) and some alpha of the resized source
// lies below full (below 1 - 0.5 / full value); otherwise its luminance.
std::vector<double> alpha_source_scalars(const image_io::PixelArray& source, bool source_has_alpha, int width,
                                         int height);

// How `apply_ramp_alpha` finishes its pixels.
struct RampAlphaOptions {
  // Flatten onto this colour (its alpha is ignored): each colour channel
  // becomes colour x opacity + matte x (1 - opacity), with opacity the
  // rounded result alpha over the full value, and alpha becomes full. Absent:
  // the transparency stays in the alpha channel.
  std::optional<RampColor> matte = std::nullopt;
};

// The image with its colours kept and its alpha multiplied by the ramp's
// transparency (`ramp_alpha`) at each scalar, clamped to 0..1 first.
// `scalars` holds one value per pixel of `image`, row-major.
image_io::PixelArray apply_ramp_alpha(const image_io::PixelArray& image, const std::vector<double>& scalars,
                                      const RampEvaluator& ramp, const RampAlphaOptions& options = {});

// What `convert_alpha` needs to know of its alpha source.
struct AlphaConvertOptions {
  // The alpha source's handle says its alpha channel is meaningful.
  bool source_has_alpha = false;
  // See RampAlphaOptions::matte.
  std::optional<RampColor> matte = std::nullopt;
};

// Both steps: the alpha source's scalars at the image's size, through the
// ramp, as the image's new transparency.
image_io::PixelArray convert_alpha(const image_io::PixelArray& image, const image_io::PixelArray& alpha_source,
                                   const RampEvaluator& ramp, const AlphaConvertOptions& options = {});

// A box of pixels; right and bottom are exclusive.
struct AlphaBounds {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t right = 0;
  std::int64_t bottom = 0;
  bool operator==(const AlphaBounds&) const = default;
};

// The smallest box holding every pixel whose alpha is above 0; the whole
// image [0, 0, width, height] when no pixel is.
AlphaBounds alpha_bounds(const image_io::PixelArray& pixels);

}  // namespace tessary::creative
