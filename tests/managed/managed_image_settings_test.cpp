/*
 * Tests how request parameters become a model's image settings, and how those settings and the
 * number of input images become a pricing tier, written as decimal text. The general path picks a
 * family from the model name, builds the settings and prices them; tables give the expected JSON,
 * tier or refusal text. The Starter path is stricter: it prices only canonical settings, those
 * that the settings builder reproduces when fed its own output. The two steps depend on each
 * other, so most tests run the builder first and hand its result to the tier function.
 */
#include "managed/managed_image_settings.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/text_rules.hpp"
#include "core/value_json.hpp"
#include "providers/native_image_settings.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

using core::Json;
using test::Outcome;
using test::outcome_of;
using test::params_of;

// Pairs the exception's type name with its text, so a comparison with an outcome fails if either
// one differs.
Outcome refusal(const std::string& message) { return {"ValueError", message}; }

// The settings dispatcher takes this data on each call, whatever the model's family, so tests of
// other families pass it as well.
const providers::GptImage25& gpt() { return *test::packaged_provider_models()->gpt_image25; }

// One derivation: settings from the params, then the tier for `inputs`
// input images.
struct Derivation {
  const char* model;
  // JSON text, which `params_of` turns into the parameter mapping.
  const char* params;
  std::int64_t inputs;
  const char* settings;  // JSON text, compared strictly
  const char* tier;
};

