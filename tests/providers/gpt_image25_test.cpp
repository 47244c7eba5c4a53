// The GPT Image 2.5 lists read from the image model registry and the
// reference price of one image.
#include "providers/gpt_image25.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::providers {
namespace {

using core::Decimal;
using core::Json;

// Hands out a reference into the shared packaged models, so it stays valid just as long as that
// object lives. The pointer is dereferenced without a check, which means the tests using it need
// the packaged registry to have loaded.
const GptImage25& packaged_gpt() { return *test::packaged_provider_models()->gpt_image25; }

TEST(GptImage25, ListsComeFromThePackagedRegistry) {
  const GptImage25& gpt = packaged_gpt();
  // Vectors compare element by element, so the order in the registry is part of what is expected
  // here, not just the set of names.
  EXPECT_EQ(gpt.models(), (std::vector<std::string>{"gpt-image-2.5-flare", "gpt-image-2.5-sunburst"}));
  EXPECT_EQ(gpt.qualities(), (std::vector<std::string>{"auto", "low", "medium", "high", "xhigh", "max"}));
  EXPECT_EQ(gpt.backgrounds(), (std::vector<std::string>{"auto", "transparent", "opaque"}));
  EXPECT_EQ(gpt.output_formats(), (std::vector<std::string>{"png", "jpeg", "webp"}));
  // The size list is checked loosely, by its first entry and one member. Sizes can be added to the
  // registry without touching this test, as long as "auto" stays in front.
  const auto& sizes = gpt.saved_sizes();
  EXPECT_EQ(sizes.front(), "auto");
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), "3840x2160"), sizes.end());
  EXPECT_TRUE(gpt.is_model("gpt-image-2.5-flare"));
  // "gpt-image-2" is a prefix of the accepted names, so this fails if is_model ever matches by
  // prefix instead of by the whole name.
  EXPECT_FALSE(gpt.is_model("gpt-image-2"));
}

// Every cell of the reference price table, in both orientations.
TEST(GptImage25, ReferencePriceTable) {
  // The order must match the price columns below, because index q picks from both. "auto" is left
  // out since it has no column of its own; the edge cases show which one it takes.
  const char* qualities[] = {"low", "medium", "high", "xhigh", "max"};
  struct Row {
    const char* size;
    const char* prices[5];
  };
  // Prices do not follow the pixel count: at low, 1024x1024 costs 0.00588 while the larger
  // 1920x1080 costs 0.00441. A formula over the area could not replace the lookup. They are kept
  // as text so that Decimal::parse compares them exactly, with no binary rounding.
  const Row rows[] = {
      {"1024x768", {"0.00402", "0.00903", "0.03612", "0.06420", "0.14445"}},
      {"1024x1024", {"0.00588", "0.01317", "0.05268", "0.09366", "0.21072"}},
      {"1024x1536", {"0.00474", "0.01029", "0.04116", "0.07377", "0.16464"}},
      {"1920x1080", {"0.00441", "0.01029", "0.03960", "0.07041", "0.15840"}},
      {"2560x1440", {"0.00615", "0.01434", "0.05529", "0.09828", "0.22110"}},
      {"3840x2160", {"0.01113", "0.02595", "0.10008", "0.17790", "0.40026"}},
  };
  for (const auto& row : rows) {
    const std::string size = row.size;
    // Turns the size around at the "x": for "1024x768" the x is at index 4, so "768" and "1024"
    // give "768x1024". The square row swaps to itself and is simply asked twice.
    const std::string swapped = size.substr(size.find('x') + 1) + "x" + size.substr(0, size.find('x'));
    for (int q = 0; q < 5; ++q) {
      for (const auto& asked : {size, swapped}) {
        const auto params = test::map({{"quality", core::Value(qualities[q])}, {"size", core::Value(asked)}});
        EXPECT_EQ(packaged_gpt().reference_cost(params), Decimal::parse(row.prices[q])) << asked << " " << qualities[q];
      }
    }
  }
}

