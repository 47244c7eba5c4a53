/*
 * Checks how normalized paint and mask documents become pixels: surface size, dab placement,
 * opacity and hardness, mask combination, work estimates, cancellation and the shared raster
 * cache. The builders make strokes, squares and ribbons, and document passes them through
 * normalize_paint, so nearly all drawing starts from normal form. Exact digests pin whole images,
 * while the smaller tests work out single pixels or counts by hand. Rasters are cached across
 * calls, so a test that counts cancellation checks needs a document that has not been drawn
 * before.
 */
#include "creative/paint_raster.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "creative/paint_document.hpp"
#include "support/pixel_digest.hpp"

namespace tessary::creative {
namespace {

using core::Json;
using image_io::PixelArray;

Json stroke_json(const std::vector<std::array<double, 2>>& points, double size, double opacity = 1.0, int version = 3,
                 const char* mode = "paint") {
  // Pressure is fixed at 1.0, so the width of a dab depends on the size alone.
  Json list = Json::array();
  for (const auto& p : points) list.push_back(Json::array({p[0], p[1], 1.0}));
  Json stroke = {{"mode", mode}, {"color", "#ff0000"}, {"size", size}, {"opacity", opacity}, {"points", list}};
  // Version 1 is expressed by leaving the member out, so a stroke without a version is drawn the
  // legacy way.
  if (version > 1) stroke["render_version"] = version;
  return stroke;
}

Json document(Json strokes, bool mask = false, Json extra = Json::object()) {
  Json raw = {{"width", 1024}, {"height", 1024}, {"strokes", std::move(strokes)}};
  // The extra members are merged last and may replace the canvas size or the strokes. Merging
  // before normalization means that they are clamped and completed like the rest.
  for (auto& [key, value] : extra.items()) raw[key] = value;
  return normalize_paint(raw, mask);
}

// Lists the corners in order around the edge; swapping two neighbours would make a crossed
// outline. Coordinates are fractions of the surface, so 0.5 is column 32 of a surface 64 wide.
Json square(double x0, double y0, double x1, double y1, const char* operation = "add") {
  return {{"operation", operation},
          {"points",
           Json::array({Json::array({x0, y0}), Json::array({x1, y0}), Json::array({x1, y1}), Json::array({x0, y1})})}};
}

// Four bytes per pixel with alpha last, so x = 55 reads byte 223 of the row. Nothing checks the
// range; x and y must lie on the surface.
int alpha_of(const PixelArray& pixels, int x, int y) { return pixels.row(y)[4 * x + 3]; }

int max_alpha(const PixelArray& pixels) {
  int most = 0;
  // Starts at the first alpha byte and steps by whole pixels. An empty array gives 0.
  for (std::size_t i = 3; i < pixels.size_bytes(); i += 4) most = std::max<int>(most, pixels.data()[i]);
  return most;
}

// A wandering version-4 stroke of 30 points.
Json ribbon_json(int seed, double size, double hardness, double opacity, const char* mode, const char* color) {
  Json points = Json::array();
  for (int i = 0; i < 30; ++i) {
    // Dividing by 29, one less than the number of points, makes t run from 0 to 1 inclusive.
    const double t = i / 29.0;
    // x wraps within 0.05..0.95, so a ribbon can jump across the surface: for seed 2 the sum 0.74
    // + 0.5 t passes 1 a little after t = 0.5. y stays within 0.1..0.9 and pressure within
    // 0.3..1.0.
    points.push_back(Json::array({0.05 + 0.9 * std::fmod(0.37 * seed + 0.5 * t, 1.0),
                                  0.5 + 0.4 * std::sin(5.0 * t + seed), 0.3 + 0.7 * std::abs(std::sin(t * 4.0))}));
  }
  return {{"mode", mode},         {"color", color},      {"size", size}, {"opacity", opacity},
          {"hardness", hardness}, {"render_version", 4}, {"taper", 0.3}, {"points", points}};
}

// The drawn bytes of a table of paint and mask documents stay exactly as
// they were: soft and hard ribbons crossing each other, erasing and
// restoring, strokes over translucent and opaque paint, legacy dabs, a
// shape underneath, mask regions. Each must match its pinned digest.
TEST(PaintPixels, DrawnBytesStayPinned) {
  Json soft = Json::array();
  for (int s = 0; s < 24; ++s) {
    // The different moduli mix the properties: s = 5 gives size 0.01, hardness 0.6, opacity 0.6
    // and a painting stroke, while s = 6, 13 and 20 erase. All of it follows from s, so the
    // document is the same on each run.
    soft.push_back(ribbon_json(s, 0.01 + 0.004 * (s % 5), s % 3 == 0 ? 1.0 : 0.3 * (s % 3), 0.35 + 0.05 * (s % 13),
                               s % 7 == 6 ? "erase" : "paint", s % 2 ? "#3366ff" : "#ff8800"));
  }
  Json opaque = Json::array();
  for (int s = 0; s < 12; ++s) opaque.push_back(ribbon_json(s, 0.05, 1.0, 1.0, "paint", s % 2 ? "#ffffff" : "#000000"));
  // The soft erase and restore come after the opaque ribbons, because strokes act in order and
  // these two need paint beneath them.
  opaque.push_back(ribbon_json(3, 0.03, 0.2, 0.9, "erase", "#000000"));
  opaque.push_back(ribbon_json(4, 0.03, 0.0, 0.7, "restore", "#000000"));
  // Copied from the soft ribbons and then extended, so the version 1 and version 3 strokes are
  // drawn on top of the version 4 ones.
  Json legacy = soft;
  legacy.push_back(stroke_json({{0.1, 0.1}, {0.8, 0.9}}, 0.02, 0.5, 1));
  legacy.push_back(stroke_json({{0.9, 0.1}, {0.2, 0.7}, {0.4, 0.2}}, 0.03, 0.6, 3));
  struct Case {
    const char* name;
    Json document;
    bool mask;
    std::array<const char*, 2> digests;  // at 301 x 257 and 640 x 480
  };
  const std::vector<Case> cases = {
      {"soft ribbons",
       document(soft),
       false,
       {"301x257:db41d8c7fec7462c86241a483ac2e4b3d42340ae220473b6d04e3b49a08ec79c",
        "640x480:1263def51c7fd159d85ef9e24ef32f182b1d7d43c10fa671e828d608993e3ee8"}},
      {"opaque, erased and restored",
       document(opaque),
       false,
       {"301x257:f4994d8e41b7addf3651204904e3355a8bd585e75694402bc716209225af8cf7",
        "640x480:1818ee5657993077102f89211419cb36edcf33718464885378432cb9819c1a49"}},
      {"legacy dabs among ribbons",
       document(legacy),
       false,
       {"301x257:333a37d5257caadcc0c1048eaf404ba88d3743ec365e39f39cf855eb979d22b9",
        "640x480:40201c298beb2b79df2f6fb65fb316741b63f1847eba89e1ff75fa21c641d42a"}},
      {"over a shape",
       document(
           soft, false,
           {{"shape", {{"kind", "ellipse"}, {"fill", "#20C040A0"}, {"stroke", "#000000FF"}, {"stroke_width", 0.02}}}}),
       false,
       {"301x257:b3c554eca20ae970fffc657db32515b2052db14583c9d0f4ff0a42e911e0d14f",
        "640x480:939115b092c2bbee6b568fb40ef275b23b72d057fecb33232db0919661a1ac18"}},
      {"mask regions and strokes",
       document(opaque, true,
                {{"regions", Json::array({square(0.1, 0.1, 0.6, 0.7), square(0.3, 0.2, 0.5, 0.4, "subtract")})},
                 {"region_feather", 0.01}}),
       true,
       {"301x257:52b4661bfb5a49e62714d98ad72fff44b925ceb6be9da30ad3f3eb902850c827",
        "640x480:c27569abfee5713a5ba70fcf2b6a6d7c57d3d02a89866402131c8d247747ef8a"}},
  };
  for (const Case& c : cases) {
    // The order must match that of the digests in each case, since the same index k is used for
    // both.
    const std::array<std::pair<int, int>, 2> sizes = {std::pair{301, 257}, std::pair{640, 480}};
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      const auto [width, height] = sizes[k];
      EXPECT_EQ(test::pixel_digest(*paint_pixels(c.document, width, height, c.mask)), c.digests[k])
          << c.name << " at " << width << "x" << height;
    }
  }
}

TEST(PaintImplementationFingerprint, IsSixteenHexCharactersAndStable) {
  const std::string fingerprint = paint_implementation_fingerprint();
  EXPECT_EQ(fingerprint.size(), 16U);
  EXPECT_EQ(fingerprint.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A second call must give the same text; a value that changed between calls could not identify
  // the drawing code.
  EXPECT_EQ(paint_implementation_fingerprint(), fingerprint);
}

TEST(PaintRasterSize, FollowsTheCanvasWidthAndRefusesHugeSurfaces) {
  // The height follows the canvas ratio: 2000 * 512 / 1024 = 1000. 8192 x 8192 is exactly 64 *
  // 1024 * 1024 pixels and still accepted, and a width below one pixel is raised to 1 x 1.
  EXPECT_EQ(paint_raster_size(Json{{"width", 1024}, {"height", 512}}, 2000), (PaintSize{2000, 1000}));
  EXPECT_EQ(paint_raster_size(Json{{"width", 512}, {"height", 512}}, 8192), (PaintSize{8192, 8192}));
  EXPECT_EQ(paint_raster_size(Json{{"width", 512}, {"height", 512}}, 0.5), (PaintSize{1, 1}));
  // 8193 squared passes the pixel limit by one step. The narrow canvas would need a height of 2000
  // * 16384 / 8 = 4,096,000, beyond the edge limit. 1e300 fits no integer type, so it has to be
  // refused while it is still a double.
  for (const auto& [doc, width] :
       std::vector<std::pair<Json, double>>{{Json{{"width", 512}, {"height", 512}}, 8193},
                                            {Json{{"width", 8}, {"height", 16384}}, 2000},
                                            {Json{{"width", 512}, {"height", 512}}, 1e300}}) {
    try {
      paint_raster_size(doc, width);
      // Reached only if nothing was thrown. It records a failure without throwing, so the handler
      // below does not catch it.
      ADD_FAILURE() << width;
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Paint surface exceeds 64 megapixels or a 32,768 pixel edge. Reduce the canvas size or paint layer "
                "aspect ratio.");
    }
  }
}

TEST(StrokeDabs, PlacesDabsByVersion) {
  // One point of a version 3 stroke: one dab of diameter s * (0.2 + 0.8 p).
  const auto one = stroke_dabs(BrushStroke::from_json(stroke_json({{0.5, 0.5}}, 0.1)), 200, 100);
  ASSERT_EQ(one.size(), 1U);
  // The size is a fraction of 100 here, not of the width 200: the diameter is 0.1 * 100 = 10 and
  // the radius 5.
  EXPECT_DOUBLE_EQ(one[0].radius, 5.0);
  // Legacy: 10 px at spacing max(0.5, 0.12 * 10) = 1.2 gives 9 dabs after the first.
  const BrushStroke legacy = BrushStroke::from_json(stroke_json({{0.0, 0.5}, {0.1, 0.5}}, 0.1, 1.0, 1));
  const auto legacy_dabs = stroke_dabs(legacy, 100, 100);
  // 10 / 1.2 is 8.33, rounded up to 9 steps, so there are 10 dabs and the last one falls on the
  // end of the stroke.
  EXPECT_EQ(legacy_dabs.size(), 10U);
  EXPECT_DOUBLE_EQ(legacy_dabs.back().x, 10.0);
  // The count is found apart from the list and must agree with it, because it is what the work
  // estimate is measured against further down.
  EXPECT_EQ(stroke_dab_count(legacy, 100, 100), 10.0);
  // Version 3: distances 0, 0.8, ... then exactly the end.
  const BrushStroke v3 = BrushStroke::from_json(stroke_json({{0.0, 0.5}, {0.1, 0.5}}, 0.1));
  const auto v3_dabs = stroke_dabs(v3, 100, 100);
  // 12 * 0.8 = 9.6 is the last full step before 10, which makes 13 dabs; the end point adds the
  // fourteenth.
  EXPECT_EQ(v3_dabs.size(), 14U);  // 0..12 * 0.8, then 10
  EXPECT_DOUBLE_EQ(v3_dabs.back().x, 10.0);
  EXPECT_EQ(stroke_dab_count(v3, 100, 100), static_cast<double>(v3_dabs.size()));
  EXPECT_TRUE(stroke_dabs(BrushStroke::from_json(stroke_json({}, 0.1)), 100, 100).empty());
}

TEST(PaintPixels, StrokeOpacityBuildsUpOnlyForLegacyStrokes) {
  // The path crosses and nearly retraces itself, so many dabs overlap, which is where the two ways
  // of applying opacity differ.
  const std::vector<std::array<double, 2>> zigzag = {{0.1, 0.5}, {0.9, 0.5}, {0.1, 0.52}, {0.9, 0.1}, {0.1, 0.9}};
  const auto legacy = paint_pixels(document(Json::array({stroke_json(zigzag, 0.05, 0.5, 1)})), 128, 128);
  // Legacy dabs are laid over each other one by one: at opacity 0.5, two give 0.75 and three
  // 0.875, about 223 of 255.
  EXPECT_GT(max_alpha(*legacy), 200);
  for (const int version : {2, 3, 4}) {
    const auto once = paint_pixels(document(Json::array({stroke_json(zigzag, 0.05, 0.5, version)})), 128, 128);
    // Later versions apply the opacity once to the whole stroke, so overlaps stay at 0.5 * 255 =
    // 127.5, which may round either way.
    EXPECT_LE(max_alpha(*once), 128) << version;
    EXPECT_GE(max_alpha(*once), 127) << version;
  }
}

TEST(PaintPixels, HardnessShapesTheDabFalloff) {
  // One dab of radius 10 centred on pixel (50, 50); alpha at distance 5 and 9
  // (0.505 * 100 lands a hair past 50.5, so 25.5 falls just below its tie).
  struct Case {
    double hardness;
    int at_half;
    int at_nine_tenths;
  };
  // Hardness is the share of the radius that stays full; beyond it, alpha falls in a straight line
  // to zero at the edge. With hardness 0.5, distance 9 gives (10 - 9) / (10 - 5) = 0.2, or 51.
  // With hardness 0, distance 5 gives 127.5, drawn as 128.
  for (const Case& c : {Case{1.0, 255, 255}, Case{0.0, 128, 25}, Case{0.5, 255, 51}}) {
    Json stroke = stroke_json({{0.505, 0.505}}, 0.2, 1.0, 1);
    stroke["hardness"] = c.hardness;
    const auto drawn = paint_pixels(document(Json::array({stroke})), 100, 100);
    EXPECT_EQ(alpha_of(*drawn, 55, 50), c.at_half) << c.hardness;
    EXPECT_EQ(alpha_of(*drawn, 59, 50), c.at_nine_tenths) << c.hardness;
    // Column 61 is 11 pixels from the centre, outside the radius of 10, so no hardness may reach
    // it.
    EXPECT_EQ(alpha_of(*drawn, 61, 50), 0) << c.hardness;
  }
}

TEST(MaskAlpha, FeatheringSoftensTheEdge) {
  const int w = 100;
  // The same half-plane is softened in two ways, by the feather of its regions and by that of the
  // whole mask. Either must blur the edge at column 50 and leave columns 5 and 95 untouched.
  for (const Json& extra : {Json{{"regions", Json::array({square(0, 0, 0.5, 1)})}, {"region_feather", 0.05}},
                            Json{{"regions", Json::array({square(0, 0, 0.5, 1)})}, {"feather", 0.05}}}) {
    const auto alpha = resolved_mask_alpha(document(Json::array(), true, extra), w, w);
    EXPECT_NEAR(alpha[50 * w + 5], 1.0, 1e-6);
    EXPECT_GT(alpha[50 * w + 50], 0.2);
    EXPECT_LT(alpha[50 * w + 50], 0.8);
    // Column 53 lies outside the region, so a value above zero shows that the blur spreads
    // outwards and does not only fade the inside.
    EXPECT_GT(alpha[50 * w + 53], 0.0);
    EXPECT_NEAR(alpha[50 * w + 95], 0.0, 1e-6);
  }
}

TEST(PaintPixels, EraseRemovesShapeAndStrokes) {
  const Json shape = {{"kind", "rectangle"}, {"fill", "#00ff00ff"}, {"stroke", "#000000ff"}, {"stroke_width", 0}};
  // 0.2 of 100 pixels is a band 20 wide around row 50, covering about rows 40 to 60. Row 10 keeps
  // the shape and row 50 loses it, which also shows that the shape lies under the strokes.
  const Json erase = stroke_json({{0.0, 0.5}, {1.0, 0.5}}, 0.2, 1.0, 3, "erase");
  const auto drawn = paint_pixels(document(Json::array({erase}), false, {{"shape", shape}}), 100, 100);
  EXPECT_EQ(alpha_of(*drawn, 50, 10), 255);
  EXPECT_EQ(drawn->row(10)[4 * 50 + 1], 255);
  EXPECT_EQ(alpha_of(*drawn, 50, 50), 0);
}

TEST(MaskAlpha, RegionsInvertAndBaseCombination) {
  const int w = 64;
  const int h = 32;
  auto at = [&](const std::vector<double>& alpha, int x, int y) { return alpha[y * w + x]; };
  // Disabled takes precedence over invert: the mask is all ones, not all zeros.
  const Json disabled = document(Json::array(), true, {{"enabled", false}, {"invert", true}});
  EXPECT_EQ(resolved_mask_alpha(disabled, w, h), std::vector<double>(w * h, 1.0));
  // A mask with no strokes and no regions selects everything, so inverting it selects nothing.
  const Json inverted = document(Json::array(), true, {{"invert", true}});
  EXPECT_EQ(resolved_mask_alpha(inverted, w, h), std::vector<double>(w * h, 0.0));

  // On 64 x 32 the hole spans columns 6.4 to 19.2 and rows 8 to 24. Pixel (12, 16) lies in it, (2,
  // 2) in the half but outside the hole, and (50, 16) beyond the half, which ends at column 32.
  const Json halves =
      document(Json::array(), true,
               {{"regions", Json::array({square(0, 0, 0.5, 1), square(0.1, 0.25, 0.3, 0.75, "subtract")})}});
  const auto cut = resolved_mask_alpha(halves, w, h);
  EXPECT_EQ(at(cut, 2, 2), 1.0);
  EXPECT_EQ(at(cut, 12, 16), 0.0);  // the hole
  EXPECT_EQ(at(cut, 50, 16), 0.0);

  // The square lies wholly off the surface, so the mask itself is 0 everywhere while the base is
  // 1. Hence subtract gives 1 - 0 = 1, intersect 0 and add 1, the same at each pixel.
  const Json outside = Json::array({square(2, 2, 2.5, 2.5)});
  const Json everything = Json::object({{"strokes", Json::array()}});
  for (const auto& [combine, expected] :
       std::vector<std::pair<const char*, double>>{{"subtract", 1.0}, {"intersect", 0.0}, {"add", 1.0}}) {
    const Json combined =
        document(Json::array(), true, {{"regions", outside}, {"base", everything}, {"combine", combine}});
    EXPECT_EQ(resolved_mask_alpha(combined, w, h), std::vector<double>(w * h, expected)) << combine;
  }
}

TEST(MaskAlpha, DeepBaseChainsAreRefusedWithoutRecursion) {
  // Built by hand, skipping normalization: 100,000 nested bases.
  Json chain = {{"strokes", Json::array()}};
  for (int i = 0; i < 100000; ++i) {
    Json outer = {{"strokes", Json::array()}, {"combine", "add"}};
    // Moving the chain in keeps each pass cheap; a copy would duplicate all levels built so far
    // and recurse through them.
    outer["base"] = std::move(chain);
    chain = std::move(outer);
  }
  EXPECT_THROW(resolved_mask_alpha(chain, 8, 8), ValueError);
  EXPECT_THROW(paint_pixels(chain, 8, 8, true), ValueError);
  // Tear the chain down iteratively too.
  while (chain.contains("base")) {
    // The inner chain is taken out before its owner is overwritten, so each pass releases a single
    // level.
    Json inner = std::move(chain["base"]);
    chain = std::move(inner);
  }
}

TEST(LayerSourceEdits, MaskScalesTheSourceAlpha) {
  // Height comes before width: 32 rows of 64 columns, which is why column 40 is valid below.
  PixelArray source(32, 64, 8);
  for (std::size_t i = 0; i < source.size_bytes(); ++i) source.data()[i] = i % 4 == 3 ? 200 : 90;
  Layer layer = Layer::with_id("a");
  const PixelArray plain = layer_source_edits(layer, source);
  EXPECT_EQ(alpha_of(plain, 40, 10), 200);
  layer.mask =
      std::make_shared<const Json>(document(Json::array(), true, {{"regions", Json::array({square(0, 0, 0.5, 1)})}}));
  const PixelArray masked = layer_source_edits(layer, source);
  EXPECT_EQ(alpha_of(masked, 10, 10), 200);
  EXPECT_EQ(alpha_of(masked, 40, 10), 0);
  // Only alpha is scaled. The colour bytes stay at 90 even where the pixel has become fully
  // transparent.
  EXPECT_EQ(masked.row(10)[4 * 40], 90);
}

TEST(PaintPixels, RefusesTooManyDabsAndChecksCancellation) {
  // Legacy strokes with a tiny brush swinging across the surface ask for
  // billions of dabs: refused before anything is drawn.
  std::vector<std::array<double, 2>> swings;
  // Each swing crosses 5 * 8192 = 40,960 pixels on both axes, about 57,900 along the diagonal. At
  // the least spacing of 0.5 that is some 115,800 dabs, and 19,999 swings make over two billion.
  // 20,000 points are still within the cap for one stroke, so normalization accepts the document.
  for (int i = 0; i < 20000; ++i) swings.push_back(i % 2 ? std::array<double, 2>{3, 3} : std::array<double, 2>{-2, -2});
  try {
    paint_pixels(document(Json::array({stroke_json(swings, 0.0001, 1.0, 1)})), 8192, 8192);
    ADD_FAILURE() << "drawn";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "Paint is too detailed to render; simplify its strokes");
  }

