/*
 * Checks the conversion of OpenCV arrays of many layouts into four-channel BGRA PixelArrays, and
 * the way back into separate colour and alpha planes. Most tests build a small cv::Mat with known
 * samples, pass it through to_bgra, split_bgr_alpha_u8 or combine_bgr_alpha, and compare single
 * pixels read by converted_pixel. Ownership matters as much as values here: some tests compare
 * data pointers or change the source afterwards to tell shared memory from a copy.
 */
#include "image_io/pixel_convert.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "image_io/pixel_array.hpp"

namespace tessary::image_io {
namespace {

// The BGRA samples of one pixel as integers.
std::vector<int> converted_pixel(const PixelArray& pixels, int y, int x) {
  std::vector<int> out;
  for (int c = 0; c < 4; ++c) {
    // Samples are interleaved without row padding. In an array two pixels wide, pixel (2, 1)
    // starts at (2 * 2 + 1) * 4 = 20.
    const std::size_t at = (static_cast<std::size_t>(y) * pixels.width() + x) * 4 + c;
    out.push_back(pixels.bit_depth() == 16 ? pixels.data16()[at] : pixels.data()[at]);
  }
  return out;
}

TEST(PixelArray, OwnsItsSamplesAndClonesIndependently) {
  PixelArray pixels(2, 3, 16);
  EXPECT_EQ(pixels.row_bytes(), 3u * 4 * 2);
  EXPECT_EQ(pixels.size_bytes(), 2u * 3 * 4 * 2);
  // Two rows of three pixels with four samples make 24 samples; the largest value, 23000, fits in
  // 16 bits.
  for (std::size_t i = 0; i < 24; ++i) pixels.data16()[i] = static_cast<std::uint16_t>(i * 1000);
  PixelArray copy = pixels.clone();
  // Changing the original after clone() shows that the copy has its own memory, since its first
  // sample stays 0.
  pixels.data16()[0] = 7;
  EXPECT_EQ(copy.data16()[0], 0);
  EXPECT_EQ(copy.data16()[23], 23000);

  PixelArray moved = std::move(pixels);
  EXPECT_EQ(moved.data16()[0], 7);
  EXPECT_TRUE(pixels.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
  EXPECT_EQ(pixels.data(), nullptr);
}

TEST(PixelArray, RefusesImpossibleShapes) {
  EXPECT_THROW(PixelArray(1, 1, 12), ValueError);
  EXPECT_THROW(PixelArray(-1, 1, 8), ValueError);
  // A shape that needs samples cannot be built around a null data pointer.
  EXPECT_THROW(PixelArray(1, 1, 8, nullptr, nullptr), ValueError);
  // A zero height is a valid, empty array, unlike the negative height above.
  EXPECT_TRUE(PixelArray(0, 5, 8).empty());
}

// A rows x cols array of `depth` whose channels hold `values`.
cv::Mat filled(int depth, const std::vector<double>& values) {
  // The size is fixed at three rows by two columns. Unequal sides let the callers notice swapped
  // dimensions, and merging one plane per value allows any channel count, including two and five.
  std::vector<cv::Mat> planes;
  for (const double value : values) planes.emplace_back(3, 2, CV_MAKETYPE(depth, 1), cv::Scalar(value));
  cv::Mat out;
  cv::merge(planes, out);
  return out;
}

TEST(ToBgra, ChannelLayoutsBecomeCanonical) {
  struct Case {
    const char* name;
    int depth;
    std::vector<double> values;
    int bit_depth;
    std::vector<int> expected;
  };
  // Only unsigned 8-bit input stays at 8 bits; the other depths come out as 16-bit, without
  // rescaling integers: a signed 8-bit 100 stays 100. Input without four channels gets the highest
  // value of the output depth as alpha, 255 or 65535.
  const std::vector<Case> cases = {
      {"grey 8", CV_8U, {77}, 8, {77, 77, 77, 255}},
      {"grey 16", CV_16U, {40000}, 16, {40000, 40000, 40000, 65535}},
      {"bgr 8", CV_8U, {1, 2, 3}, 8, {1, 2, 3, 255}},
      {"bgr 16", CV_16U, {1000, 2000, 3000}, 16, {1000, 2000, 3000, 65535}},
      {"bgra 8", CV_8U, {1, 2, 3, 4}, 8, {1, 2, 3, 4}},
      {"bgra 16", CV_16U, {10, 20, 30, 40}, 16, {10, 20, 30, 40}},
      {"two channels keep the first as grey", CV_8U, {9, 200}, 8, {9, 9, 9, 255}},
      {"five channels keep the first as grey", CV_8U, {5, 6, 7, 8, 9}, 8, {5, 5, 5, 255}},
      {"signed 16 saturates at 0", CV_16S, {-5}, 16, {0, 0, 0, 65535}},
      {"signed 16 keeps positives", CV_16S, {300, 0, 7}, 16, {300, 0, 7, 65535}},
      {"32-bit integers saturate at 65535", CV_32S, {70000}, 16, {65535, 65535, 65535, 65535}},
      {"signed 8 becomes 16-bit", CV_8S, {100}, 16, {100, 100, 100, 65535}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PixelArray out = to_bgra(filled(c.depth, c.values));
    ASSERT_EQ(out.height(), 3);
    ASSERT_EQ(out.width(), 2);
    ASSERT_EQ(out.bit_depth(), c.bit_depth);
    EXPECT_EQ(converted_pixel(out, 0, 0), c.expected);
    // Pixel (2, 1) is the last one, so a conversion that stops early or mixes up the row stride
    // fails here.
    EXPECT_EQ(converted_pixel(out, 2, 1), c.expected);
  }
}

TEST(ToBgra, FloatsAreClippedScaledAndTruncated) {
  struct Case {
    double value;
    int expected;
  };
  // Values are clipped to 0..1, multiplied by 65535 and cut off, not rounded: 0.5 gives 32767.5
  // and so 32767. NaN has no place in that range and must become 0.
  const std::vector<Case> cases = {
      {-0.5, 0},
      {0.0, 0},
      {0.5, 32767},
      {1.0, 65535},
      {3.0, 65535},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 65535},
      {1.0 / 65535.0 * 2.5, 2},
  };
  // Single and double precision must agree on the same table.
  for (const int type : {CV_32FC1, CV_64FC1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(type) + " " + std::to_string(c.value));
      const cv::Mat input(1, 1, type, cv::Scalar(c.value));
      const PixelArray out = to_bgra(input);
      ASSERT_EQ(out.bit_depth(), 16);
      EXPECT_EQ(converted_pixel(out, 0, 0), (std::vector<int>{c.expected, c.expected, c.expected, 65535}));
    }
  }
  // Four float channels keep their alpha (scaled like the colour).
  const cv::Mat rgba(1, 1, CV_32FC4, cv::Scalar(0.25, 2.0, -1.0, 0.5));
  // 0.25 * 65535 is 16383.75, cut to 16383; 2.0 and -1.0 are clipped to the two ends before
  // scaling.
  EXPECT_EQ(converted_pixel(to_bgra(rgba), 0, 0), (std::vector<int>{16383, 65535, 0, 32767}));
}

TEST(ToBgra, FourChannelArraysAreTakenWithoutCopying) {
  cv::Mat input(2, 2, CV_8UC4, cv::Scalar(1, 2, 3, 4));
  const PixelArray out = to_bgra(input);
  // Equal pointers prove that the result uses the Mat's own buffer, so a later write through
  // either one would show in the other.
  EXPECT_EQ(out.data(), input.data);

  // A non-contiguous region comes out contiguous.
  cv::Mat wide(4, 6, CV_16UC4, cv::Scalar(5, 6, 7, 8));
  wide.at<cv::Vec<std::uint16_t, 4>>(1, 2) = {100, 200, 300, 400};
  // Rect takes x before y, so this region starts at row 1, column 2, the pixel just set. Its rows
  // are 24 bytes long but lie 48 bytes apart in the parent.
  const cv::Mat region = wide(cv::Rect(2, 1, 3, 2));
  ASSERT_FALSE(region.isContinuous());
  const PixelArray from_region = to_bgra(region);
  EXPECT_EQ(from_region.width(), 3);
  EXPECT_EQ(from_region.row_bytes(), 3u * 8);
  EXPECT_EQ(converted_pixel(from_region, 0, 0), (std::vector<int>{100, 200, 300, 400}));
  // Region pixel (1, 2) is parent pixel (2, 4), which still has the fill value; reading it with
  // the wrong stride would go astray.
  EXPECT_EQ(converted_pixel(from_region, 1, 2), (std::vector<int>{5, 6, 7, 8}));

  // Memory the Mat does not own is copied, so the result does not dangle.
  std::vector<std::uint8_t> foreign(4 * 4, 9);
  // A Mat built over outside memory holds no reference count, so sharing it could not keep the
  // vector's bytes alive.
  const cv::Mat view(2, 2, CV_8UC4, foreign.data());
  const PixelArray copied = to_bgra(view);
  EXPECT_NE(copied.data(), foreign.data());
  EXPECT_EQ(converted_pixel(copied, 1, 1), (std::vector<int>{9, 9, 9, 9}));
}

TEST(ToBgra, RefusesEmptyArrays) {
  EXPECT_THROW(to_bgra(cv::Mat()), ValueError);
  const int sizes[] = {2, 2, 2};
  // This array has samples but three dimensions, for which OpenCV sets rows and cols to -1.
  EXPECT_THROW(to_bgra(cv::Mat(3, sizes, CV_8UC1, cv::Scalar(0))), ValueError);
}

TEST(SplitBgrAlpha, SixteenBitSamplesKeepTheirHighByte) {
  PixelArray pixels(1, 2, 16);
  // Two pixels in B, G, R, A order. Taking the high byte turns 0x12FF into 0x12, where scaling
  // with rounding would give 0x13; likewise alpha 0x00FF becomes 0.
  const std::uint16_t samples[] = {0x12FF, 0x3400, 0xFFFF, 0x00FF, 0x0100, 0x8080, 0x7FFF, 0xFF00};
  std::copy(std::begin(samples), std::end(samples), pixels.data16());
  const BgrAlpha split = split_bgr_alpha_u8(pixels);
  ASSERT_EQ(split.bgr.type(), CV_8UC3);
  ASSERT_EQ(split.alpha.type(), CV_8UC1);
  EXPECT_EQ(split.bgr.at<cv::Vec3b>(0, 0), cv::Vec3b(0x12, 0x34, 0xFF));
  EXPECT_EQ(split.alpha.at<std::uint8_t>(0, 0), 0x00);
  EXPECT_EQ(split.bgr.at<cv::Vec3b>(0, 1), cv::Vec3b(0x01, 0x80, 0x7F));
  EXPECT_EQ(split.alpha.at<std::uint8_t>(0, 1), 0xFF);
}

TEST(SplitBgrAlpha, EightBitSamplesAreCopied) {
  cv::Mat bgra(2, 3, CV_8UC4, cv::Scalar(10, 20, 30, 40));
  const BgrAlpha split = split_bgr_alpha_u8(bgra);
  // Clearing the source after the split would change the planes too if they shared its memory.
  bgra.setTo(cv::Scalar(0, 0, 0, 0));
  EXPECT_EQ(split.bgr.at<cv::Vec3b>(1, 2), cv::Vec3b(10, 20, 30));
  EXPECT_EQ(split.alpha.at<std::uint8_t>(1, 2), 40);
  EXPECT_THROW(split_bgr_alpha_u8(cv::Mat(2, 2, CV_8UC3)), TypeError);
  EXPECT_THROW(split_bgr_alpha_u8(cv::Mat(2, 2, CV_32FC4)), TypeError);
}

TEST(CombineBgrAlpha, JoinsSameSizedPlanes) {
  const cv::Mat bgr(2, 2, CV_8UC3, cv::Scalar(1, 2, 3));
  cv::Mat alpha(2, 2, CV_8UC1, cv::Scalar(9));
  // One differing alpha sample at row 1, column 0 shows that alpha is matched by position, not
  // spread as a constant.
  alpha.at<std::uint8_t>(1, 0) = 200;
  const PixelArray out = combine_bgr_alpha(bgr, alpha);
  ASSERT_EQ(out.bit_depth(), 8);
  EXPECT_EQ(converted_pixel(out, 0, 0), (std::vector<int>{1, 2, 3, 9}));
  EXPECT_EQ(converted_pixel(out, 1, 0), (std::vector<int>{1, 2, 3, 200}));
}

TEST(CombineBgrAlpha, ResizesTheAlphaOfAnUpscaledCore) {
  // The input alpha: left column transparent, right column opaque.
  cv::Mat alpha(2, 2, CV_8UC1, cv::Scalar(0));
  alpha.col(1).setTo(255);
  const cv::Mat upscaled(4, 4, CV_8UC3, cv::Scalar(5, 6, 7));
  const PixelArray out = combine_bgr_alpha(upscaled, alpha);
  ASSERT_EQ(out.height(), 4);
  ASSERT_EQ(out.width(), 4);
  cv::Mat expected;
  // The reference uses the same bilinear resize. Output column x samples the input at (x + 0.5) /
  // 2 - 0.5, so columns 1 and 2 fall at 0.25 and 0.75 and give about 64 and 191.
  cv::resize(alpha, expected, cv::Size(4, 4), 0, 0, cv::INTER_LINEAR);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(converted_pixel(out, y, x)[3], expected.at<std::uint8_t>(y, x)) << y << "," << x;
      EXPECT_EQ(converted_pixel(out, y, x)[0], 5);
    }
  }
  // Bilinear: the outer columns keep the edge values, the inner ones blend.
  EXPECT_EQ(converted_pixel(out, 0, 0)[3], 0);
  EXPECT_EQ(converted_pixel(out, 0, 3)[3], 255);
  EXPECT_GT(converted_pixel(out, 0, 1)[3], 0);
  EXPECT_LT(converted_pixel(out, 0, 2)[3], 255);
}

