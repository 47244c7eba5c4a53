/*
 * Checks the pixel side of layer compositing: blend formulas, compositing over a backdrop,
 * placement arithmetic, warping a layer onto a canvas, and bending it by four pins. Sources are
 * small synthetic images in blue, green, red, alpha order, so the expected pixels can be worked
 * out by hand. A layer is warped into a canvas-sized image with a box around what it may cover,
 * and that pair is then composited onto a float backdrop. Where a faster route exists, such as
 * opaque backdrops, boxed layers or layers of one colour, its result is compared with the general
 * route, mostly for exact equality. The placements and backdrops helpers supply the varied inputs
 * for those comparisons.
 */
#include "creative/compositor_geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"

namespace tessary::creative {
namespace {

using image_io::PixelArray;

// Walks the buffer as one run of bytes with four per pixel, so i % 4 picks the channel. The order
// is blue, green, red, alpha, and each value must fit 0 to 255 because the cast would wrap it.
PixelArray filled(int height, int width, std::array<int, 4> bgra) {
  PixelArray pixels(height, width, 8);
  for (std::size_t i = 0; i < pixels.size_bytes(); ++i) pixels.data()[i] = static_cast<std::uint8_t>(bgra[i % 4]);
  return pixels;
}

// Samples keep the same channel order as the pixels but are doubles, with colour not multiplied by
// alpha. Arguments are given in storage order, so red comes third.
FloatImage one_pixel(double b, double g, double r, double a) {
  FloatImage image(1, 1);
  image.samples = {b, g, r, a};
  return image;
}

// An opaque square whose blue rises with x and green with y.
PixelArray gradient(int size, int red) {
  // The height and width are both size, and red is the same everywhere, which lets tests spot
  // colour that changes in resampling.
  PixelArray pixels(size, size, 8);
  // Whole-number division keeps the largest sample inside a byte: size 64 gives step 3 and at most
  // 63 * 3 = 189, and size 24 gives step 10 and at most 230. A size above 255 would give step 0
  // and a flat image.
  const int step = 255 / size;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      std::uint8_t* p = pixels.row(y) + 4 * x;
      p[0] = static_cast<std::uint8_t>(x * step);
      p[1] = static_cast<std::uint8_t>(y * step);
      p[2] = static_cast<std::uint8_t>(red);
      p[3] = 255;
    }
  }
  return pixels;
}

// Returns int so that a failed comparison prints a number and not a character. The caller must
// keep x and y inside the image.
int alpha_at(const PixelArray& pixels, int x, int y) { return pixels.row(y)[4 * x + 3]; }

// cb is the backdrop channel and cs the source channel. Dodge divides by what the source leaves,
// 0.2 / (1 - 0.5) = 0.4, and is capped at 1, so 0.8 gives 1 and not 1.6. Burn is the mirror: 1 -
// 0.4 / 0.5 = 0.2, with a floor at 0. The rows with a source of exactly 1 or 0 cover the divisions
// by zero. Soft light switches its D formula with the backdrop, hence one row for 0.25 and one for
// 0.64.
TEST(BlendChannel, ModesFollowTheirFormulasAtTheEdges) {
  struct Case {
    BlendMode mode;
    double cb;
    double cs;
    double expected;
  };
  const std::vector<Case> cases = {
      {BlendMode::normal, 0.3, 0.7, 0.7},
      {BlendMode::multiply, 0.5, 0.4, 0.2},
      {BlendMode::screen, 0.5, 0.4, 0.7},
      {BlendMode::overlay, 0.25, 0.6, 0.3},  // Cb <= 0.5: Cs * 2Cb
      {BlendMode::overlay, 0.75, 0.6, 0.8},  // screen(Cs, 2Cb - 1)
      {BlendMode::darken, 0.3, 0.7, 0.3},
      {BlendMode::lighten, 0.3, 0.7, 0.7},
      {BlendMode::color_dodge, 0.0, 1.0, 0.0},  // a black backdrop stays black
      {BlendMode::color_dodge, 0.2, 1.0, 1.0},
      {BlendMode::color_dodge, 0.2, 0.5, 0.4},
      {BlendMode::color_dodge, 0.8, 0.5, 1.0},
      {BlendMode::color_burn, 1.0, 0.0, 1.0},  // a white backdrop stays white
      {BlendMode::color_burn, 0.6, 0.0, 0.0},
      {BlendMode::color_burn, 0.6, 0.5, 0.2},
      {BlendMode::color_burn, 0.2, 0.5, 0.0},
      {BlendMode::hard_light, 0.6, 0.25, 0.3},
      {BlendMode::hard_light, 0.4, 0.75, 0.7},
      {BlendMode::soft_light, 0.5, 0.25, 0.375},   // Cb - (1 - 2Cs) Cb (1 - Cb)
      {BlendMode::soft_light, 0.25, 0.75, 0.375},  // D = ((16Cb - 12)Cb + 4)Cb = 0.5
      {BlendMode::soft_light, 0.64, 0.75, 0.72},   // D = sqrt(Cb) = 0.8
      {BlendMode::difference, 0.2, 0.9, 0.7},
      {BlendMode::exclusion, 0.5, 0.5, 0.5},
      {BlendMode::exclusion, 0.2, 1.0, 0.8},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(blend_channel(c.mode, c.cb, c.cs), c.expected, 1e-12)
        << blend_mode_text(c.mode) << " " << c.cb << " " << c.cs;
  }
}

