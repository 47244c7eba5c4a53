/*
 * Checks the colour adjustments applied to four-channel pictures, selected by a kind name and a
 * parameter mapping. Colour correction is compared level by level with a slow reference written
 * out here, while the other kinds are checked on single pixels whose results can be worked out by
 * hand. Across the kinds the result is 8-bit, 16-bit input is read by its high byte, and alpha
 * passes through. The last tests cover the curve behind the curves kind, from reading its points
 * to interpolating between them.
 */
#include "imaging/color_adjustment.hpp"

#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "core/value_json.hpp"
#include "image_io/pixel_convert.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging {
namespace {

using core::Json;
using image_io::PixelArray;

core::Mapping params_of(const Json& document) { return core::value_from_json(document).as_mapping(); }

// Every 8-bit level appears in every channel: pixel i holds (i, 7i + 3, 255 - i)
// mod 256, alpha i mod 256.
PixelArray level_picture() {
  // The 1024 pixels run through the 256 levels four times. Since 7 is odd, 7i + 3 also reaches
  // each level once per 256 pixels; the casts do the wrapping.
  PixelArray pixels(16, 64, 8);
  for (int i = 0; i < 16 * 64; ++i) {
    pixels.data()[4 * i] = static_cast<std::uint8_t>(i);
    pixels.data()[4 * i + 1] = static_cast<std::uint8_t>(7 * i + 3);
    pixels.data()[4 * i + 2] = static_cast<std::uint8_t>(255 - i);
    pixels.data()[4 * i + 3] = static_cast<std::uint8_t>(i * 3);
  }
  return pixels;
}

// Samples are stored blue, green, red, alpha, so index 2 in the expectations below is red.
PixelArray one_pixel(std::uint8_t blue, std::uint8_t green, std::uint8_t red, std::uint8_t alpha = 255) {
  PixelArray pixels(1, 1, 8);
  pixels.data()[0] = blue;
  pixels.data()[1] = green;
  pixels.data()[2] = red;
  pixels.data()[3] = alpha;
  return pixels;
}

// Returns ints rather than bytes so that a failed comparison prints numbers and not characters.
// Just the first pixel is read.
std::array<int, 4> adjusted(const PixelArray& pixels, std::string_view kind, const Json& params) {
  const PixelArray out = apply_color_adjustment(pixels, kind, params_of(params));
  return {out.data()[0], out.data()[1], out.data()[2], out.data()[3]};
}

float level(int value) { return static_cast<float>(value) / 255.0f; }
std::uint8_t to_level(float value) {
  return static_cast<std::uint8_t>(std::nearbyint(std::min(1.0f, std::max(0.0f, value)) * 255.0f));
}

// Colour correction computed pixel by pixel, without tables: the reference
// the table-driven core must equal.
std::array<std::uint8_t, 3> reference_correction(const std::uint8_t* bgr, double hue, double saturation,
                                                 double lightness, double contrast, double brightness,
                                                 double exposure) {
  cv::Mat pixel(1, 1, CV_8UC3);
  for (int c = 0; c < 3; ++c) {
    // Exposure is a power-of-two gain, clipped at 1 before contrast sees it, so highlights lost
    // here do not come back when contrast is lowered.
    float v = std::min(1.0f, std::max(0.0f, level(bgr[c]) * static_cast<float>(std::pow(2.0, exposure))));
    v = std::min(
        1.0f, std::max(0.0f, (v - 0.5f) * static_cast<float>(1.0 + contrast) + 0.5f + static_cast<float>(brightness)));
    // The tone steps end in a rounded 8-bit level, and the hue steps start from that level, not
    // from the float. Carrying the float on would give other results.
    pixel.at<cv::Vec3b>(0, 0)[c] = to_level(v);
  }
  cv::Mat hls;
  cv::cvtColor(pixel, hls, cv::COLOR_BGR2HLS);
  cv::Vec3b& h = hls.at<cv::Vec3b>(0, 0);
  // OpenCV stores 8-bit hue in half degrees, 0 to 179, so a hue of 1.0 adds 90 units, half a turn.
  // The floored remainder keeps negative sums on the circle: 10 - 33.3 = -23.3 becomes 156.7,
  // where a plain fmod would stay negative.
  const float hh = static_cast<float>(
      floored_mod(static_cast<double>(static_cast<float>(h[0]) + static_cast<float>(hue * 90.0)), 180.0));
  const float ll = std::min(255.0f, std::max(0.0f, static_cast<float>(h[1]) + static_cast<float>(lightness * 255.0)));
  const float ss = std::min(255.0f, std::max(0.0f, static_cast<float>(h[2]) * static_cast<float>(1.0 + saturation)));
  // This stage cuts fractions off, while the tone stage rounds. The float casts above matter for
  // the same reason: a sum that lands just beside a whole number in double precision could end one
  // level away.
  h = cv::Vec3b(truncate_to_u8(hh), truncate_to_u8(ll), truncate_to_u8(ss));
  cv::Mat back;
  cv::cvtColor(hls, back, cv::COLOR_HLS2BGR);
  const cv::Vec3b out = back.at<cv::Vec3b>(0, 0);
  return {out[0], out[1], out[2]};
}

TEST(ColorCorrection, EqualsThePixelByPixelComputation) {
  const PixelArray source = level_picture();
  // The first row still makes the trip through 8-bit HLS, and the fifth drives the values into
  // their clamps. The last tests truncation: a hue of 0.011 adds 0.99 units, so a stored hue of 10
  // must stay 10 where rounding would give 11.
  const struct {
    double hue, saturation, lightness, contrast, brightness, exposure;
  } settings[] = {{0, 0, 0, 0, 0, 0},
                  {1.0, 0, 0, 0, 0, 0},
                  {-0.37, 0.8, 0.1, 0.3, -0.05, 0.7},
                  {0.5, -1.0, -0.2, -0.5, 0.2, -1.5},
                  {-1.0, 2.0, 1.0, 2.0, 1.0, 5.0},
                  {0.011, 0.01, -0.01, 0, 0, 0}};
  for (const auto& s : settings) {
    SCOPED_TRACE(std::to_string(s.hue) + " " + std::to_string(s.saturation));
    const Json params = {{"hue", s.hue},           {"saturation", s.saturation}, {"lightness", s.lightness},
                         {"contrast", s.contrast}, {"brightness", s.brightness}, {"exposure", s.exposure}};
    const PixelArray out = apply_color_adjustment(source, "color_correction", params_of(params));
    for (int i = 0; i < 16 * 64; ++i) {
      const auto expected = reference_correction(source.data() + 4 * i, s.hue, s.saturation, s.lightness, s.contrast,
                                                 s.brightness, s.exposure);
      for (int c = 0; c < 3; ++c) ASSERT_EQ(out.data()[4 * i + c], expected[c]) << i << " " << c;
      ASSERT_EQ(out.data()[4 * i + 3], source.data()[4 * i + 3]);
    }
    // 16-bit samples are read by their high byte.
    PixelArray deep(source.height(), source.width(), 16);
    // The source has one byte per sample, so its byte count is also the sample count. The low
    // bytes are filled with varying values, up to 65535 in total, and must not change the result;
    // rounding to 8 bits instead of taking the high byte would show.
    for (std::size_t i = 0; i < source.size_bytes(); ++i) {
      deep.data16()[i] = static_cast<std::uint16_t>(source.data()[i] * 256 + (i * 37) % 256);
    }
    const PixelArray from_deep = apply_color_adjustment(deep, "color_correction", params_of(params));
    EXPECT_EQ(std::memcmp(from_deep.data(), out.data(), out.size_bytes()), 0);
  }
}

// With black 0.2 and white 0.8, level 128 is 0.502 and maps to 0.302 / 0.6 = 0.503, again 128. In
// the step case 127 lies just below 0.5 and 128 just above, so the raised white point has to sit
// within 0.002 of the black one. A gamma of 2 means an exponent of 1/2, taking 64 to 128.
TEST(ColorAdjustment, PerChannelKinds) {
  // Exposure 1 doubles before contrast and clips at 1.
  EXPECT_EQ(adjusted(one_pixel(100, 200, 0, 77), "exposure", {{"exposure", 1.0}}),
            (std::array<int, 4>{200, 255, 0, 77}));
  // Levels 0.2 .. 0.8: 0.2 goes to 0, 0.8 to 1, the middle stays.
  EXPECT_EQ(adjusted(one_pixel(51, 204, 128), "levels", {{"black", 0.2}, {"white", 0.8}, {"gamma", 1.0}}),
            (std::array<int, 4>{0, 255, 128, 255}));
  // A white point below the black point is raised just above it: a step.
  EXPECT_EQ(adjusted(one_pixel(127, 128, 255), "levels", {{"black", 0.5}, {"white", 0.2}}),
            (std::array<int, 4>{0, 255, 255, 255}));
  // Gamma lifts the middle.
  EXPECT_EQ(adjusted(one_pixel(64, 0, 255), "levels", {{"gamma", 2.0}})[0], to_level(std::pow(level(64), 0.5f)));
  // Curves through (0.5, 0.8): the middle goes to 0.8.
  EXPECT_EQ(adjusted(one_pixel(0, 255, 0), "curves", {{"points", {{0, 0}, {0.5, 0.8}, {1, 1}}}})[1], 255);
  // The curve need not start at zero: black is lifted to 0.1, which is 25.5 and rounds to 26.
  EXPECT_EQ(adjusted(one_pixel(0, 0, 0), "curves", {{"points", {{0, 0.1}, {1, 1}}}})[0], 26);
}

TEST(ColorAdjustment, ColorBalanceWeightsTheBands) {
  // On black, red gains 0.2 x 255 = 51 and blue 25.5, rounded to 26; green has no shadow shift and
  // stays 0.
  const Json shifts = {{"shadows_red", 0.2},
                       {"midtones_red", 0.6},
                       {"highlights_red", -0.5},
                       {"shadows_blue", 0.1},
                       {"highlights_green", -0.25}};
  // Black takes only the shadow shift, white only the highlight shift.
  EXPECT_EQ(adjusted(one_pixel(0, 0, 0), "color_balance", shifts), (std::array<int, 4>{26, 0, 51, 255}));
  // Green falls to 0.75 x 255 = 191.25 and red to 127.5, rounded to 128. Blue has just a shadow
  // shift, which must not reach white.
  EXPECT_EQ(adjusted(one_pixel(255, 255, 255), "color_balance", shifts), (std::array<int, 4>{255, 191, 128, 255}));
  // A mid grey takes (nearly) only the midtone shift.
  const auto grey = adjusted(one_pixel(128, 128, 128), "color_balance", shifts);
  // Blue has no midtone shift, so staying at 128 shows that the shadow weight has faded out here;
  // the full 0.1 would add about 25 levels. Red passes 1 and clips.
  EXPECT_EQ(grey[0], 128);
  EXPECT_EQ(grey[2], 255);
}

TEST(ColorAdjustment, SelectiveColorTargets) {
  // A grey has no saturation: "reds" leaves it, "neutrals" takes it fully.
  EXPECT_EQ(adjusted(one_pixel(128, 128, 128), "selective_color", {{"target", "reds"}, {"cyan", 1.0}}),
            (std::array<int, 4>{128, 128, 128, 255}));
  // Cyan is taken from red alone: 0.502 - 0.4 = 0.102, level 26, and green keeps its 128.
  const auto neutral = adjusted(one_pixel(128, 128, 128), "selective_color", {{"target", "neutrals"}, {"cyan", 0.4}});
  EXPECT_EQ(neutral[2], 26);
  EXPECT_EQ(neutral[1], 128);
  // A pure red is a red: cyan takes red away; black takes from every channel.
  EXPECT_EQ(adjusted(one_pixel(0, 0, 255), "selective_color", {{"target", "reds"}, {"cyan", 0.5}})[2], 128);
  // The same pixel with another target: pure red has no share in the greens, so the amount has no
  // effect.
  EXPECT_EQ(adjusted(one_pixel(0, 0, 255), "selective_color", {{"target", "greens"}, {"cyan", 0.5}})[2], 255);
  // A negative black amount adds light, here 0.2 x 255 = 51 in the three colour channels.
  EXPECT_EQ(adjusted(one_pixel(0, 0, 0), "selective_color", {{"target", "blacks"}, {"black", -0.2}}),
            (std::array<int, 4>{51, 51, 51, 255}));
  EXPECT_EQ(adjusted(one_pixel(255, 255, 255), "selective_color", {{"target", "whites"}, {"yellow", 0.2}})[0], 204);
  // Amounts per target win over the flat ones, member by member.
  const Json by_target = {
      {"target", "neutrals"}, {"cyan", 0.9}, {"magenta", 0.4}, {"values_by_target", {{"neutrals", {{"cyan", 0.0}}}}}};
  // A zero given for the target counts as a real amount and beats the flat cyan of 0.9, so red
  // stays at 128. Magenta is missing from the target's own values, so the flat 0.4 applies and
  // green drops to 26.
  const auto mixed = adjusted(one_pixel(128, 128, 128), "selective_color", by_target);
  EXPECT_EQ(mixed[2], 128);
  EXPECT_EQ(mixed[1], 26);
}

TEST(ColorAdjustment, DepthAlphaAndUnknownKinds) {
  PixelArray deep(2, 3, 16);
  // The low bytes differ from sample to sample. The first sample, 255, reduces to 0 by its high
  // byte, whereas scaling to the nearest level would give 1.
  for (int i = 0; i < 2 * 3 * 4; ++i) deep.data16()[i] = static_cast<std::uint16_t>(1000 * i + 255);
  for (const char* kind :
       {"color_correction", "curves", "levels", "exposure", "color_balance", "selective_color", "sepia", ""}) {
    SCOPED_TRACE(kind);
    // Without parameters just depth and alpha are compared across the kinds, because the 8-bit HLS
    // trip of colour correction can move colours slightly even at neutral settings.
    const PixelArray out = apply_color_adjustment(deep, kind, {});
    ASSERT_EQ(out.bit_depth(), 8);
    for (int i = 0; i < 6; ++i) ASSERT_EQ(out.data()[4 * i + 3], deep.data16()[4 * i + 3] >> 8);
  }
  // Kinds without a change keep the 8-bit reduction; so does an unknown kind
  // whatever its parameters.
  const PixelArray unknown = apply_color_adjustment(deep, "sepia", params_of({{"exposure", 3.0}}));
  for (int i = 0; i < 24; ++i) ASSERT_EQ(unknown.data()[i], deep.data16()[i] >> 8);
  // For these three an empty mapping means neutral defaults, and the picture must come back byte
  // for byte.
  for (const char* kind : {"curves", "levels", "exposure"}) {
    SCOPED_TRACE(kind);
    const PixelArray same = apply_color_adjustment(level_picture(), kind, {});
    EXPECT_EQ(std::memcmp(same.data(), level_picture().data(), same.size_bytes()), 0);
  }
}

TEST(MonotoneCurve, ThroughThreePoints) {
  const Json points = {{0, 0}, {0.5, 0.8}, {1, 1}};
  const core::Value value = core::value_from_json(points);
  // The inputs are deliberately out of order, with 0.75 after 1: outputs follow the positions of
  // the inputs.
  const std::vector<float> values = {0.0f, 0.25f, 0.5f, 1.0f, 0.75f};
  const std::vector<float> out = monotone_curve(values, &value);
  EXPECT_NEAR(out[0], 0.0f, 1e-6);
  // The segment slopes are 1.6 and 0.4, and the middle point takes their harmonic mean, 2 x 1.6 x
  // 0.4 / 2 = 0.64. Halfway along the first segment that gives 0.4 + 0.125 x 0.5 x (1.6 - 0.64) =
  // 0.46.
  EXPECT_NEAR(out[1], 0.46f, 1e-6);
  EXPECT_NEAR(out[2], 0.8f, 1e-6);
  EXPECT_NEAR(out[3], 1.0f, 1e-6);
  // Between 0.5 and 1: 0.5 x 0.8 + 0.125 x 0.5 x 0.64 + 0.5 x 1 - 0.125 x 0.5 x 0.4
  EXPECT_NEAR(out[4], 0.915f, 1e-6);
}

TEST(MonotoneCurve, PointsReading) {
  const std::vector<CurvePoint> identity = {{0, 0}, {1, 1}};
  auto read = [](const Json& points) {
    const core::Value value = core::value_from_json(points);
    return curve_points(&value);
  };
  // Compares exactly, with no tolerance, which is why the expected points are written in float
  // precision, as in 0.2f.
  auto same = [](const std::vector<CurvePoint>& a, const std::vector<CurvePoint>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
    }
    return true;
  };
  const struct {
    const char* name;
    Json points;
    std::vector<CurvePoint> expected;
  } cases[] = {
      {"text", "abc", identity},
      {"empty", Json::array(), identity},
      {"one point", {{0.5, 0.5}}, identity},
      {"booleans are not numbers", {{0, 0}, {true, 0.5}, {1, 1}}, identity},
      {"numeric text is not a number", {{0, 0}, {"0.5", "0.5"}, {1, 1}}, identity},
      {"a triple is not a pair", {{0, 0, 0}, {1, 1}}, identity},
      {"null inside", {{0, 0}, nullptr}, identity},
      {"unsorted points are sorted", {{1, 1}, {0, 0.2}}, {{0, 0.2f}, {1, 1}}},
      {"one input keeps its last output", {{0, 0}, {0.5, 0.6}, {0.5, 0.2}, {1, 1}}, {{0, 0}, {0.5f, 0.6f}, {1, 1}}},
      {"coordinates clamp", {{-1, -2}, {2, 3}}, {{0, 0}, {1, 1}}},
      {"points one input apart collapse", {{0.3, 0.3}, {0.3000001, 0.9}}, identity},
  };
  // Input without two distinct usable points falls back to the straight line from (0, 0) to (1,
  // 1). For a repeated input the expected 0.6 is the larger output, not the one listed later,
  // which fits taking the last after the pairs are sorted. Inputs of 0.3 and 0.3000001 differ even
  // as floats, so merging them takes a minimum gap; otherwise the slope between them would be
  // enormous.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same(read(c.points), c.expected));
  }
  // A null pointer stands for an absent parameter and gives the same straight line.
  EXPECT_TRUE(same(curve_points(nullptr), identity));
  // Frozen lists (as graph parameters arrive) read the same.
  const core::Value frozen = core::freeze_json(core::value_from_json(Json{{0, 0.2}, {1, 1}}));
  EXPECT_TRUE(same(curve_points(&frozen), {{0, 0.2f}, {1, 1}}));
}

}  // namespace
}  // namespace tessary::imaging
