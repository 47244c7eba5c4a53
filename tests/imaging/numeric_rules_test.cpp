#include "imaging/numeric_rules.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"

namespace tessary::imaging {
namespace {

constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

TEST(RoundHalfEven, TiesGoToTheEvenNeighbourAsCvRoundDoes) {
  struct Case {
    double value;
    double expected;
  };
  const Case cases[] = {{0.5, 0.0},   {1.5, 2.0},     {2.5, 2.0},       {-0.5, -0.0},     {-1.5, -2.0},
                        {402.5, 402}, {1501.5, 1502}, {2.4999999, 2.0}, {2.5000001, 3.0}, {-3.7, -4.0}};
  for (const Case& c : cases) {
    EXPECT_EQ(round_half_even(c.value), c.expected) << c.value;
    EXPECT_EQ(round_to_int(c.value), cvRound(c.value)) << c.value;
    EXPECT_EQ(round_to_int(c.value), static_cast<int>(c.expected)) << c.value;
  }
  EXPECT_TRUE(std::isnan(round_half_even(NAN_VALUE)));
  EXPECT_EQ(round_to_int(NAN_VALUE), 0);
  EXPECT_EQ(round_to_int(1e300), std::numeric_limits<int>::max());
  EXPECT_EQ(round_to_int(-1e300), std::numeric_limits<int>::min());
}

TEST(TruncateToU8, ClipsTruncatesAndForgivesFloatSumsJustBelowAWholeLevel) {
  struct Case {
    double value;
    int expected;
  };
  const Case cases[] = {{-5.0, 0},   {-0.0004, 0},   {0.0, 0},   {0.9989, 0},     {0.9991, 1},  {39.9999962, 40},
                        {39.5, 39},  {39.998, 39},   {40.0, 40}, {254.9995, 255}, {255.0, 255}, {255.7, 255},
                        {1e30, 255}, {NAN_VALUE, 0}, {-1e30, 0}, {127.0001, 127}};
  for (const Case& c : cases) EXPECT_EQ(truncate_to_u8(c.value), c.expected) << c.value;
}

TEST(TruncateToU8, ArraysOfEitherFloatDepthKeepTheirChannels) {
  // A blend of two equal 40s through float weights lands below 40; it must
  // come back as 40, where convertTo would round 39.6 up and plain truncation
  // would drop a level.
  const float w = 0.3f;
  const float blended = 40.0f * w + 40.0f * (1.0f - w);
  cv::Mat reals(2, 3, CV_32FC3, cv::Scalar(blended, 39.6, -2.0));
  reals.at<cv::Vec3f>(1, 2) = cv::Vec3f(300.0f, 254.9999f, std::nanf(""));
  const cv::Mat out = truncate_to_u8(reals);
  ASSERT_EQ(out.type(), CV_8UC3);
  EXPECT_EQ(out.at<cv::Vec3b>(0, 0), cv::Vec3b(40, 39, 0));
  EXPECT_EQ(out.at<cv::Vec3b>(1, 2), cv::Vec3b(255, 255, 0));

  cv::Mat doubles(1, 2, CV_64FC1);
  doubles.at<double>(0, 0) = 12.9995;
  doubles.at<double>(0, 1) = 12.5;
  const cv::Mat single = truncate_to_u8(doubles);
  ASSERT_EQ(single.type(), CV_8UC1);
  EXPECT_EQ(single.at<std::uint8_t>(0, 0), 13);
  EXPECT_EQ(single.at<std::uint8_t>(0, 1), 12);

  EXPECT_TRUE(truncate_to_u8(cv::Mat(0, 0, CV_32FC3)).empty());
  EXPECT_THROW(truncate_to_u8(cv::Mat(2, 2, CV_8UC3)), ValueError);
}

// Large arrays are truncated in bands of rows on several threads: the same
// samples as row by row on one thread, for a view into a larger array too.
TEST(TruncateToU8, LargeArraysAndViewsMatchTheSampleRule) {
  cv::Mat whole(1300, 700, CV_32FC3);
  cv::randu(whole, cv::Scalar::all(-20.0), cv::Scalar::all(280.0));
  whole.at<cv::Vec3f>(1299, 699) = cv::Vec3f(39.9995f, std::nanf(""), 254.9995f);
  whole.at<cv::Vec3f>(1294, 652) = cv::Vec3f(1.0f, std::nanf(""), 2.0f);  // the view's last pixel
  for (const cv::Mat& reals : {whole, cv::Mat(whole(cv::Rect(3, 5, 650, 1290)))}) {
    const cv::Mat out = truncate_to_u8(reals);
    ASSERT_EQ(out.size(), reals.size());
    int wrong_rows = 0;
    for (int y = 0; y < reals.rows; ++y) {
      // One row is small enough to be truncated on this thread alone.
      wrong_rows += cv::norm(out.row(y), truncate_to_u8(reals.row(y)), cv::NORM_INF) != 0.0;
    }
    EXPECT_EQ(wrong_rows, 0);
    EXPECT_EQ(out.at<cv::Vec3b>(out.rows - 1, out.cols - 1)[1], 0);  // NaN
  }
}

TEST(FlooredMod, ResultTakesTheDivisorsSign) {
  struct Case {
    double value, divisor, expected;
  };
  const Case cases[] = {{-30, 360, 330}, {390, 360, 30}, {360, 360, 0},      {-0.25, 1, 0.75}, {0.75, 1, 0.75},
                        {5, -3, -1},     {-5, -3, -2},   {200.5, 180, 20.5}, {-180, 180, 0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(floored_mod(c.value, c.divisor), c.expected) << c.value;
  EXPECT_FALSE(std::signbit(floored_mod(-360.0, 360.0)));
  // A tiny negative value lands at the divisor itself, as Python's % does.
  EXPECT_EQ(floored_mod(-1e-20, 360.0), 360.0);
  EXPECT_EQ(floored_mod(std::int64_t{-7}, std::int64_t{3}), 2);
  EXPECT_EQ(floored_mod(std::int64_t{7}, std::int64_t{-3}), -2);
  EXPECT_EQ(floored_mod(std::int64_t{-9}, std::int64_t{3}), 0);
  EXPECT_EQ(floored_mod(std::int64_t{9}, std::int64_t{4}), 1);
}

TEST(Percentile, InterpolatesLinearlyBetweenRanksAsNumpyDoes) {
  const std::vector<double> values = {7, 1, 3, 15, 9};  // sorted 1 3 7 9 15
  struct Case {
    double percent, expected;
  };
  const Case cases[] = {{0, 1}, {100, 15}, {50, 7}, {25, 3}, {10, 1.8}, {90, 12.6}, {95, 13.8}, {62.5, 8}};
  for (const Case& c : cases) EXPECT_NEAR(percentile(values, c.percent), c.expected, 1e-12) << c.percent;
  const double asked[] = {5, 40, 60, 95};
  const std::vector<double> several = percentiles(values, asked);
  ASSERT_EQ(several.size(), 4u);
  EXPECT_NEAR(several[0], 1.4, 1e-12);
  EXPECT_NEAR(several[1], 5.4, 1e-12);
  EXPECT_NEAR(several[2], 7.8, 1e-12);
  EXPECT_NEAR(several[3], 13.8, 1e-12);
  const std::vector<double> single = {4.25};
  EXPECT_EQ(percentile(single, 0), 4.25);
  EXPECT_EQ(percentile(single, 99.5), 4.25);
  const std::vector<double> with_nan = {1, NAN_VALUE, 3};
  EXPECT_TRUE(std::isnan(percentile(with_nan, 50)));
}

TEST(Percentile, OfAPlaneAgreesWithTheSortedDefinition) {
  cv::RNG rng(5);
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(2, 1), cv::Size(37, 23), cv::Size(300, 200)}) {
    cv::Mat plane(size, CV_32F);
    rng.fill(plane, cv::RNG::NORMAL, 0.0, 50.0);
    plane(cv::Rect(0, 0, size.width, (size.height + 1) / 2)).setTo(3.25f);  // many equal values
    const std::vector<double> values(plane.begin<float>(), plane.end<float>());
    for (const double percent : {0.0, 5.0, 50.0, 95.0, 99.9, 100.0}) {
      EXPECT_EQ(plane_percentile(plane, percent), percentile(values, percent)) << size << " " << percent;
    }
  }
  // Every sample in one bin of the keys' upper halves (neighbouring floats
  // above 1), and signed zeros beside negative and positive values.
  cv::Mat close(300, 200, CV_32F);
  for (int i = 0; i < close.rows * close.cols; ++i) {
    close.at<float>(i) = std::nextafter(1.0F, 2.0F) + static_cast<float>(rng.uniform(0, 60000)) * 0x1p-23F;
  }
  cv::Mat zeros(5, 4, CV_32F);
  for (int i = 0; i < 20; ++i)
    zeros.at<float>(i) = i % 4 == 0 ? -0.0F : i % 4 == 1 ? 0.0F : (i % 4 == 2 ? -1.5F : 2.5F);
  for (const cv::Mat& plane : {close, zeros}) {
    const std::vector<double> values(plane.begin<float>(), plane.end<float>());
    for (const double percent : {0.0, 1.0, 37.5, 50.0, 99.0, 100.0}) {
      EXPECT_EQ(plane_percentile(plane, percent), percentile(values, percent)) << plane.size() << " " << percent;
    }
  }
  EXPECT_EQ(plane_percentile(cv::Mat(0, 0, CV_32F), 50.0), 0.0);
}

TEST(Median, MiddleValueOrMeanOfTheMiddleTwo) {
  EXPECT_EQ(median(std::vector<double>{5, 1, 3}), 3);
  EXPECT_EQ(median(std::vector<double>{4, 1, 3, 2}), 2.5);
  EXPECT_EQ(median(std::vector<double>{8}), 8);
  EXPECT_EQ(median(std::vector<double>{2, 2, 2, 9}), 2);
  EXPECT_EQ(median(std::vector<double>{-1, 1}), 0);
  EXPECT_TRUE(std::isnan(median(std::vector<double>{NAN_VALUE, 1, 2})));
}

TEST(GaussianSigmaForSize, OpenCvsFormula) {
  EXPECT_DOUBLE_EQ(gaussian_sigma_for_size(3), 0.8);
  EXPECT_DOUBLE_EQ(gaussian_sigma_for_size(21), 3.5);
  EXPECT_NEAR(gaussian_sigma_for_size(683), 102.8, 1e-12);
}

// Pictures that stress a reduced blur: hard steps near and on the borders, a
// checkerboard of 0 and 255, and a single bright block in a dark field.
cv::Mat stress_picture(int rows, int cols, int kind) {
  cv::Mat out(rows, cols, CV_32FC3, cv::Scalar::all(0));
  std::uint32_t seed = 12345;
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      cv::Vec3f& px = out.at<cv::Vec3f>(y, x);
      seed = seed * 1664525u + 1013904223u;
      switch (kind) {
        case 0:  // steps close to the left and top borders, noise elsewhere
          px = cv::Vec3f(x < 7 ? 255.f : 0.f, y < 3 ? 255.f : 0.f, static_cast<float>(seed >> 24));
          break;
        case 1:  // coarse checkerboard
          px = cv::Vec3f::all(((x / 37 + y / 23) % 2) ? 255.f : 0.f);
          break;
        default:  // signed differences, as a clone correction is
          px = cv::Vec3f::all((x > cols / 3 && x < cols / 2 && y > rows / 4 && y < rows / 2) ? 200.f : -55.f);
          break;
      }
    }
  }
  return out;
}