// Shows how missing, automatic and unknown values are priced. A missing quality counts as medium
// but "auto" counts as max, so {} costs 0.02595 while auto with auto costs 0.40026. A size or
// resolution that is missing or not in the table takes the 3840x2160 row, the dearest in its
// column.
TEST(GptImage25, ReferencePriceEdges) {
  struct Case {
    const char* params;
    // Names the parameter that the size is read from. With FAL_RESOLUTION, "2k" prices as
    // 2560x1440 and "1K" as 1024x1024, whatever the letter case.
    GptSizeSource source;
    const char* price;
  };
  const Case cases[] = {
      {R"({"size": "768x1024", "quality": "high"})", GptSizeSource::SIZE_PARAMETER, "0.03612"},
      {R"({"size": "auto", "quality": "auto"})", GptSizeSource::SIZE_PARAMETER, "0.40026"},
      {R"({})", GptSizeSource::SIZE_PARAMETER, "0.02595"},  // medium, auto: the column's largest
      {R"({"size": "5000x5000", "quality": "LOW"})", GptSizeSource::SIZE_PARAMETER, "0.01113"},
      {R"({"resolution": "2k", "quality": "low"})", GptSizeSource::FAL_RESOLUTION, "0.00615"},
      {R"({"resolution": "1K", "quality": "max"})", GptSizeSource::FAL_RESOLUTION, "0.21072"},
      {R"({"quality": "high"})", GptSizeSource::FAL_RESOLUTION, "0.10008"},
      {R"({"resolution": "8K", "quality": "xhigh"})", GptSizeSource::FAL_RESOLUTION, "0.17790"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packaged_gpt().reference_cost(test::params_of(c.params), c.source), Decimal::parse(c.price)) << c.params;
  }
  // Unlike an unknown size, an unknown quality has no fallback price and throws.
  test::expect_error<ValueError>(
      [] { (void)packaged_gpt().reference_cost(test::params_of(R"({"quality": "ultra"})")); },
      "GPT Image 2.5 quality must be auto, low, medium, high, xhigh or max.");
}

TEST(GptImage25, DirectOutputCountIsClampedToTheRegistryLimits) {
  EXPECT_EQ(packaged_gpt().direct_output_count(core::Value(0)), 1);
  EXPECT_EQ(packaged_gpt().direct_output_count(core::Value(4)), 4);
  EXPECT_EQ(packaged_gpt().direct_output_count(core::Value(99)), 10);
  // 1e300 fits no integer type, and converting such a double to an integer is undefined in C++.
  // The clamp to 10 therefore has to come before the conversion.
  EXPECT_EQ(packaged_gpt().direct_output_count(core::Value(1e300)), 10);
  // Numbers out of range are pulled to the nearest limit, but text that is no number throws
  // instead of counting as the minimum.
  EXPECT_THROW((void)packaged_gpt().direct_output_count(core::Value("many")), ValueError);
}

TEST(GptImage25, ARegistryWithoutTheSettingsIsRefused) {
  // The smallest registry used here that still builds: one model, "m", fills the extended,
  // standard and background roles at once. Each refusal below changes one thing in it.
  Json registry = core::parse_json(R"({"version": 1, "models": {
      "m": {"family": "gpt_image", "routes": {"openai": {}}, "settings": {"quality": ["low", "max"], "background": ["auto"]}}},
      "provider_compatibility": {"openai_image": {"output_format": ["png"], "saved_size_choices": ["auto"],
        "transparent_output_formats": ["png"], "legacy_fallback_size_count": 5,
        "num_images": {"minimum": 1, "maximum": 2}, "extended_quality_settings_model": "m",
        "standard_quality_settings_model": "m", "background_settings_model": "m"}}})");
  EXPECT_EQ(GptImage25(registry).models(), std::vector<std::string>{"m"});
  // The count asks for 5 sizes but the list holds one, and one comes back. A count beyond the list
  // is cut to its length, while a negative count is refused further down.
  EXPECT_EQ(GptImage25(registry).legacy_fallback_sizes(), std::vector<std::string>{"auto"});
  const auto broken = [&](const std::function<void(Json&)>& edit) {
    // Editing a copy keeps the good registry intact, so a refusal comes from its own edit and not
    // from an earlier one.
    Json copy = registry;
    edit(copy);
    // The object needs a name: `GptImage25(copy);` would be read as declaring a variable called
    // copy, not as building from it.
    test::expect_error<ValueError>([&] { GptImage25 ignored(copy); },
                                   "Image model registry lacks the GPT Image 2.5 settings");
  };
  broken([](Json& r) { r.erase("provider_compatibility"); });
  // The role now points to a model that "models" does not hold.
  broken([](Json& r) { r["provider_compatibility"]["openai_image"]["extended_quality_settings_model"] = "gone"; });
  // A minimum of 3 lies above the maximum of 2, which would leave no valid count to clamp to.
  broken([](Json& r) { r["provider_compatibility"]["openai_image"]["num_images"]["minimum"] = 3; });
  // A shorter quality list is fine, as "low" and "max" show above, but a list with just an unknown
  // name is not.
  broken([](Json& r) { r["models"]["m"]["settings"]["quality"] = Json::array({"ultra"}); });
  broken([](Json& r) { r["provider_compatibility"]["openai_image"]["output_format"] = "png"; });
  broken([](Json& r) { r["provider_compatibility"]["openai_image"]["legacy_fallback_size_count"] = -1; });
  broken([](Json& r) { r["provider_compatibility"]["openai_image"].erase("transparent_output_formats"); });
}

}  // namespace
}  // namespace tessary::providers

