#include "creative/alpha_kernels.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/value_json.hpp"

namespace tessary::creative {
namespace {

using image_io::PixelArray;

// One pixel as 8-bit codes in B, G, R, A order; 16-bit arrays take each code
// times 257, so that both depths hold the same fractions.
using Pixel = std::array<int, 4>;

int full_of(int depth) { return depth == 16 ? 65535 : 255; }

PixelArray kernel_pixels(int height, int width, int depth, const std::vector<Pixel>& pixels) {
  EXPECT_EQ(pixels.size(), static_cast<std::size_t>(height * width));
  PixelArray array(height, width, depth);
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    for (int c = 0; c < 4; ++c) {
      const int code = pixels[i][c];
      if (depth == 16) {
        array.data16()[4 * i + c] = static_cast<std::uint16_t>(code * 257);
      } else {
        array.data()[4 * i + c] = static_cast<std::uint8_t>(code);
      }
    }
  }
  return array;
}

int sample_at(const PixelArray& array, std::size_t pixel, int channel) {
  const std::size_t at = 4 * pixel + static_cast<std::size_t>(channel);
  return array.bit_depth() == 16 ? array.data16()[at] : array.data()[at];
}

std::vector<int> alphas(const PixelArray& array) {
  std::vector<int> out;
  for (std::size_t i = 0; i < static_cast<std::size_t>(array.width() * array.height()); ++i) {
    out.push_back(sample_at(array, i, 3));
  }
  return out;
}

// The codes of fractions at a depth (the fractions below are chosen so that
// none lies on a tie).
std::vector<int> codes(const std::vector<double>& fractions, int depth) {
  std::vector<int> out;
  for (double fraction : fractions) out.push_back(static_cast<int>(std::lround(fraction * full_of(depth))));
  return out;
}

RampEvaluator ramp_of(std::string_view json_text) {
  return RampEvaluator(normalize_ramp(core::value_from_json(core::parse_json(json_text))));
}

RampEvaluator default_ramp() { return RampEvaluator(normalize_ramp(DEFAULT_RAMP())); }

constexpr int KERNEL_DEPTHS[] = {8, 16};

// ---------------------------------------------------------------------------
// The alpha source's scalars

TEST(AlphaSourceScalars, LuminanceWeighsTheStoredChannels) {
  for (int depth : KERNEL_DEPTHS) {
    // B, G, R order: pure blue, green, red, white, black and mid grey.
    const PixelArray source = kernel_pixels(1, 6, depth,
                                            {{255, 0, 0, 255},
                                             {0, 255, 0, 255},
                                             {0, 0, 255, 255},
                                             {255, 255, 255, 255},
                                             {0, 0, 0, 255},
                                             {51, 51, 51, 255}});
    const std::vector<double> scalars = alpha_source_scalars(source, false, 6, 1);
    const std::vector<double> expected = {0.0722, 0.7152, 0.2126, 1.0, 0.0, 0.2};
    ASSERT_EQ(scalars.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(scalars[i], expected[i], 1e-12) << depth << " " << i;
  }
}

TEST(AlphaSourceScalars, RealTransparencyChoosesTheAlphaChannel) {
  const struct {
    const char* name;
    bool flagged;
    std::vector<Pixel> pixels;
    std::vector<double> expected;
  } cases[] = {
      // flagged, with alpha below full: the alpha
      {"partial alpha", true, {{255, 255, 255, 0}, {255, 255, 255, 51}, {0, 0, 0, 255}}, {0.0, 0.2, 1.0}},
      // one value just below full is enough
      {"one below full", true, {{0, 0, 0, 255}, {0, 0, 0, 254}, {0, 0, 0, 255}}, {1.0, 254 / 255.0, 1.0}},
      // not flagged: the luminance, whatever the alpha channel holds
      {"not flagged", false, {{255, 255, 255, 0}, {51, 51, 51, 51}, {0, 0, 0, 255}}, {1.0, 0.2, 0.0}},
      // flagged but fully opaque: the luminance
      {"opaque", true, {{255, 255, 255, 255}, {51, 51, 51, 255}, {0, 0, 0, 255}}, {1.0, 0.2, 0.0}},
  };
  for (int depth : KERNEL_DEPTHS) {
    for (const auto& c : cases) {
      const std::vector<double> scalars = alpha_source_scalars(kernel_pixels(1, 3, depth, c.pixels), c.flagged, 3, 1);
      ASSERT_EQ(scalars.size(), 3u);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(scalars[i], c.expected[i], 1e-12) << c.name << " " << depth;
    }
  }
}

TEST(AlphaSourceScalars, ASourceOfAnotherSizeIsResizedBilinearly) {
  // Pixel centres aligned: a 2-wide source read at 4 columns samples source
  // x = -0.25 (held at the edge), 0.25, 0.75 and 1.25 (held): weights of the
  // second pixel 0, 0.25, 0.75 and 1.
  const std::vector<double> edge = {0.0, 0.25, 0.75, 1.0};
  for (int depth : KERNEL_DEPTHS) {
    // Luminance, horizontally and vertically.
    const std::vector<Pixel> black_white = {{0, 0, 0, 255}, {255, 255, 255, 255}};
    const auto across = alpha_source_scalars(kernel_pixels(1, 2, depth, black_white), false, 4, 1);
    const auto down = alpha_source_scalars(kernel_pixels(2, 1, depth, black_white), false, 1, 4);
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(across[i], edge[i], 1e-12) << depth;
      EXPECT_NEAR(down[i], edge[i], 1e-12) << depth;
    }
    // Real transparency is judged, and used, after resizing.
    const auto transparent =
        alpha_source_scalars(kernel_pixels(1, 2, depth, {{255, 255, 255, 0}, {255, 255, 255, 255}}), true, 4, 1);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(transparent[i], edge[i], 1e-12) << depth;
    // Flagged but opaque: luminance again.
    const auto opaque = alpha_source_scalars(kernel_pixels(1, 2, depth, black_white), true, 4, 1);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(opaque[i], edge[i], 1e-12) << depth;
  }
}

TEST(AlphaSourceScalars, BothAxesResizeTogether) {
  // Source [[0, 1], [1, 1]] read at 4 x 4: 1 - a(y) a(x) with a = 1, 0.75,
  // 0.25, 0 the weights of the first row and column.
  const std::vector<double> expected = {0.0,  0.25,   0.75,   1.0,  //
                                        0.25, 0.4375, 0.8125, 1.0,  //
                                        0.75, 0.8125, 0.9375, 1.0,  //
                                        1.0,  1.0,    1.0,    1.0};
  for (int depth : KERNEL_DEPTHS) {
    const PixelArray source =
        kernel_pixels(2, 2, depth, {{0, 0, 0, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 255}});
    const auto scalars = alpha_source_scalars(source, false, 4, 4);
    ASSERT_EQ(scalars.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(scalars[i], expected[i], 1e-12) << depth << " " << i;
  }
}

// ---------------------------------------------------------------------------
// The ramp applied to an image

TEST(ConvertAlpha, KeepsColoursAndMultipliesTheImagesAlpha) {
  for (int depth : KERNEL_DEPTHS) {
    // Four coloured pixels, the last two half transparent (alpha 128).
    const PixelArray image =
        kernel_pixels(1, 4, depth, {{10, 20, 30, 255}, {40, 50, 60, 255}, {70, 80, 90, 128}, {1, 2, 3, 128}});
    // An opaque grey mask: 0, 0.2, 1 and 0.2 (51 / 255).
    const PixelArray mask =
        kernel_pixels(1, 4, depth, {{0, 0, 0, 255}, {51, 51, 51, 255}, {255, 255, 255, 255}, {51, 51, 51, 255}});
    const PixelArray result = convert_alpha(image, mask, default_ramp());
    ASSERT_EQ(result.bit_depth(), depth);
    ASSERT_EQ(result.width(), 4);
    ASSERT_EQ(result.height(), 1);
    // Alpha: 0, 0.2, 128/255 and 0.2 * 128/255.
    EXPECT_EQ(alphas(result), codes({0.0, 0.2, 128 / 255.0, 0.2 * 128 / 255.0}, depth)) << depth;
    for (std::size_t i = 0; i < 4; ++i) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(sample_at(result, i, c), sample_at(image, i, c)) << depth << " " << i;
    }
  }
}

TEST(ConvertAlpha, TheRampShapesTheTransparency) {
  const struct {
    const char* name;
    const char* ramp;
    std::vector<double> expected;  // for the mask 0, 0.2, 0.6, 1
  } cases[] = {
      {"inverted",
       R"({"stops": [{"position": 0, "color": "#ffffff"}, {"position": 1, "color": "#000000"}]})",
       {1.0, 0.8, 0.4, 0.0}},
      // stop alpha participates: half-transparent white everywhere
      {"stop alpha", R"({"stops": [{"color": "#ffffff80"}]})", {128 / 255.0, 128 / 255.0, 128 / 255.0, 128 / 255.0}},
      // a coloured stop counts by its luminance: pure green is 0.7152
      {"green",
       R"({"stops": [{"position": 0, "color": "#000000"}, {"position": 1, "color": "#00ff00"}]})",
       {0.0, 0.2 * 0.7152, 0.6 * 0.7152, 0.7152}},
      {"constant",
       R"({"stops": [{"position": 0, "color": "#000000"}, {"position": 0.5, "color": "#ffffff"}],
                       "interpolation": "constant"})",
       {0.0, 0.0, 1.0, 1.0}},
  };
  for (int depth : KERNEL_DEPTHS) {
    const PixelArray image = kernel_pixels(1, 4, depth, std::vector<Pixel>(4, Pixel{5, 6, 7, 255}));
    const PixelArray mask =
        kernel_pixels(1, 4, depth, {{0, 0, 0, 255}, {51, 51, 51, 255}, {153, 153, 153, 255}, {255, 255, 255, 255}});
    for (const auto& c : cases) {
      const PixelArray result = convert_alpha(image, mask, ramp_of(c.ramp));
      EXPECT_EQ(alphas(result), codes(c.expected, depth)) << c.name << " " << depth;
    }
  }
}