TEST(LargeGaussianBlur, StaysWithinATenthOfALevelOfTheFullBlurBordersIncluded) {
  struct Case {
    int rows, cols, ksize, kind;
  };
  const Case cases[] = {{160, 220, 135, 0}, {160, 220, 201, 1}, {97, 301, 251, 2},
                        {240, 180, 401, 0}, {50, 40, 301, 1},   {203, 211, 683, 2}};
  for (const Case& c : cases) {
    const cv::Mat src = stress_picture(c.rows, c.cols, c.kind);
    cv::Mat expected;
    cv::GaussianBlur(src, expected, cv::Size(c.ksize, c.ksize), 0);
    const cv::Mat got = large_gaussian_blur(src, c.ksize);
    ASSERT_EQ(got.type(), src.type());
    ASSERT_EQ(got.size(), src.size());
    EXPECT_LE(cv::norm(got, expected, cv::NORM_INF), 0.1) << c.rows << "x" << c.cols << " k " << c.ksize;
  }
}

TEST(LargeGaussianBlur, SmallKernelsAndDegenerateImagesAreOpenCvsOwnCall) {
  const cv::Mat src = stress_picture(31, 29, 0);
  for (const int k : {1, 3, 7, 9, 31}) {
    cv::Mat expected;
    cv::GaussianBlur(src, expected, cv::Size(k, k), 0);
    EXPECT_EQ(cv::norm(large_gaussian_blur(src, k), expected, cv::NORM_INF), 0.0) << k;
  }
  const cv::Mat one(1, 1, CV_64FC1, cv::Scalar(42.0));
  EXPECT_NEAR(large_gaussian_blur(one, 501).at<double>(0, 0), 42.0, 1e-5);
  cv::Mat line(1, 9, CV_32FC1, cv::Scalar(3.0));
  EXPECT_LE(cv::norm(large_gaussian_blur(line, 301), line, cv::NORM_INF), 1e-4);
  EXPECT_TRUE(large_gaussian_blur(cv::Mat(0, 0, CV_32FC3), 301).empty());
  EXPECT_THROW(large_gaussian_blur(src, 4), ValueError);
  EXPECT_THROW(large_gaussian_blur(src, 0), ValueError);
  EXPECT_THROW(large_gaussian_blur(cv::Mat(4, 4, CV_8UC3), 301), ValueError);
}