TEST(CombineBgrAlpha, RefusesOtherSampleTypes) {
  const cv::Mat bgr(2, 2, CV_8UC3, cv::Scalar(0));
  EXPECT_THROW(combine_bgr_alpha(cv::Mat(2, 2, CV_16UC3), cv::Mat(2, 2, CV_8UC1)), TypeError);
  EXPECT_THROW(combine_bgr_alpha(cv::Mat(2, 2, CV_8UC4), cv::Mat(2, 2, CV_8UC1)), TypeError);
  EXPECT_THROW(combine_bgr_alpha(bgr, cv::Mat(2, 2, CV_8UC3)), TypeError);
  // The types are right here but there is nothing to resize, so the broader Error is expected
  // rather than a TypeError.
  EXPECT_THROW(combine_bgr_alpha(bgr, cv::Mat(0, 0, CV_8UC1)), Error);
}

TEST(MatView, SharesTheSamples) {
  PixelArray pixels(2, 2, 8);
  cv::Mat view = mat_view(pixels);
  // Writing through the view must reach the PixelArray, so the view may not be a copy.
  view.setTo(cv::Scalar(4, 3, 2, 1));
  EXPECT_EQ(converted_pixel(pixels, 1, 1), (std::vector<int>{4, 3, 2, 1}));
  // The cast selects the const overload, which must report the same type.
  EXPECT_EQ(mat_view(static_cast<const PixelArray&>(pixels)).type(), CV_8UC4);
}

}  // namespace
}  // namespace tessary::image_io
