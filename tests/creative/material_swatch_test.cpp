/*
 * Checks that loosely typed material settings and colours are brought to one normal form, and that
 * swatches rendered from them keep their size, alpha and byte-for-byte guarantees. Settings go as
 * JSON text through material_json into the normalizer, while the render tests hand raw settings
 * and a colour to the renderer and read back flat RGBA bytes. Expected refusals run inside
 * outcome_of, which yields an error type and message that can be compared as one value. The tests
 * share no state, so they can run in any order.
 */
#include "creative/material_swatch.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/deep_json.hpp"
#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using test::Outcome;
using test::outcome_of;

core::Json material_json(std::string_view text) { return core::parse_json(text); }

TEST(MaterialSwatch, SettingsTable) {
  // Each row gives raw settings and the full record they must become. Glossiness is clamped to
  // 0..1 and rounded to two decimals ("0.255" gives 0.26), rotation to -180..180 and one decimal
  // (24.25 gives 24.3). A value that cannot be read takes the default of the chosen material, so
  // "shiny" on plastic gives 0.58, not the 0.72 of metallic.
  const struct {
    const char* settings;
    MaterialSettings expected;
  } cases[] = {
      {"null", {"cylinder", "metallic", 0.72, 18.0}},
      {"[1, 2]", {"cylinder", "metallic", 0.72, 18.0}},
      {R"({"material": "Glass", "shape": "5 coins"})", {"coins", "glass", 0.86, 18.0}},
      {R"({"material": " RUBBER ", "shape": "five_coins"})", {"coins", "rubber", 0.16, 18.0}},
      {R"({"material": "wood", "shape": "sphere"})", {"cylinder", "metallic", 0.72, 18.0}},
      {R"({"material_preset": "plastic", "shape": "Cube"})", {"cube", "plastic", 0.58, 18.0}},
      // A present material wins even when null.
      {R"({"material": null, "material_preset": "glass"})", {"cylinder", "metallic", 0.72, 18.0}},
      {R"({"material": "glass", "glossiness": "0.255"})", {"cylinder", "glass", 0.26, 18.0}},
      {R"({"glossiness": 1.7, "rotation": 200})", {"cylinder", "metallic", 1.0, 180.0}},
      {R"({"glossiness": -3, "rotation": -200})", {"cylinder", "metallic", 0.0, -180.0}},
      {R"({"material": "plastic", "glossiness": "shiny", "rotation": "spin"})", {"cylinder", "plastic", 0.58, 18.0}},
      {R"({"glossiness": true, "rotation": [1]})", {"cylinder", "metallic", 0.72, 18.0}},
      {R"({"glossiness": "nan", "rotation": "inf"})", {"cylinder", "metallic", 0.72, 18.0}},
      {R"({"rotation": -12.345})", {"cylinder", "metallic", 0.72, -12.3}},
      {R"({"rotation": " 24.25 "})", {"cylinder", "metallic", 0.72, 24.3}},
  };
  for (const auto& c : cases) {
    const MaterialSettings got = normalize_material_settings_record(material_json(c.settings));
    EXPECT_EQ(got.shape, c.expected.shape) << c.settings;
    EXPECT_EQ(got.material, c.expected.material) << c.settings;
    // Compared to within a few units in the last place, so the check is on the rounded decimal and
    // not on how the rounding was computed.
    EXPECT_DOUBLE_EQ(got.glossiness, c.expected.glossiness) << c.settings;
    EXPECT_DOUBLE_EQ(got.rotation, c.expected.rotation) << c.settings;
  }
  // Called without an argument, the normalizer gives the same record as for null. Comparing text
  // also pins the member order and that a whole rotation is written as 18.0.
  EXPECT_EQ(core::to_compact_json(normalize_material_settings_record().to_json()),
            R"({"shape":"cylinder","material":"metallic","glossiness":0.72,"rotation":18.0})");
  const std::vector<MaterialSettings> presets = material_preset_records();
  // An assertion rather than an expectation, because presets[3] is read further down and would be
  // out of range in a shorter list.
  ASSERT_EQ(presets.size(), 4u);
  for (std::size_t i = 0; i < presets.size(); ++i) {
    EXPECT_EQ(presets[i].material, MATERIAL_PRESETS[i]);
    // A preset must survive normalization unchanged; otherwise choosing one and normalizing its
    // stored form would alter it.
    EXPECT_EQ(normalize_material_settings_record(presets[i].to_json()), presets[i]);
  }
  EXPECT_EQ(presets[3], (MaterialSettings{"coins", "rubber", 0.16, -12.0}));

  // Three digits are doubled one by one (abc becomes AABBCC), outer spaces and repeated hashes are
  // dropped, and letters come out in upper case. A wrong digit count, a non-hex letter or a null
  // gives the default #D6A247.
  const struct {
    core::Json colour;
    const char* expected;
  } colours[] = {{"abc", "#AABBCC"},        {" ##d6a247 ", "#D6A247"}, {"#12345", "#D6A247"}, {"", "#D6A247"},
                 {core::Json(), "#D6A247"}, {"#GGHHII", "#D6A247"},    {"0f0f0f", "#0F0F0F"}};
  for (const auto& c : colours) EXPECT_EQ(normalize_base_color(c.colour), c.expected) << c.colour.dump();
  // Settings and colours nested 100,000 deep fall back like any other.
  const auto nested = [] { return test::nested_json_list("glass", 100000); };
  // The members exist before the deep values move in, so the object never
  // grows (and copies) while it holds one.
  core::Json record = {{"material", nullptr}, {"shape", nullptr}, {"glossiness", nullptr}};
  // The temporary is moved into the member. Copying it instead would recurse once per nesting
  // level and could exhaust the stack at this depth.
  record["material"] = nested();
  record["shape"] = nested();
  record["glossiness"] = nested();
  EXPECT_EQ(normalize_material_settings_record(record), MaterialSettings{});
  EXPECT_EQ(normalize_base_color(record["shape"]), "#D6A247");
}

