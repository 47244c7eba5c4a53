#include "imaging/resize.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <opencv2/imgproc.hpp>

#include "image_io/pixel_convert.hpp"

namespace tessary::imaging {
namespace {

using image_io::PixelArray;

// A busy picture: colours and alpha vary from pixel to pixel, with fully
// transparent and fully opaque patches.
PixelArray busy_picture(int width, int height, int depth) {
  PixelArray pixels(height, width, depth);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned alpha = static_cast<unsigned>((x * 37 + y * 11) % 256);
      if ((x / 5 + y / 4) % 3 == 0) alpha = 0;
      if ((x / 6 + y / 5) % 4 == 1) alpha = 255;
      const unsigned values[4] = {static_cast<unsigned>((x * 13) % 256), static_cast<unsigned>((y * 29) % 256),
                                  static_cast<unsigned>((x * y) % 256), alpha};
      for (int c = 0; c < 4; ++c) {
        const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4 + c;
        if (depth == 16) {
          pixels.data16()[at] = static_cast<std::uint16_t>(values[c] * 257 + (x % 7));
        } else {
          pixels.data()[at] = static_cast<std::uint8_t>(values[c]);
        }
      }
    }
  }
  return pixels;
}

PixelArray flat_picture(int width, int height, const std::array<std::uint8_t, 4>& bgra) {
  PixelArray pixels(height, width, 8);
  for (int i = 0; i < width * height; ++i) std::memcpy(pixels.data() + 4 * i, bgra.data(), 4);
  return pixels;
}

// The premultiplied resize written the plain way: all four channels as one
// float image, premultiplied, resized together, divided back.
cv::Mat reference_premultiplied(const PixelArray& pixels, int width, int height) {
  const image_io::BgrAlpha parts = image_io::split_bgr_alpha_u8(pixels);
  cv::Mat bgr;
  cv::Mat alpha;
  parts.bgr.convertTo(bgr, CV_32F);
  parts.alpha.convertTo(alpha, CV_32F, 1.0 / 255.0);
  cv::Mat alpha3;
  cv::merge(std::vector<cv::Mat>{alpha, alpha, alpha}, alpha3);
  cv::Mat premultiplied = bgr.mul(alpha3);
  const int filter = width < pixels.width() || height < pixels.height() ? cv::INTER_AREA : cv::INTER_LANCZOS4;
  cv::Mat p2;
  cv::Mat a2;
  cv::resize(premultiplied, p2, cv::Size(width, height), 0, 0, filter);
  cv::resize(alpha, a2, cv::Size(width, height), 0, 0, filter);
  cv::Mat out(height, width, CV_8UC4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const float a = a2.at<float>(y, x);
      const cv::Vec3f p = p2.at<cv::Vec3f>(y, x);
      for (int c = 0; c < 3; ++c) {
        out.at<cv::Vec4b>(y, x)[c] = cv::saturate_cast<std::uint8_t>(a > 1e-6f ? p[c] / a : 0.0f);
      }
      out.at<cv::Vec4b>(y, x)[3] = cv::saturate_cast<std::uint8_t>(a * 255.0f);
    }
  }
  return out;
}

TEST(ResizeBgra, IsOpenCvsResizeAtTheSameDepth) {
  for (const int depth : {8, 16}) {
    const PixelArray source = busy_picture(53, 41, depth);
    const struct {
      int width, height;
      ResizeFilter filter;
      int cv_filter;
    } cases[] = {{26, 20, ResizeFilter::AREA, cv::INTER_AREA},
                 {35, 27, ResizeFilter::AREA, cv::INTER_AREA},
                 {106, 82, ResizeFilter::LANCZOS, cv::INTER_LANCZOS4},
                 {1, 1, ResizeFilter::AREA, cv::INTER_AREA}};
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(depth) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
      const PixelArray out = resize_bgra(source, c.width, c.height, c.filter);
      ASSERT_EQ(out.bit_depth(), depth);
      cv::Mat expected;
      cv::resize(image_io::mat_view(source), expected, cv::Size(c.width, c.height), 0, 0, c.cv_filter);
      EXPECT_EQ(cv::countNonZero(image_io::mat_view(out).reshape(1) != expected.reshape(1)), 0);
    }
  }
}

