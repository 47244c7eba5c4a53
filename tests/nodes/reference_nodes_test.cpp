/*
 * Checks how user input becomes reference collections, merged prompts and LoRA values, first
 * through plain helper functions and then through the node handlers. Tables cover colour parsing,
 * grid layout, prompt merging and LoRA values without touching any image store. The reference
 * tests write real picture files, send parameters and connected inputs through the fixture's run,
 * and read back the collection and the optional bundled preview. The canvas sizes and fill colours
 * expected there follow from the grid and colour rules in the tables, so a change to either rule
 * shows up in both places.
 */
#include "nodes/reference_nodes.hpp"

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "core/value_shapes.hpp"
#include "image_io/image_store.hpp"
#include "support/node_handler_support.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

namespace fs = std::filesystem;
using core::Json;
using core::Value;
using image_io::ImageResult;
using test::params_of;

// Outer spaces and leading hashes are dropped, three digits are doubled, and longer texts are read
// as two-digit pairs. "  ##17191f " becomes 17, 19 and 1f, which is 23, 25, 31. A text that gives
// no colour yields nullopt and not black, so the caller can choose its own fallback.
TEST(PreviewColour, HexTextsTable) {
  const struct {
    const char* text;
    std::optional<Rgb> colour;
  } cases[] = {
      {"#fff", Rgb{255, 255, 255}},
      {"fff", Rgb{255, 255, 255}},
      {"  ##17191f ", Rgb{23, 25, 31}},
      {"#ffffff80", Rgb{255, 255, 255}},  // the alpha digits are ignored
      {"12345", Rgb{0x12, 0x34, 0x5}},    // a pair cut short is read as far as it goes
      {"#1234", std::nullopt},            // the blue pair is empty
      {"", std::nullopt},
      {"#", std::nullopt},
      {"-f0000", std::nullopt},  // signs are not hexadecimal digits
      {"+f0000", std::nullopt},
      {" f f f0", std::nullopt},
      {"0x1234", std::nullopt},
      {"ＦＦＦ", std::nullopt},  // full-width digits are not ASCII
      {"AbCdEf", Rgb{0xab, 0xcd, 0xef}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_preview_colour(c.text), c.colour);
  }
}

// With rows at zero or below, the row count is the rounded square root of the image count;
// otherwise it is the given number, capped at the image count. Columns are the count divided by
// the rows, rounded up: 10 images in 4 rows need 3 columns.
TEST(BundledGrid, RowsAndColumnsTable) {
  const struct {
    std::int64_t count, rows, want_rows, want_columns;
  } cases[] = {
      {5, 0, 2, 3},                  // the square root 2.24 rounds to 2
      {2, 0, 1, 2},                  // 1.41 rounds to 1
      {6, 0, 2, 3},                  // 2.449 rounds to 2
      {7, 0, 3, 3},                  // 2.65 rounds to 3
      {1, 0, 1, 1},  {3, 24, 3, 1},  // never more rows than images
      {10, 4, 4, 3}, {4, -3, 2, 2},  // below zero counts as automatic
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " images, rows " + std::to_string(c.rows));
    // The result holds rows first and columns second.
    const auto grid = bundled_grid(c.count, c.rows);
    EXPECT_EQ(grid[0], c.want_rows);
    EXPECT_EQ(grid[1], c.want_columns);
  }
}