// composite_over handles any backdrop alpha, while composite_over_opaque is meant for a backdrop
// of alpha 1, so both must agree over the opaque red pixel.
TEST(CompositeOver, EveryModeAgreesWithTheOpaqueFormAndKeepsColourOverTransparency) {
  const FloatImage red = one_pixel(0.0, 0.0, 1.0, 1.0);
  const FloatImage source = one_pixel(0.2, 0.6, 0.9, 0.8);
  const FloatImage clear = one_pixel(0.3, 0.3, 0.3, 0.0);
  const FloatImage half = one_pixel(0.2, 0.6, 0.9, 0.5);
  for (std::size_t m = 0; m < BLEND_MODES.size(); ++m) {
    // Casting the index relies on the enumerators being numbered from 0 without gaps, as many as
    // BLEND_MODES has entries.
    const auto mode = static_cast<BlendMode>(m);
    const FloatImage general = composite_over(red, source, mode, 0.3);
    const FloatImage opaque = composite_over_opaque(red, source, mode, 0.3);
    for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(general.samples[ch], opaque.samples[ch], 1e-12) << m;
    // The effective source alpha is its own alpha times the layer opacity, 0.24 here. In normal
    // mode red becomes 0.24 * 0.9 + 0.76 * 1 = 0.976.
    const double as = 0.8 * 0.3;
    for (int ch = 0; ch < 3; ++ch) {
      const double cb = red.samples[ch];
      EXPECT_NEAR(opaque.samples[ch], as * blend_channel(mode, cb, source.samples[ch]) + (1 - as) * cb, 1e-12);
    }
    // Over nothing the source keeps its colour exactly, whatever the mode.
    const FloatImage over_clear = composite_over(clear, half, mode, 1.0);
    // Exact, not near: the clear pixel's colour of 0.3 has no weight, and neither has the blended
    // colour, because both are scaled by a backdrop alpha of 0. Alpha stays 0.5 at opacity 1.
    EXPECT_EQ(over_clear.samples, half.samples) << m;
  }
  // The inputs are left unchanged.
  EXPECT_EQ(red.samples, (std::vector<double>{0.0, 0.0, 1.0, 1.0}));
}

