/*
 * Checks the colour difference, the BGR to Lab conversion and the soft colour selection built on
 * Lab distance. The difference is compared with published pairs and the conversion with reference
 * Lab values. The selection tests then work out each pixel's distance with float_lab_from_bgr and
 * single_bgr_lab and derive the expected weight from it, so they lean on the conversion tests: if
 * those fail, look there first.
 */
#include "imaging/perceptual_color.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/error.hpp"

namespace tessary::imaging {
namespace {

// The published CIEDE2000 test pairs with their differences.
struct Pair {
  // Both colours are Lab triples in the order L, a, b.
  cv::Vec3d first;
  cv::Vec3d second;
  double expected;
};

// Several rows differ by only 0.0001 in one coordinate on purpose. Against (2.49, -0.0010), a
// second colour of (-2.49, 0.0010) has exactly the opposite hue and gives 7.1792; at 0.0011 the
// hue gap passes 180 degrees, the mean hue flips to the other side and the result jumps to 7.2195.
// Rewriting the hue arithmetic can break these rows while the others still pass.
const Pair PUBLISHED_PAIRS[] = {
    {{50.0, 2.6772, -79.7751}, {50.0, 0.0, -82.7485}, 2.0425},
    {{50.0, 3.1571, -77.2803}, {50.0, 0.0, -82.7485}, 2.8615},
    {{50.0, 2.8361, -74.0200}, {50.0, 0.0, -82.7485}, 3.4412},
    {{50.0, -1.3802, -84.2814}, {50.0, 0.0, -82.7485}, 1.0000},
    {{50.0, -1.1848, -84.8006}, {50.0, 0.0, -82.7485}, 1.0000},
    {{50.0, -0.9009, -85.5211}, {50.0, 0.0, -82.7485}, 1.0000},
    {{50.0, 0.0, 0.0}, {50.0, -1.0, 2.0}, 2.3669},
    {{50.0, -1.0, 2.0}, {50.0, 0.0, 0.0}, 2.3669},
    {{50.0, 2.4900, -0.0010}, {50.0, -2.4900, 0.0009}, 7.1792},
    {{50.0, 2.4900, -0.0010}, {50.0, -2.4900, 0.0010}, 7.1792},
    {{50.0, 2.4900, -0.0010}, {50.0, -2.4900, 0.0011}, 7.2195},
    {{50.0, 2.4900, -0.0010}, {50.0, -2.4900, 0.0012}, 7.2195},
    {{50.0, -0.0010, 2.4900}, {50.0, 0.0009, -2.4900}, 4.8045},
    {{50.0, -0.0010, 2.4900}, {50.0, 0.0010, -2.4900}, 4.8045},
    {{50.0, -0.0010, 2.4900}, {50.0, 0.0011, -2.4900}, 4.7461},
    {{50.0, 2.5, 0.0}, {50.0, 0.0, -2.5}, 4.3065},
    {{50.0, 2.5, 0.0}, {73.0, 25.0, -18.0}, 27.1492},
    {{50.0, 2.5, 0.0}, {61.0, -5.0, 29.0}, 22.8977},
    {{50.0, 2.5, 0.0}, {56.0, -27.0, -3.0}, 31.9030},
    {{50.0, 2.5, 0.0}, {58.0, 24.0, 15.0}, 19.4535},
    {{50.0, 2.5, 0.0}, {50.0, 3.1736, 0.5854}, 1.0000},
    {{50.0, 2.5, 0.0}, {50.0, 3.2972, 0.0}, 1.0000},
    {{50.0, 2.5, 0.0}, {50.0, 1.8634, 0.5757}, 1.0000},
    {{50.0, 2.5, 0.0}, {50.0, 3.2592, 0.3350}, 1.0000},
    {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
    {{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.2630},
    {{61.2901, 3.7196, -5.3901}, {61.4292, 2.2480, -4.9620}, 1.8731},
    {{35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
    {{22.7233, 20.0904, -46.6940}, {23.0331, 14.9730, -42.5619}, 2.0373},
    {{36.4612, 47.8580, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
    {{90.8027, -2.0831, 1.4410}, {91.1528, -1.6435, 0.0447}, 1.4441},
    {{90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
    {{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
    {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
};

TEST(DeltaECiede2000, ReproducesThePublishedPairsToFourDecimals) {
  for (const Pair& pair : PUBLISHED_PAIRS) {
    // The tolerance is half a unit in the fourth decimal, the precision of the table.
    EXPECT_NEAR(delta_e_ciede2000(pair.first, pair.second), pair.expected, 5e-5) << pair.first << " vs " << pair.second;
    // The difference is symmetric.
    EXPECT_NEAR(delta_e_ciede2000(pair.second, pair.first), pair.expected, 5e-5);
  }
  EXPECT_EQ(delta_e_ciede2000(cv::Vec3d(50, 10, -3), cv::Vec3d(50, 10, -3)), 0.0);
  // Black has no chroma and therefore no defined hue; the result must still be 0, and a NaN would
  // fail this comparison.
  EXPECT_EQ(delta_e_ciede2000(cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0)), 0.0);
}

TEST(DeltaECiede2000, RefusesAnythingButTwoFiniteTriples) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Too long, too short, empty, NaN and infinite: each is tried as the first and as the second
  // argument, with a good triple in the other place.
  const std::vector<std::vector<double>> bad = {{50, 0, 0, 1}, {50, 0}, {}, {nan, 0, 0}, {50, inf, 0}};
  const std::vector<double> good = {50, 0, 0};
  for (const auto& values : bad) {
    for (const bool first : {true, false}) {
      // A try block is used because the message is checked as well as the type. The failure line
      // is reached only when the call returns.
      try {
        first ? delta_e_ciede2000(values, good) : delta_e_ciede2000(good, values);
        ADD_FAILURE() << "accepted " << values.size() << " values";
      } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "CIEDE2000 requires two finite CIELAB triples.");
      }
    }
  }
}

TEST(FloatLab, MatchesReferenceCielabWithinATenth) {
  struct Case {
    cv::Vec3d bgr;
    cv::Vec3d lab;
  };
  // sRGB primaries and greys in CIELAB (D65).
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 0}},
      {{255, 255, 255}, {100, 0, 0}},
      {{0, 0, 255}, {53.2408, 80.0925, 67.2032}},
      {{0, 255, 0}, {87.7347, -86.1827, 83.1793}},
      {{255, 0, 0}, {32.2970, 79.1875, -107.8602}},
      {{128, 128, 128}, {53.5850, 0, 0}},
      {{0, 255, 255}, {97.1393, -21.5537, 94.4780}},
  };
  cv::Mat image(1, static_cast<int>(std::size(cases)), CV_8UC3);
  // Each colour goes through both routes, the single-colour function here and the image conversion
  // below, against the same reference. The 0.1 limit is on the Euclidean distance over the three
  // channels, not on each one.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const cv::Vec3d& bgr = cases[i].bgr;
    image.at<cv::Vec3b>(0, static_cast<int>(i)) = cv::Vec3b(bgr[0], bgr[1], bgr[2]);
    EXPECT_LE(cv::norm(single_bgr_lab(bgr) - cases[i].lab), 0.1) << bgr;
  }
  const cv::Mat lab = float_lab_from_bgr(image);
  ASSERT_EQ(lab.type(), CV_32FC3);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const cv::Vec3f got = lab.at<cv::Vec3f>(0, static_cast<int>(i));
    EXPECT_LE(cv::norm(cv::Vec3d(got[0], got[1], got[2]) - cases[i].lab), 0.1) << cases[i].bgr;
  }
}

TEST(FloatLab, ClipsOutOfRangeLevelsAndAcceptsEveryFloatDepth) {
  cv::Mat wild(1, 2, CV_32FC3);
  // Clipped to 0..255 this becomes (0, 255, 255), the same as the second pixel, so the two Lab
  // results must be identical.
  wild.at<cv::Vec3f>(0, 0) = cv::Vec3f(-40, 300, 255);
  wild.at<cv::Vec3f>(0, 1) = cv::Vec3f(0, 255, 255);
  const cv::Mat lab = float_lab_from_bgr(wild);
  EXPECT_EQ(lab.at<cv::Vec3f>(0, 0), lab.at<cv::Vec3f>(0, 1));
  cv::Mat doubles;
  wild.convertTo(doubles, CV_64F);
  // Float to double is exact, so the two depths must agree to the last bit.
  EXPECT_EQ(cv::norm(float_lab_from_bgr(doubles), lab, cv::NORM_INF), 0.0);
  EXPECT_TRUE(float_lab_from_bgr(cv::Mat(0, 0, CV_8UC3)).empty());
  EXPECT_THROW(float_lab_from_bgr(cv::Mat(2, 2, CV_8UC4)), ValueError);
  EXPECT_THROW(float_lab_from_bgr(cv::Mat(2, 2, CV_16UC3)), ValueError);
  EXPECT_THROW(float_lab_from_bgr(cv::Mat(2, 2, CV_32FC1)), ValueError);
}

TEST(PerceptualSelection, OneWithinTheToleranceFallingLinearlyOverTheSoftness) {
  // A grey ramp against a mid grey: distances are pure lightness differences.
  cv::Mat ramp(1, 256, CV_8UC3);
  for (int x = 0; x < 256; ++x) ramp.at<cv::Vec3b>(0, x) = cv::Vec3b::all(static_cast<std::uint8_t>(x));
  const cv::Vec3d picked(120, 120, 120);
  const cv::Mat lab = float_lab_from_bgr(ramp);
  const cv::Vec3d centre = single_bgr_lab(picked);
  struct Case {
    double tolerance, softness;
  };
  // In turn: the usual soft edge, a wide feather, a softness of 0 that is raised to 0.001, and a
  // negative tolerance that counts as 0.
  for (const Case& c : {Case{10, 4}, Case{3, 20}, Case{10, 0}, Case{-5, 4}}) {
    const cv::Mat selection = perceptual_selection(ramp, picked, {.tolerance = c.tolerance, .softness = c.softness});
    ASSERT_EQ(selection.type(), CV_32FC1);
    ASSERT_EQ(selection.size(), ramp.size());
    const double threshold = std::max(0.0, c.tolerance);
    const double feather = std::max(0.001, c.softness);
    int full = 0, partial = 0, none = 0;
    for (int x = 0; x < 256; ++x) {
      const cv::Vec3f v = lab.at<cv::Vec3f>(0, x);
      const double distance = cv::norm(cv::Vec3d(v[0], v[1], v[2]) - centre);
      // With tolerance 10 and softness 4, a distance of 12 gives 1 - 2 / 4 = 0.5; up to 10 the
      // weight is 1, and from 14 it is 0.
      const double expected = 1.0 - std::clamp((distance - threshold) / feather, 0.0, 1.0);
      const float got = selection.at<float>(0, x);
      EXPECT_NEAR(got, expected, 1e-4) << x;
      full += got == 1.0f;
      partial += got > 0.0f && got < 1.0f;
      none += got == 0.0f;
    }
    // Level 120 is the picked colour itself. With the tolerance of -5 the threshold is 0, so it is
    // the only level that can be fully selected.
    EXPECT_GT(full, 0);
    EXPECT_GT(none, 0);
    if (c.softness >= 4) {
      EXPECT_GT(partial, 0);
    } else {
      // The feather is only 0.001 wide, while neighbouring greys lie much further apart in
      // lightness, so a level can hardly land inside it.
      EXPECT_LE(partial, 1) << "a softness of 0 is a hard edge";
    }
  }
}

TEST(PerceptualSelection, ExactValuesAtTheRampPoints) {
  // Colours whose Lab distance to the picked colour is known: a pixel equal
  // to the picked colour and pixels chosen at distances near 10, 12 and 14.
  cv::Mat image(1, 256, CV_8UC3);
  for (int x = 0; x < 256; ++x) image.at<cv::Vec3b>(0, x) = cv::Vec3b(60, 90, static_cast<std::uint8_t>(x));
  const cv::Vec3d picked(60, 90, 128);
  // No options are passed, so the limits below pin the defaults: a tolerance of 10 and a softness
  // of 4.
  const cv::Mat selection = perceptual_selection(image, picked);
  EXPECT_EQ(selection.at<float>(0, 128), 1.0f);
  const cv::Mat lab = float_lab_from_bgr(image);
  const cv::Vec3d centre = single_bgr_lab(picked);
  for (int x = 0; x < 256; ++x) {
    const cv::Vec3f v = lab.at<cv::Vec3f>(0, x);
    const double distance = cv::norm(cv::Vec3d(v[0], v[1], v[2]) - centre);
    // The 0.01 margins here and at 14.01 keep float rounding at the ramp's ends from deciding the
    // result.
    if (distance <= 9.99) {
      EXPECT_EQ(selection.at<float>(0, x), 1.0f) << x;
    }
    // A distance 0.05 off 12 moves the weight by 0.05 / 4 = 0.0125, which fits the 0.02 allowed.
    // The check applies only to red levels that land in this window.
    if (std::abs(distance - 12.0) < 0.05) {
      EXPECT_NEAR(selection.at<float>(0, x), 0.5, 0.02) << x;
    }
    if (distance >= 14.01) {
      EXPECT_EQ(selection.at<float>(0, x), 0.0f) << x;
    }
  }
}

}  // namespace
}  // namespace tessary::imaging
