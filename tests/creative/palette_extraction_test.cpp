/*
 * Checks how extract_palette turns an image into swatches and whether srgb_to_lab gives known
 * values. The usual case paints runs of flat colour into a Picture, hands a borrowed view of it to
 * the extractor with some options, and compares the hex strings that come back or the type and
 * text of the error. Between them the cases pin the order by weight, the alpha limit, the colour
 * filters, the separation and count limits, the sampling, and equal results on a second run.
 */
#include "creative/palette_extraction.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using test::Outcome;
using test::outcome_of;

// An image of runs of flat pixels, in row order, `width` wide.
struct Picture {
  std::vector<std::uint8_t> bytes;
  std::int64_t width = 0;
  std::int64_t channels = 3;

  Picture(std::int64_t picture_width, std::int64_t picture_channels)
      : width(picture_width), channels(picture_channels) {}
  // A pixel must bring `channels` bytes, since the pixels after it are found by position alone.
  // Returning the picture lets runs be chained.
  Picture& add(std::int64_t pixels, std::vector<std::uint8_t> pixel) {
    for (std::int64_t i = 0; i < pixels; ++i) bytes.insert(bytes.end(), pixel.begin(), pixel.end());
    return *this;
  }
  // The view borrows `bytes`, so the picture must outlive it and take no more pixels meanwhile, as
  // growth can move the data. The height is derived: 300 bytes at 3 channels and width 10 give 10
  // rows.
  RgbImageView view() const {
    return RgbImageView{bytes.data(), static_cast<std::int64_t>(bytes.size()) / channels / width, width, channels};
  }
};

std::vector<std::string> hexes(const std::vector<Swatch>& swatches) {
  std::vector<std::string> out;
  for (const Swatch& swatch : swatches) {
    // Extracted colours have no names, and testing that here covers each case that goes through
    // this helper.
    EXPECT_EQ(swatch.name(), "");
    out.push_back(swatch.hex());
  }
  return out;
}

std::vector<std::string> extracted(const Picture& picture, PaletteExtractionOptions options = {}) {
  return hexes(extract_palette(picture.view(), options));
}

TEST(PaletteExtraction, FlatColoursComeBackExactlyHeaviestFirst) {
  Picture picture(10, 3);
  // The heavier colour is painted last, so the expected order can come from weight but not from
  // position.
  picture.add(30, {0x20, 0x60, 0xA0}).add(70, {0xC0, 0x50, 0x30});
  EXPECT_EQ(extracted(picture), (std::vector<std::string>{"#C05030", "#2060A0"}));
  // RGBA with a transparent third colour, whatever it holds.
  Picture rgba(10, 4);
  // Alpha 16 still counts as visible and 15 does not, so green drops out although its 100 pixels
  // outweigh both other colours.
  rgba.add(30, {0x20, 0x60, 0xA0, 255}).add(70, {0xC0, 0x50, 0x30, 16}).add(100, {0x00, 0xFF, 0x00, 15});
  EXPECT_EQ(extracted(rgba), (std::vector<std::string>{"#C05030", "#2060A0"}));
}

TEST(PaletteExtraction, FiltersExtremesAndSaturation) {
  Picture black_white(4, 3);
  black_white.add(4, {0, 0, 0}).add(12, {255, 255, 255});
  EXPECT_EQ(outcome_of([&] { extract_palette(black_white.view()); }),
            (Outcome{"ValueError", "No colors remain after the grab filters"}));
  EXPECT_EQ(extracted(black_white, {.exclude_extremes = false}), (std::vector<std::string>{"#FFFFFF", "#000000"}));
  Picture tie(4, 3);
  // With 8 pixels each, black comes first although white was painted first, so a tie does not
  // follow the image order.
  tie.add(8, {255, 255, 255}).add(8, {0, 0, 0});
  EXPECT_EQ(extracted(tie, {.exclude_extremes = false}), (std::vector<std::string>{"#000000", "#FFFFFF"}));

  Picture mixed(4, 3);
  mixed.add(10, {128, 128, 128}).add(6, {200, 40, 40});
  // Grey has saturation 0 and is dropped. The red has (200 - 40) / 200 = 0.8 and stays, but falls
  // short of the limit of 1 used next.
  EXPECT_EQ(extracted(mixed, {.minimum_saturation = 0.5}), (std::vector<std::string>{"#C82828"}));
  // A minimum above 1 counts as 1, which only fully saturated colours reach.
  EXPECT_EQ(outcome_of([&] { extract_palette(mixed.view(), {.minimum_saturation = 7.0}); }),
            (Outcome{"ValueError", "No colors remain after the grab filters"}));
}