TEST(CompositeOver, ReachesExactEightBitCodes) {
  // Opacity 0.3 of an opaque source over nothing: 76.5 rounds to the even 76.
  const FloatImage clear(2, 2, 0.0);
  FloatImage green(2, 2, 0.0);
  // Sets samples 1 and 3 of each pixel, green and alpha, leaving blue and red at 0.
  for (std::size_t p = 0; p < 4; ++p) green.samples[4 * p + 1] = green.samples[4 * p + 3] = 1.0;
  const PixelArray faint = to_pixels8(composite_over(clear, green, BlendMode::normal, 0.3));
  EXPECT_EQ(alpha_at(faint, 1, 1), 76);
  // Green stays at full strength although the layer is faint, because the stored colour is not
  // multiplied by alpha. Only the alpha code carries the opacity.
  EXPECT_EQ(faint.row(0)[1], 255);
  // Multiplying by opaque white leaves an opaque backdrop as it was.
  const PixelArray backdrop = filled(1, 3, {17, 130, 251, 255});
  const PixelArray result = to_pixels8(composite_over_opaque(
      to_float_image(backdrop), to_float_image(filled(1, 3, {255, 255, 255, 255})), BlendMode::multiply, 1.0));
  // Three pixels of four bytes. Each code has to survive the division by 255, the multiplication
  // by white and the rounding back.
  EXPECT_EQ(std::vector<std::uint8_t>(result.data(), result.data() + 12),
            std::vector<std::uint8_t>(backdrop.data(), backdrop.data() + 12));
  // Mismatched sizes are refused rather than read past the end.
  EXPECT_THROW(composite_over(FloatImage(2, 2), FloatImage(2, 3), BlendMode::normal, 1.0), ValueError);
}

// Scale is the layer's width as a fraction of the canvas width, and the height follows from the
// source's proportions. A 2000 x 1000 source on a square canvas fits at 1.0, where it is half the
// canvas high, and fills it at 2.0. Stretch multiplies the height alone, so scale 1 with stretch 2
// covers the canvas exactly.
TEST(PlacementHelpers, MatchThePresets) {
  EXPECT_DOUBLE_EQ(fit_scale({2000, 1000}, {1000, 1000}), 1.0);
  EXPECT_DOUBLE_EQ(fit_scale({2000, 1000}, {1000, 1000}, true), 2.0);
  EXPECT_DOUBLE_EQ(fit_scale({500, 1000}, {1000, 1000}), 0.5);
  EXPECT_EQ(stretch_for({2000, 1000}, {1000, 1000}), (ScaleStretch{1.0, 2.0}));
  // The NaN width matters because comparing NaN with <= 0 is false, so a check written only that
  // way would let it through.
  for (const PixelSize bad : {PixelSize{0, 10}, PixelSize{10, -1}, PixelSize{std::nan(""), 4}}) {
    try {
      fit_scale(bad, {100, 100});
      ADD_FAILURE() << "accepted";
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "Source dimensions must be positive");
    }
    EXPECT_THROW(stretch_for(bad, {100, 100}), ValueError);
  }
  struct Case {
    const char* name;
    CanvasPoint expected;
  };
  // A layer's position is its centre, so an aligned edge lies half an extent from the canvas edge:
  // left is 0.5 / 2 = 0.25, right is 1 - 0.25, top is 0.25 / 2 = 0.125 and bottom 0.875. These are
  // sums of powers of two, so exact comparison holds.
  const Extent extent{0.5, 0.25};
  for (const Case& c : std::vector<Case>{{"top_left", {0.25, 0.125}},
                                         {"top_center", {0.5, 0.125}},
                                         {"top_right", {0.75, 0.125}},
                                         {"center_left", {0.25, 0.5}},
                                         {"center", {0.5, 0.5}},
                                         {"center_right", {0.75, 0.5}},
                                         {"bottom_left", {0.25, 0.875}},
                                         {"bottom_center", {0.5, 0.875}},
                                         {"bottom_right", {0.75, 0.875}}}) {
    EXPECT_EQ(alignment_position(c.name, extent), c.expected) << c.name;
  }
  // Near misses: a lone word, an unfinished name, the two words in the wrong order, and capitals.
  // Names must match exactly, and the refused name is repeated in the message.
  for (const char* bad : {"", "middle", "center_", "left_top", "CENTER"}) {
    try {
      alignment_position(bad, extent);
      ADD_FAILURE() << bad;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()), std::string("Unknown alignment ") + bad);
    }
  }
  Layer layer = Layer::with_id("a");
  layer.scale = 0.5;
  layer.stretch = 2.0;
  const Extent flat = layer_extent(layer, {400, 200}, {1000, 500});
  EXPECT_DOUBLE_EQ(flat.width, 0.5);
  // In pixels: the width is 0.5 * 1000 = 500, the height 500 * 200 / 400 = 250, doubled by the
  // stretch to 500, which is the whole canvas height of 500.
  EXPECT_DOUBLE_EQ(flat.height, 1.0);  // 0.5 * 2 * 0.5 * 2
  // The turn has to be applied in pixels, not fractions. The layer is 500 x 500 pixels, so a
  // quarter turn leaves both extents as they were, while swapping the fractions would give 1.0 and
  // 0.5.
  layer.rotation = 90.0;
  const Extent turned = layer_extent(layer, {400, 200}, {1000, 500});
  EXPECT_NEAR(turned.width, 0.5, 1e-12);   // 500 px high becomes 500 px wide
  EXPECT_NEAR(turned.height, 1.0, 1e-12);  // 500 px wide becomes 500 px high
}

