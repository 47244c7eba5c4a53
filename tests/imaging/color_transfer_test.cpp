#include "imaging/color_transfer.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"

namespace tessary::imaging {
namespace {

// An image whose left half is `left` and right half `right`.
cv::Mat two_tone(cv::Size size, cv::Vec3f left, cv::Vec3f right) {
  cv::Mat image(size, CV_32FC3, cv::Scalar(left[0], left[1], left[2]));
  image(cv::Rect(size.width / 2, 0, size.width - size.width / 2, size.height))
      .setTo(cv::Scalar(right[0], right[1], right[2]));
  return image;
}

cv::Mat ones(cv::Size size) { return cv::Mat::ones(size, CV_32FC1); }

TEST(ColorMatch, TwoToneImagesTakeTheReferencesTwoTonesExactly) {
  const cv::Size size(20, 10);
  const cv::Mat image = two_tone(size, {10, 100, 30}, {20, 140, 90});
  const cv::Mat reference = two_tone(size, {50, 60, 200}, {100, 61, 220});
  for (const auto method : {ColorMatchMethod::mean_std, ColorMatchMethod::histogram}) {
    const cv::Mat matched = color_match(image, reference, ones(size), {.method = method});
    ASSERT_EQ(matched.type(), CV_32FC3);
    EXPECT_EQ(cv::norm(matched, reference, cv::NORM_INF), 0.0) << static_cast<int>(method);
  }
  // Reinhard goes through 8-bit Lab and back: greys keep their neutral a and
  // b (no deviation) and take the reference's lightness, within a level.
  const cv::Mat grey = two_tone(size, cv::Vec3f::all(50), cv::Vec3f::all(100));
  const cv::Mat grey_reference = two_tone(size, cv::Vec3f::all(80), cv::Vec3f::all(200));
  const cv::Mat reinhard = color_match(grey, grey_reference, ones(size), {.method = ColorMatchMethod::reinhard});
  EXPECT_LE(cv::norm(reinhard, grey_reference, cv::NORM_INF), 1.0);
}

TEST(ColorMatch, FlatImagesAndFlatChannels) {
  const cv::Size size(12, 10);
  const cv::Mat flat(size, CV_32FC3, cv::Scalar(40, 50, 60));
  const cv::Mat reference = two_tone(size, {0, 100, 200}, {30, 120, 250});
  // A flat image has no deviation to scale: every channel is kept.
  EXPECT_EQ(cv::norm(color_match(flat, reference, ones(size)), flat, cv::NORM_INF), 0.0);
  // A flat reference makes a flat result at its value.
  const cv::Mat image = two_tone(size, {10, 20, 30}, {200, 210, 220});
  const cv::Mat flat_reference(size, CV_32FC3, cv::Scalar(77, 88, 99));
  EXPECT_EQ(cv::norm(color_match(image, flat_reference, ones(size)), flat_reference, cv::NORM_INF), 0.0);
  // The histogram's fractional levels put the lower half (share 0.5) half way
  // up the reference's single step, the upper half on the level itself.
  const cv::Mat specified = color_match(image, flat_reference, ones(size), {.method = ColorMatchMethod::histogram});
  EXPECT_EQ(specified.at<cv::Vec3f>(0, 0), cv::Vec3f(76.5f, 87.5f, 98.5f));
  EXPECT_EQ(specified.at<cv::Vec3f>(0, 11), cv::Vec3f(77, 88, 99));
  // Mean and deviation: a channel whose deviation is 1.0 or less stays as it
  // is while the others are matched.
  const cv::Mat mixed = two_tone(size, {10, 50, 100}, {40, 51, 200});  // green deviates by 0.5
  const cv::Mat matched = color_match(mixed, reference, ones(size));
  std::vector<cv::Mat> got;
  std::vector<cv::Mat> want;
  std::vector<cv::Mat> kept;
  cv::split(matched, got);
  cv::split(reference, want);
  cv::split(mixed, kept);
  EXPECT_EQ(cv::norm(got[0], want[0], cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(got[1], kept[1], cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(got[2], want[2], cv::NORM_INF), 0.0);
}

TEST(ColorMatch, HistogramSpecificationInterpolatesBetweenLevels) {
  // Reference: four pixels at each of the levels 10, 11, 12 and 13 (every
  // level between them filled); image: levels 0..3 likewise. The image's
  // level v has the cumulative share (v + 1) / 4, reached by the reference
  // exactly at 10 + v.
  const cv::Size size(16, 10);
  cv::Mat image(size, CV_32FC3);
  cv::Mat reference(size, CV_32FC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      image.at<cv::Vec3f>(y, x) = cv::Vec3f::all(static_cast<float>(x / 4));
      reference.at<cv::Vec3f>(y, x) = cv::Vec3f::all(static_cast<float>(10 + x / 4));
    }
  }
  const cv::Mat matched = color_match(image, reference, ones(size), {.method = ColorMatchMethod::histogram});
  EXPECT_EQ(cv::norm(matched, reference, cv::NORM_INF), 0.0);
  // A share between two reference levels lands in between: the image's three
  // levels 0, 1, 2 (shares 1/3, 2/3, 1) against the four-level reference.
  cv::Mat three(size, CV_32FC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) three.at<cv::Vec3f>(y, x) = cv::Vec3f::all(x < 5 ? 0.f : x < 11 ? 1.f : 2.f);
  }
  // Shares: 50/160, 110/160, 1. Reference cumulative shares 0.25, 0.5, 0.75, 1
  // at 10..13: 0.3125 lies 1/4 of the way from 10 to 11, 0.6875 3/4 from 11
  // to 12.
  const cv::Mat spread = color_match(three, reference, ones(size), {.method = ColorMatchMethod::histogram});
  EXPECT_FLOAT_EQ(spread.at<cv::Vec3f>(0, 0)[0], 10.25f);
  EXPECT_FLOAT_EQ(spread.at<cv::Vec3f>(0, 7)[1], 11.75f);
  EXPECT_FLOAT_EQ(spread.at<cv::Vec3f>(0, 15)[2], 13.0f);
}

TEST(ColorMatch, RegionsBelowAHundredPixelsAndNeutralSettingsChangeNothing) {
  const cv::Size size(20, 10);
  const cv::Mat image = two_tone(size, {10, 100, 30}, {20, 140, 90});
  const cv::Mat reference = two_tone(size, {50, 60, 200}, {100, 61, 220});
  cv::Mat mask = cv::Mat::zeros(size, CV_32FC1);
  mask(cv::Rect(0, 0, 20, 5)).setTo(0.06);  // 100 pixels over both tones
  mask.at<float>(4, 19) = 0.05f;            // not above 0.05: 99 remain
  EXPECT_EQ(cv::norm(color_match(image, reference, mask), image, cv::NORM_INF), 0.0);
  mask.at<float>(4, 19) = 0.051f;  // the hundredth pixel
  EXPECT_GT(cv::norm(color_match(image, reference, mask), image, cv::NORM_INF), 0.0);

  struct Case {
    ColorMatchOptions options;
  };
  const Case neutral[] = {{{.method = ColorMatchMethod::none}},
                          {{.method = ColorMatchMethod::mean_std, .strength = 0.0}},
                          {{.method = ColorMatchMethod::histogram, .strength = -1.0}},
                          {{.method = color_match_method_named("sepia")}}};
  for (const Case& c : neutral) {
    EXPECT_EQ(cv::norm(color_match(image, reference, ones(size), c.options), image, cv::NORM_INF), 0.0);
  }
}

TEST(ColorMatch, StrengthMixesAndTheResultIsClamped) {
  const cv::Size size(20, 10);
  const cv::Mat image = two_tone(size, {10, 100, 30}, {20, 140, 90});
  const cv::Mat reference = two_tone(size, {50, 60, 200}, {100, 61, 220});
  const cv::Mat half = color_match(image, reference, ones(size), {.strength = 0.5});
  EXPECT_NEAR(half.at<cv::Vec3f>(0, 0)[0], 30.0f, 1e-4);
  EXPECT_NEAR(half.at<cv::Vec3f>(0, 19)[2], 155.0f, 1e-4);
  const cv::Mat over = color_match(image, reference, ones(size), {.strength = 3.0});
  double low = 0, high = 0;
  cv::minMaxLoc(over.reshape(1), &low, &high);
  EXPECT_GE(low, 0.0);
  EXPECT_LE(high, 255.0);
  EXPECT_EQ(over.at<cv::Vec3f>(0, 19)[2], 255.0f);  // 90 + 3 x (220 - 90) clamps
}

TEST(ColorMatch, MethodNamesAndBadArrays) {
  EXPECT_EQ(color_match_method_named("meanstd"), ColorMatchMethod::mean_std);
  EXPECT_EQ(color_match_method_named("histogram"), ColorMatchMethod::histogram);
  EXPECT_EQ(color_match_method_named("reinhard"), ColorMatchMethod::reinhard);
  EXPECT_EQ(color_match_method_named("none"), ColorMatchMethod::none);
  EXPECT_EQ(color_match_method_named("MEANSTD"), ColorMatchMethod::none);
  const cv::Size size(4, 4);
  const cv::Mat good(size, CV_32FC3, cv::Scalar::all(1));
  EXPECT_THROW(color_match(cv::Mat(size, CV_8UC3), good, ones(size)), ValueError);
  EXPECT_THROW(color_match(good, cv::Mat(size, CV_64FC3), ones(size)), ValueError);
  EXPECT_THROW(color_match(good, good, cv::Mat(size, CV_8UC1)), ValueError);
  EXPECT_THROW(color_match(good, cv::Mat(5, 4, CV_32FC3), ones(size)), ValueError);
  EXPECT_THROW(color_match(good, good, ones({4, 5})), ValueError);
  EXPECT_TRUE(color_match(cv::Mat(0, 0, CV_32FC3), cv::Mat(0, 0, CV_32FC3), cv::Mat(0, 0, CV_32FC1)).empty());
}

TEST(DominantSolid, MedianPerChannelIgnoresACaption) {
  cv::Mat swatch(60, 120, CV_8UC3, cv::Scalar(128, 128, 128));
  cv::putText(swatch, "Grey 50%", {5, 35}, cv::FONT_HERSHEY_SIMPLEX, 0.8, cv::Scalar(0, 0, 0), 2);
  EXPECT_EQ(dominant_solid_bgr(swatch), cv::Vec3b(128, 128, 128));
  cv::Mat bgra(3, 3, CV_8UC4, cv::Scalar(10, 20, 30, 0));
  EXPECT_EQ(dominant_solid_bgr(bgra), cv::Vec3b(10, 20, 30));
}

TEST(DominantSolid, EvenCountsRoundTheirMiddleHalvesToEven) {
  struct Case {
    float first, second;
    int expected;
  };
  // Medians 10.5 -> 10, 11.5 -> 12, 12.5 -> 12, and out-of-range floats clamp.
  const Case cases[] = {{10, 11, 10}, {11, 12, 12}, {12, 13, 12}, {300, 400, 255}, {-9, -3, 0}, {254.4f, 254.6f, 254}};
  for (const Case& c : cases) {
    cv::Mat image(1, 2, CV_32FC3);
    image.at<cv::Vec3f>(0, 0) = cv::Vec3f::all(c.first);
    image.at<cv::Vec3f>(0, 1) = cv::Vec3f::all(c.second);
    EXPECT_EQ(dominant_solid_bgr(image), cv::Vec3b::all(static_cast<std::uint8_t>(c.expected))) << c.first;
  }
  // 8-bit swatches count their levels; the same rounding applies.
  const std::vector<std::vector<int>> levels = {{10, 11}, {11, 12}, {3, 200, 7}, {0, 255, 255, 1}};
  const int expected[] = {10, 12, 7, 128};
  for (std::size_t i = 0; i < levels.size(); ++i) {
    cv::Mat swatch(1, static_cast<int>(levels[i].size()), CV_8UC3);
    for (std::size_t k = 0; k < levels[i].size(); ++k) {
      swatch.at<cv::Vec3b>(0, static_cast<int>(k)) = cv::Vec3b(static_cast<std::uint8_t>(levels[i][k]), 50, 60);
    }
    EXPECT_EQ(dominant_solid_bgr(swatch), cv::Vec3b(static_cast<std::uint8_t>(expected[i]), 50, 60)) << i;
  }
}

TEST(DominantSolid, RefusesImagesWithoutThreeChannels) {
  for (const cv::Mat& bad : {cv::Mat(4, 4, CV_8UC1, cv::Scalar(3)), cv::Mat(4, 4, CV_8UC2), cv::Mat(0, 0, CV_8UC3)}) {
    try {
      dominant_solid_bgr(bad);
      ADD_FAILURE() << "accepted " << bad.channels() << " channels";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Target Color must be an image containing a solid colour.");
    }
  }
}

}  // namespace
}  // namespace tessary::imaging