// The table also fixes how loose input is normalised. Counts above a family's cap are lowered, 9
// to 4 for Nano and 40 to 6 for Seedream; numeric text such as a seed of "5" becomes a number; a
// Nano seed of -1 is left out.
TEST(ManagedImageSettings, EveryFamilyDerivesItsSettingsAndTier) {
  // In the Nano, Seedream Pro and Krea Open sums the last place is the image count less one, so
  // three images add 2. Where inputs are priced, their place is likewise the count less one: two
  // inputs add 1 in the first case. `recraft_size` wins over `size`, empty palette entries are
  // skipped, and of twelve Krea style ids the first ten are kept, with the strength of 3 lowered
  // to 1.0.
  const std::vector<Derivation> cases = {
      // Nano Banana 2: base 2 x 2 + 1 = 5, thinking high 11, 11 x 14 + 1 = 155, x 4 + 2.
      {"nano-banana-2", R"({"resolution": "2k", "enable_web_search": true, "thinking_level": "high",
          "num_images": 3})",
       2,
       R"({"num_images": 3, "output_format": "jpeg", "sync_mode": false, "safety_tolerance": 4,
          "limit_generations": true, "resolution": "2K", "enable_web_search": true, "thinking_level": "high"})",
       "622"},
      // Fourteen inputs at 4K: tier 12, 12 x 14 + 13 = 181, x 4 + 3.
      {"nano-banana-2", R"({"resolution": "4K", "num_images": 9, "thinking_level": "off", "seed": "5",
          "aspect_ratio": "16:9", "system_prompt": "  warm  "})",
       14,
       R"({"num_images": 4, "output_format": "jpeg", "sync_mode": false, "safety_tolerance": 4,
          "limit_generations": true, "resolution": "4K", "enable_web_search": false, "aspect_ratio": "16:9",
          "system_prompt": "warm", "seed": 5})",
       "727"},
      // Nano Banana Pro writes an unknown resolution as 1K and never thinks.
      {"nano-banana-pro", R"({"resolution": "0.5K", "thinking_level": "high", "seed": -1})", 0,
       R"({"num_images": 1, "output_format": "jpeg", "sync_mode": false, "safety_tolerance": 4,
          "limit_generations": true, "resolution": "1K", "enable_web_search": false})",
       "0"},
      {"recraft-v2", R"({"recraft_size": "1365x1024", "size": "16:9"})", 0,
       R"({"image_size": {"width": 1365, "height": 1024}, "style": "any", "enable_safety_checker": true})", "0"},
      {"recraftv2", R"({"size": "9:16", "style": "digital_illustration"})", 0,
       R"({"image_size": "portrait_16_9", "style": "digital_illustration", "enable_safety_checker": true})", "0"},
      {"recraft-v4.1-pro", R"({"recraft_colors": " #fff , 00ff00 ,", "recraft_background_color": " #000 "})", 0,
       R"({"image_size": "square_hd", "enable_safety_checker": true,
          "colors": [{"r": 255, "g": 255, "b": 255}, {"r": 0, "g": 255, "b": 0}],
          "background_color": {"r": 0, "g": 0, "b": 0}})",
       "0"},
      // Seedream 5 Pro at auto_2K with 3 inputs: 2 x 2 + 1 = 5, x 6 + 1.
      {"seedream-v5-pro", R"({"seedream_image_size": "auto_2K", "num_images": 2})", 3,
       R"({"image_size": "auto_2K", "num_images": 2, "output_format": "png"})", "31"},
      {"seedream-v4", R"({"seed": 7, "num_images": 40})", 1,
       R"({"image_size": "auto_4K", "num_images": 6, "seed": 7, "enhance_prompt_mode": "standard"})", "5"},
      {"seedream-v4.5", R"({"seedream_image_size": "square"})", 4, R"({"image_size": "square", "num_images": 1})",
       "18"},
      // Krea Turbo Open at landscape_16_9, regular, 4 outputs: (5 x 2 + 1) x 4 + 3.
      {"krea-2-turbo-open", R"({"krea_open_image_size": "landscape_16_9", "krea_open_acceleration": "regular",
          "num_images": 4})",
       0,
       R"({"image_size": "landscape_16_9", "acceleration": "regular", "enable_prompt_expansion": false,
          "enable_safety_checker": true, "num_images": 4, "output_format": "jpeg"})",
       "47"},
      {"krea-2-large", R"({"style_ids": "a,b,c,d,e,f,g,h,i,j,k,l", "style_strength": 3})", 10,
       R"({"aspect_ratio": "1:1", "creativity": "medium", "num_images": 1, "style_reference_strength": 1.0,
          "styles": [{"id": "a", "strength": 1.0}, {"id": "b", "strength": 1.0}, {"id": "c", "strength": 1.0},
                     {"id": "d", "strength": 1.0}, {"id": "e", "strength": 1.0}, {"id": "f", "strength": 1.0},
                     {"id": "g", "strength": 1.0}, {"id": "h", "strength": 1.0}, {"id": "i", "strength": 1.0},
                     {"id": "j", "strength": 1.0}]})",
       "4"},
      // GPT Image 2.5 at 3:2 and 1K: 1024 x 688 is covered by 1024x768; auto prices as max.
      {"gpt-image-2.5-sunburst", R"({"aspect_ratio": "3:2", "resolution": "1K", "quality": "auto"})", 0,
       R"({"image_size": {"width": 1024, "height": 688}, "quality": "auto", "num_images": 1,
          "output_format": "jpeg", "sync_mode": false})",
       "16"},
      {"gpt-image-2.5-flare", R"({"aspect_ratio": "1:1", "resolution": "4K", "quality": "low", "num_images": 4,
          "background": "Opaque"})",
       16,
       R"({"image_size": {"width": 2880, "height": 2880}, "quality": "low", "num_images": 4,
          "output_format": "jpeg", "sync_mode": false, "background": "opaque"})",
       "1663"},
      {"gpt-image-2", R"({"quality": "low"})", 2,
       R"({"image_size": {"width": 1024, "height": 768}, "resolution_bucket": "1K", "quality": "low",
          "num_images": 1, "output_format": "jpeg", "sync_mode": false})",
       "1"},
      {"gemini-3.1-flash-image", R"({"image_size": "2k", "num_images": "2"})", 3,
       R"({"num_images": 2, "output_format": "png", "sync_mode": false, "safety_tolerance": 4,
          "limit_generations": true, "resolution": "2K"})",
       "121"},
  };
  for (const Derivation& c : cases) {
    const Json settings = native_image_settings(gpt(), c.model, params_of(c.params));
    // The settings are compared before pricing and printed in full on a mismatch, since wrong
    // settings usually make the tier wrong too.
    EXPECT_TRUE(core::json_equal(settings, Json::parse(c.settings))) << c.model << " " << settings.dump();
    // The tier is worked out from the settings just built, not from the expected text, so the two
    // steps are tested as they are chained.
    EXPECT_EQ(native_image_settings_tier(c.model, settings, c.inputs), c.tier) << c.model << " " << c.params;
  }
}