TEST(WarpLayer, IdentityAndQuarterTurnsCoverTheSamePixels) {
  const PixelArray source = gradient(64, 90);
  Layer layer = Layer::with_id("a");
  // A new layer is centred, unturned and as wide as the canvas, so on a canvas of the source's own
  // size it can be copied without resampling. One more row of canvas, or a flip, rules that out.
  EXPECT_TRUE(uses_identity_transform(source, layer, 64, 64));
  EXPECT_FALSE(uses_identity_transform(source, layer, 64, 65));
  EXPECT_FALSE(uses_identity_transform(
      reduce_to_8bit(source),
      [] {
        Layer flipped = Layer::with_id("b");
        flipped.flip_h = true;
        return flipped;
      }(),
      64, 64));
  const PixelArray placed = warp_layer(source, layer, 64, 64);
  // Byte for byte, since an identity placement must not go through an interpolation that could
  // shift a code.
  EXPECT_EQ(std::vector<std::uint8_t>(placed.data(), placed.data() + placed.size_bytes()),
            std::vector<std::uint8_t>(source.data(), source.data() + source.size_bytes()));
  for (const double rotation : {90.0, 180.0, 270.0}) {
    layer.rotation = rotation;
    const PixelArray turned = warp_layer(source, layer, 64, 64);
    for (int y = 0; y < 64; ++y) {
      // The sine and cosine of a quarter turn are not exact in doubles, so the outline can miss
      // the canvas edge by a hair. Checking every pixel catches a border that ends up only partly
      // covered.
      for (int x = 0; x < 64; ++x) ASSERT_EQ(alpha_at(turned, x, y), 255) << rotation << " " << x << "," << y;
    }
  }
  // A horizontal flip mirrors the columns exactly.
  layer.rotation = 0.0;
  layer.flip_h = true;
  const PixelArray mirrored = warp_layer(source, layer, 64, 64);
  // Column 0 now shows column 63, whose blue is 63 * 3 = 189. Being one column out would read 186.
  EXPECT_EQ(mirrored.row(5)[0], source.row(5)[4 * 63]);
}

TEST(WarpLayer, HalfOffCanvasIsClippedWithAnAntialiasedEdge) {
  const PixelArray source = filled(50, 50, {10, 20, 30, 255});
  Layer layer = Layer::with_id("a");
  // x places the centre, so the layer straddles the left canvas edge and runs from -25.25 to
  // 25.25. Vertically it stays centred on 50, which keeps row 50 well away from the top and bottom
  // edges.
  layer.x = 0.0;
  layer.scale = 0.505;  // 50.5 px wide: its right edge lies inside pixel 25
  const PixelArray placed = warp_layer(source, layer, 100, 100);
  EXPECT_EQ(alpha_at(placed, 0, 50), 255);
  EXPECT_EQ(alpha_at(placed, 24, 50), 255);
  // One column of partial coverage at the right edge, where OpenCV's
  // antialiased fill puts it (its kernel may sit a pixel later).
  int partial = 0;
  // Each comparison adds 0 or 1, so partial counts columns that are neither empty nor full.
  // Exactly one may be, wherever the kernel puts it.
  for (int x = 25; x <= 26; ++x) partial += alpha_at(placed, x, 50) > 0 && alpha_at(placed, x, 50) < 255;
  EXPECT_EQ(partial, 1);
  EXPECT_EQ(alpha_at(placed, 27, 50), 0);
  EXPECT_EQ(alpha_at(placed, 99, 50), 0);
}

