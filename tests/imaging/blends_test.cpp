/*
 * Checks three ways of laying a foreground over a background through a float mask: a pyramid
 * blend, a plain feathered mix and a gradient-based clone. The tests lean on inputs whose answer
 * is known beforehand, such as equal images, flat tones and full or empty masks. The feather blend
 * also serves as the reference for the clone, which must give the same result when the mask offers
 * no solid region. Type, size and empty-input rules are checked for the three together.
 */
#include "imaging/blends.hpp"

#include <cstdint>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/error.hpp"
#include "imaging/numeric_rules.hpp"
#include "support/synthetic_images.hpp"

namespace tessary::imaging {
namespace {

// Whole-level texture, so that an exact result can be compared level for level.
cv::Mat texture(cv::Size size, std::uint32_t seed) {
  // The top five bits of the generator add 0 to 31 to a ramp, and the same noise goes into the
  // three channels. The largest possible values are 230, 210 and 121, so clamping at 255 cannot
  // hide an error. The unsigned seed wraps by design, which makes the picture repeatable for a
  // given seed.
  cv::Mat image(size, CV_32FC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const float noise = static_cast<float>(seed >> 27);
      image.at<cv::Vec3f>(y, x) = cv::Vec3f(static_cast<float>((x * 3) % 200) + noise,
                                            static_cast<float>((y * 5) % 180) + noise, 90.0f + noise);
    }
  }
  return image;
}

cv::Mat left_mask(cv::Size size, int width) { return fixtures::box_plane(size, {0, 0, width, size.height}); }

TEST(LaplacianBlend, LevelsFollowTheSmallerSide) {
  struct Case {
    cv::Size size;
    int asked, expected;
  };
  // From a smaller side of 64 to one of 256 the side doubles twice and the count rises from 4 to
  // 6; 4096 then stays at the 6 asked for. The result does not drop below one level, even for an
  // empty size or a request for 0.
  const Case cases[] = {{{256, 300}, 6, 6},   {{64, 64}, 6, 4},   {{20, 20}, 6, 2},   {{5, 5}, 6, 1}, {{1, 1}, 6, 1},
                        {{4096, 4096}, 6, 6}, {{512, 900}, 3, 3}, {{512, 512}, 0, 1}, {{0, 0}, 6, 1}};
  for (const Case& c : cases) EXPECT_EQ(laplacian_blend_levels(c.size, c.asked), c.expected) << c.size;
}

TEST(LaplacianBlend, EqualInputsBlendBackExactlyAtEightBits) {
  for (const cv::Size size : {cv::Size(96, 80), cv::Size(20, 20), cv::Size(5, 5), cv::Size(1, 1), cv::Size(33, 7)}) {
    const cv::Mat image = texture(size, 7);
    cv::Mat mask(size, CV_32FC1);
    // With equal inputs the mask must cancel out, so random weights are the harshest choice: what
    // shows up as a difference is an error of the pyramid itself.
    cv::randu(mask, 0.0, 1.0);
    const cv::Mat blended = laplacian_blend(image, image, mask);
    ASSERT_EQ(blended.type(), CV_32FC3);
    ASSERT_EQ(blended.size(), size);
    EXPECT_LE(cv::norm(blended, image, cv::NORM_INF), 1e-3) << size;
    // Stricter than the tolerance above: a value such as 99.9995 passes that check but loses a
    // whole level when its fraction is cut off.
    EXPECT_EQ(cv::norm(truncate_to_u8(blended), truncate_to_u8(image), cv::NORM_INF), 0.0) << size;
  }
}

TEST(LaplacianBlend, FlatTonesStayExactAwayFromTheSeam) {
  const cv::Size size(512, 64);  // four levels
  const cv::Mat fore(size, CV_32FC3, cv::Scalar(200, 100, 40));
  const cv::Mat back(size, CV_32FC3, cv::Scalar(10, 60, 250));
  const cv::Mat blended = laplacian_blend(fore, back, left_mask(size, 256));
  for (int y = 0; y < size.height; ++y) {
    // Columns 40 and 470 lie more than 200 pixels from the seam at 256, beyond the reach of the
    // coarsest of the four levels, so exact equality is asked for.
    EXPECT_EQ(blended.at<cv::Vec3f>(y, 40), cv::Vec3f(200, 100, 40));
    EXPECT_EQ(blended.at<cv::Vec3f>(y, 470), cv::Vec3f(10, 60, 250));
  }
  // Near the seam the tones mix within their range.
  const cv::Vec3f seam = blended.at<cv::Vec3f>(32, 256);
  EXPECT_GT(seam[0], 10.0f);
  EXPECT_LT(seam[0], 200.0f);
  // A full mask is the foreground, an empty one the background.
  EXPECT_EQ(cv::norm(laplacian_blend(fore, back, cv::Mat::ones(size, CV_32FC1)), fore, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(laplacian_blend(fore, back, cv::Mat::zeros(size, CV_32FC1)), back, cv::NORM_INF), 0.0);
}

TEST(LaplacianBlend, ResultIsClamped) {
  const cv::Size size(64, 64);
  const cv::Mat fore(size, CV_32FC3, cv::Scalar::all(255));
  const cv::Mat back(size, CV_32FC3, cv::Scalar::all(0));
  // Black against white with a hard mask edge is where bands mixed level by level can overshoot
  // the input range.
  const cv::Mat blended = laplacian_blend(fore, back, left_mask(size, 32));
  double low = 0, high = 0;
  // cv::minMaxLoc takes single-channel data when no index is wanted per channel, so the three
  // channels are laid out as one.
  cv::minMaxLoc(blended.reshape(1), &low, &high);
  EXPECT_GE(low, 0.0);
  EXPECT_LE(high, 255.0);
}

TEST(FeatherBlend, MixesByTheMaskAndClamps) {
  const cv::Size size(3, 1);
  cv::Mat fore(size, CV_32FC3, cv::Scalar(100, 300, 40));
  cv::Mat back(size, CV_32FC3, cv::Scalar(0, 100, -50));
  cv::Mat mask(size, CV_32FC1);
  mask.at<float>(0, 0) = 0.0f;
  mask.at<float>(0, 1) = 0.25f;
  mask.at<float>(0, 2) = 1.0f;
  const cv::Mat blended = feather_blend(fore, back, mask);
  EXPECT_EQ(blended.at<cv::Vec3f>(0, 0), cv::Vec3f(0, 100, 0));
  // At weight 0.25 green is 0.25 x 300 + 0.75 x 100 = 150, and red is 10 - 37.5 = -27.5, clamped
  // to 0. Clamping has to come after the mix: cutting 300 to 255 first would give 138.75.
  EXPECT_EQ(blended.at<cv::Vec3f>(0, 1), cv::Vec3f(25, 150, 0));
  EXPECT_EQ(blended.at<cv::Vec3f>(0, 2), cv::Vec3f(100, 255, 40));
  // Equal whole levels blend back exactly at eight bits through any mask.
  const cv::Mat image = texture({40, 30}, 3);
  cv::Mat any(image.size(), CV_32FC1);
  cv::randu(any, 0.0, 1.0);
  EXPECT_EQ(cv::norm(truncate_to_u8(feather_blend(image, image, any)), truncate_to_u8(image), cv::NORM_INF), 0.0);
}

TEST(Blends, RefuseWrongTypesAndSizes) {
  const cv::Size size(8, 8);
  const cv::Mat good(size, CV_32FC3, cv::Scalar::all(1));
  const cv::Mat mask = cv::Mat::ones(size, CV_32FC1);
  // Each call below spoils one argument: a foreground of bytes, a mask of doubles, a background
  // with an extra row, a mask with an extra column, and a background with four channels.
  EXPECT_THROW(laplacian_blend(cv::Mat(size, CV_8UC3), good, mask), ValueError);
  EXPECT_THROW(laplacian_blend(good, good, cv::Mat(size, CV_64FC1)), ValueError);
  EXPECT_THROW(feather_blend(good, cv::Mat(9, 8, CV_32FC3), mask), ValueError);
  EXPECT_THROW(feather_blend(good, good, cv::Mat::ones(8, 9, CV_32FC1)), ValueError);
  EXPECT_THROW(poisson_blend(good, cv::Mat(size, CV_32FC4), mask), ValueError);
  const cv::Mat none(0, 0, CV_32FC3);
  const cv::Mat no_mask(0, 0, CV_32FC1);
  // Empty images of the right types are valid input and give an empty result, not an error.
  EXPECT_TRUE(laplacian_blend(none, none, no_mask).empty());
  EXPECT_TRUE(feather_blend(none, none, no_mask).empty());
  EXPECT_TRUE(poisson_blend(none, none, no_mask).empty());
}

TEST(PoissonBlend, FallsBackToTheFeatherBlendWithoutASolidRegion) {
  const cv::Size size(40, 30);
  const cv::Mat fore = texture(size, 1);
  const cv::Mat back = texture(size, 2) * 0.5;
  struct Case {
    const char* name;
    cv::Mat mask;
  };
  cv::Mat frame_only = cv::Mat::ones(size, CV_32FC1);
  frame_only(cv::Rect(2, 2, 36, 26)).setTo(0.0);   // solid only on the 2-pixel frame
  cv::Mat faint(size, CV_32FC1, cv::Scalar(0.5));  // not above 0.5
  // Solid means above 0.5 and inside the two-pixel frame. The second mask is solid in the frame
  // alone, and the third sits exactly on the threshold, so neither leaves anything to clone.
  const Case cases[] = {{"empty", cv::Mat::zeros(size, CV_32FC1)}, {"frame only", frame_only}, {"faint", faint}};
  for (const Case& c : cases) {
    EXPECT_EQ(cv::norm(poisson_blend(fore, back, c.mask), feather_blend(fore, back, c.mask), cv::NORM_INF), 0.0)
        << c.name;
  }
  // Images too small for anything inside the frame.
  for (const cv::Size tiny : {cv::Size(4, 4), cv::Size(1, 1), cv::Size(5, 3)}) {
    const cv::Mat f(tiny, CV_32FC3, cv::Scalar::all(9));
    const cv::Mat b(tiny, CV_32FC3, cv::Scalar::all(3));
    const cv::Mat m = cv::Mat::ones(tiny, CV_32FC1);
    EXPECT_EQ(cv::norm(poisson_blend(f, b, m), feather_blend(f, b, m), cv::NORM_INF), 0.0) << tiny;
  }
}

TEST(PoissonBlend, TheCloneLandsWhereItsRegionIs) {
  // Foreground and background are the same texture: a clone placed exactly
  // onto its region changes nothing; one shifted by a pixel would smear every
  // edge of the texture. Even and odd region sizes both.
  const cv::Size size(96, 72);
  const cv::Mat image = texture(size, 11);
  // A position derived from a centre involves halving the size, which rounds differently for odd
  // and even sides; the last region mixes the two.
  for (const cv::Rect region : {cv::Rect(20, 14, 40, 30), cv::Rect(21, 15, 41, 31), cv::Rect(10, 9, 50, 41)}) {
    const cv::Mat blended = poisson_blend(image, image, fixtures::box_plane(size, region));
    ASSERT_EQ(blended.type(), CV_32FC3);
    // Neighbouring columns differ by 3 levels on the ramp plus the noise, so a one-pixel shift
    // would go well past 1.5.
    EXPECT_LE(cv::norm(blended, image, cv::NORM_INF), 1.5) << region;
  }
}

TEST(PoissonBlend, KeepsTheForegroundsColourInsideTheRegion) {
  // A brighter flat foreground: a bare seamless clone would drift the inside
  // toward the background; the correction keeps it near the foreground.
  const cv::Size size(120, 100);
  const cv::Mat fore(size, CV_32FC3, cv::Scalar(180, 120, 90));
  const cv::Mat back(size, CV_32FC3, cv::Scalar(60, 70, 80));
  const cv::Mat blended = poisson_blend(fore, back, fixtures::box_plane(size, {30, 25, 60, 50}));
  // Row 50, column 60 is the middle of the region, far from its border, where drift toward the
  // background's 60 would show.
  const cv::Vec3f centre = blended.at<cv::Vec3f>(50, 60);
  EXPECT_NEAR(centre[0], 180.0f, 30.0f);
  // A pixel well outside the region must keep the background exactly, with no colour correction
  // leaking out.
  EXPECT_EQ(blended.at<cv::Vec3f>(2, 2), cv::Vec3f(60, 70, 80));
  double low = 0, high = 0;
  cv::minMaxLoc(blended.reshape(1), &low, &high);
  EXPECT_GE(low, 0.0);
  EXPECT_LE(high, 255.0);
}

}  // namespace
}  // namespace tessary::imaging
