/*
 * Reduces one image to a transparency mask for another, and finds the box around the visible
 * pixels of an image. A conversion has two steps: the alpha source becomes one double per pixel at
 * the size of the target image, then each double goes through the ramp and scales that pixel's
 * alpha. The exported functions pick the sample type from the bit depth of the array they read, so
 * the source and the image may differ in depth; the doubles passed between the steps carry none.
 */
#include "creative/alpha_kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "core/decimal.hpp"

namespace tessary::creative {

namespace {

using image_io::FULL_ALPHA;
using image_io::PixelArray;

// Both sides are widened before the product, so a large image does not overflow int.
std::size_t pixel_count(const PixelArray& pixels) noexcept {
  return static_cast<std::size_t>(pixels.width()) * static_cast<std::size_t>(pixels.height());
}

// Sample has to match the array's bit depth, std::uint16_t for 16 bits and std::uint8_t otherwise;
// the callers make that choice before they enter a template.
template <typename Sample>
const Sample* samples(const PixelArray& pixels) noexcept {
  return reinterpret_cast<const Sample*>(pixels.data());
}

template <typename Sample>
Sample* samples(PixelArray& pixels) noexcept {
  return reinterpret_cast<Sample*>(pixels.data());
}

// The arguments come in the BGR order of the stored samples. The weights add up to 1, so white
// gives 1 up to rounding.
double luminance_of(double blue, double green, double red) noexcept {
  return 0.2126 * red + 0.7152 * green + 0.0722 * blue;
}

// One plane of the source, as fractions: its alpha or its luminance.
template <typename Sample>
cv::Mat source_plane(const PixelArray& source, bool alpha) {
  constexpr double full = FULL_ALPHA<Sample>;
  cv::Mat plane(source.height(), source.width(), CV_64F);
  const Sample* in = samples<Sample>(source);
  double* out = plane.ptr<double>();
  const std::size_t count = pixel_count(source);
  for (std::size_t i = 0; i < count; ++i) {
    const Sample* pixel = in + 4 * i;
    out[i] = alpha ? pixel[3] / full : luminance_of(pixel[0] / full, pixel[1] / full, pixel[2] / full);
  }
  return plane;
}

// A plane resized into the scalar buffer (which has the target size).
void resize_into(const cv::Mat& plane, std::vector<double>& scalars, int width, int height) {
  // This matrix is only a header over the memory of `scalars`. cv::resize keeps a destination
  // whose size and type already fit, so the result lands in the vector; a reallocation would leave
  // the vector at its zeros, which the assertion below catches.
  cv::Mat target(height, width, CV_64F, scalars.data());
  cv::resize(plane, target, cv::Size(width, height), 0.0, 0.0, cv::INTER_LINEAR);
  TESSARY_ASSERT(target.data == reinterpret_cast<unsigned char*>(scalars.data()), "resize wrote in place");
}

template <typename Sample>
std::vector<double> scalars_of(const PixelArray& source, bool source_has_alpha, int width, int height) {
  constexpr double full = FULL_ALPHA<Sample>;
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<double> scalars(count);
  // An empty target returns here because cv::resize does not accept an empty size.
  if (count == 0) return scalars;
  const bool same_size = source.width() == width && source.height() == height;

  if (same_size) {
    const Sample* in = samples<Sample>(source);
    bool use_alpha = false;
    if (source_has_alpha) {
      // Without resizing the samples are exact, so one code below full is enough to choose alpha,
      // and the scan stops at the first one.
      for (std::size_t i = 0; i < count && !use_alpha; ++i) use_alpha = in[4 * i + 3] < FULL_ALPHA<Sample>;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Sample* pixel = in + 4 * i;
      scalars[i] = use_alpha ? pixel[3] / full : luminance_of(pixel[0] / full, pixel[1] / full, pixel[2] / full);
    }
    return scalars;
  }

  if (source_has_alpha) {
    resize_into(source_plane<Sample>(source, true), scalars, width, height);
    // Half a code of slack keeps interpolation rounding from passing for transparency. At 8 bits
    // the limit is about 0.99804: 254/255, about 0.99608, counts as transparent, while 0.9999999
    // does not.
    const double below_full = 1.0 - 0.5 / full;
    if (std::any_of(scalars.begin(), scalars.end(), [below_full](double a) { return a < below_full; })) {
      return scalars;
    }
  }
  // Reached when alpha is not meaningful or is full everywhere; the luminance overwrites whatever
  // the alpha pass left in the buffer.
  resize_into(source_plane<Sample>(source, false), scalars, width, height);
  return scalars;
}

template <typename Sample>
PixelArray apply_typed(const PixelArray& image, const std::vector<double>& scalars, const RampEvaluator& ramp,
                       const RampAlphaOptions& options) {
  constexpr double full = FULL_ALPHA<Sample>;
  PixelArray result(image.height(), image.width(), image.bit_depth());
  const Sample* in = samples<Sample>(image);
  Sample* out = samples<Sample>(result);
  const std::size_t count = pixel_count(image);
  // Neighbouring pixels often share a scalar (flat masks, grey levels), so
  // the last evaluation is kept.
  double last_scalar = std::numeric_limits<double>::quiet_NaN();
  double transparency = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double scalar = std::clamp(scalars[i], 0.0, 1.0);
    // NaN differs from every number, so the first pixel evaluates the ramp.
    if (scalar != last_scalar) {
      transparency = ramp_alpha(ramp.evaluate(scalar));
      last_scalar = scalar;
    }
    const Sample* pixel = in + 4 * i;
    Sample* target = out + 4 * i;
    const double alpha = std::clamp(transparency * (pixel[3] / full), 0.0, 1.0);
    // Rounded before the matte branch, so flattening uses the same opacity that would have been
    // stored. At 8 bits, full alpha times 0.5 is 127.5, which rounds to the even 128, and the
    // opacity is then 128/255 instead of 0.5.
    const double alpha_code = core::round_half_even(alpha * full);
    if (options.matte) {
      const double opacity = alpha_code / full;
      const double matte[3] = {options.matte->blue, options.matte->green, options.matte->red};
      for (int c = 0; c < 3; ++c) {
        const double mixed = (pixel[c] / full) * opacity + matte[c] * (1.0 - opacity);
        target[c] = static_cast<Sample>(core::round_half_even(std::clamp(mixed, 0.0, 1.0) * full));
      }
      target[3] = FULL_ALPHA<Sample>;
    } else {
      target[0] = pixel[0];
      target[1] = pixel[1];
      target[2] = pixel[2];
      target[3] = static_cast<Sample>(alpha_code);
    }
  }
  return result;
}

template <typename Sample>
AlphaBounds bounds_typed(const PixelArray& pixels) {
  const int width = pixels.width();
  const int height = pixels.height();
  int left = width;
  int right = 0;
  int top = height;
  int bottom = 0;
  for (int y = 0; y < height; ++y) {
    const Sample* row = reinterpret_cast<const Sample*>(pixels.row(y));
    int first = 0;
    while (first < width && row[4 * first + 3] == 0) ++first;
    if (first == width) continue;
    // This scan needs no lower limit, since the pixel at `first` is known to be visible. Alphas 0
    // 0 9 0 7 give first 2 and last 4, hence left 2 and right 5.
    int last = width - 1;
    while (row[4 * last + 3] == 0) --last;
    left = std::min(left, first);
    right = std::max(right, last + 1);
    top = std::min(top, y);
    bottom = y + 1;
  }
  // With no visible pixel, left is still the width and right still 0.
  if (left >= right) return AlphaBounds{0, 0, width, height};
  return AlphaBounds{left, top, right, bottom};
}

}  // namespace

