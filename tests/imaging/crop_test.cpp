/*
 * Checks the two steps of a crop: crop_rectangle turns a request in fractions of the image, with
 * an optional aspect ratio, into a pixel rectangle, and crop_pixels copies such a rectangle out of
 * an image. A table pins exact rectangles for clamping, rounding and ratio parsing, and a sweep
 * over sizes checks the rules for ratio crops. The copy is tested separately with a fixed window
 * at 8 and 16 bits.
 */
#include "imaging/crop.hpp"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tessary::imaging {
namespace {

struct Case {
  const char* name;
  int image_width, image_height;
  CropRequest request;
  PixelRect expected;
};

TEST(CropRectangle, Table) {
  // A ratio crop is built from whole units: 16:9 in 1000 x 1000 fits min(1000 / 16, 1000 / 9) = 62
  // units, giving 992 x 558, centred at (4, 221). The 1:1 case asks for 50 x 25 = 1250 pixels and
  // gets 35 x 35 = 1225, so the area is kept roughly, not a side. Sides 1001 and 1000 share no
  // factor, so their only unit is the whole image. Edges round half to even: 2.5 becomes 2 and 7.5
  // becomes 8, hence a width of 6.
  const Case cases[] = {
      {"defaults keep the whole image", 640, 480, {}, {0, 0, 640, 480}},
      {"16:9 of a square", 1000, 1000, {.aspect_ratio = "16:9"}, {4, 221, 992, 558}},
      {"1:1 of a wide image",
       100,
       50,
       {.x = 0.1, .y = 0.1, .width = 0.5, .height = 0.5, .aspect_ratio = "1:1"},
       {18, 0, 35, 35}},
      {"original of the centred half",
       4000,
       3000,
       {.x = 0.25, .y = 0.25, .width = 0.5, .height = 0.5, .aspect_ratio = "original"},
       {1000, 750, 2000, 1500}},
      {"original with coprime sides is the whole image",
       1001,
       1000,
       {.x = 0.6, .y = 0.1, .width = 0.2, .height = 0.3, .aspect_ratio = "original"},
       {0, 0, 1001, 1000}},
      {"a ratio is trimmed and case-folded",
       4000,
       3000,
       {.x = 0.25, .y = 0.25, .width = 0.5, .height = 0.5, .aspect_ratio = "  ORIGINAL "},
       {1000, 750, 2000, 1500}},
      {"x 1.0 is the last column", 100, 60, {.x = 1.0}, {99, 0, 1, 60}},
      {"negative edges clamp to 0", 100, 60, {.x = -3.0, .y = -1.0, .width = 0.5, .height = 0.5}, {0, 0, 50, 30}},
      {"sizes beyond the image clamp", 100, 60, {.x = 0.5, .y = 0.5, .width = 7.0, .height = 7.0}, {50, 30, 50, 30}},
      {"tiny sizes keep one percent",
       1000,
       1000,
       {.x = 0.5, .y = 0.5, .width = 0.0, .height = -1.0},
       {500, 500, 10, 10}},
      {"half-even rounding of edges", 10, 10, {.x = 0.25, .y = 0.25, .width = 0.5, .height = 0.5}, {2, 2, 6, 6}},
      {"empty ratio is free", 100, 50, {.x = 0.1, .width = 0.5, .aspect_ratio = ""}, {10, 0, 50, 50}},
      {"a fractional ratio is free", 100, 50, {.x = 0.1, .width = 0.5, .aspect_ratio = "1.5:2"}, {10, 0, 50, 50}},
      {"a zero ratio term is free", 100, 50, {.x = 0.1, .width = 0.5, .aspect_ratio = "16:0"}, {10, 0, 50, 50}},
      {"text is free", 100, 50, {.x = 0.1, .width = 0.5, .aspect_ratio = "wide"}, {10, 0, 50, 50}},
      {"a one-pixel image", 1, 1, {.x = 0.7, .aspect_ratio = "16:9"}, {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PixelRect got = crop_rectangle(c.image_width, c.image_height, c.request);
    EXPECT_EQ(got.left, c.expected.left);
    EXPECT_EQ(got.top, c.expected.top);
    EXPECT_EQ(got.width, c.expected.width);
    EXPECT_EQ(got.height, c.expected.height);
  }
}

TEST(CropRectangle, RatioCropsAreWholeUnitsInsideTheImage) {
  // Units are the ratio in lowest terms, so 21:9 counts in steps of 7 x 3.
  const struct {
    const char* ratio;
    int unit_w, unit_h;
  } ratios[] = {{"21:9", 7, 3}, {"16:9", 16, 9}, {"4:5", 4, 5}, {"2:3", 2, 3}, {"1:1", 1, 1}};
  const int sizes[][2] = {{97, 61}, {1920, 1080}, {300, 2000}, {50, 50}, {4096, 17}};
  for (const auto& r : ratios) {
    for (const auto& size : sizes) {
      for (const double fraction : {0.05, 0.3, 1.0}) {
        SCOPED_TRACE(std::string(r.ratio) + " " + std::to_string(size[0]) + "x" + std::to_string(size[1]) + " " +
                     std::to_string(fraction));
        const PixelRect got = crop_rectangle(
            size[0], size[1], {.x = 0.2, .y = 0.3, .width = fraction, .height = fraction, .aspect_ratio = r.ratio});
        EXPECT_GE(got.left, 0);
        EXPECT_GE(got.top, 0);
        EXPECT_LE(got.left + got.width, size[0]);
        EXPECT_LE(got.top + got.height, size[1]);
        // An image smaller than one unit cannot hold a whole one, as the 1 x 1 image with 16:9 in
        // the table shows, so multiples are required only where a unit fits.
        if (size[0] >= r.unit_w && size[1] >= r.unit_h) {
          EXPECT_EQ(got.width % r.unit_w, 0);
          EXPECT_EQ(got.height % r.unit_h, 0);
          // Equal unit counts on both sides make the ratio exact; two separate multiples alone
          // would not.
          EXPECT_EQ(got.width / r.unit_w, got.height / r.unit_h);
        }
      }
    }
  }
}

TEST(CropPixels, CopiesTheWindowAtEitherDepth) {
  for (const int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    // Height comes before width: 7 rows of 9 pixels, with four samples each.
    image_io::PixelArray pixels(7, 9, depth);
    const std::size_t samples = 7 * 9 * 4;
    for (std::size_t i = 0; i < samples; ++i) {
      if (depth == 16) {
        // The 252 samples stay distinct at either depth: the largest 16-bit value is 251 x 251 =
        // 63001 and the largest 8-bit value 251, so neither wraps and a misplaced sample cannot
        // match by chance.
        pixels.data16()[i] = static_cast<std::uint16_t>(i * 251);
      } else {
        pixels.data()[i] = static_cast<std::uint8_t>(i);
      }
    }
    // The window ends on the last row, 3 + 4 = 7, and leaves two columns on each side, so a copy
    // that ignores the source's row length fails.
    const PixelRect window{.left = 2, .top = 3, .width = 5, .height = 4};
    const image_io::PixelArray out = crop_pixels(pixels, window);
    ASSERT_EQ(out.width(), 5);
    ASSERT_EQ(out.height(), 4);
    ASSERT_EQ(out.bit_depth(), depth);
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 5 * 4; ++x) {
        // Source rows are 9 pixels long and output rows 5. The first sample copied is (3 x 9 + 2)
        // x 4 = 116.
        const std::size_t from = (static_cast<std::size_t>(y + 3) * 9 + 2) * 4 + x;
        const std::size_t to = static_cast<std::size_t>(y) * 5 * 4 + x;
        if (depth == 16) {
          ASSERT_EQ(out.data16()[to], pixels.data16()[from]);
        } else {
          ASSERT_EQ(out.data()[to], pixels.data()[from]);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tessary::imaging