TEST(WarpLayer, StrongReductionAveragesInsteadOfAliasing) {
  // A one-pixel checkerboard 2000 x 1000 placed 100 x 50: without the area
  // step the Lanczos kernel would pick up stripes of the pattern.
  PixelArray source(1000, 2000, 8);
  for (int y = 0; y < 1000; ++y) {
    for (int x = 0; x < 2000; ++x) {
      std::uint8_t* p = source.row(y) + 4 * x;
      p[0] = p[1] = p[2] = ((x + y) % 2) ? 255 : 0;
      p[3] = 255;
    }
  }
  Layer layer = Layer::with_id("a");
  // 0.1 of 1000 is 100 pixels, so 20 x 20 source pixels fall on each output pixel, half of them
  // 255 and half 0, with an average of 127.5. The layer covers x 450 to 550 and y 475 to 525.
  layer.scale = 0.1;
  const PixelArray placed = warp_layer(source, layer, 1000, 1000);
  // The window stays five pixels inside the outline, so neither the antialiased edge nor the
  // kernel's reach beyond it affects the average.
  for (int y = 480; y < 520; ++y) {
    for (int x = 455; x < 545; ++x) {
      const std::uint8_t* p = placed.row(y) + 4 * x;
      ASSERT_NEAR(p[0], 127.5, 2.0) << x << "," << y;
      ASSERT_EQ(p[3], 255);
    }
  }
  // Five rows above the layer's top edge at 475, so nothing may be drawn there.
  EXPECT_EQ(alpha_at(placed, 500, 470), 0);
}

// Bad input is refused with ValueError: a canvas side of 0, one above MAX_CANVAS, or a source
// without pixels. A strange but well-formed placement has to return an image instead.
TEST(WarpLayer, RefusesBadCanvasesAndSurvivesExtremePlacement) {
  const PixelArray source = filled(8, 8, {1, 2, 3, 255});
  Layer layer = Layer::with_id("a");
  EXPECT_THROW(warp_layer(source, layer, 0, 8), ValueError);
  EXPECT_THROW(warp_layer(source, layer, 8, MAX_CANVAS + 1), ValueError);
  EXPECT_THROW(warp_layer(PixelArray(), layer, 8, 8), ValueError);
  // The two scales make the layer far smaller than a pixel and far larger than the canvas, with
  // its centre a million canvas widths away, so coordinates go well beyond what an int can hold.
  for (const double scale : {1e-9, 1e9}) {
    layer.scale = scale;
    layer.x = 1e6;
    EXPECT_NO_THROW(warp_layer(source, layer, 16, 16)) << scale;
  }
  // Wholly beside the canvas, level with it: an empty box and nothing drawn.
  layer.scale = 0.5;
  // The layer is 8 pixels wide and its centre sits at -48 or 64 on a 16 pixel canvas, while y
  // stays at the middle. Only the horizontal overlap is missing, so a box built from its rows
  // alone would not be empty.
  for (const double x : {-3.0, 4.0}) {
    layer.x = x;
    const PlacedLayer beside = place_layer(source, layer, 16, 16);
    EXPECT_TRUE(beside.box.empty()) << x;
    for (int y = 0; y < 16; ++y) {
      for (int px = 0; px < 16; ++px) ASSERT_EQ(alpha_at(beside.pixels, px, y), 0) << x;
    }
  }
  // Now the centre is on the canvas and the layer dwarfs it, so the middle pixel must be fully
  // covered despite the enormous coordinates.
  layer.scale = 1e9;
  layer.x = 0.5;
  const PixelArray huge = warp_layer(source, layer, 16, 16);
  EXPECT_EQ(alpha_at(huge, 8, 8), 255);
}

