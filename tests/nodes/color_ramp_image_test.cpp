// The HTTP tests' precompiled header brings zlib, whose zconf.h defines FAR
// empty, and the colour ramp names a hue direction FAR.
#undef FAR
#include "nodes/color_ramp_image.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

using image_io::PixelArray;

creative::RampEvaluator image_ramp_of(std::string_view json_text) {
  return creative::RampEvaluator(creative::normalize_ramp(core::value_from_json(core::parse_json(json_text))));
}

// Every grey level in turn (x % levels), alpha falling with y; 16-bit samples
// are the 8-bit ones times 257 unless `full16` asks for every 16-bit level.
PixelArray grey_levels(int width, int height, int depth) {
  PixelArray pixels(height, width, depth);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 4;
      const unsigned level = static_cast<unsigned>(x % 256);
      const unsigned alpha = 255u - static_cast<unsigned>(y % 256);
      for (int c = 0; c < 4; ++c) {
        const unsigned value = c == 3 ? alpha : level;
        if (depth == 16) {
          pixels.data16()[at + c] = static_cast<std::uint16_t>(value * 257);
        } else {
          pixels.data()[at + c] = static_cast<std::uint8_t>(value);
        }
      }
    }
  }
  return pixels;
}

unsigned image_sample_at(const PixelArray& pixels, int x, int y, int channel) {
  const std::size_t at = (static_cast<std::size_t>(y) * pixels.width() + x) * 4 + channel;
  return pixels.bit_depth() == 16 ? pixels.data16()[at] : pixels.data()[at];
}

bool image_same_samples(const PixelArray& a, const PixelArray& b) {
  return a.size_bytes() == b.size_bytes() && std::equal(a.data(), a.data() + a.size_bytes(), b.data());
}

TEST(ColorRampImage, DefaultRampKeepsGreysAndAlphaAtEveryDepthAndSize) {
  const creative::RampEvaluator ramp(creative::normalize_ramp(creative::DEFAULT_RAMP()));
  // 256 x 4 evaluates pixel by pixel; 1024 x 512 through the luminance table.
  for (const auto& [width, height] : {std::pair{256, 4}, std::pair{1024, 512}}) {
    for (int depth : {8, 16}) {
      const PixelArray source = grey_levels(width, height, depth);
      const PixelArray mapped = color_ramp_pixels(source, ramp, {.threads = 3});
      EXPECT_EQ(mapped.bit_depth(), depth);
      EXPECT_TRUE(image_same_samples(mapped, source)) << width << "x" << height << " at " << depth;
    }
  }
}

TEST(ColorRampImage, RampColoursStepsAndTransparency) {
  const PixelArray source = grey_levels(1024, 300, 8);
  const PixelArray red =
      color_ramp_pixels(source, image_ramp_of(R"({"stops": [{"position": 0.3, "color": "#ff000080"}]})"));
  for (int x : {0, 100, 255}) {
    EXPECT_EQ(image_sample_at(red, x, 7, 2), 255u);
    EXPECT_EQ(image_sample_at(red, x, 7, 1), 0u);
    EXPECT_EQ(image_sample_at(red, x, 7, 3), 248u) << "the source alpha stays";
  }
  // Two stops at 0.5: red below, blue from 0.5 up (grey 127.5 is between).
  const creative::RampEvaluator step =
      image_ramp_of(R"({"stops": [{"position": 0.5, "color": "#ff0000"}, {"position": "0.5", "color": "#0000ff"}]})");
  for (const PixelArray& pixels : {color_ramp_pixels(source, step), color_ramp_pixels(grey_levels(256, 2, 8), step)}) {
    EXPECT_EQ(image_sample_at(pixels, 127, 0, 2), 255u);
    EXPECT_EQ(image_sample_at(pixels, 128, 0, 0), 255u);
    EXPECT_EQ(image_sample_at(pixels, 128, 0, 2), 0u);
  }
  // Red 30, green 153, blue 162 weigh exactly half of full value, which
  // summing rounded fractions would put just below the step.
  PixelArray half(1, 1, 8);
  const std::uint8_t bgra[4] = {162, 153, 30, 255};
  std::copy(bgra, bgra + 4, half.data());
  EXPECT_EQ(image_sample_at(color_ramp_pixels(half, step), 0, 0, 0), 255u);

  // Transparency: colours kept, black transparent, white at the source alpha.
  const creative::RampEvaluator ramp(creative::normalize_ramp(creative::DEFAULT_RAMP()));
  for (const PixelArray& probe : {grey_levels(1024, 300, 8), grey_levels(300, 3, 16)}) {
    const unsigned full = probe.bit_depth() == 16 ? 65535u : 255u;
    const PixelArray clear = color_ramp_pixels(probe, ramp, {.convert_to_transparency = true});
    const PixelArray inverted =
        color_ramp_pixels(probe, ramp, {.convert_to_transparency = true, .invert_transparency = true});
    EXPECT_EQ(image_sample_at(clear, 0, 2, 3), 0u);
    EXPECT_EQ(image_sample_at(clear, 255, 0, 3), full);
    EXPECT_EQ(image_sample_at(clear, 255, 2, 3), probe.bit_depth() == 16 ? 253u * 257u : 253u);
    EXPECT_EQ(image_sample_at(inverted, 0, 0, 3), full);
    EXPECT_EQ(image_sample_at(inverted, 255, 0, 3), 0u);
    EXPECT_EQ(image_sample_at(clear, 77, 1, 0), image_sample_at(probe, 77, 1, 0));
    EXPECT_EQ(image_sample_at(inverted, 77, 1, 2), image_sample_at(probe, 77, 1, 2));
    // Inversion alone, without conversion, changes nothing.
    EXPECT_TRUE(image_same_samples(color_ramp_pixels(probe, ramp, {.invert_transparency = true}), probe));
  }
  // Nothing to map: an empty image stays empty.
  EXPECT_TRUE(color_ramp_pixels(PixelArray(0, 0, 8), ramp).empty());
}

}  // namespace
}  // namespace tessary::nodes