TEST(MaterialSwatch, EnvironmentLookups) {
  // Four directions of three numbers each: up, up again with length 5, sideways, and the zero
  // vector. The shape 2 x 2 x 3 accounts for all 12 values.
  const std::vector<double> up = {0, 1, 0, 0, 5, 0, 1, 0, 0, 0, 0, 0};
  const std::vector<std::int64_t> shape = {2, 2, 3};
  const std::vector<float> colours = sample_studio_environment(up, shape);
  ASSERT_EQ(colours.size(), 12u);
  // Length does not matter; a zero direction still gives a colour.
  EXPECT_EQ(std::vector<float>(colours.begin(), colours.begin() + 3),
            std::vector<float>(colours.begin() + 3, colours.begin() + 6));
  // Dividing the zero vector by its own length would give NaN, which the finite check would catch.
  for (float c : colours) EXPECT_TRUE(std::isfinite(c) && c > 0.0f);
  // The product 4 * 3 * 1 is still 12, so the count of values is right and only the last axis can
  // cause the refusal.
  const std::vector<std::int64_t> wrong = {4, 3, 1};
  EXPECT_EQ(outcome_of([&] { sample_studio_environment(up, wrong); }),
            (Outcome{"ValueError", "Studio environment directions must end in three channels"}));
  const std::vector<double> pairs = {0, 1, 0, 1};
  const std::vector<std::int64_t> two = {2, 2};
  EXPECT_EQ(outcome_of([&] { sample_studio_environment(pairs, two); }),
            (Outcome{"ValueError", "Studio environment directions must end in three channels"}));
}

TEST(MaterialSwatch, SizeAndSupersampleRefusals) {
  // Each row breaks one rule only, so the message shows which check refused it. Sizes 15 and 1025
  // lie just outside the accepted range.
  const struct {
    std::int64_t size;
    std::int64_t supersample;
    const char* message;
  } cases[] = {
      {15, 2, "Material swatch size must be between 16 and 1024"},
      {1025, 1, "Material swatch size must be between 16 and 1024"},
      {-16, 1, "Material swatch size must be between 16 and 1024"},
      {64, 3, "Material swatch supersample must be 1 or 2"},
      {64, 0, "Material swatch supersample must be 1 or 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_of([&] { render_material_swatch_rgba(core::Json(), "#D6A247", c.size, c.supersample); }),
              (Outcome{"ValueError", c.message}))
        << c.size << " x" << c.supersample;
  }
  // The smallest accepted size gives 16 * 16 pixels of four bytes, 1,024 bytes in all.
  EXPECT_EQ(render_material_swatch_rgba(core::Json(), "#D6A247", 16, 1).size(), 16u * 16u * 4u);
}

// Alpha values of a swatch, and whether every transparent pixel has colour 0.
std::set<int> alphas_of(const std::vector<std::uint8_t>& rgba, bool& clean) {
  // The set is ordered, so a caller can read the largest alpha from its end.
  std::set<int> out;
  clean = true;
  // Steps over whole RGBA pixels; the length must be a multiple of four, or the alpha read would
  // run past the end.
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    out.insert(rgba[i + 3]);
    if (rgba[i + 3] == 0 && (rgba[i] != 0 || rgba[i + 1] != 0 || rgba[i + 2] != 0)) clean = false;
  }
  return out;
}