// The tier is a mixed-radix number: size index times 5 plus quality, then, if there are inputs,
// times 16 plus the inputs less one, and last times 4 plus the images less one. Without inputs the
// factor of 16 is left out altogether, so the two kinds of request use different number ranges.
TEST(ManagedImageSettings, GptImage25TierUsesTheSmallestCoveringReferenceSize) {
  // The image count is fixed at 1, so the last place adds 0 and each result is a multiple of 4.
  const auto tier = [](int width, int height, const char* quality, std::int64_t inputs) {
    return native_gpt_image25_settings_tier(
        "gpt-image-2.5-flare",
        Json{{"image_size", {{"width", width}, {"height", height}}}, {"quality", quality}, {"num_images", 1}}, inputs);
  };
  // 1536x1024 has index 2, and "auto" takes quality place 4, the same as "max" further down.
  EXPECT_EQ(tier(1536, 1024, "auto", 0), "56");  // (2 x 5 + 4) x 4
  EXPECT_EQ(tier(1024, 768, "low", 0), "0");
  // 1024 x 769 = 787,456 pixels, over the 786,432 of 1024x768, so the index moves to 1: (1 x 5 +
  // 0) x 4 = 20.
  EXPECT_EQ(tier(1024, 769, "low", 0), "20");         // just above 1024x768: 1024x1024
  EXPECT_EQ(tier(3840, 2160, "max", 1), "1856");      // ((5 x 5 + 4) x 16 + 0) x 4
  // 2880 x 2880 and 3840 x 2160 both come to 8,294,400 pixels. Sixteen inputs fill their place to
  // its highest value, 15.
  EXPECT_EQ(tier(2880, 2880, "medium", 16), "1724");  // the area of 3840x2160: ((5 x 5 + 1) x 16 + 15) x 4
  // A size beyond the table is not refused but priced at the last index: (5 x 5 + 0) x 4 = 100.
  EXPECT_EQ(tier(3840, 3840, "low", 0), "100");       // above every reference size: index 5
}