// Placements on a 96 x 80 canvas: turned, shrunk, flipped, partly or wholly
// off the canvas, and larger than it.
std::vector<Layer> placements() {
  std::vector<Layer> out;
  // Eleven turns from 0 to 350 at three scales give 33 layers. Meanwhile x drifts from 0.1 to
  // about 1.4 and y from 0.9 to 0.2, so the later ones slide off the right side.
  for (int turn = 0; turn < 360; turn += 35) {
    for (const double scale : {0.05, 0.4, 1.7}) {
      Layer layer = Layer::with_id("p");
      layer.rotation = turn;
      layer.scale = scale;
      layer.x = 0.1 + 0.0037 * turn;
      layer.y = 0.9 - 0.002 * turn;
      layer.flip_h = turn % 70 == 0;
      // Comparing doubles with == works because scale holds the very literal 0.4 from the list.
      // Only that scale gets a stretched layer.
      layer.stretch = scale == 0.4 ? 1.3 : 1.0;
      out.push_back(layer);
    }
  }
  Layer gone = Layer::with_id("gone");
  // Four canvas widths to the right, so this layer covers nothing and callers meet an empty
  // placement too.
  gone.x = 4.0;
  out.push_back(gone);
  return out;
}

TEST(PlaceLayer, TheBoxHoldsEveryCoveredPixelAndHugsTheOutline) {
  const PixelArray source = gradient(24, 90);
  for (const Layer& layer : placements()) {
    const PlacedLayer placed = place_layer(source, layer, 96, 80);
    EXPECT_EQ(placed.pixels.size_bytes(), warp_layer(source, layer, 96, 80).size_bytes());
    const PixelArray same = warp_layer(source, layer, 96, 80);
    // warp_layer and the pixels of place_layer must agree byte for byte, so the box is extra
    // information and not a different picture. The sizes are compared first because std::equal
    // takes its length from same.
    EXPECT_TRUE(std::equal(same.data(), same.data() + same.size_bytes(), placed.pixels.data())) << layer.rotation;
    // Start values lie outside the canvas on the wrong side, so the first covered pixel replaces
    // all four, and hi_x stays at -1 when there is none.
    int lo_x = 96, lo_y = 80, hi_x = -1, hi_y = -1;
    for (int y = 0; y < 80; ++y) {
      for (int x = 0; x < 96; ++x) {
        if (alpha_at(placed.pixels, x, y) == 0) continue;
        lo_x = std::min(lo_x, x), hi_x = std::max(hi_x, x), lo_y = std::min(lo_y, y), hi_y = std::max(hi_y, y);
      }
    }
    if (hi_x < 0) continue;  // nothing covered
    EXPECT_LE(placed.box.x0, lo_x) << layer.rotation << " " << layer.scale;
    EXPECT_LE(placed.box.y0, lo_y) << layer.rotation << " " << layer.scale;
    // The box is half-open: x0 and y0 belong to it, x1 and y1 do not. A last covered column of 40
    // therefore needs x1 to be at least 41.
    EXPECT_GT(placed.box.x1, hi_x) << layer.rotation << " " << layer.scale;
    EXPECT_GT(placed.box.y1, hi_y) << layer.rotation << " " << layer.scale;
    // No wider than the antialiased edge's margin around what is covered,
    // where the outline lies wholly on the canvas.
    if (lo_x == 0 || lo_y == 0 || hi_x == 95 || hi_y == 79) continue;
    EXPECT_GE(placed.box.x0, lo_x - 6) << layer.rotation << " " << layer.scale;
    EXPECT_GE(placed.box.y0, lo_y - 6) << layer.rotation << " " << layer.scale;
    // The same margin of 6 as on the low side, plus one for the exclusive end: with hi_x at 40, x1
    // may be at most 47.
    EXPECT_LE(placed.box.x1, hi_x + 7) << layer.rotation << " " << layer.scale;
    EXPECT_LE(placed.box.y1, hi_y + 7) << layer.rotation << " " << layer.scale;
  }
}