TEST(ConvertAlpha, ScalarsAreClampedBeforeTheRamp) {
  const RampEvaluator inverted =
      ramp_of(R"({"stops": [{"position": 0, "color": "#ffffff"}, {"position": 1, "color": "#000000"}]})");
  for (int depth : KERNEL_DEPTHS) {
    const PixelArray image = kernel_pixels(1, 2, depth, {{0, 0, 0, 255}, {0, 0, 0, 255}});
    EXPECT_EQ(alphas(apply_ramp_alpha(image, {-0.5, 1.5}, inverted)), codes({1.0, 0.0}, depth));
  }
}

TEST(ConvertAlpha, AMatteFlattensTheResult) {
  for (int depth : KERNEL_DEPTHS) {
    // Colours 0, 100, 200 (B, G, R) over an alpha source whose alpha is
    // 128 / 255: colour x 128/255 + white x 127/255.
    const PixelArray image = kernel_pixels(1, 2, depth, {{0, 100, 200, 255}, {0, 0, 0, 255}});
    const PixelArray source = kernel_pixels(1, 2, depth, {{0, 0, 0, 128}, {0, 0, 0, 0}});
    const PixelArray white =
        convert_alpha(image, source, default_ramp(), {.source_has_alpha = true, .matte = RampColor{1, 1, 1, 1}});
    const double kept = 128 / 255.0;
    const double added = 127 / 255.0;
    const std::vector<int> expected_white =
        codes({0 * kept / 255 + added, 100 * kept / 255 + added, 200 * kept / 255 + added}, depth);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(sample_at(white, 0, c), expected_white[c]) << depth << " " << c;
    EXPECT_EQ(sample_at(white, 0, 3), full_of(depth));
    // Fully transparent: the matte itself, in B, G, R order; its own alpha
    // does not count.
    const PixelArray red =
        convert_alpha(image, source, default_ramp(), {.source_has_alpha = true, .matte = RampColor{1, 0, 0, 0}});
    EXPECT_EQ(sample_at(red, 1, 0), 0);
    EXPECT_EQ(sample_at(red, 1, 1), 0);
    EXPECT_EQ(sample_at(red, 1, 2), full_of(depth));
    EXPECT_EQ(sample_at(red, 1, 3), full_of(depth));
  }
  // The hand-worked 8-bit figures of the first pixel: 127, 177.2 and 227.4.
  const PixelArray image = kernel_pixels(1, 1, 8, {{0, 100, 200, 255}});
  const PixelArray source = kernel_pixels(1, 1, 8, {{0, 0, 0, 128}});
  const PixelArray white =
      convert_alpha(image, source, default_ramp(), {.source_has_alpha = true, .matte = RampColor{1, 1, 1, 1}});
  EXPECT_EQ(sample_at(white, 0, 0), 127);
  EXPECT_EQ(sample_at(white, 0, 1), 177);
  EXPECT_EQ(sample_at(white, 0, 2), 227);
}

TEST(ConvertAlpha, ResizesASmallerSource) {
  for (int depth : KERNEL_DEPTHS) {
    const PixelArray image = kernel_pixels(1, 4, depth, std::vector<Pixel>(4, Pixel{9, 9, 9, 255}));
    const PixelArray mask = kernel_pixels(1, 2, depth, {{0, 0, 0, 255}, {255, 255, 255, 255}});
    EXPECT_EQ(alphas(convert_alpha(image, mask, default_ramp())), codes({0.0, 0.25, 0.75, 1.0}, depth));
  }
  // 8 bits by hand: 63.75 and 191.25 round to 64 and 191.
  const PixelArray image = kernel_pixels(1, 4, 8, std::vector<Pixel>(4, Pixel{9, 9, 9, 255}));
  const PixelArray mask = kernel_pixels(1, 2, 8, {{0, 0, 0, 255}, {255, 255, 255, 255}});
  EXPECT_EQ(alphas(convert_alpha(image, mask, default_ramp())), (std::vector<int>{0, 64, 191, 255}));
}

TEST(ConvertAlpha, DepthsOfImageAndSourceAreIndependent) {
  // A 16-bit mask on an 8-bit image and the other way round: each is read as
  // fractions of its own full value, the result has the image's depth.
  const PixelArray image8 = kernel_pixels(1, 2, 8, {{1, 2, 3, 255}, {4, 5, 6, 255}});
  const PixelArray mask16 = kernel_pixels(1, 2, 16, {{51, 51, 51, 255}, {255, 255, 255, 255}});
  const PixelArray result8 = convert_alpha(image8, mask16, default_ramp());
  EXPECT_EQ(result8.bit_depth(), 8);
  EXPECT_EQ(alphas(result8), (std::vector<int>{51, 255}));
  const PixelArray image16 = kernel_pixels(1, 2, 16, {{1, 2, 3, 255}, {4, 5, 6, 255}});
  const PixelArray mask8 = kernel_pixels(1, 2, 8, {{51, 51, 51, 255}, {255, 255, 255, 255}});
  const PixelArray result16 = convert_alpha(image16, mask8, default_ramp());
  EXPECT_EQ(result16.bit_depth(), 16);
  EXPECT_EQ(alphas(result16), (std::vector<int>{13107, 65535}));
}

// ---------------------------------------------------------------------------
// Alpha bounds

TEST(AlphaBounds, BoxOfTheVisiblePixels) {
  const struct {
    const char* name;
    std::vector<std::pair<int, int>> visible;  // (x, y) with alpha 1 on a 5 x 4 image
    AlphaBounds expected;
  } cases[] = {
      {"none visible", {}, {0, 0, 5, 4}},
      {"one pixel", {{2, 1}}, {2, 1, 3, 2}},
      {"two corners", {{0, 0}, {4, 3}}, {0, 0, 5, 4}},
      {"a row segment", {{1, 2}, {3, 2}}, {1, 2, 4, 3}},
      {"a column", {{4, 0}, {4, 2}}, {4, 0, 5, 3}},
      {"a diagonal", {{1, 3}, {3, 1}}, {1, 1, 4, 4}},
  };
  for (int depth : KERNEL_DEPTHS) {
    for (const auto& c : cases) {
      std::vector<Pixel> pixels(20, Pixel{255, 255, 255, 0});
      PixelArray array = kernel_pixels(4, 5, depth, pixels);
      for (const auto& [x, y] : c.visible) {
        const std::size_t at = 4 * static_cast<std::size_t>(y * 5 + x) + 3;
        // The least visible alpha of the depth.
        if (depth == 16) {
          array.data16()[at] = 1;
        } else {
          array.data()[at] = 1;
        }
      }
      EXPECT_EQ(alpha_bounds(array), c.expected) << c.name << " " << depth;
    }
    EXPECT_EQ(alpha_bounds(kernel_pixels(2, 3, depth, std::vector<Pixel>(6, Pixel{0, 0, 0, 255}))),
              (AlphaBounds{0, 0, 3, 2}));
  }
}

}  // namespace
}  // namespace tessary::creative