// Refusals have to use the family's own wording, even for an unknown value or text that is not a
// number. The order of checks shows too: a transparent background with the default JPEG output is
// reported ahead of the `sync_mode` that is refused when sent alone.
TEST(ManagedImageSettings, EveryRefusalCarriesItsFamilysMessage) {
  struct Refusal {
    const char* model;
    const char* params;
    std::int64_t inputs;
    Outcome outcome;
  };
  // GPT Image 2.5 refuses five images, where Nano and Seedream lower an excessive count. Recraft
  // accepts no safety checker value here other than a real `true`, so 1 fails as `false` does.
  // Palette errors count colours from 1: the second entry, "#ggg", is reported as color 2.
  const std::vector<Refusal> cases = {
      {"nano-banana-2", R"({})", 15, refusal("Nano input count is invalid")},
      {"nano-banana-2", R"({})", -1, refusal("Nano input count is invalid")},
      // An unknown resolution fails with the family's words, not a lookup's.
      {"nano-banana-2", R"({"resolution": "3K"})", 0, refusal("Nano resolution is invalid")},
      {"nano-banana-2", R"({"num_images": "two"})", 0, refusal("Nano settings are invalid")},
      {"nano-banana-pro", R"({"safety_tolerance": "\u0664"})", 0, refusal("Nano settings are invalid")},
      {"recraft-v2", R"({"size": "5:4"})", 0, refusal("Recraft V2 image settings are invalid")},
      {"recraft-v2", R"({"recraft_style": "vector_illustration"})", 0,
       refusal("Recraft V2 image settings are invalid")},
      {"recraft-v2", R"({"enable_safety_checker": false})", 0, refusal("Recraft V2 image settings are invalid")},
      {"recraft-v2", R"({"enable_safety_checker": 1})", 0, refusal("Recraft V2 image settings are invalid")},
      {"recraft-v2", R"({})", 1, refusal("Recraft V2 text contract does not accept images")},
      {"recraft-v4", R"({})", 1, refusal("Recraft text contract does not accept images")},
      {"recraft-v4", R"({"recraft_colors": "#fff, #ggg"})", 0, refusal("Palette color 2 must be a valid HEX color.")},
      {"recraft-v4", R"({"recraft_background_color": "#ffff"})", 0,
       refusal("Background color must be a 3 or 6 digit HEX color.")},
      {"seedream-v4", R"({})", -1, refusal("Seedream input count is invalid")},
      {"krea-2-large", R"({})", 11, refusal("Krea reference count is invalid")},
      {"krea-2-large", R"({})", -1, refusal("Krea reference count is invalid")},
      {"krea-2-turbo-open", R"({})", 1, refusal("Krea Turbo Open settings are invalid")},
      {"krea-2-turbo-open", R"({"krea_open_image_size": "portrait_2_3"})", 0,
       refusal("Krea Turbo Open settings are invalid")},
      {"gpt-image-2.5-flare", R"({})", 17, refusal("GPT Image 2.5 input count is invalid")},
      {"gpt-image-2.5-flare", R"({"background": "Transparent", "sync_mode": true})", 0,
       refusal("Transparent output requires PNG or WebP.")},
      {"gpt-image-2.5-flare", R"({"sync_mode": true})", 0, refusal("GPT Image 2.5 managed settings are invalid")},
      {"gpt-image-2.5-flare", R"({"num_images": 5})", 0, refusal("GPT Image 2.5 managed settings are invalid")},
      {"gpt-image-2.5-flare", R"({"output_format": "gif"})", 0, refusal("GPT Image 2.5 managed settings are invalid")},
      {"gpt-image-2", R"({})", 17, refusal("GPT Image 2 input count is invalid")},
  };
  for (const Refusal& c : cases) {
    // Both steps run inside one call because either may refuse. Input counts can only be refused
    // by the tier function, as the builder is never given them; if the builder throws, pricing is
    // not reached.
    EXPECT_EQ(outcome_of([&] {
                const Json settings = native_image_settings(gpt(), c.model, params_of(c.params));
                native_image_settings_tier(c.model, settings, c.inputs);
              }),
              c.outcome)
        << c.model << " " << c.params << " " << c.inputs;
  }
  // Inputs at their caps are accepted.
  for (const auto& [model, inputs] : std::vector<std::pair<const char*, std::int64_t>>{
           {"nano-banana-2", 14}, {"krea-2-medium", 10}, {"gpt-image-2.5-sunburst", 16}, {"gpt-image-2", 16}}) {
    // Empty parameters give each family its defaults, which must be priceable. One input more is
    // refused in the table above for Nano, Krea and both GPT families, so the limits are pinned
    // from both sides.
    EXPECT_NO_THROW(native_image_settings_tier(model, native_image_settings(gpt(), model, {}), inputs)) << model;
  }
  // Called directly with handmade settings, because going through the dispatcher would choose a
  // function by the model name and might not reach this check.
  EXPECT_EQ(outcome_of([] {
              native_krea_settings_tier("krea-3", Json{{"num_images", 1}}, 0);
            }),
            refusal("Unsupported Krea settings model"));
  // Zero inputs are accepted for the 2.5 models above, so this wording does not depend on the
  // count alone.
  EXPECT_EQ(outcome_of([] { native_gpt_image25_settings_tier("gpt-image-2", Json::object(), 0); }),
            refusal("GPT Image 2.5 input count is invalid"));
}

// Several names begin with another family's name: "gpt-image-2" with "gpt-image-2.5-flare", and
// "nano-banana" with "nano-banana-2". A loose prefix test made too early would send a model to the
// wrong settings and prices. A name that matches nothing is not an error; it falls through to
// Seedream.
TEST(ManagedImageSettings, FamiliesAreChosenInOrder) {
  const std::vector<std::pair<const char*, ImageFamily>> cases = {
      {"gpt-image-2", ImageFamily::GPT_IMAGE2},     {"nano-banana", ImageFamily::STARTER},
      {"gemini-3-pro-image", ImageFamily::STARTER}, {"gpt-image-2.5-flare", ImageFamily::GPT_IMAGE25},
      {"krea-2-turbo-open", ImageFamily::KREA},     {"recraftv2", ImageFamily::RECRAFT_V2},
      {"nano-banana-2", ImageFamily::NANO},         {"recraft-v4.1-utility-pro", ImageFamily::RECRAFT_V4},
      {"seedream-v5-lite", ImageFamily::SEEDREAM},  {"anything-else", ImageFamily::SEEDREAM},
  };
  for (const auto& [model, family] : cases) EXPECT_EQ(image_family(model), family) << model;
}

// Guards against drift between two entry points: the managed dispatcher and the provider functions
// used for requests with the customer's own key. The Krea and GPT Image 2.5 cases mix defaults
// with values that need normalising, such as "PNG", "XHIGH" and a padded moodboard id.
TEST(ManagedImageSettings, ManagedAndOwnKeyRequestsSendTheSameSettings) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"krea-2-large", R"({"style_ids": "x, y", "moodboard_id": " m ", "moodboard_strength": 2, "seed": 3})"},
      {"krea-2-turbo-open", R"({"output_format": "PNG", "seed": 0})"},
      {"gpt-image-2.5-flare", R"({"aspect_ratio": "16:9", "resolution": "2K", "background": "transparent",
          "output_format": "webp", "quality": "XHIGH"})"},
      {"gpt-image-2.5-sunburst", R"({"num_images": 3})"},
  };
  for (const auto& [model, text] : cases) {
    const core::Mapping params = params_of(text);
    // The same pixel size goes to both GPT calls, so it cannot cause a difference. The Krea
    // function takes no size, hence the choice below.
    const Json managed = native_image_settings(gpt(), model, params, PixelSize{3000, 2000});
    const Json own_key = image_family(model) == ImageFamily::KREA
                             ? providers::native_krea_settings(model, params)
                             : providers::native_gpt_image25_settings(gpt(), model, params, PixelSize{3000, 2000});
    // Comparing the serialised text also catches differences in how a number is written, such as 1
    // against 1.0.
    EXPECT_EQ(core::to_compact_json(managed), core::to_compact_json(own_key)) << model;
  }
}

