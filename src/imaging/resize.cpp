/*
 * Resizes BGRA pixel arrays and fits them into boxes. Plain resizing hands the samples to OpenCV,
 * while the premultiplied path picks a filter from the sizes and leaves the resampling to an
 * internal helper. Fitting runs in two steps: fit_geometry works out sizes and offsets with
 * arithmetic alone, then fit_premultiplied_bgra resizes to them and copies the overlapping window
 * row by row.
 */
#include "imaging/resize.hpp"

#include <algorithm>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/internal/premultiplied_resample.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging {

namespace {

int cv_filter(ResizeFilter filter) noexcept {
  return filter == ResizeFilter::AREA ? cv::INTER_AREA : cv::INTER_LANCZOS4;
}

}  // namespace

image_io::PixelArray resize_bgra(const image_io::PixelArray& pixels, int width, int height, ResizeFilter filter) {
  TESSARY_ASSERT(width > 0 && height > 0 && !pixels.empty(), "resizing needs non-empty sizes");
  // The array takes its height before its width, the reverse of cv::Size below.
  image_io::PixelArray out(height, width, pixels.bit_depth());
  cv::Mat target = image_io::mat_view(out);
  cv::resize(image_io::mat_view(pixels), target, cv::Size(width, height), 0, 0, cv_filter(filter));
  // cv::resize reallocates a target whose size or type does not match, which would leave `out`
  // unfilled; the pointer comparison catches that.
  TESSARY_ASSERT(target.data == out.data(), "the resize wrote into its own buffer");
  return out;
}

ResizeFilter premultiplied_filter(int source_width, int source_height, int width, int height) noexcept {
  return width < source_width || height < source_height ? ResizeFilter::AREA : ResizeFilter::LANCZOS;
}

image_io::PixelArray resize_premultiplied_bgra(const image_io::PixelArray& pixels, int width, int height) {
  TESSARY_ASSERT(width > 0 && height > 0 && !pixels.empty(), "resizing needs non-empty sizes");
  return internal::resample_premultiplied(
      pixels, width, height,
      premultiplied_filter(pixels.width(), pixels.height(), width, height) == ResizeFilter::AREA);
}

FitGeometry fit_geometry(std::int64_t source_width, std::int64_t source_height, std::int64_t box_width,
                         std::int64_t box_height, FitStrategy strategy) noexcept {
  if (strategy == FitStrategy::STRETCH) {
    return FitGeometry{.resized_width = box_width, .resized_height = box_height};
  }
  const double sx = static_cast<double>(box_width) / static_cast<double>(source_width);
  const double sy = static_cast<double>(box_height) / static_cast<double>(source_height);
  // The larger ratio covers the box and the smaller fits inside it. For 4000 x 3000 into 1000 x
  // 1000, CROP scales by 1/3 to 1333 x 1000 and LETTERBOX by 1/4 to 1000 x 750.
  const double scale = strategy == FitStrategy::CROP ? std::max(sx, sy) : std::min(sx, sy);
  FitGeometry geometry;
  geometry.resized_width =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(round_half_even(static_cast<double>(source_width) * scale)));
  // The minimum of 1 matters for extreme shapes: 10000 x 10 letterboxed into 100 x 100 scales to a
  // height of 0.1, which would round to 0.
  geometry.resized_height =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(round_half_even(static_cast<double>(source_height) * scale)));
  if (strategy == FitStrategy::CROP) {
    // Integer halving puts the odd pixel on the far side: an overflow of 333 cuts 166 on the left
    // and 167 on the right.
    geometry.offset_x = std::max<std::int64_t>(0, (geometry.resized_width - box_width) / 2);
    geometry.offset_y = std::max<std::int64_t>(0, (geometry.resized_height - box_height) / 2);
  } else {
    geometry.offset_x = std::max<std::int64_t>(0, (box_width - geometry.resized_width) / 2);
    geometry.offset_y = std::max<std::int64_t>(0, (box_height - geometry.resized_height) / 2);
  }
  return geometry;
}

image_io::PixelArray fit_premultiplied_bgra(const image_io::PixelArray& pixels, int box_width, int box_height,
                                            FitStrategy strategy) {
  const FitGeometry geometry = fit_geometry(pixels.width(), pixels.height(), box_width, box_height, strategy);
  // Stretching fills the box exactly, so no window has to be copied.
  if (strategy == FitStrategy::STRETCH) return resize_premultiplied_bgra(pixels, box_width, box_height);
  const image_io::PixelArray resized = resize_premultiplied_bgra(pixels, static_cast<int>(geometry.resized_width),
                                                                 static_cast<int>(geometry.resized_height));
  image_io::PixelArray out(box_height, box_width, 8);
  // The copy below reaches only the centred image, so the margins have to be cleared to
  // transparent black first.
  if (strategy == FitStrategy::LETTERBOX) std::memset(out.data(), 0, out.size_bytes());
  // The window both arrays share, in each one's coordinates.
  const int from_x = strategy == FitStrategy::CROP ? static_cast<int>(geometry.offset_x) : 0;
  const int from_y = strategy == FitStrategy::CROP ? static_cast<int>(geometry.offset_y) : 0;
  const int to_x = strategy == FitStrategy::LETTERBOX ? static_cast<int>(geometry.offset_x) : 0;
  const int to_y = strategy == FitStrategy::LETTERBOX ? static_cast<int>(geometry.offset_y) : 0;
  // Taking the smaller remaining extent keeps the copy within both arrays even where rounding left
  // the resized image a pixel off.
  const int columns = std::min(resized.width() - from_x, box_width - to_x);
  const int rows = std::min(resized.height() - from_y, box_height - to_y);
  if (strategy == FitStrategy::CROP && (columns < box_width || rows < box_height)) {
    std::memset(out.data(), 0, out.size_bytes());  // a rounding shortfall stays transparent
  }
  for (int y = 0; y < rows; ++y) {
    // Offsets count 4 bytes per pixel because both arrays hold 8-bit BGRA. Rows are copied singly
    // since the two arrays can differ in width.
    std::memcpy(out.row(to_y + y) + 4 * static_cast<std::size_t>(to_x),
                resized.row(from_y + y) + 4 * static_cast<std::size_t>(from_x), 4 * static_cast<std::size_t>(columns));
  }
  return out;
}

}  // namespace tessary::imaging
