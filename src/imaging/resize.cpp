#include "imaging/resize.hpp"

#include <algorithm>
#include <cstring>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging {

namespace {

int cv_filter(ResizeFilter filter) noexcept { return filter == ResizeFilter::AREA ? cv::INTER_AREA : cv::INTER_LANCZOS4; }

// The 8-bit value of sample `channel` of every pixel of one row.
template <typename Sample>
inline std::uint8_t level(const Sample* row, int x, int channel) noexcept {
  if constexpr (sizeof(Sample) == 2) {
    return static_cast<std::uint8_t>(row[4 * x + channel] >> 8);
  } else {
    return row[4 * x + channel];
  }
}

// Fills `plane` (source size, 32-bit reals) with alpha / 255, or with the
// premultiplied colour of `channel` (level x alpha / 255).
template <typename Sample>
void fill_plane(const image_io::PixelArray& pixels, int channel, cv::Mat& plane) {
  for (int y = 0; y < pixels.height(); ++y) {
    const auto* row = reinterpret_cast<const Sample*>(pixels.row(y));
    auto* out = plane.ptr<float>(y);
    if (channel == 3) {
      for (int x = 0; x < pixels.width(); ++x) out[x] = static_cast<float>(level(row, x, 3)) / 255.0f;
    } else {
      for (int x = 0; x < pixels.width(); ++x) {
        out[x] = static_cast<float>(level(row, x, channel)) * (static_cast<float>(level(row, x, 3)) / 255.0f);
      }
    }
  }
}

// A resize to the same size copies (OpenCV's resize does), so the result is
// each pixel premultiplied and divided again, computed here without planes.
template <typename Sample>
image_io::PixelArray same_size_premultiplied(const image_io::PixelArray& pixels) {
  image_io::PixelArray out(pixels.height(), pixels.width(), 8);
  cv::parallel_for_(cv::Range(0, pixels.height()), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const auto* row = reinterpret_cast<const Sample*>(pixels.row(y));
      std::uint8_t* to = out.row(y);
      for (int x = 0; x < pixels.width(); ++x, to += 4) {
        const float a = static_cast<float>(level(row, x, 3)) / 255.0f;
        for (int c = 0; c < 3; ++c) {
          const float p = static_cast<float>(level(row, x, c)) * a;
          to[c] = cv::saturate_cast<std::uint8_t>(a > 1e-6f ? p / a : 0.0f);
        }
        to[3] = cv::saturate_cast<std::uint8_t>(a * 255.0f);
      }
    }
  });
  return out;
}

}  // namespace

image_io::PixelArray resize_bgra(const image_io::PixelArray& pixels, int width, int height, ResizeFilter filter) {
  TESSARY_ASSERT(width > 0 && height > 0 && !pixels.empty(), "resizing needs non-empty sizes");
  image_io::PixelArray out(height, width, pixels.bit_depth());
  cv::Mat target = image_io::mat_view(out);
  cv::resize(image_io::mat_view(pixels), target, cv::Size(width, height), 0, 0, cv_filter(filter));
  TESSARY_ASSERT(target.data == out.data(), "the resize wrote into its own buffer");
  return out;
}

ResizeFilter premultiplied_filter(int source_width, int source_height, int width, int height) noexcept {
  return width < source_width || height < source_height ? ResizeFilter::AREA : ResizeFilter::LANCZOS;
}