// A value becomes an integer, a float or nothing. Booleans and null count as integers, null and
// empty text as 0. Text in whole-number form gives an integer after trimming, but "2.0" and "1e3"
// give floats even though they are whole. Non-ASCII digits, other text and lists give
// `std::monostate`.
TEST(StarterImageSettings, TheNumberRule) {
  struct Case {
    core::Value value;
    StarterNumber number;
  };
  const std::vector<Case> cases = {
      {core::Value(true), std::int64_t{1}},
      {core::Value(false), std::int64_t{0}},
      {core::Value(), std::int64_t{0}},
      {core::Value(" 12 "), std::int64_t{12}},
      {core::Value(""), std::int64_t{0}},
      {core::Value("-3"), std::int64_t{-3}},
      {core::Value("1e3"), 1000.0},
      {core::Value("2.0"), 2.0},
      {core::Value(2.5), 2.5},
      {core::Value("abc"), std::monostate{}},
      {core::Value("\u0663"), std::monostate{}},
      {core::Value(core::List{}), std::monostate{}},
  };
  // The kind is compared along with the value, so an integer 2 would not satisfy the case that
  // expects 2.0. The settings checks rely on that difference.
  for (const Case& c : cases) EXPECT_EQ(starter_number(c.value), c.number) << core::text_form(c.value);
}