namespace tessary::providers {
namespace {

// Two messages split the refusals. Text that is not "auto" or two plain positive numbers gets the
// form message, and well-formed numbers that break a rule get the limits message.
TEST(GptImage25Requests, SizesTable) {
  struct Case {
    const char* size;
    const char* refusal;  // empty: accepted unchanged
  };
  const char* form = "GPT Image 2.5 requires Auto or explicit width x height.";
  const char* limits = "GPT Image 2.5 dimensions must satisfy its 16-pixel, aspect and pixel-area limits.";
  // The limit rows each press on a rule: 1000 is no multiple of 16, 3856x2160 is one step wider
  // than the accepted 3840x2160, 3072x1008 has an aspect just above 3, and 1008x640 has 645,120
  // pixels, fewer than the accepted 1024x768. A leading zero, a capital X and a capital "Auto" are
  // matters of form.
  const Case cases[] = {
      {"auto", ""},
      {"1024x768", ""},
      {"3840x2160", ""},
      {"2160x3840", ""},
      {"1000x1000", limits},
      {"3856x2160", limits},
      {"3072x1008", limits},
      {"1008x640", limits},
      {"0x1024", form},
      {"01024x1024", form},
      {"1024X1024", form},
      {"1024x", form},
      {"-16x1024", form},
      {"99999999999x16", limits},
      {"Auto", form},
      // Sides of any length are numbers; their area never overflows.
      {"1024x99999999999999999999999999", limits},
      {"9999999999x9999999999", limits},
      {"999999999x999999999", limits},
      {"x99999999999", form},
  };
  for (const auto& c : cases) {
    // The inner check runs when the size is accepted and proves it comes back unchanged. The
    // outcome message then has to be empty, as in the table.
    const auto outcome = test::outcome_of([&] { EXPECT_EQ(GptImage25::size(core::Value(c.size)), c.size); });
    EXPECT_EQ(outcome.message, c.refusal) << c.size;
  }
}

TEST(GptImage25Requests, FalSizes) {
  // The 4096 square is reduced instead of refused. 2880 x 2880 is 8,294,400 pixels, exactly as
  // many as 3840x2160.
  EXPECT_EQ(GptImage25::fal_size(core::parse_json(R"({"width": 4096, "height": 4096})")),
            core::parse_json(R"({"width": 2880, "height": 2880})"));
  // The answer is built from width and height alone, so the extra member does not travel on.
  EXPECT_EQ(GptImage25::fal_size(core::parse_json(R"({"width": 1536, "height": 1024, "extra": 1})")),
            core::parse_json(R"({"width": 1536, "height": 1024})"));
  EXPECT_EQ(GptImage25::fal_size(core::parse_json(R"("auto")")), core::parse_json(R"("auto")"));
  const char* limits = "GPT Image 2.5 dimensions must satisfy its 16-pixel, aspect and pixel-area limits.";
  test::expect_error<ValueError>(
      [] { (void)GptImage25::fal_size(core::parse_json(R"({"width": 4000, "height": 1000})")); }, limits);
  test::expect_error<ValueError>([] { (void)GptImage25::fal_size(core::parse_json(R"({"width": 1024})")); },
                                 "GPT Image 2.5 requires Auto or explicit width x height.");
  // The product of these sides is 81 followed by 24 zeros, far past a 64-bit integer. It has to
  // end in the limits message and not in a wrapped area that looks small.
  test::expect_error<ValueError>(
      [] { (void)GptImage25::fal_size(core::parse_json(R"({"width": 9000000000000, "height": 9000000000000})")); },
      limits);
  // A size written as text is accepted by size() but not here, where just an object or "auto" will
  // do.
  test::expect_error<ValueError>([] { (void)GptImage25::fal_size(core::parse_json(R"("1024x1024")")); },
                                 "GPT Image 2.5 requires explicit validated dimensions or Auto.");
}

TEST(GptImage25Requests, DirectChoices) {
  const GptImage25& gpt = packaged_gpt();
  // Both values are matched without regard to case, and the result is the lower-case name.
  EXPECT_EQ(gpt.background(core::Value("Transparent"), core::Value("PNG")), "transparent");
  // JPEG has no alpha channel, so the pair is refused even though each value is valid alone.
  test::expect_error<ValueError>([&] { (void)gpt.background(core::Value("transparent"), core::Value("jpeg")); },
                                 "Transparent output requires PNG or WebP.");
  test::expect_error<ValueError>([&] { (void)gpt.background(core::Value("clear"), core::Value("png")); },
                                 "GPT Image 2.5 background must be Auto, Transparent or Opaque.");
  // An unknown format falls back to jpeg, whereas an unknown background throws.
  EXPECT_EQ(gpt.direct_output_format(core::Value("GIF")), "jpeg");
  EXPECT_EQ(gpt.direct_output_format(core::Value("WebP")), "webp");
  EXPECT_EQ(gpt.direct_quality("gpt-image-2.5-flare", core::Value("XHigh")), "xhigh");
  EXPECT_THROW((void)gpt.direct_quality("gpt-image-2.5-flare", core::Value("ultra")), ValueError);
  EXPECT_EQ(gpt.direct_quality("gpt-image-1", core::Value("High")), "high");
  // The same unknown-to-the-model quality is handled by model: a 2.5 model throws, while
  // gpt-image-1 does not know "xhigh" and falls back to "medium".
  EXPECT_EQ(gpt.direct_quality("gpt-image-1", core::Value("xhigh")), "medium");
  EXPECT_EQ(gpt.direct_size("gpt-image-2", core::Value("3840x2160"), "auto"), "3840x2160");
  EXPECT_EQ(gpt.direct_size("gpt-image-2.5-sunburst", core::Value("2048x1152"), "auto"), "2048x1152");
  // gpt-image-1 takes sizes from the short legacy list and gets the caller's fallback for others.
  // The two newer models above pass their explicit sizes through.
  EXPECT_EQ(gpt.direct_size("gpt-image-1", core::Value("3840x2160"), "1024x1024"), "1024x1024");
  EXPECT_EQ(gpt.direct_size("gpt-image-1", core::Value("1536x1024"), "1024x1024"), "1536x1024");
  EXPECT_EQ(gpt.legacy_fallback_sizes(), (std::vector<std::string>{"auto", "1024x1024", "1536x1024", "1024x1536"}));
  // The last part of the model name becomes a path segment of the endpoint, so flare and sunburst
  // lead to separate routes.
  EXPECT_EQ(GptImage25::fal_text_endpoint("gpt-image-2.5-flare"), "openai/gpt-image-2.5/flare/text-to-image");
  EXPECT_EQ(GptImage25::fal_edit_endpoint("gpt-image-2.5-sunburst"), "openai/gpt-image-2.5/sunburst/edit");
}

}  // namespace
}  // namespace tessary::providers