TEST(ResizePremultiplied, WithinOneLevelOfThePlainComputation) {
  for (const int depth : {8, 16}) {
    const PixelArray source = busy_picture(47, 39, depth);
    const int targets[][2] = {{23, 19}, {31, 26}, {94, 78}, {141, 40}, {47, 39}};
    for (const auto& target : targets) {
      SCOPED_TRACE(std::to_string(depth) + " " + std::to_string(target[0]) + "x" + std::to_string(target[1]));
      const PixelArray out = resize_premultiplied_bgra(source, target[0], target[1]);
      ASSERT_EQ(out.bit_depth(), 8);
      ASSERT_EQ(out.width(), target[0]);
      ASSERT_EQ(out.height(), target[1]);
      const cv::Mat expected = reference_premultiplied(source, target[0], target[1]);
      cv::Mat difference;
      cv::absdiff(image_io::mat_view(out), expected, difference);
      double worst = 0;
      cv::minMaxLoc(difference.reshape(1), nullptr, &worst);
      EXPECT_LE(worst, 1.0);
      // The same size is computed pixel by pixel: exactly the plain result.
      if (target[0] == source.width() && target[1] == source.height()) {
        EXPECT_EQ(worst, 0.0);
      }
    }
  }
}

TEST(ResizePremultiplied, FlatColoursAreExactAndTransparencyHasNoColour) {
  const struct {
    std::array<std::uint8_t, 4> bgra;
    std::array<std::uint8_t, 4> expected;
  } cases[] = {
      {{12, 200, 99, 255}, {12, 200, 99, 255}},
      {{12, 200, 99, 128}, {12, 200, 99, 128}},
      {{255, 255, 255, 1}, {255, 255, 255, 1}},
      {{40, 50, 60, 0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    for (const auto& size : {std::pair{7, 5}, std::pair{40, 33}, std::pair{3, 60}}) {
      SCOPED_TRACE(std::to_string(c.bgra[3]) + " " + std::to_string(size.first) + "x" + std::to_string(size.second));
      const PixelArray out = resize_premultiplied_bgra(flat_picture(17, 13, c.bgra), size.first, size.second);
      for (int i = 0; i < size.first * size.second; ++i) {
        for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(out.data()[4 * i + ch], c.expected[ch]) << i << " " << ch;
      }
    }
  }
}

TEST(FitGeometry, Table) {
  const struct {
    const char* name;
    std::int64_t sw, sh, bw, bh;
    FitStrategy strategy;
    FitGeometry expected;
  } cases[] = {
      {"letterbox a square into 16:9", 1000, 1000, 1024, 576, FitStrategy::LETTERBOX, {576, 576, 224, 0}},
      {"crop a square into 16:9", 1000, 1000, 1024, 576, FitStrategy::CROP, {1024, 1024, 0, 224}},
      {"stretch is the box", 1000, 1000, 1024, 576, FitStrategy::STRETCH, {1024, 576, 0, 0}},
      {"letterbox a tall image", 100, 400, 300, 300, FitStrategy::LETTERBOX, {75, 300, 112, 0}},
      {"letterbox keeps at least one pixel", 1, 100000, 100, 1, FitStrategy::LETTERBOX, {1, 1, 49, 0}},
      {"crop a tall image into a wide box", 1, 1000, 2100, 900, FitStrategy::CROP, {2100, 2100000, 0, 1049550}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FitGeometry got = fit_geometry(c.sw, c.sh, c.bw, c.bh, c.strategy);
    EXPECT_EQ(got.resized_width, c.expected.resized_width);
    EXPECT_EQ(got.resized_height, c.expected.resized_height);
    EXPECT_EQ(got.offset_x, c.expected.offset_x);
    EXPECT_EQ(got.offset_y, c.expected.offset_y);
  }
}

TEST(FitPremultiplied, LetterboxAndCropPlaceTheResizedImage) {
  const PixelArray source = flat_picture(10, 10, {1, 2, 3, 255});
  const PixelArray letterbox = fit_premultiplied_bgra(source, 16, 9, FitStrategy::LETTERBOX);
  ASSERT_EQ(letterbox.width(), 16);
  ASSERT_EQ(letterbox.height(), 9);
  for (int y = 0; y < 9; ++y) {
    for (int x = 0; x < 16; ++x) {
      const bool inside = x >= 3 && x < 12;
      const std::uint8_t* p = letterbox.row(y) + 4 * x;
      EXPECT_EQ(p[3], inside ? 255 : 0) << x;
      EXPECT_EQ(p[0], inside ? 1 : 0) << x;
    }
  }
  const PixelArray crop = fit_premultiplied_bgra(busy_picture(20, 20, 8), 16, 9, FitStrategy::CROP);
  const PixelArray covered = resize_premultiplied_bgra(busy_picture(20, 20, 8), 16, 16);
  for (int y = 0; y < 9; ++y) {
    ASSERT_EQ(std::memcmp(crop.row(y), covered.row(y + 3), crop.row_bytes()), 0) << y;
  }
}

}  // namespace
}  // namespace tessary::imaging
