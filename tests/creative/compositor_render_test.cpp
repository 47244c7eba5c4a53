/*
 * Checks the renderer on small canvases whose result can be worked out by hand, comparing output
 * bytes in blue, green, red, alpha order. Most tests write layers as JSON, turn them into a state
 * through CompositorState::from_dict, bind source images to layer ids and render. Others reach the
 * same picture by two routes and compare the bytes, or count how often a callback runs. The last
 * test estimates cost and draws nothing. Sources are bound by pointer, so each image has to
 * outlive the render that uses it.
 */
#include "creative/compositor_render.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "creative/text_layers.hpp"
#include "graph/storyboard_ports.hpp"

namespace tessary::creative {
namespace {

using core::Json;
using image_io::PixelArray;

using Pixel = std::array<int, 4>;

// Fills an image with one colour by cycling through the four channels: element i takes bgra[i %
// 4]. Note that PixelArray takes height before width. With depth 16 the values go in as they are,
// so a caller gives them in 0..65535 rather than 0..255.
PixelArray box(int width, int height, Pixel bgra, int depth = 8) {
  PixelArray pixels(height, width, depth);
  // Widening the first factor makes the whole product size_t arithmetic instead of int.
  const std::size_t count = static_cast<std::size_t>(width) * height * 4;
  for (std::size_t i = 0; i < count; ++i) {
    if (depth == 16) {
      pixels.data16()[i] = static_cast<std::uint16_t>(bgra[i % 4]);
    } else {
      pixels.data()[i] = static_cast<std::uint8_t>(bgra[i % 4]);
    }
  }
  return pixels;
}

// Reads four bytes from 4 * x, so it suits 8-bit arrays alone; on 16-bit data the offset and the
// values would both be wrong. The coordinates are not checked.
Pixel at(const PixelArray& pixels, int x, int y) {
  const std::uint8_t* p = pixels.row(y) + 4 * x;
  return {p[0], p[1], p[2], p[3]};
}

// Every pixel of an 8-bit array equals `expected`.
bool uniform(const PixelArray& pixels, Pixel expected) {
  for (int y = 0; y < pixels.height(); ++y) {
    for (int x = 0; x < pixels.width(); ++x) {
      if (at(pixels, x, y) != expected) return false;
    }
  }
  // An array without pixels also gets here, so this says nothing about the size of the result.
  return true;
}

// The extra members are copied in last, so they can replace the defaults, the kind included. The
// merge is shallow: a nested object such as effects is taken whole.
Json layer(const std::string& id, Json extra = Json::object()) {
  Json out = {{"layer_id", id}, {"kind", "image"}};
  for (auto& [key, value] : extra.items()) out[key] = value;
  return out;
}

// Going through from_dict means the reader's checks and defaults apply to every layer a test
// writes. The default background is fully transparent, so what shows in the result came from the
// layers.
CompositorState state_of(const Json& layers, Pixel background = {0, 0, 0, 0}, int width = 8, int height = 8) {
  return CompositorState::from_dict({{"version", 6},
                                     {"canvas",
                                      {{"width", width},
                                       {"height", height},
                                       {"background", {background[0], background[1], background[2], background[3]}}}},
                                     {"layers", layers}});
}

// Expected values follow from the blend formulas with a base of 0, 0, 255. Difference gives 255 -
// 200 = 55 in red, and exclusion gives 200 + 255 - 2 * 200 = 55. In hard_light, green 128 lies
// just above half, so it is screened with 2 * 128 - 255 = 1 over 0 and leaves 1, while blue 64
// lies below half and multiplies to 0.
TEST(RenderComposite, TwelveModesOverRed) {
  struct Case {
    const char* mode;
    Pixel expected;
  };
  // The top colour (64, 128, 200) over opaque red, blue/green/red order.
  const std::vector<Case> cases = {
      {"normal", {64, 128, 200, 255}},   {"multiply", {0, 0, 200, 255}},     {"screen", {64, 128, 255, 255}},
      {"overlay", {0, 0, 255, 255}},     {"darken", {0, 0, 200, 255}},       {"lighten", {64, 128, 255, 255}},
      {"color_dodge", {0, 0, 255, 255}}, {"color_burn", {0, 0, 255, 255}},   {"hard_light", {0, 1, 255, 255}},
      {"soft_light", {0, 0, 255, 255}},  {"difference", {64, 128, 55, 255}}, {"exclusion", {64, 128, 55, 255}},
  };
  const PixelArray top = box(8, 8, {64, 128, 200, 255});
  for (const Case& c : cases) {
    // The red base is the canvas background, not a layer, so blending against the background is
    // covered here too.
    const CompositorState state = state_of(Json::array({layer("top", {{"blend_mode", c.mode}})}), {0, 0, 255, 255});
    const PixelArray out = render_composite(state, {{"top", &top}});
    EXPECT_TRUE(uniform(out, c.expected)) << c.mode;
  }
}

TEST(RenderComposite, OpacityAndEmptyStacks) {
  const PixelArray white = box(8, 8, {255, 255, 255, 255});
  const PixelArray faint = render_composite(state_of(Json::array({layer("w", {{"opacity", 0.3}})})), {{"w", &white}});
  // 0.3 of 255 is 76.5, and the byte expected is 76. The colour stays at 255 because the output is
  // not multiplied by its alpha.
  EXPECT_TRUE(uniform(faint, {255, 255, 255, 76}));
  // With no layers the background comes back byte for byte, its partial alpha included.
  EXPECT_TRUE(uniform(render_composite(state_of(Json::array(), {10, 20, 30, 40}), {}), {10, 20, 30, 40}));
  EXPECT_TRUE(uniform(render_composite(state_of(Json::array()), {}), {0, 0, 0, 0}));
}

TEST(RenderComposite, ClippingFollowsTheLastVisibleBase) {
  const PixelArray red = box(8, 8, {0, 0, 255, 255});
  const PixelArray blue = box(8, 8, {255, 0, 0, 255});
  const PixelArray green = box(8, 8, {0, 255, 0, 255});
  const LayerSources sources = {{"red", &red}, {"blue", &blue}, {"green", &green}};
  const Json clipped_green = layer("green", {{"clipped", true}});
  struct Case {
    const char* name;
    Json layers;
    bool skip_missing;
    Pixel expected;
  };
  // A clipped layer needs a drawn base beneath it: alone, or over a hidden base, it leaves the
  // canvas transparent. Layers that are merely passed over do not take the base away. With blue
  // hidden, or with "gone" skipped for lack of a source, green still shows on top of red.
  const std::vector<Case> cases = {
      {"clipped at the bottom", Json::array({clipped_green}), false, {0, 0, 0, 0}},
      {"above a hidden base", Json::array({layer("red", {{"visible", false}}), clipped_green}), false, {0, 0, 0, 0}},
      {"above a hidden clipped layer",
       Json::array({layer("red"), layer("blue", {{"visible", false}, {"clipped", true}}), clipped_green}),
       false,
       {0, 255, 0, 255}},
      {"above a base with no source",
       Json::array({layer("red"), layer("gone"), clipped_green}),
       true,
       {0, 255, 0, 255}},
      {"missing layers left out", Json::array({layer("gone"), layer("blue")}), true, {255, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    RenderOptions options;
    options.skip_missing = c.skip_missing;
    EXPECT_TRUE(uniform(render_composite(state_of(c.layers), sources, options), c.expected)) << c.name;
  }
  // Without skip_missing an unbound image layer is an error that names the layer. The try block is
  // there to check the message; ADD_FAILURE keeps the test from passing when nothing is thrown.
  try {
    render_composite(state_of(Json::array({layer("red"), layer("gone")})), sources);
    ADD_FAILURE() << "a missing source rendered";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "No image bound to layer gone");
  }
}

TEST(RenderComposite, AdjustmentLayersAndAlphaConverts) {
  const PixelArray base = box(8, 8, {100, 0, 0, 255});
  const PixelArray grey = box(8, 8, {128, 128, 128, 255});
  const PixelArray half = box(8, 8, {0, 0, 0, 64});
  // Sources are looked up by layer id, so the same grey image is bound twice: as the image layer
  // "grey" and as the input of the alpha convert layer "conv".
  const LayerSources sources = {{"base", &base}, {"grey", &grey}, {"conv", &grey}, {"half", &half}};
  const Json exposure = {{"type", "exposure"}, {"exposure", 1}};
  const auto adjustment = [](const std::string& id, const Json& settings, bool clipped, double opacity = 1.0) {
    return Json{
        {"layer_id", id}, {"kind", "adjustment"}, {"adjustment", settings}, {"clipped", clipped}, {"opacity", opacity}};
  };
  // At half scale the grey covers the middle 4 x 4 pixels of the 8 x 8 canvas, columns and rows 2
  // to 5. So pixel (0, 0) shows the base and pixel (4, 4) shows the grey.
  const Json small_grey = layer("grey", {{"scale", 0.5}});
  struct Case {
    const char* name;
    Json layers;
    Pixel corner;
    Pixel centre;
  };
  // An exposure of 1 doubles a channel: 100 becomes 200, and 128 would become 256 and stops at
  // 255. At opacity 0.5 the result lies halfway between 100 and 200, at 150. Alpha convert takes
  // an opaque source's grey level as the new alpha, 128, or 255 - 128 = 127 when inverted. A
  // source with transparency gives its own alpha instead, 64 here, although its colour is black.
  // An alpha convert with no source is ignored rather than refused, even without skip_missing.
  const std::vector<Case> cases = {
      {"clipped exposure changes only the layer beneath",
       Json::array({layer("base"), small_grey, adjustment("adj", exposure, true)}),
       {100, 0, 0, 255},
       {255, 255, 255, 255}},
      {"unclipped exposure changes everything",
       Json::array({layer("base"), small_grey, adjustment("adj", exposure, false)}),
       {200, 0, 0, 255},
       {255, 255, 255, 255}},
      {"half-strength unclipped exposure",
       Json::array({layer("base"), adjustment("adj", exposure, false, 0.5)}),
       {150, 0, 0, 255},
       {150, 0, 0, 255}},
      {"opaque grey alpha convert",
       Json::array({layer("base"), adjustment("conv", {{"type", "alpha_convert"}}, false)}),
       {100, 0, 0, 128},
       {100, 0, 0, 128}},
      {"inverted",
       Json::array({layer("base"), adjustment("conv", {{"type", "alpha_convert"}, {"invert", true}}, false)}),
       {100, 0, 0, 127},
       {100, 0, 0, 127}},
      {"clipped alpha convert re-draws its base",
       Json::array({layer("base"), adjustment("conv", {{"type", "alpha_convert"}}, true)}),
       {100, 0, 0, 128},
       {100, 0, 0, 128}},
      {"an alpha source gives its alpha",
       Json::array({layer("base"), adjustment("half", {{"type", "alpha_convert"}}, false)}),
       {100, 0, 0, 64},
       {100, 0, 0, 64}},
      {"no source does nothing",
       Json::array({layer("base"), adjustment("none", {{"type", "alpha_convert"}}, false)}),
       {100, 0, 0, 255},
       {100, 0, 0, 255}},
  };
  for (const Case& c : cases) {
    const PixelArray out = render_composite(state_of(c.layers), sources);
    EXPECT_EQ(at(out, 0, 0), c.corner) << c.name;
    EXPECT_EQ(at(out, 4, 4), c.centre) << c.name;
  }
}

TEST(RenderComposite, ShadowAndGlow) {
  // A white stripe in the five left columns of a 20 x 10 canvas.
  PixelArray stripe = box(20, 10, {255, 255, 255, 0});
  for (int y = 0; y < 10; ++y) {
    for (int x = 0; x < 5; ++x) stripe.row(y)[4 * x + 3] = 255;
  }
  // An offset of 0.1 on a canvas 20 pixels wide is 2 pixels, so the shadow falls on columns 2 to
  // 6. With no blur its edges stay hard, and the colour's last two digits, cc, give alpha 204.
  const Json shadow = {{"shadow_enabled", true},
                       {"shadow_blur", 0},
                       {"shadow_offset_x", 0.1},
                       {"shadow_offset_y", 0},
                       {"shadow_color", "#000000cc"}};
  const PixelArray shadowed = render_composite(
      state_of(Json::array({layer("s", {{"effects", shadow}})}), {0, 0, 0, 0}, 20, 10), {{"s", &stripe}});
  for (int x = 0; x < 20; ++x) {
    // The opaque stripe hides the shadow in columns 2 to 4, which leaves just columns 5 and 6 in
    // shadow.
    const Pixel expected = x < 5 ? Pixel{255, 255, 255, 255} : x < 7 ? Pixel{0, 0, 0, 204} : Pixel{0, 0, 0, 0};
    EXPECT_EQ(at(shadowed, x, 5), expected) << x;
  }

  // Glow under a faint layer: alpha 0.2 becomes 1 - 0.8^4 = 0.5904.
  const PixelArray faint = box(8, 8, {255, 255, 255, 51});
  const Json glow = {{"glow_enabled", true}, {"glow_radius", 0.01}, {"glow_intensity", 4}, {"glow_color", "#ff0000ff"}};
  const PixelArray glowing =
      render_composite(state_of(Json::array({layer("g", {{"effects", glow}})})), {{"g", &faint}});
  // The layer has alpha 51 / 255 = 0.2 and lies over the glow's 0.5904, which gives 0.2 + 0.8 *
  // 0.5904 = 0.6723, or 171. Blue and green come from the white layer alone: 0.2 / 0.6723 of 255
  // is 76. Red is full in both, so it stays 255.
  EXPECT_EQ(at(glowing, 4, 4), (Pixel{76, 76, 255, 171}));

  // The colour's own alpha, 80 in hex or 128, scales the strengthened mask: 0.5904 * 128 / 255 is
  // about 0.296. Samples are in blue, green, red, alpha order, so index 3 is the first pixel's
  // alpha and index 2 its red.
  const FloatImage effect = effect_image(std::vector<double>(64, 0.2), "#ff000080", 0.0, 8, 8, {.intensity = 4});
  EXPECT_NEAR(effect.samples[3], (1.0 - std::pow(0.8, 4)) * 128.0 / 255.0, 1e-12);
  EXPECT_EQ(effect.samples[2], 1.0);
  // The mask needs one value per pixel. 63 values for 8 x 8 are refused instead of being read past
  // their end.
  EXPECT_THROW(effect_image(std::vector<double>(63, 0.2), "#ff0000ff", 0.0, 8, 8), ValueError);
}

TEST(RenderComposite, SixteenBitSourcesKeepTheirHighByte) {
  const PixelArray deep = box(8, 8, {32768, 32768, 32768, 65535}, 16);
  const PixelArray out = render_composite(state_of(Json::array({layer("d")})), {{"d", &deep}});
  // 32768 is 0x8000 and 65535 is 0xffff, so the high bytes are 128 and 255.
  EXPECT_TRUE(uniform(out, {128, 128, 128, 255}));
  EXPECT_EQ(out.bit_depth(), 8);
}

TEST(RenderComposite, DirectPathOnlyForAnOpaqueTopImageAlone) {
  PixelArray photo = box(8, 8, {1, 2, 3, 255});
  // Byte 5 of the row is the green of pixel 1. One odd byte makes a shifted or flipped copy show
  // up in the comparison, and it leaves every alpha at 255.
  photo.row(3)[5] = 77;
  const LayerSources sources = {{"p", &photo}};
  const PixelArray out = render_composite(state_of(Json::array({layer("p")})), sources);
  // The sizes must match before memcmp, which would otherwise read past the shorter array.
  ASSERT_EQ(out.size_bytes(), photo.size_bytes());
  EXPECT_EQ(std::memcmp(out.data(), photo.data(), photo.size_bytes()), 0);
  EXPECT_EQ(direct_opaque_identity_source(state_of(Json::array({layer("p")})), sources), &photo);

  const Json perspective =
      Json::array({Json::array({0.1, 0}), Json::array({1, 0}), Json::array({1, 1}), Json::array({0, 1})});
  // Each of these alone is enough to lose the direct source. That includes a mask that is disabled
  // and has no strokes: its presence counts, not its effect.
  const std::vector<Json> disabling = {
      {{"perspective", perspective}},
      {{"mask", {{"enabled", false}, {"strokes", Json::array()}}}},
      {{"effects", {{"shadow_enabled", true}}}},
      {{"opacity", 0.99}},
      {{"blend_mode", "multiply"}},
      {{"x", 0.25}},
  };
  for (const Json& change : disabling) {
    EXPECT_EQ(direct_opaque_identity_source(state_of(Json::array({layer("p", change)})), sources), nullptr) << change;
  }
  PixelArray holed = box(8, 8, {1, 2, 3, 255});
  // Only the very last pixel falls short of opaque, and by a single step, so a scan that stops
  // early or samples the image would miss it.
  holed.row(7)[4 * 7 + 3] = 254;
  EXPECT_EQ(direct_opaque_identity_source(state_of(Json::array({layer("p")})), {{"p", &holed}}), nullptr);
  // The ordinary path still has to return the exact source bytes for an unscaled layer over a
  // transparent canvas.
  EXPECT_EQ(at(render_composite(state_of(Json::array({layer("p")})), {{"p", &holed}}), 7, 7), (Pixel{1, 2, 3, 254}));
  // Hidden layers above do not count; an adjustment on top does.
  EXPECT_EQ(
      direct_opaque_identity_source(state_of(Json::array({layer("p"), layer("q", {{"visible", false}})})), sources),
      &photo);
  const Json adjustment = {{"layer_id", "a"}, {"kind", "adjustment"}, {"adjustment", {{"type", "exposure"}}}};
  EXPECT_EQ(direct_opaque_identity_source(state_of(Json::array({layer("p"), adjustment})), sources), nullptr);
}

TEST(RenderComposite, StretchedBoardsArePlacedWithoutASecondStretch) {
  // The layer is filled in directly and skips from_dict, so the storyboard has to be normalized by
  // hand below.
  Layer board = Layer::with_id("g1");
  board.kind = "storyboard";
  board.storyboard = std::make_shared<const Json>(
      graph::normalize_storyboard({{"frames", Json::array({{{"frame_id", "f1"}, {"title", "Shot"}}})},
                                   {"style", {{"group_background", "#336699ff"}}}}));
  board.scale = 0.5;
  board.stretch = 2.0;
  CompositorState state;
  state.width = 40;
  state.height = 40;
  state.layers.push_back(board);
  const PixelArray out = render_composite(state, {});

  Layer once = board;
  once.stretch = 1.0;
  // The board's surface already contains the stretch: 40 * 0.5 * 2 makes it 40 pixels high.
  // Placing it with the stretch still set would apply the factor twice, which is why the placing
  // copy has stretch 1.
  const PixelArray surface = render_storyboard(board, 40, 40, {}, nullptr);
  EXPECT_EQ(surface.height(), 40);
  // Repeats the renderer's steps by hand: warp the surface, convert it to floats, lay it over an
  // empty canvas, then convert back to bytes.
  const FloatImage expected =
      composite_over(FloatImage(40, 40), to_float_image(warp_layer(surface, once, 40, 40)), BlendMode::normal, 1.0);
  const PixelArray wanted = to_pixels8(expected);
  EXPECT_EQ(std::memcmp(out.data(), wanted.data(), out.size_bytes()), 0);
  // The board fills the full height but only about half the width, so points near the top and
  // bottom edges are opaque while column 2 is empty.
  EXPECT_EQ(at(out, 20, 1)[3], 255);
  EXPECT_EQ(at(out, 20, 38)[3], 255);
  EXPECT_EQ(at(out, 2, 20)[3], 0);
}

TEST(RenderComposite, PaintLayersAndCanvasLimits) {
  // A paint layer without a document draws nothing over the background.
  const Json paint = {{"layer_id", "p"}, {"kind", "paint"}};
  EXPECT_TRUE(uniform(render_composite(state_of(Json::array({paint}), {9, 9, 9, 255}), {}), {9, 9, 9, 255}));

  // A canvas at the limit is refused when its arrays cannot fit the memory.
  RenderOptions tight;
  // 16384 * 16384 pixels at 4 bytes each are exactly 1 GiB, so the 8-bit result alone would use up
  // the allowance.
  tight.available_bytes = std::uint64_t{1} << 30;
  try {
    render_composite(state_of(Json::array(), {1, 1, 1, 255}, 16384, 16384), {}, tight);
    ADD_FAILURE() << "a 16,384-square canvas rendered in 1 GiB";
  } catch (const ValueError& error) {
    // rfind with position 0 tests for a prefix, so the rest of the message may change freely.
    EXPECT_EQ(std::string(error.what()).rfind("The result would be 16384x16384 pixels", 0), 0u) << error.what();
  }
}

TEST(RenderComposite, CancellationStopsBetweenLayers) {
  const PixelArray white = box(8, 8, {255, 255, 255, 128});
  int asked = 0;
  RenderOptions options;
  // The second question throws. A final count of 2 shows that the exception left the renderer at
  // once, without a question for the third layer.
  options.check_cancelled = [&] {
    if (++asked == 2) throw RuntimeError("cancelled");
  };
  EXPECT_THROW(render_composite(state_of(Json::array({layer("a"), layer("b"), layer("c")})),
                                {{"a", &white}, {"b", &white}, {"c", &white}}, options),
               RuntimeError);
  EXPECT_EQ(asked, 2);
}

TEST(RenderComposite, CancellationReachesIntoAGlowsBlur) {
  // One layer: the loop asks before it and after placing it; a third
  // question can only come from inside the glow's wide blur.
  const PixelArray square = box(512, 512, {255, 255, 255, 255});
  // The radius is a quarter of the 512-pixel canvas, 128 pixels. Half scale leaves room around the
  // square for the glow.
  const Json glowing = layer("a", {{"scale", 0.5}, {"effects", {{"glow_enabled", true}, {"glow_radius", 0.25}}}});
  int asked = 0;
  RenderOptions options;
  options.check_cancelled = [&] {
    if (++asked == 3) throw RuntimeError("cancelled");
  };
  EXPECT_THROW(render_composite(state_of(Json::array({glowing}), {0, 0, 0, 255}, 512, 512), {{"a", &square}}, options),
               RuntimeError);
  EXPECT_EQ(asked, 3);
}

TEST(RenderComposite, DrawnTilesGiveTheBoundTilesBytesOneTileAliveAtATime) {
  // Colour boxes at several places, one hidden, one clipped colour
  // adjustment re-drawing the box beneath it, and an unbound image skipped.
  Json layers = Json::array();
  // Neighbouring boxes overlap and are partly transparent, so the order of drawing affects the
  // bytes.
  for (int i = 0; i < 6; ++i) {
    layers.push_back({{"layer_id", "box" + std::to_string(i)},
                      {"kind", "color"},
                      {"x", 0.2 + 0.1 * i},
                      {"scale", 0.3},
                      {"opacity", 0.8},
                      {"visible", i != 2},
                      {"fill", {{"color", i % 2 ? "#3366ccff" : "#cc663380"}}}});
  }
  layers.push_back(layer("missing"));
  layers.push_back({{"layer_id", "adjust"},
                    {"kind", "adjustment"},
                    {"clipped", true},
                    {"adjustment", {{"type", "exposure"}, {"exposure", 1.0}}}});
  const CompositorState state = state_of(layers, {20, 30, 40, 255}, 96, 64);

  std::vector<PixelArray> tiles;
  for (const Layer& each : state.layers) {
    if (each.kind == "color") tiles.push_back(render_color_layer(each, 96, 64));
  }
  // The pointers are taken only after the vector has all its tiles, because growing it would move
  // the elements. The hidden box has a tile as well, which keeps index i in step with the id "box"
  // + i.
  LayerSources bound;
  for (std::size_t i = 0; i < tiles.size(); ++i) bound.emplace("box" + std::to_string(i), &tiles[i]);
  RenderOptions skipping;
  skipping.skip_missing = true;
  const PixelArray expected = render_composite(state, bound, skipping);

  int drawn = 0;
  int alive = 0;
  int most_alive = 0;
  RenderOptions lazy = skipping;
  // Stands in for the bound sources: the renderer asks for a tile when it needs one. The two
  // counters show how many tiles were asked for and how many existed at the same moment.
  lazy.draw_tile = [&](const Layer& each) {
    ++drawn;
    most_alive = std::max(most_alive, ++alive);
    auto tile = std::make_shared<PixelArray>(render_color_layer(each, 96, 64));
    std::uint8_t* data = tile->data();
    // The deleter holds its own reference to the tile, so the pixels live until the last copy of
    // owner is gone, and only then does the count of live tiles drop. The lambda is mutable
    // because it resets its captured pointer.
    const std::shared_ptr<void> owner(tile.get(), [tile, &alive](void*) mutable {
      --alive;
      tile.reset();
    });
    return PixelArray(tile->height(), tile->width(), 8, data, owner);
  };
  const PixelArray actual = render_composite(state, {}, lazy);
  ASSERT_EQ(actual.size_bytes(), expected.size_bytes());
  EXPECT_EQ(std::memcmp(actual.data(), expected.data(), expected.size_bytes()), 0);
  EXPECT_EQ(drawn, 5);  // the hidden box is never drawn
  // The clipped adjustment draws box5 again, yet the total stays at 5 with one tile alive, so that
  // box's tile is used again rather than drawn twice.
  EXPECT_EQ(most_alive, 1);
  EXPECT_EQ(alive, 0);
}

TEST(EstimateRenderCost, WorkGrowsWithLayersEffectsAndStrokesWhileMemoryStaysPerCanvas) {
  const auto state_with = [](const Json& layers, int edge) { return state_of(layers, {0, 0, 0, 255}, edge, edge); };
  Json one = Json::array({{{"layer_id", "c0"}, {"kind", "color"}}});
  Json many = Json::array();
  Json hidden = Json::array();
  // Both stacks have 3000 layers, but in the second only c0 is visible.
  for (int i = 0; i < 3000; ++i) {
    many.push_back({{"layer_id", "c" + std::to_string(i)}, {"kind", "color"}});
    hidden.push_back({{"layer_id", "c" + std::to_string(i)}, {"kind", "color"}, {"visible", i == 0}});
  }
  const RenderCost single = estimate_render_cost(state_with(one, 1024));
  const RenderCost stacked = estimate_render_cost(state_with(many, 1024));
  // The bound is 2000 rather than 3000 because the work done once per canvas does not grow with
  // the layers.
  EXPECT_GT(stacked.operations, 2000 * single.operations);
  EXPECT_DOUBLE_EQ(stacked.peak_bytes, single.peak_bytes);
  // Hidden layers add nothing at all: one visible layer among 3000 costs the same as one alone.
  EXPECT_DOUBLE_EQ(estimate_render_cost(state_with(hidden, 1024)).operations, single.operations);

  // A glow counts its blur's taps: a quarter-canvas radius at 4096 pixels is
  // two orders of magnitude above the layer itself.
  const Json glow = Json::array(
      {{{"layer_id", "g"}, {"kind", "color"}, {"effects", {{"glow_enabled", true}, {"glow_radius", 0.25}}}}});
  const RenderCost wide = estimate_render_cost(state_with(glow, 4096));
  // The first factor is a double because the product, about 2.7e11, does not fit an int.
  EXPECT_GT(wide.operations, 4096.0 * 4096 * 16000);

  // Soft strokes as wide as the surface count their blur over the surface,
  // each; the paint surface adds to the memory.
  Json strokes = Json::array();
  // The start points move down from 0.1 to 0.896, so all 200 strokes differ and stay on the
  // surface.
  for (int i = 0; i < 200; ++i) {
    strokes.push_back(
        {{"points", Json::array({Json::array({0.1, 0.1 + i * 0.004, 1.0}), Json::array({0.9, 0.5, 1.0})})},
         {"size", 2.0},
         {"hardness", 0.0},
         {"render_version", 4}});
  }
  const Json paint = Json::array(
      {{{"layer_id", "p"}, {"kind", "paint"}, {"paint", {{"width", 1024}, {"height", 1024}, {"strokes", strokes}}}}});
  const RenderCost painted = estimate_render_cost(state_with(paint, 1024));
  EXPECT_GT(painted.operations, 200 * 1024.0 * 1024 * 2 * 3000);
  // Both states have a 1024-pixel canvas and one layer, so the extra memory comes from the paint
  // layer.
  EXPECT_GT(painted.peak_bytes, single.peak_bytes);
}

}  // namespace
}  // namespace tessary::creative