  // About 200,000 dabs, mostly off the surface: the check runs between
  // strokes and every 65,536 dabs, and a cancellation stops the drawing.
  std::vector<std::array<double, 2>> offscreen;
  // Each pass is 3 * 512 = 1,536 pixels long, or 3,072 dabs at the spacing of 0.5; 67 passes make
  // 205,824.
  for (int i = 0; i < 68; ++i) offscreen.push_back({-1.0, i % 2 ? 2.0 : -1.0});
  const Json doc =
      document(Json::array({stroke_json({{0.5, 0.5}}, 0.01, 1.0, 1), stroke_json(offscreen, 0.001, 1.0, 1)}));
  int checks = 0;
  paint_pixels(doc, 512, 512, false, [&] { ++checks; });
  // One check for each of the two strokes, and 205,824 / 65,536 = 3.14 gives three more within the
  // long one.
  EXPECT_EQ(checks, 2 + 3);
  // A document of its own, so the raster already cached for doc cannot answer the request before
  // any check is made.
  const Json other = document(Json::array({stroke_json(offscreen, 0.001, 0.5, 1)}));
  int calls = 0;
  // The first check comes at the start of the stroke and the second after 65,536 dabs, so the
  // exception is thrown in the middle of the drawing and must reach the caller.
  EXPECT_THROW(paint_pixels(other, 512, 512, false,
                            [&] {
                              if (++calls == 2) throw std::runtime_error("cancelled");
                            }),
               std::runtime_error);
  EXPECT_EQ(calls, 2);
  // The cancelled raster was not cached.
  calls = 0;
  // A raster taken from the cache would not run through the checks again, so several calls show
  // that the document was drawn anew.
  paint_pixels(other, 512, 512, false, [&] { ++calls; });
  EXPECT_GT(calls, 1);
}