// The segment form needs a list with exactly one more segment than there are parts, and then
// alternates segment, part, segment. Any other shape falls back to trimming the parts, dropping
// blank ones and joining the rest with an empty line. With nothing connected there are zero parts,
// so a single segment still fits and becomes the whole text.
TEST(PromptMerger, SegmentsAndFallbackTable) {
  const struct {
    const char* name;
    Json prompts;
    Json segments;
    std::string merged;
  } cases[] = {
      {"segments around two parts", Json::array({"a", "b"}), Json::array({"", " and ", ""}), "a and b"},
      {"two segments fall back", Json::array({"a", "b"}), Json::array({"", ""}), "a\n\nb"},
      {"four segments fall back", Json::array({"a", "b"}), Json::array({"", "", "", ""}), "a\n\nb"},
      {"blank parts stay in the segment form", Json::array({"a", "  ", "b"}), Json::array({"[", "|", "|", "]"}),
       "[a|  |b]"},
      {"blank parts drop in the fallback", Json::array({" a ", "  ", "b"}), Json(nullptr), "a\n\nb"},
      {"nothing connected, default segment", Json(nullptr), Json::array({""}), ""},
      {"nothing connected, one segment trimmed", Json(nullptr), Json::array({"  hello  "}), "hello"},
      {"a single text is one part", Json("solo"), Json::array({"<", ">"}), "<solo>"},
      {"segments given as text fall back", Json::array({"a", "b"}), Json("x y z"), "a\n\nb"},
      {"numbers are written as text", Json::array({1, 2.5}), Json::array({"", "+", ""}), "1+2.5"},
      {"another non-list value gives nothing", Json::object({{"x", 1}}), Json::array({"", ""}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value prompts = core::value_from_json(c.prompts);
    const Value segments = core::value_from_json(c.segments);
    // A null in the table stands for an input that is not connected, which the function receives
    // as a null pointer and not as a Value holding null.
    EXPECT_EQ(merged_prompt(c.prompts.is_null() ? nullptr : &prompts, c.segments.is_null() ? nullptr : &segments),
              c.merged);
  }
}

// The first row shows the clean-up: the address is trimmed, an empty compatibility or name gets
// its default, and a key outside the known ones, here "note", is dropped. The second row shows
// that an empty address and empty trigger words are kept as they are.
TEST(LoraInput, ValueTable) {
  const struct {
    Json params;
    Json value;
  } cases[] = {
      {Json::object({{"name", ""},
                     {"url", "  https://x.test/a.safetensors  "},
                     {"compatibility", ""},
                     {"scale", 0.5},
                     {"trigger_words", "tw"},
                     {"note", "private"}}),
       Json::object({{"url", "https://x.test/a.safetensors"},
                     {"compatibility", "flux1-dev"},
                     {"scale", 0.5},
                     {"trigger_words", "tw"},
                     {"name", "LoRA"}})},
      {Json::object({{"name", "Mine"},
                     {"url", ""},
                     {"compatibility", "flux1-kontext-dev"},
                     {"scale", 2},
                     {"trigger_words", ""}}),
       Json::object({{"url", ""},
                     {"compatibility", "flux1-kontext-dev"},
                     {"scale", 2},
                     {"trigger_words", ""},
                     {"name", "Mine"}})},
  };
  for (const auto& c : cases) {
    // Comparing the dumped text makes the form of a number count, so a scale of 2 must not come
    // back as 2.0.
    EXPECT_EQ(core::json_ready(lora_value(params_of(c.params))).dump(), c.value.dump());
  }
}

class ReferenceNodes : public test::NodeHandlerFixture {
 protected:
  // The result is a mapping with "references" and, when a preview was made, "bundled".
  Value run(const Json& params, const core::Mapping& inputs = {}) {
    auto node = context();
    return reference_handler(node, params_of(params), inputs);
  }
  // Use this only where a preview is expected: find gives null for a missing entry, and the
  // pointer is dereferenced at once.
  image_io::PixelArray bundled_pixels(const Value& result) {
    return stores_.image_store.load(ImageResult::from_value(*result.as_mapping().find("bundled")));
  }
};

// The list in the parameters comes before the connected images. Its blank path object and the
// number 7 are skipped without an error, so four entries give two references and the connection
// adds the third.
TEST_F(ReferenceNodes, PathsThenConnectedImagesAndTheBundledPreviewOnlyWhenAsked) {
  const fs::path a = file("a.png");
  const fs::path b = file("b.jpg");
  test::write_picture(a, test::solid_picture(6, 4, 0, 0, 255));
  test::write_picture(b, test::solid_picture(4, 6, 255, 0, 0), "jpg");
  core::Mapping inputs;
  inputs.set("image", Value(core::List{reference(b).to_value()}));
  const Json images =
      Json::array({a.string(), Json::object({{"path", "  "}}), 7, Json::object({{"path", b.string()}})});

  const Value plain = run({{"images", images}}, inputs);
  const auto collection = image_io::ReferenceCollection::from_value(*plain.as_mapping().find("references"));
  ASSERT_EQ(collection.items.size(), 3u);
  EXPECT_EQ(collection.items[0].name, "a.png");
  EXPECT_EQ(collection.items[1].name, "b.jpg");
  // b.jpg arrives once as a path and once through the connection, and the duplicate is kept.
  EXPECT_EQ(collection.items[2].path, collection.items[1].path);
  EXPECT_EQ(plain.as_mapping().find("bundled"), nullptr);

  const Value bundled = run({{"images", images}, {"bundled_preview_requested", true}}, inputs);
  const ImageResult grid = ImageResult::from_value(*bundled.as_mapping().find("bundled"));
  EXPECT_EQ(grid.name, "bundled_preview.png");
  EXPECT_FALSE(grid.has_alpha);
  EXPECT_FALSE(grid.is_source_backed());
  // Three images, rows 0: 2 rows (1.73 rounds to 2) of 2 columns of 6 x 6 cells.
  EXPECT_EQ(grid.width, 12);
  // A cell takes the largest width and the largest height found, here 6 from a.png and 6 from
  // b.jpg, so two rows make 12. The fourth cell stays empty.
  EXPECT_EQ(grid.height, 12);
}

// With no images there is no preview entry at all, not an empty canvas.
TEST_F(ReferenceNodes, NothingGivesAnEmptyCollectionEvenWhenTheBundleIsRequested) {
  const Value result = run({{"images", Json::array()}, {"bundled_preview_requested", true}});
  EXPECT_TRUE(image_io::ReferenceCollection::from_value(*result.as_mapping().find("references")).items.empty());
  EXPECT_EQ(result.as_mapping().find("bundled"), nullptr);
}

// A plain text in the list is taken as a path and must name an existing file by an absolute path.
// One bad entry fails the whole run instead of being skipped.
TEST_F(ReferenceNodes, BadEntriesFailTheItem) {
  const struct {
    Json images;
    const char* kind;
  } cases[] = {
      {Json::array({""}), "ValueError"},  // an empty text is a path, and not an absolute one
      {Json::array({"relative.png"}), "ValueError"},
      {Json::array({file("missing.png").string()}), "FileNotFoundError"},
      {Json::array({stores_.temp.path().string()}), "ValueError"},  // a folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.images.dump());
    EXPECT_EQ(test::outcome_of([&] { run({{"images", c.images}}); }).kind, c.kind);
  }
  core::Mapping inputs;
  // The image list is empty in this run, so the failure can come only from the connected value.
  inputs.set("image", Value("not an image"));
  const auto outcome = test::outcome_of([&] { run({{"images", Json::array()}}, inputs); });
  EXPECT_EQ(outcome.message, "References input must be images or a Reference collection");
}

// The cells are 300 x 300, so the wide picture covers rows 100 to 199 of the first cell and the
// tall one covers columns 400 to 499 of the canvas. The sampled points lie inside these bands or
// clearly outside them.
TEST_F(ReferenceNodes, BundledPreviewScalesCentresAndFillsWithTheEmptySpaceColour) {
  const fs::path wide = file("wide.png");
  const fs::path tall = file("tall.png");
  test::write_picture(wide, test::solid_picture(300, 100, 0, 0, 200));
  test::write_picture(tall, test::solid_picture(100, 300, 0, 200, 0));
  const Value result = run({{"images", Json::array({wide.string(), tall.string()})},
                            {"bundled_preview_requested", true},
                            {"bundled_preview_color", "#fff"}});
  const auto pixels = bundled_pixels(result);
  // One row, two 300 x 300 cells.
  ASSERT_EQ(pixels.width(), 600);
  ASSERT_EQ(pixels.height(), 300);
  // Pixels are four bytes in the order blue, green, red, alpha. They are widened to int so that a
  // failure prints numbers.
  const auto at = [&](int x, int y) {
    const std::uint8_t* p = pixels.row(y) + 4 * x;
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(at(150, 150), (std::array<int, 4>{0, 0, 200, 255}));     // the wide picture, centred vertically
  EXPECT_EQ(at(150, 10), (std::array<int, 4>{255, 255, 255, 255}));  // empty space above it
  EXPECT_EQ(at(450, 150), (std::array<int, 4>{0, 200, 0, 255}));     // the tall one, centred horizontally
  EXPECT_EQ(at(310, 150), (std::array<int, 4>{255, 255, 255, 255}));
}

// The picture is fully transparent, so its pixels show nothing but the colour they are flattened
// onto. An empty or unreadable alpha colour falls back instead of failing the run.
TEST_F(ReferenceNodes, TransparencyIsFlattenedOntoTheAlphaColour) {
  const fs::path clear = file("clear.png");
  test::write_picture(clear, test::solid_picture(4, 4, 0, 0, 0, 0));
  for (const auto& [alpha_colour, expected] :
       std::vector<std::pair<std::string, int>>{{"#ff0000", 255}, {"", 0x17}, {"not a colour", 0x17}}) {
    SCOPED_TRACE(alpha_colour);
    const Value result = run({{"images", Json::array({clear.string()})},
                              {"bundled_preview_requested", true},
                              {"bundled_preview_alpha_color", alpha_colour}});
    const auto pixels = bundled_pixels(result);
    // Red: the alpha colour, else that of the empty-space colour #17191f.
    EXPECT_EQ(pixels.row(1)[4 * 1 + 2], expected);
    // After flattening, the preview is opaque even though its source was not.
    EXPECT_EQ(pixels.row(1)[4 * 1 + 3], 255);
  }
}

// Each picture has only 30000 pixels, so a check of single pictures would let both through. The
// size comes from pairing the width of one with the height of the other.
TEST_F(ReferenceNodes, ACanvasAboveTheSizeLimitIsRefusedBeforeItIsAllocated) {
  const fs::path wide = file("line-wide.png");
  const fs::path tall = file("line-tall.png");
  test::write_picture(wide, test::solid_picture(30000, 1, 1, 2, 3));
  test::write_picture(tall, test::solid_picture(1, 30000, 1, 2, 3));
  // One row of two 30000 x 30000 cells: 1.8 gigapixels.
  const auto outcome = test::outcome_of([&] {
    run({{"images", Json::array({wide.string(), tall.string()})},
         {"bundled_preview_requested", true},
         {"bundled_preview_rows", 1}});
  });
  EXPECT_EQ(outcome.kind, "ValueError");
  EXPECT_NE(outcome.message.find("500-megapixel"), std::string::npos) << outcome.message;
}

// A null text counts as empty, and the LoRA handler works with only an address given. Its value
// sits under the "lora" key of the result.
TEST_F(ReferenceNodes, PromptAndLoraHandlers) {
  auto node = context();
  EXPECT_EQ(prompt_handler(node, params_of({{"text", "a cat"}}), {}).as_text(), "a cat");
  EXPECT_EQ(prompt_handler(node, params_of({{"text", nullptr}}), {}).as_text(), "");
  const Value lora = lora_input_handler(node, params_of({{"url", " https://a.test/x "}}), {});
  EXPECT_EQ(core::mapping_entry(*lora.as_mapping().find("lora"), "url")->as_text(), "https://a.test/x");
}

}  // namespace
}  // namespace tessary::nodes