std::vector<double> alpha_source_scalars(const PixelArray& source, bool source_has_alpha, int width, int height) {
  TESSARY_ASSERT(width >= 0 && height >= 0, "image sizes are not negative");
  if (source.bit_depth() == 16) return scalars_of<std::uint16_t>(source, source_has_alpha, width, height);
  return scalars_of<std::uint8_t>(source, source_has_alpha, width, height);
}

PixelArray apply_ramp_alpha(const PixelArray& image, const std::vector<double>& scalars, const RampEvaluator& ramp,
                            const RampAlphaOptions& options) {
  // The pixel loop indexes `scalars` without a check of its own and relies on this.
  TESSARY_ASSERT(scalars.size() == pixel_count(image), "one scalar per pixel of the image");
  if (image.bit_depth() == 16) return apply_typed<std::uint16_t>(image, scalars, ramp, options);
  return apply_typed<std::uint8_t>(image, scalars, ramp, options);
}

PixelArray convert_alpha(const PixelArray& image, const PixelArray& alpha_source, const RampEvaluator& ramp,
                         const AlphaConvertOptions& options) {
  const std::vector<double> scalars =
      alpha_source_scalars(alpha_source, options.source_has_alpha, image.width(), image.height());
  return apply_ramp_alpha(image, scalars, ramp, RampAlphaOptions{.matte = options.matte});
}

AlphaBounds alpha_bounds(const PixelArray& pixels) {
  if (pixels.bit_depth() == 16) return bounds_typed<std::uint16_t>(pixels);
  return bounds_typed<std::uint8_t>(pixels);
}

}  // namespace tessary::creative