TEST(MaterialSwatch, CornersTransparentInteriorsOpaqueGlassBounded) {
  constexpr std::int64_t size = 96;
  for (std::string_view shape : MATERIAL_SHAPES) {
    for (std::string_view material : MATERIAL_PRESETS) {
      const core::Json settings = {{"shape", shape}, {"material", material}};
      const std::string where = std::string(shape) + "/" + std::string(material);
      for (std::int64_t supersample : {1, 2}) {
        // The loops cover each pairing of shape, material and supersample, so the bounds below
        // hold for all of them and not for one chosen swatch.
        const std::vector<std::uint8_t> rgba = render_material_swatch_rgba(settings, "#3366CC", size, supersample);
        for (const auto& [x, y] : {std::pair{0, 0}, std::pair{95, 0}, std::pair{0, 95}, std::pair{95, 95}}) {
          // Rows follow one another without padding: the corner (95, 95) starts at byte (95 * 96 +
          // 95) * 4 = 36,860. The four bytes are summed as int, so the sum is zero only if each of
          // them is.
          const std::size_t at = (static_cast<std::size_t>(y) * size + x) * 4;
          EXPECT_EQ(rgba[at] + rgba[at + 1] + rgba[at + 2] + rgba[at + 3], 0) << where << " " << x << "," << y;
        }
        bool clean = false;
        const std::set<int> alphas = alphas_of(rgba, clean);
        EXPECT_TRUE(clean) << where;
        // A blank image would hold the single alpha 0 and pass the corner and colour checks, so a
        // second value is required.
        EXPECT_GT(alphas.size(), 1u) << where << ": something is drawn";
        if (material == "glass") {
          // The lower bound of 46 holds only with one ray per pixel. With supersampling, an edge
          // pixel averages glass with empty rays and may fall below it, while the upper bound of
          // 209 still holds.
          if (supersample == 1) {
            for (int a : alphas) EXPECT_TRUE(a == 0 || (a >= 46 && a <= 209)) << where << " alpha " << a;
          }
          EXPECT_LE(*alphas.rbegin(), 209) << where;
        } else if (supersample == 1) {
          EXPECT_EQ(alphas, (std::set<int>{0, 255})) << where;
        } else {
          // A block is covered by 0..4 of its rays.
          for (int a : alphas) EXPECT_TRUE(a == 0 || a == 64 || a == 128 || a == 191 || a == 255) << where << " " << a;
          // The levels above are 255 * k / 4 rounded: 63.75, 127.5 and 191.25 become 64, 128 and
          // 191. Some pixel must also have all four rays hit, or the shape would have no solid
          // interior.
          EXPECT_TRUE(alphas.count(255)) << where;
        }
      }
    }
  }
  // The centre of the default cylinder is opaque and in the gold's hue.
  const std::vector<std::uint8_t> gold = render_material_swatch_rgba();
  // Byte offset of pixel (128, 128) in a 256 x 256 image, the size drawn when no arguments are
  // given.
  const std::size_t centre = (128u * 256u + 128u) * 4u;
  EXPECT_EQ(gold[centre + 3], 255);
  EXPECT_GT(gold[centre], gold[centre + 2]);
}

TEST(MaterialSwatch, IdenticalBytesTwiceAndOnEightThreads) {
  const core::Json settings = {{"shape", "coins"}, {"material", "glass"}, {"rotation", 33.3}};
  // The last argument is 1 here, 5 below and left out in the threads; the bytes must not depend on
  // it.
  const std::vector<std::uint8_t> reference = render_material_swatch_rgba(settings, "#A0522D", 128, 2, 1);
  EXPECT_EQ(render_material_swatch_rgba(settings, "#A0522D", 128, 2, 1), reference);
  EXPECT_EQ(render_material_swatch_rgba(settings, "#A0522D", 128, 2, 5), reference);
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them. The index t is captured by value because the loop goes on changing it.
  std::vector<std::vector<std::uint8_t>> results(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] { results[t] = render_material_swatch_rgba(settings, "#A0522D", 128, 2); });
  }
  // All threads must be joined before the results are read; the join makes their writes visible
  // here.
  for (std::thread& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, reference);
  // The largest swatch renders whole.
  EXPECT_EQ(render_material_swatch_rgba(core::Json(), "#fff", MAX_RENDER_EDGE, 2).size(), 1024u * 1024u * 4u);
}

}  // namespace
}  // namespace tessary::creative