image_io::PixelArray resize_premultiplied_bgra(const image_io::PixelArray& pixels, int width, int height) {
  TESSARY_ASSERT(width > 0 && height > 0 && !pixels.empty(), "resizing needs non-empty sizes");
  if (width == pixels.width() && height == pixels.height()) {
    return pixels.bit_depth() == 16 ? same_size_premultiplied<std::uint16_t>(pixels)
                                    : same_size_premultiplied<std::uint8_t>(pixels);
  }
  const int filter = cv_filter(premultiplied_filter(pixels.width(), pixels.height(), width, height));
  const bool wide = pixels.bit_depth() == 16;
  const cv::Size size(width, height);

  // One source-size plane serves the alpha and then each colour channel in
  // turn; the resized alpha stays for the division.
  cv::Mat plane(pixels.height(), pixels.width(), CV_32F);
  cv::Mat alpha;
  cv::Mat colour;
  auto fill = [&](int channel) {
    if (wide) {
      fill_plane<std::uint16_t>(pixels, channel, plane);
    } else {
      fill_plane<std::uint8_t>(pixels, channel, plane);
    }
  };
  fill(3);
  cv::resize(plane, alpha, size, 0, 0, filter);

  image_io::PixelArray out(height, width, 8);
  for (int channel = 0; channel < 3; ++channel) {
    fill(channel);
    cv::resize(plane, colour, size, 0, 0, filter);
    cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
      for (int y = rows.start; y < rows.end; ++y) {
        const float* a = alpha.ptr<float>(y);
        const float* p = colour.ptr<float>(y);
        std::uint8_t* to = out.row(y) + channel;
        for (int x = 0; x < width; ++x) {
          const float value = a[x] > 1e-6f ? p[x] / a[x] : 0.0f;
          to[4 * x] = cv::saturate_cast<std::uint8_t>(value);
        }
      }
    });
  }
  plane.release();
  colour.release();
  cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      const float* a = alpha.ptr<float>(y);
      std::uint8_t* to = out.row(y) + 3;
      for (int x = 0; x < width; ++x) to[4 * x] = cv::saturate_cast<std::uint8_t>(a[x] * 255.0f);
    }
  });
  return out;
}

FitGeometry fit_geometry(std::int64_t source_width, std::int64_t source_height, std::int64_t box_width,
                         std::int64_t box_height, FitStrategy strategy) noexcept {
  if (strategy == FitStrategy::STRETCH) {
    return FitGeometry{.resized_width = box_width, .resized_height = box_height};
  }
  const double sx = static_cast<double>(box_width) / static_cast<double>(source_width);
  const double sy = static_cast<double>(box_height) / static_cast<double>(source_height);
  const double scale = strategy == FitStrategy::CROP ? std::max(sx, sy) : std::min(sx, sy);
  FitGeometry geometry;
  geometry.resized_width =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(round_half_even(static_cast<double>(source_width) * scale)));
  geometry.resized_height =
      std::max<std::int64_t>(1, static_cast<std::int64_t>(round_half_even(static_cast<double>(source_height) * scale)));
  if (strategy == FitStrategy::CROP) {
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
  if (strategy == FitStrategy::STRETCH) return resize_premultiplied_bgra(pixels, box_width, box_height);
  const image_io::PixelArray resized = resize_premultiplied_bgra(pixels, static_cast<int>(geometry.resized_width),
                                                                 static_cast<int>(geometry.resized_height));
  image_io::PixelArray out(box_height, box_width, 8);
  if (strategy == FitStrategy::LETTERBOX) std::memset(out.data(), 0, out.size_bytes());
  // The window both arrays share, in each one's coordinates.
  const int from_x = strategy == FitStrategy::CROP ? static_cast<int>(geometry.offset_x) : 0;
  const int from_y = strategy == FitStrategy::CROP ? static_cast<int>(geometry.offset_y) : 0;
  const int to_x = strategy == FitStrategy::LETTERBOX ? static_cast<int>(geometry.offset_x) : 0;
  const int to_y = strategy == FitStrategy::LETTERBOX ? static_cast<int>(geometry.offset_y) : 0;
  const int columns = std::min(resized.width() - from_x, box_width - to_x);
  const int rows = std::min(resized.height() - from_y, box_height - to_y);
  if (strategy == FitStrategy::CROP && (columns < box_width || rows < box_height)) {
    std::memset(out.data(), 0, out.size_bytes());  // a rounding shortfall stays transparent
  }
  for (int y = 0; y < rows; ++y) {
    std::memcpy(out.row(to_y + y) + 4 * static_cast<std::size_t>(to_x),
                resized.row(from_y + y) + 4 * static_cast<std::size_t>(from_x), 4 * static_cast<std::size_t>(columns));
  }
  return out;
}

}  // namespace tessary::imaging
