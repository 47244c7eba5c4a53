// The price and count estimators of the paid cloud image nodes: one table
// per price rule, every row of its price table and the edge cases, compared
// as exact decimals.
#include "nodes/provider_prices.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "executor/execution_records.hpp"
#include "image_io/image_result.hpp"
#include "nodes/catalogue.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::nodes {
namespace {

using core::Decimal;
using core::Mapping;
using core::Value;
using test::params_of;

// The estimator is built once, on the first call, and shared by the tests that use it. They get a
// const reference, so a test reads the packaged model data but cannot change it for the tests that
// run after it.
const ProviderPrices& prices() {
  static const ProviderPrices instance(test::packaged_provider_models());
  return instance;
}

// Builds an image input in its Value form. It sets just the two sides and a name, because the
// price rules tested here work from the size of an input. A side of 0 stands for an image that
// does not carry that side, as FalInputPrices uses it.
Value image(std::int64_t width, std::int64_t height) {
  image_io::ImageResult result;
  result.width = width;
  result.height = height;
  result.name = "shot";
  return result.to_value();
}

// Builds a reference collection of count images, each 1024x1024, so each adds exactly one unit of
// 1024x1024 pixels to an area price. A collection of 3 therefore serves both for counting
// references and for summing input megapixels. The images go through from_value because the
// collection stores ImageResult objects, not Values.
Value collection(std::size_t count) {
  image_io::ReferenceCollection references;
  for (std::size_t i = 0; i < count; ++i)
    references.items.push_back(image_io::ImageResult::from_value(image(1024, 1024)));
  return references.to_value();
}

// One table row: the node parameters as JSON text and the expected price as decimal text. The
// price is text because a double literal such as 0.1 has no exact binary form, and the comparison
// is meant to be exact.
struct PriceCase {
  const char* params;
  const char* usd;
};

// Runs one price rule over a table. The parameters go to the rule without passing through a node's
// schema, so a row that leaves a key out tests the default inside the rule itself. EXPECT lets the
// remaining rows run after a mismatch, and the label with the row's JSON tells which row failed.
void expect_prices(const std::function<Decimal(const Mapping&)>& rule, std::initializer_list<PriceCase> cases,
                   const char* what) {
  for (const auto& c : cases) {
    // Decimals are normalised, so equal values have equal texts.
    EXPECT_EQ(rule(params_of(c.params)).to_string(), Decimal::parse(c.usd).to_string()) << what << " " << c.params;
  }
}

// The size "auto" takes the square price. In the edge table only GPT Image 2 scales with area:
// 3840x2160 is 7.91015625 times 1024x1024, so high costs 0.165 x 7.91015625 = 1.30517578125, while
// GPT Image 1.5 stays at its flat 0.013 for the same size. 1536x1024 is not scaled either. An
// unreadable or oversized size falls back to the unscaled landscape price, an unknown quality to
// medium, an unknown model to GPT Image 2, and quality is matched without regard to case.
TEST(ProviderPrices, OpenAiImagePriceTable) {
  // The lambda is needed because this rule is a member function that reads the shared price data.
  // The static rules further down are passed by name.
  const auto rule = [](const Mapping& p) { return prices().openai_image_cost(p); };
  // Every row of the table: square, then landscape or portrait.
  expect_prices(rule,
                {
                    {R"({"model": "gpt-image-2", "quality": "low", "size": "1024x1024"})", "0.006"},
                    {R"({"model": "gpt-image-2", "quality": "low", "size": "1536x1024"})", "0.005"},
                    {R"({"model": "gpt-image-2", "quality": "medium", "size": "auto"})", "0.053"},
                    {R"({"model": "gpt-image-2", "quality": "medium", "size": "1024x1536"})", "0.041"},
                    {R"({"model": "gpt-image-2", "quality": "high", "size": "1024x1024"})", "0.211"},
                    {R"({"model": "gpt-image-2", "quality": "high", "size": "1536x1024"})", "0.165"},
                    {R"({"model": "gpt-image-1.5", "quality": "low", "size": "1024x1024"})", "0.009"},
                    {R"({"model": "gpt-image-1.5", "quality": "low", "size": "1536x1024"})", "0.013"},
                    {R"({"model": "gpt-image-1.5", "quality": "medium", "size": "auto"})", "0.034"},
                    {R"({"model": "gpt-image-1.5", "quality": "medium", "size": "1024x1536"})", "0.050"},
                    {R"({"model": "gpt-image-1.5", "quality": "high", "size": "2048x2048"})", "0.133"},
                    {R"({"model": "gpt-image-1.5", "quality": "high", "size": "1536x1024"})", "0.200"},
                    {R"({"model": "gpt-image-1", "quality": "low", "size": "1024x1024"})", "0.011"},
                    {R"({"model": "gpt-image-1", "quality": "low", "size": "1536x1024"})", "0.016"},
                    {R"({"model": "gpt-image-1", "quality": "medium", "size": "1024x1024"})", "0.042"},
                    {R"({"model": "gpt-image-1", "quality": "medium", "size": "1536x1024"})", "0.063"},
                    {R"({"model": "gpt-image-1", "quality": "high", "size": "1024x1024"})", "0.167"},
                    {R"({"model": "gpt-image-1", "quality": "high", "size": "1536x1024"})", "0.250"},
                    {R"({"model": "gpt-image-1-mini", "quality": "low", "size": "1024x1024"})", "0.005"},
                    {R"({"model": "gpt-image-1-mini", "quality": "low", "size": "1536x1024"})", "0.006"},
                    {R"({"model": "gpt-image-1-mini", "quality": "medium", "size": "1024x1024"})", "0.011"},
                    {R"({"model": "gpt-image-1-mini", "quality": "medium", "size": "1536x1024"})", "0.015"},
                    {R"({"model": "gpt-image-1-mini", "quality": "high", "size": "1024x1024"})", "0.036"},
                    {R"({"model": "gpt-image-1-mini", "quality": "high", "size": "1536x1024"})", "0.052"},
                },
                "openai");
  // The edges: the GPT Image 2 size factor, defaults, unknown values.
  expect_prices(rule,
                {
                    {R"({"model": "gpt-image-2", "quality": "high", "size": "3840x2160"})", "1.30517578125"},
                    {R"({"model": "gpt-image-2", "quality": "medium", "size": "2048x2048"})", "0.212"},
                    {R"({"model": "gpt-image-2", "quality": "medium", "size": "1536x1024"})", "0.041"},
                    {R"({"model": "gpt-image-2", "quality": "HIGH", "size": "512x512"})", "0.165"},
                    {R"({"model": "gpt-image-2", "quality": "medium", "size": "wide"})", "0.041"},
                    {R"({"model": "gpt-image-2", "quality": "medium", "size": "99999999999x2"})", "0.041"},
                    {R"({"model": "gpt-image-1", "quality": "max", "size": "auto"})", "0.042"},
                    {R"({"model": "gpt-image-1.5", "quality": "low", "size": "3840x2160"})", "0.013"},
                    {R"({"model": "dall-e", "quality": "low", "size": "auto"})", "0.006"},
                    {R"({})", "0.053"},
                    {R"({"model": "gpt-image-2.5-flare", "quality": "high", "size": "1024x1024"})", "0.05268"},
                    {R"({"model": "gpt-image-2.5-sunburst", "quality": "auto", "size": "auto"})", "0.40026"},
                },
                "openai edge");
  // The 2.5 models refuse an unknown quality, whereas the older ones price it as medium: "max" on
  // gpt-image-1 gives 0.042 above. A change that merged the two paths would turn this error into a
  // silent estimate.
  test::expect_error<ValueError>(
      [] { (void)prices().openai_image_cost(params_of(R"({"model": "gpt-image-2.5-flare", "quality": "ultra"})")); },
      "GPT Image 2.5 quality must be auto, low, medium, high, xhigh or max.");
  // The image count is clamped to 1 to 10 rather than refused, and a missing count means one
  // image.
  EXPECT_EQ(prices().openai_output_count(params_of(R"({"num_images": 0})")), 1);
  EXPECT_EQ(prices().openai_output_count(params_of(R"({"num_images": 50})")), 10);
  EXPECT_EQ(prices().openai_output_count(params_of(R"({})")), 1);
}

// This rule gives the price of a single image, and fal_cost multiplies it by the count:
// gpt-image-1 at medium is 0.042 here and 0.084 for two images in FalEditPriceTable. No size is
// passed, and the older models come out at their square prices. "High" matches in any case, while
// "xhigh" means nothing to gpt-image-2 and falls back to its medium price of 0.053.
TEST(ProviderPrices, FalGptQualityTable) {
  expect_prices([](const Mapping& p) { return prices().fal_gpt_quality_cost(p); },
                {
                    {R"({"model": "gpt-image-1.5", "quality": "low"})", "0.009"},
                    {R"({"model": "gpt-image-1.5", "quality": "medium"})", "0.034"},
                    {R"({"model": "gpt-image-1.5", "quality": "high"})", "0.133"},
                    {R"({"model": "gpt-image-1", "quality": "low"})", "0.011"},
                    {R"({"model": "gpt-image-1", "quality": "medium"})", "0.042"},
                    {R"({"model": "gpt-image-1", "quality": "high"})", "0.167"},
                    {R"({"model": "gpt-image-1-mini", "quality": "low"})", "0.005"},
                    {R"({"model": "gpt-image-1-mini", "quality": "medium"})", "0.011"},
                    {R"({"model": "gpt-image-1-mini", "quality": "high"})", "0.036"},
                    {R"({"model": "gpt-image-2", "quality": "low"})", "0.006"},
                    {R"({"model": "gpt-image-2", "quality": "medium"})", "0.053"},
                    {R"({"model": "gpt-image-2", "quality": "High"})", "0.211"},
                    {R"({"model": "gpt-image-2", "quality": "xhigh"})", "0.053"},
                    {R"({"model": "gpt-image-2.5-flare", "quality": "low", "resolution": "2K"})", "0.00615"},
                    {R"({"model": "gpt-image-2.5-flare", "quality": "medium"})", "0.02595"},
                },
                "fal gpt");
}

// The count is clamped to 1 to 6, so nine Pro images at auto_2K cost 6 x 0.135 = 0.81, and a count
// of 0 is priced as one image. A missing size on Pro costs the same as auto_1K. Endpoint paths are
// priced as the model they name, and an unknown or missing model costs 0.035, the same as v5 Lite.
TEST(ProviderPrices, SeedreamTable) {
  expect_prices([](const Mapping& p) { return prices().seedream_text_cost(p); },
                {
                    {R"({"model": "seedream-v5-pro", "seedream_image_size": "auto_2K", "num_images": 9})", "0.81"},
                    {R"({"model": "seedream-v5-pro", "seedream_image_size": "auto_1K"})", "0.0675"},
                    {R"({"model": "seedream-v5-pro", "seedream_image_size": "square_hd"})", "0.0675"},
                    {R"({"model": "seedream-v5-pro"})", "0.0675"},
                    {R"({"model": "seedream-v5-lite", "num_images": 2})", "0.07"},
                    {R"({"model": "seedream-v4.5"})", "0.04"},
                    {R"({"model": "seedream-v4", "num_images": 0})", "0.03"},
                    {R"({"model": "fal-ai/bytedance/seedream/v4/edit"})", "0.03"},
                    {R"({"model": "bytedance/seedream/v4.5/text-to-image"})", "0.04"},
                    {R"({"model": "something-else"})", "0.035"},
                    {R"({})", "0.035"},
                },
                "seedream text");
  // Two images, so the amounts below are for the pair: 2 x 0.0675 = 0.135 before references are
  // added.
  const char* pro = R"({"model": "seedream-v5-pro", "seedream_image_size": "auto_1K", "num_images": 2})";
  // Without the inputs at hand the edit price assumes the maximum of nine references: 0.135 + 9 x
  // 0.009 = 0.216. The estimate is then an upper bound for any real number of references.
  EXPECT_EQ(prices().seedream_edit_cost(params_of(pro)), Decimal::parse("0.216"));
  // With the inputs given, the actual references are counted instead: 0.135 + 3 x 0.009 = 0.162.
  EXPECT_EQ(prices().seedream_edit_input_cost(params_of(pro), test::map({{"reference", collection(3)}})),
            Decimal::parse("0.162"));
  // An empty input map means zero references, not the assumed nine, so just the output price
  // remains.
  EXPECT_EQ(prices().seedream_edit_input_cost(params_of(pro), Mapping{}), Decimal::parse("0.135"));
  // Only Pro charges references.
  EXPECT_EQ(prices().seedream_edit_cost(params_of(R"({"model": "seedream-v4", "num_images": 2})")),
            Decimal::parse("0.06"));
  // The fal edit price reads the saved endpoint alias as its model.
  EXPECT_EQ(
      prices().fal_cost(params_of(
          R"({"model": "fal-ai/bytedance/seedream/v5/pro/edit", "seedream_image_size": "auto_1K", "num_images": 2})")),
      Decimal::parse("0.216"));
}

// Covers the two static helpers that the Seedream prices rest on: the mapping from endpoint paths
// to model names, and the count of reference images found in a node's inputs.
TEST(ProviderPrices, SeedreamAliasesAndReferenceCounts) {
  // The leading "fal-ai/" is optional, and the "edit" and "text-to-image" endpoints of a version
  // both map to the same model name.
  EXPECT_EQ(ProviderPrices::seedream_model("fal-ai/bytedance/seedream/v5/lite/edit"), "seedream-v5-lite");
  EXPECT_EQ(ProviderPrices::seedream_model("bytedance/seedream/v5/pro/text-to-image"), "seedream-v5-pro");
  EXPECT_EQ(ProviderPrices::seedream_model("bytedance/seedream/v4/edit"), "seedream-v4");
  // A path with an unknown last part is returned unchanged, as is a name from another model
  // family. The caller gets the original text back, not an error or an empty string.
  EXPECT_EQ(ProviderPrices::seedream_model("bytedance/seedream/v4/upscale"), "bytedance/seedream/v4/upscale");
  EXPECT_EQ(ProviderPrices::seedream_model("nano-banana-2"), "nano-banana-2");
  // An endpoint path is resolved before the check. The name must then be a known version;
  // beginning with "seedream-" is not enough.
  EXPECT_TRUE(prices().is_seedream("fal-ai/bytedance/seedream/v4.5/edit"));
  EXPECT_FALSE(prices().is_seedream("seedream-v9"));

  // One shape of the "reference" input and the number of images it should count as. The label is
  // printed on failure, since a Mapping has no short text of its own here.
  struct Case {
    const char* label;
    Mapping inputs;
    std::int64_t count;
  };
  // A null counts as 0, a single image as 1, and a value not known yet as 1, so that an estimate
  // made before the run still charges for it. A list adds up its items: one image, a collection of
  // 2 and an unknown value make 4. The total stops at nine, whether it comes from a collection of
  // 12 or a list of 20.
  const std::vector<Case> cases = {
      {"no inputs", Mapping{}, 0},
      {"null reference", test::map({{"reference", Value()}}), 0},
      {"collection", test::map({{"reference", collection(3)}}), 3},
      {"large collection", test::map({{"reference", collection(12)}}), 9},
      {"one image", test::map({{"reference", image(10, 10)}}), 1},
      {"not known yet", test::map({{"reference", executor::unknown_value()}}), 1},
      {"list of mixed",
       test::map({{"reference", Value(core::List{image(1, 1), collection(2), executor::unknown_value()})}}), 4},
      {"nothing inside a list", test::map({{"reference", Value(core::List{Value(), image(1, 1)})}}), 1},
      {"list beyond nine", test::map({{"reference", Value(core::List(20, image(1, 1)))}}), 9},
  };
  for (const auto& c : cases) EXPECT_EQ(ProviderPrices::seedream_reference_count(c.inputs), c.count) << c.label;

  // Deeply nested lists are walked without recursion.
  Value deep(image(1, 1));
  // Wraps the image in one-item lists, four times deeper than MAX_VALUE_DEPTH. Moving deep into
  // each new list avoids copying the whole chain on every pass.
  for (std::size_t i = 0; i < 4 * core::MAX_VALUE_DEPTH; ++i) deep = Value(core::List{std::move(deep)});
  // The inputs are built here, on the normal stack, so that the small stack below has to carry
  // just the count itself.
  const Mapping inputs = test::map({{"reference", deep}});
  // With 64 KiB of stack, a walk that used one call per level would risk running out at this
  // depth. The one image at the bottom must still be found and counted.
  test::run_with_stack(64 * 1024, [&] { EXPECT_EQ(ProviderPrices::seedream_reference_count(inputs), 1); });
}

// The LoRA models cost 0.035 per started decimal megapixel. 1024x1024 is 1.048576 megapixels,
// which rounds up to 2 units and gives 0.07, while 0.5K fits in one unit. 2K at 16:9 takes 3
// units, so two images cost 6 x 0.035 = 0.21. The ratio may have a decimal part: 2.35:1 at 2K is 2
// units, where a square of that size would need more. Eight images are priced as four: 4 x 0.07 =
// 0.28.
TEST(ProviderPrices, FalEditPriceTable) {
  // The megapixel is not the same for each model: the fill model charges one unit of 0.05 for 1K,
  // so 1024x1024 counts as a single megapixel there, and two images at 2K make 2 x 4 x 0.05 =
  // 0.40. Recraft stays at 0.04 even with four images asked for. High thinking adds 0.002 to the
  // 0.08 of nano-banana-2, which gives 0.082.
  expect_prices(
      [](const Mapping& p) { return prices().fal_cost(p); },
      {
          // FLUX LoRA: decimal megapixels of the framed edge.
          {R"({"model": "fal-ai/flux-lora", "resolution": "2K", "aspect_ratio": "16:9", "num_images": 2})", "0.21"},
          {R"({"model": "fal-ai/flux-kontext-lora"})", "0.07"},
          {R"({"model": "fal-ai/flux-lora/image-to-image", "resolution": "0.5K"})", "0.035"},
          {R"({"model": "fal-ai/flux-kontext-lora/text-to-image", "resolution": "4K", "aspect_ratio": "9:16"})",
           "0.315"},
          {R"({"model": "fal-ai/flux-lora", "aspect_ratio": "auto", "num_images": 8})", "0.28"},
          // A ratio with a zero or unreadable side keeps ratio 1.
          {R"({"model": "fal-ai/flux-lora", "aspect_ratio": "4:0"})", "0.07"},
          {R"({"model": "fal-ai/flux-lora", "aspect_ratio": "0:4"})", "0.07"},
          {R"({"model": "fal-ai/flux-lora", "aspect_ratio": "wide"})", "0.07"},
          {R"({"model": "fal-ai/flux-lora", "aspect_ratio": "2.35:1", "resolution": "2K"})", "0.070"},
          // Image editors.
          {R"({"model": "fal-ai/flux-2-pro/edit", "resolution": "4K", "aspect_ratio": "9:16"})", "0.24"},
          {R"({"model": "fal-ai/flux-pro/v1/fill"})", "0.05"},
          {R"({"model": "fal-ai/flux-pro/v1/fill", "resolution": "2K", "num_images": 2})", "0.40"},
          {R"({"model": "fal-ai/flux-pro/kontext", "num_images": 3})", "0.12"},
          {R"({"model": "fal-ai/qwen-image-edit-2511", "resolution": "2K", "aspect_ratio": "16:9"})", "0.09"},
          {R"({"model": "xai/grok-imagine-image/edit", "num_images": 2})", "0.044"},
          {R"({"model": "fal-ai/firered-image-edit", "aspect_ratio": "1:8", "resolution": "0.5K"})", "0.0325"},
          {R"({"model": "recraft-v3", "num_images": 4})", "0.04"},
          // GPT Image through fal, legacy endpoint values read as models.
          {R"({"model": "gpt-image-1", "quality": "medium", "num_images": 2})", "0.084"},
          {R"({"model": "fal-ai/gpt-image-1.5/edit", "quality": "high"})", "0.133"},
          {R"({"model": "gpt-image-2.5-sunburst", "quality": "low", "resolution": "2K", "num_images": 3})", "0.01845"},
          // Nano Banana and the rest.
          {R"({"model": "nano-banana-2", "resolution": "2K", "thinking_level": "high", "enable_web_search": true, "num_images": 2})",
           "0.274"},
          {R"({"model": "nano-banana-pro", "resolution": "0.5K"})", "0.15"},
          {R"({"model": "fal-ai/nano-banana-pro/edit", "resolution": "2K"})", "0.225"},
          {R"({"model": "nano-banana", "resolution": "4k"})", "0.078"},
          {R"({"model": "nano-banana-lite", "resolution": "0.5K"})", "0.06"},
          {R"({"model": "muse-image", "resolution": "8K", "num_images": 9})", "0.32"},
          {R"({"model": "fal-ai/nano-banana-2/edit", "thinking_level": "high"})", "0.082"},
          // Extended models: the edit form with one input megapixel.
          {R"({"model": "flux-2-dev"})", "0.024"},
          {R"({"model": "ideogram-v3", "rendering_speed": "TURBO"})", "0.03"},
      },
      "fal edit");
  // A deprecated model must fail with this exact message and must not fall through to a default
  // price, which would make it look as if it could still be run.
  test::expect_error<ValueError>([] { (void)prices().fal_cost(params_of(R"({"model": "fal-ai/qwen-image-2/edit"})")); },
                                 "FAL has deprecated Qwen Image 2 Edit. New generation is unavailable; existing "
                                 "workflows and outputs are preserved.");
  // A count that is not a number is an error, unlike a count out of range, which is clamped.
  test::expect_error<ValueError>(
      [] { (void)prices().fal_cost(params_of(R"({"model": "nano-banana-2", "num_images": "lots"})")); },
      "Parameter num_images must be a whole number");
}

TEST(ProviderPrices, FalInputPrices) {
  // The chosen output size counts as one unit, which is the 1 in the sums below.
  const auto klein = params_of(R"({"model": "flux-2-klein-9b", "fal_image_size": "landscape_4_3"})");
  // 1.5 + 1 megapixels of input: (1 + 3) units at 0.011.
  EXPECT_EQ(prices().fal_input_cost(klein, test::map({{"image", image(1024, 1536)}, {"reference", collection(1)}})),
            Decimal::parse("0.044"));
  // A value not known yet, or a side it does not carry, counts 1024.
  EXPECT_EQ(prices().fal_input_cost(klein, test::map({{"image", executor::unknown_value()}})), Decimal::parse("0.022"));
  // The missing width becomes 1024 while the height of 3000 is kept: 1024x3000 is about 2.93
  // units, rounded up to 3, so (1 + 3) x 0.011 = 0.044.
  EXPECT_EQ(prices().fal_input_cost(klein, test::map({{"image", image(0, 3000)}})), Decimal::parse("0.044"));
  // Profile models get the asset count as the input count.
  EXPECT_EQ(prices().fal_input_cost(params_of(R"({"model": "ideogram-v3"})"),
                                    test::map({{"image", image(64, 64)}, {"reference", collection(2)}})),
            Decimal::parse("0.06"));
  // The same Pro settings as in SeedreamTable, so the price for three references must again be
  // 0.162. This shows that the general fal rule counts the references too and does not assume
  // nine.
  const auto pro = params_of(R"({"model": "seedream-v5-pro", "seedream_image_size": "auto_1K", "num_images": 2})");
  EXPECT_EQ(prices().fal_input_cost(pro, test::map({{"reference", collection(3)}})), Decimal::parse("0.162"));
  // This model has no charge for references, so three of them leave the base price of 0.08
  // unchanged.
  EXPECT_EQ(
      prices().fal_input_cost(params_of(R"({"model": "nano-banana-2"})"), test::map({{"reference", collection(3)}})),
      Decimal::parse("0.08"));
  // Text input price: extended models with references are priced as edits.
  EXPECT_EQ(prices().fal_text_input_cost(klein, test::map({{"reference", collection(2)}})), Decimal::parse("0.033"));
  // A null reference counts as no reference, so the model keeps its text price of 0.006 and is not
  // priced as an edit.
  EXPECT_EQ(prices().fal_text_input_cost(klein, test::map({{"reference", Value()}})), Decimal::parse("0.006"));
  // Seedream Pro is not switched to the edit price here: three references still cost the plain
  // text price, 2 x 0.0675 = 0.135.
  EXPECT_EQ(prices().fal_text_input_cost(pro, test::map({{"reference", collection(3)}})), Decimal::parse("0.135"));
}

// Krea open is charged by exact area at 0.008 per decimal megapixel, with no rounding up:
// square_hd is 1.048576 megapixels, or 0.008388608, and an unknown size name is priced the same.
// Hunyuan works alike at 0.02. The other Krea models and Recraft charge for one image whatever the
// count, because their text count in CountTables is 1. A moodboard id of spaces counts as none, so
// krea-2-large with style references costs 0.065. Empty parameters cost 0.08.
TEST(ProviderPrices, FalTextPriceTable) {
  expect_prices(
      [](const Mapping& p) { return prices().fal_text_cost(p); },
      {
          {R"({"model": "krea-2-turbo-open", "krea_open_image_size": "square_hd", "num_images": 2})", "0.016777216"},
          {R"({"model": "krea-2-turbo-open", "krea_open_image_size": "square"})", "0.002097152"},
          {R"({"model": "krea-2-turbo-open", "krea_open_image_size": "portrait_4_3"})", "0.006291456"},
          {R"({"model": "krea-2-turbo-open", "krea_open_image_size": "landscape_4_3"})", "0.006291456"},
          {R"({"model": "krea-2-turbo-open", "krea_open_image_size": "portrait_16_9"})", "0.004718592"},
          {R"({"model": "krea-2-turbo-open", "krea_open_image_size": "landscape_16_9"})", "0.004718592"},
          {R"({"model": "krea-2-turbo-open", "krea_open_image_size": "huge"})", "0.008388608"},
          {R"({"model": "krea-2-large", "moodboard_id": "   ", "has_style_references": true, "num_images": 3})",
           "0.065"},
          {R"({"model": "krea-2-medium", "num_images": 4})", "0.030"},
          {R"({"model": "gpt-image-1", "quality": "low", "num_images": 2})", "0.022"},
          {R"({"model": "recraft-v3"})", "0.04"},
          {R"({"model": "recraft-v4"})", "0.04"},
          {R"({"model": "recraft-v4-pro"})", "0.25"},
          {R"({"model": "recraft-v4.1"})", "0.035"},
          {R"({"model": "recraft-v4.1-utility"})", "0.035"},
          {R"({"model": "recraft-v4.1-pro"})", "0.21"},
          {R"({"model": "recraft-v4.1-utility-pro", "num_images": 6})", "0.21"},
          {R"({"model": "recraft-v2", "resolution": "1K"})", "0.08"},
          {R"({"model": "seedream-v5-pro", "seedream_image_size": "auto_2K", "num_images": 9})", "0.81"},
          {R"({"model": "minimax-image-01", "num_images": 5})", "0.05"},
          {R"({"model": "fal-ai/flux-lora", "resolution": "2K", "aspect_ratio": "16:9", "num_images": 2})", "0.21"},
          {R"({"model": "hunyuan-image-3", "fal_image_size": "square_hd"})", "0.020971520"},
          {R"({})", "0.08"},
      },
      "fal text");
}

// The counts must agree with the prices, or the shown number of images would not match the amount.
// The upper limit depends on the model: 4, 6 or 1 in these rows, and a negative count becomes 1.
TEST(ProviderPrices, CountTables) {
  // The edit and text counts stand side by side because they can differ for the same parameters:
  // Recraft and krea-2-large keep 3 for an edit but give 1 for text.
  struct Case {
    const char* params;
    std::int64_t edit;
    std::int64_t text;
  };
  const Case cases[] = {
      {R"({"model": "flux-2-dev", "num_images": 12})", 4, 4},
      {R"({"model": "joyai-image-edit", "num_images": 12})", 1, 1},
      {R"({"model": "seedream-v4", "num_images": 9})", 6, 6},
      {R"({"model": "fal-ai/bytedance/seedream/v4/edit", "num_images": 9})", 6, 6},
      {R"({"model": "nano-banana-2", "num_images": 9})", 4, 4},
      {R"({"model": "recraft-v4", "num_images": 3})", 3, 1},
      {R"({"model": "krea-2-large", "num_images": 3})", 3, 1},
      {R"({"model": "krea-2-turbo-open", "num_images": 3})", 3, 3},
      {R"({"model": "gpt-image-1", "num_images": -2})", 1, 1},
  };
  // The same JSON goes through both counters, so a difference between them comes from the rule and
  // not from the input.
  for (const auto& c : cases) {
    EXPECT_EQ(prices().fal_edit_count(params_of(c.params)), c.edit) << c.params;
    EXPECT_EQ(prices().fal_text_count(params_of(c.params)), c.text) << c.params;
  }
}

// These rules are static and need no model data, so they are passed by name. For Krea a moodboard
// takes the place of the style reference charge and is not added to it: krea-2-large with both
// costs 0.070, the moodboard price, not 0.075. An unknown model is priced as medium, with nine
// images cut to four: 4 x 0.030 = 0.120. Unlike the fal form, this rule does multiply by the
// count.
TEST(ProviderPrices, KreaRecraftMagnificGeminiTables) {
  expect_prices(ProviderPrices::krea_text_cost,
                {
                    {R"({"model": "krea-2-medium"})", "0.030"},
                    {R"({"model": "krea-2-medium", "has_style_references": true})", "0.035"},
                    {R"({"model": "krea-2-medium", "moodboard_id": "m1"})", "0.040"},
                    {R"({"model": "krea-2-large"})", "0.060"},
                    {R"({"model": "krea-2-large", "has_style_references": true})", "0.065"},
                    {R"({"model": "krea-2-large", "moodboard_id": "m1", "has_style_references": true})", "0.070"},
                    {R"({"model": "krea-2-medium-turbo"})", "0.015"},
                    {R"({"model": "krea-2-medium-turbo", "has_style_references": true, "num_images": 2})", "0.035"},
                    {R"({"model": "krea-2-medium-turbo", "moodboard_id": " x "})", "0.020"},
                    {R"({"model": "krea-3", "num_images": 9})", "0.120"},
                },
                "krea");
  // With no model given the price is 0.035 an image, and nine images are cut to six: 6 x 0.035 =
  // 0.21. An unknown model name costs 0.04, so a missing name and an unknown one do not share a
  // fallback.
  expect_prices(ProviderPrices::recraft_cost,
                {
                    {R"({"model": "recraftv4_1"})", "0.035"},
                    {R"({"model": "recraftv4_1_utility"})", "0.035"},
                    {R"({"model": "recraftv4_1_pro"})", "0.21"},
                    {R"({"model": "recraftv4_1_utility_pro"})", "0.21"},
                    {R"({"model": "recraftv4"})", "0.04"},
                    {R"({"model": "recraftv4_pro"})", "0.25"},
                    {R"({"model": "recraftv3", "num_images": 2})", "0.08"},
                    {R"({"model": "recraftv2"})", "0.022"},
                    {R"({"model": "recraftv9"})", "0.04"},
                    {R"({"num_images": 9})", "0.21"},
                },
                "recraft");
  // The price follows the output area: doubling the scale makes four times the pixels and four
  // times the price, from 0.20 at 2x to 64 x 0.20 = 12.80 at 16x. A factor not in the table is
  // priced as 2x.
  expect_prices(ProviderPrices::magnific_cost,
                {{R"({"scale_factor": "2x"})", "0.20"},
                 {R"({"scale_factor": "4x"})", "0.80"},
                 {R"({"scale_factor": "8x"})", "3.20"},
                 {R"({"scale_factor": "16x"})", "12.80"},
                 {R"({"scale_factor": "32x"})", "0.20"}},
                "magnific");
  // Flash Lite has one price whatever the size. Pro has just two, with "4k" matched in either case
  // and the other sizes at 0.134. For the remaining models "512" and "0.5K" mean the same size,
  // and an unknown size gets the 1K price of 0.067.
  expect_prices(ProviderPrices::gemini_cost,
                {
                    {R"({"model": "gemini-3.1-flash-lite-image", "image_size": "4K"})", "0.0336"},
                    {R"({"model": "gemini-3.1-flash-lite-image", "image_size": "0.5K"})", "0.0336"},
                    {R"({"model": "gemini-3-pro-image", "image_size": "1K"})", "0.134"},
                    {R"({"model": "gemini-3-pro-image", "image_size": "2K"})", "0.134"},
                    {R"({"model": "gemini-3-pro-image", "image_size": "4k"})", "0.24"},
                    {R"({"model": "gemini-3-pro-image", "image_size": "8K"})", "0.134"},
                    {R"({"model": "gemini-3.1-flash-image", "image_size": "512"})", "0.045"},
                    {R"({"model": "gemini-3.1-flash-image", "image_size": "0.5K"})", "0.045"},
                    {R"({"model": "gemini-2.5-flash-image", "image_size": "1K"})", "0.067"},
                    {R"({"model": "gemini-3.1-flash-image", "image_size": "2K"})", "0.101"},
                    {R"({"model": "gemini-3.1-flash-image", "image_size": "4K"})", "0.151"},
                    {R"({"model": "gemini-3.1-flash-image", "image_size": "huge"})", "0.067"},
                },
                "gemini");
  // The price is the node's own cost_usd parameter, 0.04 when absent. The row with 0.1 checks that
  // a JSON number becomes the decimal 0.1 and not the longer value of its nearest double.
  expect_prices(ProviderPrices::krea_enhance_cost,
                {{R"({"cost_usd": 0.04})", "0.04"},
                 {R"({"cost_usd": 0.1})", "0.1"},
                 {R"({"cost_usd": 2})", "2"},
                 {R"({})", "0.04"}},
                "krea enhance");
}

// Here the caller passes the number of references directly, and no input map is read.
TEST(ProviderPrices, BytePlusSeedream) {
  const auto pro = params_of(R"({"model": "seedream-v5-pro", "seedream_image_size": "auto_1K", "num_images": 2})");
  // Two images cost 0.09 before references, and each reference adds 0.006 for the pair: 0.09 + 3 x
  // 0.006 = 0.108, and nine references give 0.144.
  EXPECT_EQ(prices().byteplus_seedream_cost(pro, 3), Decimal::parse("0.108"));
  EXPECT_EQ(prices().byteplus_seedream_cost(pro, 9), Decimal::parse("0.144"));
  // The endpoint path resolves to seedream-v4 here as well, so saved workflows that hold the path
  // keep their price.
  EXPECT_EQ(prices().byteplus_seedream_cost(params_of(R"({"model": "bytedance/seedream/v4/edit"})"), 0),
            Decimal::parse("0.03"));
  // A size that Pro does not offer is an error here, not a fallback to another size, so no
  // estimate is given for a request with these settings.
  test::expect_error<ValueError>(
      [] {
        (void)prices().byteplus_seedream_cost(
            params_of(R"({"model": "seedream-v5-pro", "seedream_image_size": "auto_4K"})"), 0);
      },
      "Invalid BytePlus estimate settings.");
}

// The node estimators as the executor calls them, on resolved parameters.
TEST(ProviderPrices, NodeEstimatorsOnResolvedParameters) {
  // The registry supplies the real node definitions, so this test also covers which price rule
  // each node is wired to and which defaults its schema fills in.
  const auto registry = build_registry();
  // One node type with its raw parameters, and the price and image count expected once the
  // defaults are filled in.
  struct Case {
    const char* type;
    const char* params;
    const char* usd;
    std::int64_t count;  // -1: the node has no count estimator
  };
  // Empty parameters show the node's own defaults at work: openai_text_to_image resolves to low at
  // 3840x2160 and costs 0.005 x 7.91015625 = 0.03955078125, while the bare rule gives 0.053 for an
  // empty map. For the mask node max_masks counts only when return_multiple_masks is on, so the
  // count is 5 or 1 while the price stays at 0.005. The Seedream edit row has no inputs to count,
  // so its 0.216 again assumes nine references.
  const Case cases[] = {
      {"openai_text_to_image", R"({"model": "gpt-image-2", "quality": "high", "size": "3840x2160", "num_images": 2})",
       "2.6103515625", 2},
      // GPT Image 2, low, 3840 x 2160: the landscape price scaled by 7.91015625.
      {"openai_text_to_image", R"({})", "0.03955078125", 1},
      {"skin_openai", R"({})", "0.006", 1},
      {"skin_openai", R"({"model": "gpt-image-1", "quality": "medium", "size": "1536x1024", "num_images": 3})", "0.189",
       3},
      {"skin_gemini", R"({"model": "gemini-3-pro-image", "image_size": "4K", "num_images": 2})", "0.48", 2},
      {"gemini_text_to_image", R"({"model": "gemini-3.1-flash-lite-image", "image_size": "2K"})", "0.0336", 1},
      {"recraft_text_to_image", R"({"num_images": 6})", "0.21", 6},
      {"recraft_image_to_image", R"({})", "0.04", 1},
      {"skin_krea", R"({"cost_usd": 0.125})", "0.125", -1},
      {"krea_text_to_image", R"({"model": "krea-2-large", "moodboard_id": "  ", "has_style_references": true})",
       "0.065", 1},
      {"magnific_upscale", R"({"scale_factor": "16x"})", "12.80", -1},
      {"image_expand", R"({"model": "flux_2_pro"})", "0.03", -1},
      {"image_expand", R"({})", "0.04", -1},
      {"fal_sam3_mask", R"({"return_multiple_masks": true, "max_masks": 5})", "0.005", 5},
      {"fal_sam3_mask", R"({"max_masks": 5})", "0.005", 1},
      // GPT Image 2.5 Sunburst in its fal form: 2K high, and 1K low.
      {"skin_fal", R"({})", "0.05529", 1},
      {"fal_text_to_image", R"({})", "0.00588", 1},
      {"seedream_image_to_image", R"({"model": "seedream-v5-pro", "seedream_image_size": "auto_1K", "num_images": 2})",
       "0.216", 2},
      {"seedream_text_to_image", R"({})", "0.035", 1},
  };
  for (const auto& c : cases) {
    const auto definition = registry->get(c.type);
    // Resolving comes first, as the estimators then see a complete set of parameters. Passing the
    // raw JSON would test the fallbacks inside the rules instead of the node's defaults.
    const Mapping params = definition->resolve_params(params_of(c.params));
    EXPECT_EQ(definition->estimate_cost(params).to_string(), Decimal::parse(c.usd).to_string())
        << c.type << " " << c.params;
    // The count estimator is optional, so it is checked before the call. A node without one yields
    // -1, which no real count in the table uses, so a missing estimator cannot pass for a count of
    // one.
    const auto& counter = definition->fields().count_estimator;
    EXPECT_EQ(counter ? counter(params, 1) : -1, c.count) << c.type << " " << c.params;
  }
  // Through the unified Text to Image, whose count reaches 9: Gemini prices
  // and counts 4 images, Recraft 6.
  const Mapping nine = params_of(R"({"num_images": 9})");
  // The nine images go straight to the estimators without resolve_params, so the limit has to come
  // from the estimators themselves: 4 x 0.067 = 0.268. The count on the next line must stop at the
  // same four, or price and count would disagree.
  EXPECT_EQ(registry->get("gemini_text_to_image")->fields().paid_estimator(nine), Decimal::parse("0.268"));
  EXPECT_EQ(registry->get("gemini_text_to_image")->fields().count_estimator(nine, 0), 4);
  // The same check with a limit of six: 6 x 0.035 = 0.21.
  EXPECT_EQ(registry->get("recraft_text_to_image")->fields().paid_estimator(nine), Decimal::parse("0.21"));
  EXPECT_EQ(registry->get("recraft_text_to_image")->fields().count_estimator(nine, 0), 6);
  // Values outside the schema are refused before any price is computed.
  EXPECT_THROW((void)registry->get("skin_fal")->resolve_params(params_of(R"({"num_images": 50})")), Error);
  // An unknown model is refused here too, although the bare OpenAI rule would price "dall-e" by
  // falling back to GPT Image 2. The fallbacks in the rules do not widen what a node accepts.
  EXPECT_THROW((void)registry->get("skin_fal")->resolve_params(params_of(R"({"model": "dall-e"})")), Error);
}

}  // namespace
}  // namespace tessary::nodes