TEST(PaintPixels, HugeDabsAskForCancellationWithinTheirStroke) {
  // Few dabs, each nearly the whole surface: the check comes every 16
  // megapixels of dabs, not only between strokes.
  const Json doc = document(Json::array({stroke_json({{-2.0, 0.5}, {3.0, 0.5}}, 2.0, 1.0, 1)}));
  // The diameter is 1,024 pixels and the spacing 122.88, so a path of 2,560 pixels needs only 22
  // dabs. That is far below 65,536, so a second check can come only from the area drawn.
  int checks = 0;
  paint_pixels(doc, 512, 512, false, [&] { ++checks; });
  EXPECT_GE(checks, 2);
}

TEST(PaintOperations, CountDabsRibbonsBlursAndDisabledMasks) {
  // A soft ribbon as wide as the surface counts at least its blur.
  const Json ribbon = {{"points", Json::array({Json::array({0.2, 0.5, 1.0}), Json::array({0.8, 0.5, 1.0})})},
                       {"size", 2.0},
                       {"hardness", 0.0},
                       {"render_version", 4}};
  // The radius is 2.0 * 512 / 2 = 512 pixels, and a fully soft stroke is blurred with 0.38 of it,
  // about 194.6.
  const double sigma = 2.0 * 512 / 2.0 * 0.38;
  EXPECT_GE(paint_operations(document(Json::array({ribbon})), 512, 512), gaussian_blur_operations(sigma, 512, 512));
  // Dabs count their squares, at most the surface each.
  const Json dabs = document(Json::array({stroke_json({{-2.0, 0.5}, {3.0, 0.5}}, 2.0, 1.0, 1)}));
  const BrushStroke read = BrushStroke::from_json(dabs["strokes"][0]);
  // A dab's square would be 1,024 pixels wide but is cut to the surface, so the 22 dabs count at
  // least 22 * 512 * 512 operations.
  EXPECT_GE(paint_operations(dabs, 512, 512), stroke_dab_count(read, 512, 512) * 512.0 * 512);
  // A disabled mask is a plane of ones whatever it holds.
  Json disabled = document(Json::array({ribbon}), true);
  // Switched off after normalization, with the costly ribbon still inside, so an estimate that
  // looked at the strokes would come out far higher than 262,144.
  disabled["enabled"] = false;
  EXPECT_DOUBLE_EQ(paint_operations(disabled, 512, 512, true), 512.0 * 512);
}