// Backdrops the loop meets: opaque, translucent with fully transparent
// pixels whose colours are not zero, and empty.
std::vector<FloatImage> backdrops() {
  // Callers rely on the order of the result: index 0 is the backdrop they declare opaque, so its
  // alpha must be 1 throughout.
  FloatImage opaque(80, 96), translucent(80, 96), empty(80, 96, 0.0);
  for (std::size_t p = 0; p < opaque.pixel_count(); ++p) {
    for (std::size_t ch = 0; ch < 3; ++ch) {
      // The remainder runs from 0 to 250, so samples span 0 to 1 inclusive. The multiplier differs
      // per channel, so a mix-up of channels changes the result.
      opaque.samples[4 * p + ch] = ((p * (ch + 3)) % 251) / 250.0;
      translucent.samples[4 * p + ch] = ((p * (ch + 7)) % 241) / 240.0;
    }
    opaque.samples[4 * p + 3] = 1.0;
    translucent.samples[4 * p + 3] = p % 5 == 0 ? 0.0 : ((p * 13) % 101) / 100.0;
  }
  return {opaque, translucent, empty};
}

TEST(CompositeOnto, EightBitBoxedLayersMatchTheirFloatFormBitForBit) {
  const PixelArray source = [] {
    PixelArray pixels = gradient(24, 200);
    // Gives pixel (y, y) an alpha from 0 to 161, so the source holds clear, translucent and opaque
    // pixels, and partial alpha does not come from the layer's edges alone.
    for (int y = 0; y < 24; ++y) pixels.row(y)[4 * y + 3] = static_cast<std::uint8_t>(7 * y);  // translucent diagonal
    return pixels;
  }();
  const std::vector<FloatImage> grounds = backdrops();
  for (const Layer& layer : placements()) {
    const PlacedLayer placed = place_layer(source, layer, 96, 80);
    const FloatImage as_floats = to_float_image(placed.pixels);
    for (std::size_t m = 0; m < BLEND_MODES.size(); ++m) {
      const auto mode = static_cast<BlendMode>(m);
      for (std::size_t g = 0; g < grounds.size(); ++g) {
        const bool opaque = g == 0;
        // A fresh copy for each route, because composite_onto writes its result into the backdrop.
        FloatImage expected = grounds[g];
        composite_onto(expected, as_floats, mode, 0.7, opaque);
        FloatImage boxed = grounds[g];
        composite_onto(boxed, placed.pixels, placed.box, mode, 0.7, opaque);
        // The float form visits the whole canvas and the boxed form only the box. Exact equality
        // thus also requires that a source pixel with alpha 0 leaves the backdrop's bits alone,
        // even the colours under its transparent pixels.
        ASSERT_EQ(boxed.samples, expected.samples) << layer.rotation << " mode " << m << " backdrop " << g;
      }
    }
  }
  FloatImage small(2, 2);
  // Two separate refusals: a layer whose size differs from the backdrop, and one of the right size
  // but 16 bits per channel.
  EXPECT_THROW(composite_onto(small, PixelArray(2, 3, 8), PixelBox{0, 0, 3, 2}, BlendMode::normal, 1.0, false),
               ValueError);
  EXPECT_THROW(composite_onto(small, PixelArray(2, 2, 16), PixelBox{0, 0, 2, 2}, BlendMode::normal, 1.0, false),
               ValueError);
}

TEST(CompositeOnto, OneColourLayersMatchTheirFourSampleForm) {
  const std::array<double, 3> colour = {0.1, 0.5, 0.9};
  std::vector<double> alpha(80 * 96);
  // Steps through 97 alpha levels from 0 to 1 inclusive, so clear and full coverage both occur.
  for (std::size_t p = 0; p < alpha.size(); ++p) alpha[p] = ((p * 31) % 97) / 96.0;
  FloatImage image(80, 96);
  for (std::size_t p = 0; p < alpha.size(); ++p) {
    // Spells the single colour out in every pixel. composite_color_onto takes the colour once with
    // a plane of alphas, and must give exactly what this full image gives.
    for (std::size_t ch = 0; ch < 3; ++ch) image.samples[4 * p + ch] = colour[ch];
    image.samples[4 * p + 3] = alpha[p];
  }
  const std::vector<FloatImage> grounds = backdrops();
  for (std::size_t m = 0; m < BLEND_MODES.size(); ++m) {
    for (std::size_t g = 0; g < grounds.size(); ++g) {
      FloatImage expected = grounds[g];
      composite_onto(expected, image, static_cast<BlendMode>(m), 0.55, g == 0);
      FloatImage coloured = grounds[g];
      composite_color_onto(coloured, colour, alpha, static_cast<BlendMode>(m), 0.55, g == 0);
      ASSERT_EQ(coloured.samples, expected.samples) << m << " " << g;
    }
  }
  FloatImage small(2, 2);
  // Three alphas for a backdrop of four pixels: the count must match, as the last pixel would
  // otherwise be read past the end.
  EXPECT_THROW(composite_color_onto(small, colour, std::vector<double>(3), BlendMode::normal, 1.0, false), ValueError);
}

