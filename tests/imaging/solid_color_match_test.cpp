/*
 * Recolours small synthetic images with solid_color_match and checks the pixels, the selection
 * mask and the two colour differences it returns. The pictures are built so that the outcome can
 * be predicted: a shaded single hue, a flat colour, or a body with a band of highlights. Which
 * pixels change depends on their nearness to a source colour, on an outside mask, or on neither,
 * and unselected pixels must come back exactly as they were. Refused input is recognised by its
 * ValueError, in places down to the wording.
 */
#include "imaging/solid_color_match.hpp"

#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/perceptual_color.hpp"

namespace tessary::imaging {
namespace {

// A shaded material: one hue, lightness falling from left to right.
cv::Mat shaded(cv::Size size, cv::Vec3b colour) {
  cv::Mat image(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      // The shade is 1.0 in column 0 and falls towards 0.55 without reaching it; at width 40 the
      // last column has 0.55 + 0.45 / 40 = 0.561. The cast to double is needed, as integer
      // division would give 0 in each column.
      const double shade = 0.55 + 0.45 * (1.0 - static_cast<double>(x) / size.width);
      image.at<cv::Vec3b>(y, x) =
          cv::Vec3b(cv::saturate_cast<uchar>(colour[0] * shade), cv::saturate_cast<uchar>(colour[1] * shade),
                    cv::saturate_cast<uchar>(colour[2] * shade));
    }
  }
  return image;
}

// An empty string means the call was accepted. Only ValueError is caught, so any other exception
// still fails the test.
std::string message_of(const cv::Mat& image, const SolidColorOptions& options) {
  try {
    solid_color_match(image, cv::Vec3b(10, 200, 30), options);
  } catch (const ValueError& error) {
    return error.what();
  }
  return "";
}

TEST(SolidColorMatch, FailsWithTheExactMessages) {
  const cv::Mat image = shaded({16, 12}, {40, 60, 200});
  EXPECT_EQ(message_of(image, {.selection = MaterialSelection::near_source_color}),
            "Source Color is required when material selection is enabled.");
  EXPECT_EQ(message_of(image, {.material_response = "plastic"}),
            "Material Response must be Auto, Dielectric, or Metallic.");
  // The missing source colour is found first.
  EXPECT_EQ(message_of(image, {.selection = MaterialSelection::near_source_color, .material_response = "x"}),
            "Source Color is required when material selection is enabled.");
  // Upper and lower case do not matter, and an empty response is accepted just like a named one.
  for (const char* accepted : {"", "auto", "AUTO", "Dielectric", "metallic", "MeTaLLiC"}) {
    EXPECT_EQ(message_of(image, {.material_response = accepted}), "") << accepted;
  }
  EXPECT_THROW(solid_color_match(cv::Mat(4, 4, CV_8UC4), {1, 2, 3}), ValueError);
  // The mask is refused for its 8-bit type and not for its size: a float mask of a different size
  // is accepted in later tests.
  EXPECT_THROW(solid_color_match(image, {1, 2, 3}, {.external_mask = cv::Mat::ones(4, 4, CV_8UC1)}), ValueError);
}

TEST(SolidColorMatch, TargetEqualToTheSourceColourKeepsEveryPixelWithinALevel) {
  const cv::Vec3b colour(40, 60, 200);
  const cv::Mat image = shaded({64, 32}, colour);
  // With source and target equal the recolouring should cancel out, leaving at most one level of
  // rounding. Pixel (0, 0) has shade 1.0 and thus is the source colour itself, so its selection
  // must be the full 1.
  const SolidColorMatch result = solid_color_match(
      image, colour, {.selection = MaterialSelection::near_source_color, .source_bgr = colour, .tolerance = 40});
  ASSERT_EQ(result.image.type(), CV_8UC3);
  ASSERT_EQ(result.selection.type(), CV_32FC1);
  EXPECT_LE(cv::norm(result.image, image, cv::NORM_INF), 1.0);
  EXPECT_EQ(result.selection.at<float>(0, 0), 1.0f);
}

TEST(SolidColorMatch, AFlatImageTakesTheTargetColour) {
  const cv::Mat flat(10, 12, CV_8UC3, cv::Scalar(40, 160, 90));
  const cv::Vec3b target(200, 80, 20);
  const SolidColorMatch result = solid_color_match(flat, target);
  for (int y = 0; y < flat.rows; ++y) {
    for (int x = 0; x < flat.cols; ++x) {
      const cv::Vec3b got = result.image.at<cv::Vec3b>(y, x);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], target[c], 1) << x << "," << y;
    }
  }
  EXPECT_LT(result.delta_e, 0.6);
  EXPECT_LT(result.delta_e_2000, 0.6);
  // Float input is clamped and truncated to 8 bits first.
  cv::Mat real;
  flat.convertTo(real, CV_32F);
  // Adding 0.9 tells truncation from rounding: 40.9 cut off is 40 again, while rounding would give
  // 41 and a different result.
  real += cv::Scalar::all(0.9);
  EXPECT_EQ(cv::norm(solid_color_match(real, target).image, result.image, cv::NORM_INF), 0.0);
}