TEST(PaintPixels, CacheIsSharedAcrossThreads) {
  std::vector<Json> docs;
  // The documents differ only in where the stroke starts, so their rasters have the same size and
  // a mix-up in the cache would show in the bytes alone.
  for (int i = 0; i < 4; ++i) docs.push_back(document(Json::array({stroke_json({{0.1 * i, 0.2}, {0.9, 0.8}}, 0.05)})));
  std::vector<std::shared_ptr<const PixelArray>> results(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Eight threads share four documents, so two of them ask for the same raster at about the same
    // time. Each writes its own slot of a vector sized beforehand.
    threads.emplace_back([&, t] { results[t] = paint_pixels(docs[t % 4], 200, 100); });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) {
    const auto again = paint_pixels(docs[t % 4], 200, 100);
    // An assertion, because the comparison below reads this many bytes from both arrays and must
    // not run past the shorter one.
    ASSERT_EQ(again->size_bytes(), results[t]->size_bytes());
    EXPECT_EQ(std::memcmp(again->data(), results[t]->data(), again->size_bytes()), 0) << t;
  }
  // Guards against a cache that answers each document with the same raster, which the comparisons
  // above would not notice.
  EXPECT_NE(std::memcmp(results[0]->data(), results[1]->data(), results[0]->size_bytes()), 0);
  // A mask of the same document is a different raster.
  EXPECT_NE(paint_pixels(docs[0], 200, 100, true)->data(), paint_pixels(docs[0], 200, 100, false)->data());
}

}  // namespace
}  // namespace tessary::creative