// The colour sample is 129 * 257 + 128 = 33281. Divided by 257 that is 129.498, which rounds to
// 129, whereas keeping only the high byte would give 130, so the two ways of reducing can be told
// apart.
TEST(WarpLayer, SixteenBitSourcesAreReducedFirst) {
  PixelArray deep(8, 8, 16);
  for (std::size_t i = 0; i < 8 * 8 * 4; ++i)
    deep.data16()[i] = static_cast<std::uint16_t>(i % 4 == 3 ? 65535 : 129 * 257 + 128);
  const PixelArray reduced = reduce_to_8bit(deep);
  EXPECT_EQ(reduced.bit_depth(), 8);
  EXPECT_EQ(reduced.data()[0], 129);  // 129.498 rounds down
  EXPECT_EQ(reduced.data()[3], 255);
  Layer layer = Layer::with_id("a");
  // Same size and a default layer, yet not an identity: the depth differs, so the pixels cannot
  // simply be copied.
  EXPECT_FALSE(uses_identity_transform(deep, layer, 8, 8));
  EXPECT_EQ(warp_layer(deep, layer, 8, 8).data()[0], 129);
}

// Without pins the source comes back unchanged. Pins are fractions of the image, listed clockwise
// from the top left with y pointing down.
TEST(PerspectivePixels, IdentityPinsKeepTheSourceAndShrinkingLeavesMargins) {
  const PixelArray source = gradient(40, 200);
  const PixelArray same = perspective_pixels(source, std::nullopt);
  EXPECT_EQ(std::vector<std::uint8_t>(same.data(), same.data() + same.size_bytes()),
            std::vector<std::uint8_t>(source.data(), source.data() + source.size_bytes()));
  const Perspective identity = {PerspectivePoint{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  const PixelArray bent = perspective_pixels(source, identity);
  // Pins at the corners may still go through the resampler, so one code of rounding is allowed.
  // The bytes are promoted to int before the subtraction, so the difference can be negative and
  // abs sees it correctly.
  for (std::size_t i = 0; i < source.size_bytes(); ++i) ASSERT_LE(std::abs(bent.data()[i] - source.data()[i]), 1) << i;
  // On 40 pixels these pins bound the square from 10 to 30, while the output keeps its full size.
  // (2, 2) and (37, 20) therefore fall in the transparent margin and (20, 20) well inside.
  const Perspective shrunk = {PerspectivePoint{0.25, 0.25}, {0.75, 0.25}, {0.75, 0.75}, {0.25, 0.75}};
  const PixelArray small = perspective_pixels(source, shrunk);
  EXPECT_EQ(small.width(), 40);
  EXPECT_EQ(alpha_at(small, 2, 2), 0);
  EXPECT_EQ(alpha_at(small, 37, 20), 0);
  EXPECT_EQ(alpha_at(small, 20, 20), 255);
  // Premultiplied resampling: a transparent neighbour does not darken colour.
  EXPECT_EQ(small.row(20)[4 * 20 + 2], 200);
  // The pixel at (10, 10) sits on the corner of the shrunk square and may be partly covered. Its
  // red must be the full 200 if it has any alpha, and 0 if it has none.
  EXPECT_EQ(small.row(10)[4 * 10 + 2], small.row(10)[4 * 10 + 3] > 0 ? 200 : 0);
}

}  // namespace
}  // namespace tessary::creative