TEST(SolidColorMatch, AnEmptySelectionReturnsTheImageExactlyWithZeroDifferences) {
  const cv::Mat image = shaded({20, 10}, {40, 60, 200});
  // The source colour is in BGR order, so this is cyan, far from the red material, and no pixel is
  // selected. The image must then come back bit for bit, without even the rounding of a colour
  // conversion.
  const SolidColorMatch not_found = solid_color_match(
      image, {200, 0, 0}, {.selection = MaterialSelection::near_source_color, .source_bgr = cv::Vec3b(255, 255, 0)});
  EXPECT_EQ(cv::norm(not_found.image, image, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::countNonZero(not_found.selection), 0);
  EXPECT_EQ(not_found.delta_e, 0.0);
  EXPECT_EQ(not_found.delta_e_2000, 0.0);
  // An outside mask of another size that is all zero does the same.
  const SolidColorMatch masked =
      solid_color_match(image, {200, 0, 0}, {.external_mask = cv::Mat::zeros(3, 5, CV_32FC1)});
  EXPECT_EQ(cv::norm(masked.image, image, cv::NORM_INF), 0.0);
  EXPECT_EQ(masked.delta_e, 0.0);
  // Zero strength keeps the source but still reports the difference.
  const SolidColorMatch weak = solid_color_match(image, {200, 0, 0}, {.strength = 0.0});
  EXPECT_EQ(cv::norm(weak.image, image, cv::NORM_INF), 0.0);
  EXPECT_GT(weak.delta_e, 10.0);
}

TEST(SolidColorMatch, AnOutsideMaskLimitsTheRecolourAndIsResized) {
  const cv::Mat image = shaded({40, 20}, {40, 60, 200});
  cv::Mat half = cv::Mat::zeros(10, 20, CV_32FC1);  // half the size
  half(cv::Rect(0, 0, 10, 10)).setTo(2.0);          // clamped to 1
  // Doubled in size, the painted 10 x 10 block covers columns 0 to 19 of the 40. The probes are
  // written as (row, column), so column 5 is inside the block and column 35 well outside.
  const SolidColorMatch result = solid_color_match(image, {200, 0, 0}, {.external_mask = half});
  EXPECT_EQ(result.selection.size(), image.size());
  EXPECT_EQ(result.selection.at<float>(5, 5), 1.0f);
  EXPECT_EQ(result.selection.at<float>(5, 35), 0.0f);
  EXPECT_EQ(result.image.at<cv::Vec3b>(5, 35), image.at<cv::Vec3b>(5, 35));
  EXPECT_NE(result.image.at<cv::Vec3b>(5, 5), image.at<cv::Vec3b>(5, 5));
}

// A red material with its brightest tenth either near-white (a dielectric
// sheen) or bright red (a metallic one).
cv::Mat material_with_highlights(cv::Vec3b highlight) {
  cv::Mat image(20, 20, CV_8UC3, cv::Scalar(30, 30, 150));
  // Two of the 20 rows make up the tenth, so pixel (0, 0) is a highlight and pixel (10, 10)
  // belongs to the body.
  image(cv::Rect(0, 0, 20, 2)).setTo(cv::Scalar(highlight[0], highlight[1], highlight[2]));
  return image;
}

// Chroma is the distance from the neutral axis in Lab, taken over the a and b channels; a grey
// gives nearly 0.
double chroma_of(const cv::Vec3b& bgr) {
  const cv::Vec3d lab = single_bgr_lab(cv::Vec3d(bgr[0], bgr[1], bgr[2]));
  return std::hypot(lab[1], lab[2]);
}

TEST(SolidColorMatch, DielectricHighlightsStayNeutralMetallicOnesTakeTheTarget) {
  const cv::Vec3b blue(200, 60, 20);
  const cv::Vec3b sheen(235, 240, 245);
  const cv::Mat dielectric = material_with_highlights(sheen);
  const SolidColorMatch plain = solid_color_match(dielectric, blue);
  // Auto finds a dielectric: the sheen keeps its (low) chroma.
  EXPECT_LT(chroma_of(plain.image.at<cv::Vec3b>(0, 0)), chroma_of(sheen) + 3.0);
  EXPECT_EQ(cv::norm(plain.image, solid_color_match(dielectric, blue, {.material_response = "dielectric"}).image,
                     cv::NORM_INF),
            0.0);
  // Forced metallic, the same sheen turns blue.
  const cv::Vec3b forced =
      solid_color_match(dielectric, blue, {.material_response = "metallic"}).image.at<cv::Vec3b>(0, 0);
  // In the sheen itself red leads blue by 10 (245 against 235), so a lead of more than 30 for blue
  // can only come from the recolouring.
  EXPECT_GT(forced[0], forced[2] + 30);

  const cv::Vec3b bright_red(120, 120, 255);
  const cv::Mat metallic = material_with_highlights(bright_red);
  const cv::Mat automatic = solid_color_match(metallic, blue).image;
  // A difference of exactly 0 from the forced run shows that the automatic choice was metallic for
  // this picture.
  EXPECT_EQ(
      cv::norm(automatic, solid_color_match(metallic, blue, {.material_response = "metallic"}).image, cv::NORM_INF),
      0.0);
  const cv::Vec3b highlight = automatic.at<cv::Vec3b>(0, 0);
  EXPECT_GT(highlight[0], highlight[2]);  // blue over red
  // The body of either material becomes blue.
  const cv::Vec3b body = automatic.at<cv::Vec3b>(10, 10);
  EXPECT_GT(body[0], body[2] + 60);
}

TEST(SolidColorMatch, TargetAdjustmentsAndTonalOptionsMoveTheResult) {
  const cv::Mat image = shaded({40, 20}, {40, 60, 200});
  const cv::Vec3b target(200, 80, 20);
  const cv::Mat plain = solid_color_match(image, target).image;
  // A full turn of hue leaves the target where it was (within a level of the
  // HSV round trip).
  EXPECT_LE(cv::norm(solid_color_match(image, target, {.hue_shift = 360}).image, plain, cv::NORM_INF), 2.0);
  // Darker target, darker result; exposure brightens.
  EXPECT_LT(cv::mean(solid_color_match(image, target, {.color_brightness = -30}).image)[0], cv::mean(plain)[0]);
  EXPECT_GT(cv::mean(solid_color_match(image, target, {.exposure = 1}).image)[1], cv::mean(plain)[1]);
  // Lifting shadows only raises the darker pixels.
  const cv::Mat lifted = solid_color_match(image, target, {.shadow_amount = -40}).image;
  // Column 39 is the darkest and column 0 the brightest. The first check shows that the dark end
  // changed, though not in which direction; the second demands that the bright end stays
  // identical.
  EXPECT_GT(cv::norm(lifted.col(39), plain.col(39), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(lifted.col(0), plain.col(0), cv::NORM_INF), 0.0);
}

TEST(SolidColorMatch, DegenerateImages) {
  // A single pixel offers no spread of lightness to measure, and the call must still return an
  // image of that size.
  const SolidColorMatch one = solid_color_match(cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)), {9, 9, 9});
  EXPECT_EQ(one.image.size(), cv::Size(1, 1));
  // An empty image of the right type is not an error: it gives an empty result and a difference of
  // 0.
  const SolidColorMatch none = solid_color_match(cv::Mat(0, 0, CV_8UC3), {9, 9, 9});
  EXPECT_TRUE(none.image.empty());
  EXPECT_EQ(none.delta_e, 0.0);
}

}  // namespace
}  // namespace tessary::imaging