TEST(PaletteExtraction, SeparationCountsAndRefusals) {
  Picture greys(4, 3);
  // One step of grey is closer than the default separation, so only the heavier grey is reported.
  // Zero keeps both, and a negative value does too. As a single cluster the mean is (9 x 128 + 7 x
  // 129) / 16 = 128.44, which still rounds to 0x80.
  greys.add(9, {128, 128, 128}).add(7, {129, 129, 129});
  EXPECT_EQ(extracted(greys), (std::vector<std::string>{"#808080"}));
  EXPECT_EQ(extracted(greys, {.minimum_separation = 0.0}), (std::vector<std::string>{"#808080", "#818181"}));
  EXPECT_EQ(extracted(greys, {.minimum_separation = -4.0}).size(), 2u);
  // Count 0 counts as 1: one cluster, the weighted mean of both greys.
  EXPECT_EQ(extracted(greys, {.count = 0}), (std::vector<std::string>{"#808080"}));

  // A ramp of 40 distinct colours: count 20 gives at most 12.
  Picture ramp(40, 3);
  for (int i = 0; i < 40; ++i)
    ramp.add(1, {static_cast<std::uint8_t>(40 + 4 * i), 90, static_cast<std::uint8_t>(200 - 3 * i)});
  // Without a separation no ramp colour is dropped for being close to another, so the size shows
  // the count limit alone.
  const auto twelve = extracted(ramp, {.count = 20, .minimum_separation = 0.0});
  EXPECT_EQ(twelve.size(), 12u);
  EXPECT_EQ(extracted(ramp, {.count = 20, .minimum_separation = 0.0}), twelve);

  // Five bytes are enough for one pixel at the largest channel count tried below.
  const std::vector<std::uint8_t> pixel(5, 100);
  for (std::int64_t channels : {1, 2, 5}) {
    const RgbImageView view{pixel.data(), 1, 1, channels};
    EXPECT_EQ(outcome_of([&] { extract_palette(view); }),
              (Outcome{"ValueError", "Palette extraction requires an RGB or RGBA image"}))
        << channels;
  }
  Picture clear(8, 4);
  // Alphas 0 and 15 are both invisible, and the error then speaks of visibility, not of the grab
  // filters. An empty view with a null pointer ends the same way.
  clear.add(64, {200, 10, 10, 0}).add(8, {10, 200, 10, 15});
  EXPECT_EQ(outcome_of([&] { extract_palette(clear.view()); }),
            (Outcome{"ValueError", "The image has no visible pixels to extract"}));
  EXPECT_EQ(outcome_of([&] {
              extract_palette(RgbImageView{nullptr, 0, 0, 3});
            }),
            (Outcome{"ValueError", "The image has no visible pixels to extract"}));
}

TEST(PaletteExtraction, SamplesAreEvenlySpreadWithTheEnds) {
  // Three visible pixels and room for two samples: the first and the last.
  Picture three(5, 4);
  three.add(1, {200, 30, 30, 0}).add(1, {200, 30, 30, 255}).add(1, {30, 200, 30, 255}).add(1, {30, 30, 200, 255});
  three.add(1, {30, 200, 30, 0});
  EXPECT_EQ(extracted(three, {.maximum_samples = 2}), (std::vector<std::string>{"#1E1EC8", "#C81E1E"}));
  EXPECT_EQ(extracted(three, {.maximum_samples = 3}).size(), 3u);

  // A large busy picture: two runs give the same swatches.
  Picture busy(1000, 4);
  busy.bytes.reserve(1000 * 1000 * 4);
  std::uint32_t state = 12345;
  for (int i = 0; i < 1000 * 1000; ++i) {
    state = state * 1664525u + 1013904223u;
    // Alpha is 0 at each third pixel, so 666,666 of the million pixels are visible and sampling
    // has to step over the gaps.
    busy.add(1, {static_cast<std::uint8_t>(state >> 24), static_cast<std::uint8_t>(state >> 16),
                 static_cast<std::uint8_t>(state >> 8), static_cast<std::uint8_t>(i % 3 == 0 ? 0 : 255)});
  }
  const auto first = extracted(busy, {.count = 12});
  EXPECT_FALSE(first.empty());
  EXPECT_LE(first.size(), 12u);
  EXPECT_EQ(extracted(busy, {.count = 12}), first);
}

TEST(PaletteExtraction, LabValues) {
  const auto white = srgb_to_lab(255, 255, 255);
  EXPECT_NEAR(white[0], 100.0, 1e-3);
  EXPECT_NEAR(white[1], 0.0, 1e-2);
  EXPECT_NEAR(white[2], 0.0, 1e-2);
  const auto red = srgb_to_lab(255, 0, 0);
  EXPECT_NEAR(red[0], 53.24, 0.01);
  EXPECT_NEAR(red[1], 80.09, 0.01);
  EXPECT_NEAR(red[2], 67.20, 0.01);
  // Black is compared exactly, so a rounding residue in the conversion would fail here.
  EXPECT_EQ(srgb_to_lab(0, 0, 0), (std::array<double, 3>{0.0, 0.0, 0.0}));
}

}  // namespace
}  // namespace tessary::creative