TEST(StarterImageSettings, SettingsChecksInOrder) {
  // 2147483647 is 2^31 - 1, the largest seed accepted; the table also tries the next number.
  const std::string seed_max = R"({"seed": 2147483647})";
  // The spaces around the 16384 letters make the raw text 16386 long. It is accepted, so the limit
  // must apply after trimming.
  const std::string prompt_max = R"({"system_prompt": " )" + std::string(16384, 'p') + R"( "})";
  // One letter over the limit, with nothing to trim.
  const std::string prompt_over = R"({"system_prompt": ")" + std::string(16385, 'p') + R"("})";
  struct Case {
    const char* model;
    std::string params;
    // An empty outcome, written `{}`, stands for a call that must not throw.
    Outcome outcome;
  };
  const char* invalid = "Starter customer image settings are invalid";
  const char* count = "Starter customer image count is invalid";
  // The checks are deliberately uneven about types. A count of "2" passes while 2.0 and "2.0" do
  // not, because the number rule makes them floats; null becomes 0, which is no valid count.
  // `limit_generations` must be a real `true`, so 1 is refused, and `sync_mode` does not take the
  // text "false". Web search is refused for `true` yet passes for 1. An unusable resolution
  // matters only to models that have one: "nano-banana" accepts "4K".
  const std::vector<Case> cases = {
      {"gemini-3.1-flash-image", R"({"num_images": "2"})", {}},
      {"gemini-3.1-flash-image", R"({"num_images": 2.0})", refusal(count)},
      {"gemini-3.1-flash-image", R"({"num_images": "2.0"})", refusal(count)},
      {"gemini-3.1-flash-image", R"({"num_images": 5})", refusal(count)},
      {"gemini-3.1-flash-image", R"({"num_images": null})", refusal(count)},
      {"imagen-4", R"({})", refusal(invalid)},
      {"nano-banana", R"({"sync_mode": "false"})", refusal(invalid)},
      {"nano-banana", R"({"sync_mode": false, "limit_generations": true})", {}},
      {"nano-banana", R"({"limit_generations": 1})", refusal(invalid)},
      {"nano-banana", R"({"enable_web_search": true})", refusal(invalid)},
      {"nano-banana", R"({"enable_web_search": 1, "thinking_level": "high"})", {}},
      {"nano-banana-lite", R"({"thinking_level": "high"})", refusal(invalid)},
      {"nano-banana-lite", R"({"thinking_level": "minimal"})", {}},
      {"gemini-3-pro-image", R"({"image_size": "0.5K"})", refusal("Starter customer image resolution is invalid")},
      {"gemini-3-pro-image", R"({"resolution": 2})", refusal("Starter customer image resolution is invalid")},
      {"nano-banana", R"({"image_size": "4K"})", {}},
      {"gemini-3.1-flash-image", R"({"aspect_ratio": "8:1"})", {}},
      {"gemini-3-pro-image", R"({"aspect_ratio": "8:1"})", refusal("Starter customer image aspect ratio is invalid")},
      {"nano-banana", R"({"output_format": "PNG"})", refusal("Starter customer image output format is invalid")},
      {"nano-banana", R"({"safety_tolerance": 7})", refusal("Starter customer image safety setting is invalid")},
      {"nano-banana", R"({"safety_tolerance": 4.0})", refusal("Starter customer image safety setting is invalid")},
      {"nano-banana", R"({"safety_tolerance": "6"})", {}},
      {"nano-banana", seed_max, {}},
      {"nano-banana", R"({"seed": 2147483648})", refusal("Starter customer image seed is invalid")},
      {"nano-banana", R"({"seed": -2})", refusal("Starter customer image seed is invalid")},
      {"nano-banana", R"({"seed": "7.5"})", refusal("Starter customer image seed is invalid")},
      {"nano-banana", prompt_max, {}},
      {"nano-banana", prompt_over, refusal("Starter customer image system prompt is too large")},
  };
  for (const Case& c : cases) {
    // The parameters are cut to 80 characters in the failure text, as the prompt cases run to more
    // than 16,000.
    EXPECT_EQ(outcome_of([&] { native_starter_customer_image_settings(c.model, params_of(c.params)); }), c.outcome)
        << c.model << " " << c.params.substr(0, 80);
  }
  // With no parameters at all, a model that has a resolution still gets one written, 1K.
  EXPECT_EQ(native_starter_customer_image_settings("gemini-3-pro-image", {})["resolution"], "1K");
  // The model name is matched without regard to case, and a model with no choice of resolution
  // drops the parameter instead of storing it.
  EXPECT_FALSE(native_starter_customer_image_settings("NANO-BANANA", params_of(R"({"resolution": "1k"})"))
                   .contains("resolution"));
}