TEST(GaussianBlurOdd, IsOpenCvsCallUnlessTheKernelDwarfsTheImage) {
  const cv::Mat src = stress_picture(30, 40, 2);
  for (const int k : {1, 3, 9, 31, 161}) {
    cv::Mat expected;
    cv::GaussianBlur(src, expected, cv::Size(k, k), 0);
    EXPECT_EQ(cv::norm(gaussian_blur_odd(src, k), expected, cv::NORM_INF), 0.0) << k;
  }
  // A kernel of a requested size far beyond the image costs no more than the
  // image's own size, and lands on the reflected mean a full blur gives.
  cv::Mat expected;
  cv::GaussianBlur(src, expected, cv::Size(2001, 2001), 0);
  EXPECT_LE(cv::norm(gaussian_blur_odd(src, 2001), expected, cv::NORM_INF), 0.1);
  const cv::Mat huge = gaussian_blur_odd(src, 2'000'000'001);
  EXPECT_LE(cv::norm(huge, expected, cv::NORM_INF), 0.1);
  EXPECT_THROW(gaussian_blur_odd(src, 8), ValueError);
  EXPECT_TRUE(gaussian_blur_odd(cv::Mat(0, 0, CV_32FC1), 5).empty());
}

TEST(GaussianBlurSigma, MatchesOpenCvsCallForSmallAndWideSigmas) {
  struct Case {
    int rows, cols;
    double sigma;
    int kind;
  };
  // Small sigmas are OpenCV's own call; wide ones within a tenth of a level.
  const Case cases[] = {{40, 50, 0.5, 0},    {40, 50, 6.0, 1},    {60, 70, 31.0, 2},
                        {200, 240, 33.0, 0}, {200, 240, 45.5, 1}, {180, 200, 60.0, 2}};
  for (const Case& c : cases) {
    const cv::Mat src = stress_picture(c.rows, c.cols, c.kind);
    cv::Mat expected;
    cv::GaussianBlur(src, expected, cv::Size(0, 0), c.sigma);
    const double tolerance = c.sigma < 32.0 ? 0.0 : 0.1;
    EXPECT_LE(cv::norm(gaussian_blur_sigma(src, c.sigma), expected, cv::NORM_INF), tolerance) << c.sigma;
  }
}

TEST(GaussianBlurSigmaReduced, ReducesFromTwiceTheGivenSigmaAndStaysNearTheFullBlur) {
  struct Case {
    int rows, cols;
    double sigma;
    int kind;
    double tolerance;
  };
  // Below twice `reduced_from` it is OpenCV's own call; from there the
  // reduced blur stays within a quarter level of the full one on hard steps
  // and checkerboards.
  const Case cases[] = {{60, 70, 6.0, 0, 0.0},     {60, 70, 15.9, 1, 0.0},    {120, 150, 16.0, 1, 0.25},
                        {120, 150, 20.0, 2, 0.25}, {160, 200, 24.6, 0, 0.25}, {200, 240, 49.0, 1, 0.25}};
  for (const Case& c : cases) {
    const cv::Mat src = stress_picture(c.rows, c.cols, c.kind);
    cv::Mat expected;
    cv::GaussianBlur(src, expected, cv::Size(0, 0), c.sigma);
    const double error = cv::norm(gaussian_blur_sigma_reduced(src, c.sigma, 8.0), expected, cv::NORM_INF);
    EXPECT_LE(error, c.tolerance) << c.sigma;
  }
  // With 16 it is the standard blur.
  const cv::Mat src = stress_picture(90, 110, 2);
  EXPECT_EQ(cv::norm(gaussian_blur_sigma_reduced(src, 40.0, 16.0), gaussian_blur_sigma(src, 40.0), cv::NORM_INF), 0.0);
  EXPECT_THROW(gaussian_blur_sigma_reduced(src, 0.0, 8.0), ValueError);
}

TEST(GaussianBlurSigma, KernelsWiderThanTheImageStayCheapAndNearTheFullBlur) {
  // Kernels longer than the image reflect it many times over.
  const cv::Mat src = stress_picture(48, 64, 1);
  for (const double sigma : {40.0, 100.0, 200.0}) {
    cv::Mat expected;
    cv::GaussianBlur(src, expected, cv::Size(0, 0), sigma);
    EXPECT_LE(cv::norm(gaussian_blur_sigma(src, sigma), expected, cv::NORM_INF), 0.1) << sigma;
  }
  // Beyond four image widths the blur is the reflected mean.
  cv::Mat expected;
  cv::GaussianBlur(src, expected, cv::Size(0, 0), 300.0);
  EXPECT_LE(cv::norm(gaussian_blur_sigma(src, 300.0), expected, cv::NORM_INF), 0.05);
  // An absurd sigma from a request returns at once.
  const cv::Mat flat = gaussian_blur_sigma(src, 1e12);
  EXPECT_LE(cv::norm(flat, expected, cv::NORM_INF), 0.05);
  EXPECT_THROW(gaussian_blur_sigma(src, 0.0), ValueError);
  EXPECT_THROW(gaussian_blur_sigma(src, std::numeric_limits<double>::infinity()), ValueError);
  EXPECT_THROW(gaussian_blur_sigma(cv::Mat(3, 3, CV_8UC1), 2.0), ValueError);
  EXPECT_TRUE(gaussian_blur_sigma(cv::Mat(0, 0, CV_32FC1), 2.0).empty());
  const cv::Mat one(1, 1, CV_32FC1, cv::Scalar(5.0));
  EXPECT_NEAR(gaussian_blur_sigma(one, 1e6).at<float>(0, 0), 5.0f, 1e-5);
}

}  // namespace
}  // namespace tessary::imaging