// Canonical means that the builder returns the same settings when its output is used as its input.
// This test shows that built settings have that property and can be priced, then feeds the tier
// function documents that lack it.
TEST(StarterImageSettings, EveryRouteRoundTripsAndOnlyCanonicalSettingsArePriced) {
  const std::vector<std::pair<const char*, const char*>> routes = {
      {"nano-banana", R"({"seed": 9, "system_prompt": " x ", "aspect_ratio": "21:9", "num_images": 4})"},
      {"nano-banana-lite", R"({"thinking_level": "minimal", "output_format": "webp"})"},
      {"gemini-2.5-flash-image", R"({"safety_tolerance": "1"})"},
      {"gemini-3.1-flash-lite-image", R"({"num_images": true})"},
      {"gemini-3.1-flash-image", R"({"image_size": "0.5k", "aspect_ratio": "1:8"})"},
      {"gemini-3-pro-image", R"({"resolution": "4k", "seed": 0})"},
  };
  for (const auto& [model, text] : routes) {
    const Json settings = native_starter_customer_image_settings(model, params_of(text));
    // The settings are converted back to a parameter mapping, so trimmed text, lowered names and
    // numbers parsed from text have to be stable on the second pass.
    const Json again = native_starter_customer_image_settings(model, core::value_from_json(settings).as_mapping());
    EXPECT_EQ(core::to_compact_json(again), core::to_compact_json(settings)) << model;
    // Fourteen is the largest input count accepted; 15 is refused below.
    EXPECT_NO_THROW(native_starter_customer_image_settings_tier(model, settings, 14)) << model;
  }
  const Json pro4k = native_starter_customer_image_settings("gemini-3-pro-image", params_of(R"({"resolution": "4K"})"));
  // Without inputs the numbers fit a size index of 2 times 4 plus the images less one: 2 x 4 + 0 =
  // 8.
  EXPECT_EQ(native_starter_customer_image_settings_tier("gemini-3-pro-image", pro4k, 0), "8");
  // One input brings in a place for up to fourteen inputs: (2 x 14 + 0) x 4 + 0 = 112.
  EXPECT_EQ(native_starter_customer_image_settings_tier("gemini-3-pro-image", pro4k, 1), "112");
  const char* pricing = "Starter customer image pricing inputs are invalid";
  const char* canonical = "Starter customer image settings are not canonical";
  // Two messages split the causes: a bad input count or unknown model is a pricing input error,
  // and anything wrong with the document itself is reported as not canonical. The last three
  // documents look harmless but would not be rebuilt as they stand: a count of 1.0 is a float, a
  // seed of -1 is not in the form the builder writes, and " x" would be trimmed to "x".
  const std::vector<std::tuple<const char*, Json, std::int64_t, Outcome>> cases = {
      {"gemini-3-pro-image", pro4k, 15, refusal(pricing)},
      {"gemini-3-pro-image", pro4k, -1, refusal(pricing)},
      {"imagen-4", pro4k, 0, refusal(pricing)},
      {"gemini-3-pro-image", Json::array(), 0, refusal(canonical)},
      {"gemini-3-pro-image", Json::parse(R"({"num_images": 1})"), 0, refusal(canonical)},
      {"nano-banana", Json::parse(R"({"num_images": 1.0, "output_format": "jpeg", "sync_mode": false,
          "safety_tolerance": 4, "limit_generations": true})"),
       0, refusal(canonical)},
      {"nano-banana", Json::parse(R"({"num_images": 1, "output_format": "jpeg", "sync_mode": false,
          "safety_tolerance": 4, "limit_generations": true, "seed": -1})"),
       0, refusal(canonical)},
      {"nano-banana", Json::parse(R"({"num_images": 1, "output_format": "jpeg", "sync_mode": false,
          "safety_tolerance": 4, "limit_generations": true, "system_prompt": " x"})"),
       0, refusal(canonical)},
  };
  for (const auto& [model, settings, inputs, outcome] : cases) {
    EXPECT_EQ(outcome_of([&] { native_starter_customer_image_settings_tier(model, settings, inputs); }), outcome)
        << model << " " << settings.dump();
  }
}

// Settings are priced exactly when they are canonical: the settings builder
// makes the very same settings of them again. Every member of a canonical
// document of each route is taken away or given another value in turn, and
// each member a route never writes is added, and the tier must agree with
// rebuilding the settings from themselves.
TEST(StarterImageSettings, TheTierPricesExactlyTheSettingsThatRebuildThemselves) {
  const std::vector<std::pair<const char*, const char*>> routes = {
      {"nano-banana", R"({"seed": 9, "system_prompt": "x y", "aspect_ratio": "21:9", "num_images": 4})"},
      {"nano-banana-lite", R"({"output_format": "webp"})"},
      {"gemini-3.1-flash-image", R"({"resolution": "0.5K", "aspect_ratio": "1:8", "seed": 2147483647})"},
      {"gemini-3-pro-image", R"({"resolution": "4K", "seed": 0})"},
  };
  // Many values sit on either side of a limit: 4 and 5 for the image count, 6 and 7 for the safety
  // setting, 2147483647 and 2147483648 for the seed, 16,384 and 16,385 letters for the prompt.
  // Others differ from an accepted value only in type, case or padding. 18446744073709551615 is
  // 2^64 - 1, which would turn into -1 if forced into a signed 64-bit integer.
  const std::vector<Json> replacements = {Json(nullptr),
                                          Json(true),
                                          Json(false),
                                          Json(0),
                                          Json(1),
                                          Json(2),
                                          Json(4),
                                          Json(5),
                                          Json(6),
                                          Json(7),
                                          Json(-1),
                                          Json(2147483647),
                                          Json(2147483648u),
                                          Json(18446744073709551615u),
                                          Json(2.0),
                                          Json(1.5),
                                          Json("1"),
                                          Json("auto"),
                                          Json("16:9"),
                                          Json("1:8"),
                                          Json("8:1"),
                                          Json("jpeg"),
                                          Json("PNG"),
                                          Json("1K"),
                                          Json("1k"),
                                          Json("4K"),
                                          Json("0.5K"),
                                          Json("minimal"),
                                          Json("high"),
                                          Json(" x"),
                                          Json("x "),
                                          Json(""),
                                          Json(std::string(16'384, 'p')),
                                          Json(std::string(16'385, 'p')),
                                          Json::array(),
                                          Json::object()};
  // A name may be in this list and in a route's own settings, as "resolution" is for two of them;
  // it is then simply tried twice. "style" belongs to no route here.
  const std::vector<std::string> extra = {"enable_web_search", "image_size", "thinking_level", "resolution", "style"};
  // The yardstick for the comparison: settings count as canonical if the builder accepts them and
  // returns them unchanged. Only `ValueError` means no; any other exception escapes and fails the
  // test.
  const auto rebuilds = [](const char* model, const Json& settings) {
    try {
      const Json again = native_starter_customer_image_settings(model, core::value_from_json(settings).as_mapping());
      // Acceptance alone is not enough, because the builder also accepts values that it then
      // rewrites or drops, for example an unused resolution.
      return core::json_equal(again, settings);
    } catch (const ValueError&) {
      return false;
    }
  };
  const auto check = [&](const char* model, const Json& settings) {
    const bool priced = [&] {
      try {
        // One input is a valid count and the models are known, so a refusal here has to come from
        // the settings.
        native_starter_customer_image_settings_tier(model, settings, 1);
        return true;
      } catch (const ValueError& error) {
        // The reason is checked too, so a refusal for another cause does not pass as the expected
        // one.
        EXPECT_STREQ(error.what(), "Starter customer image settings are not canonical");
        return false;
      }
    }();
    // Agreement is required in both directions: pricing settings that would not rebuild is a
    // failure, and so is refusing settings that would. The dump is shortened because some prompts
    // are very long.
    EXPECT_EQ(priced, rebuilds(model, settings)) << model << " " << settings.dump().substr(0, 200);
  };
  for (const auto& [model, text] : routes) {
    const Json canonical = native_starter_customer_image_settings(model, params_of(text));
    // The unchanged document is checked first, as the starting point for the single changes that
    // follow.
    check(model, canonical);
    std::vector<std::string> names;
    for (const auto& [name, value] : canonical.items()) names.push_back(name);
    names.insert(names.end(), extra.begin(), extra.end());
    for (const std::string& name : names) {
      // Each variation starts from a fresh copy, so exactly one member is touched at a time.
      // Erasing a name the route does not have changes nothing, which only repeats the canonical
      // check.
      Json without = canonical;
      without.erase(name);
      check(model, without);
      for (const Json& value : replacements) {
        Json changed = canonical;
        // Assignment overwrites an existing member or adds a new one, so the same loop covers
        // wrong values and unexpected members. A replacement may equal the original, and that
        // document must still be priced.
        changed[name] = value;
        check(model, changed);
      }
    }
  }
}

}  // namespace
}  // namespace tessary::managed
