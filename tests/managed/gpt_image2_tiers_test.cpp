/*
 * Checks how GPT Image 2 parameters become a request size and canonical settings, and how such
 * settings turn into pricing tiers. The size tests feed in an aspect ratio, a resolution bucket
 * and a source size and compare the pixels that come out, first with worked numbers and then over
 * a sweep of ratios. The tier tests take settings JSON, with an input count or input sizes, to a
 * tier string. The last test covers a separate route from raw parameters straight to a tier.
 * Refusals are compared by kind and full message, so a reworded message breaks a test here.
 */
#include "managed/gpt_image2_tiers.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

using core::Json;
using test::Outcome;
using test::outcome_of;
using test::params_of;

// The expected outcome of a refusal: kind ValueError and exactly this text. outcome_of yields the
// same type, so one comparison checks that the call threw, what it threw and how it was worded.
Outcome refused(const char* message) { return {"ValueError", message}; }

TEST(GptImage2Settings, RequestSizesWorkedOutByHand) {
  struct Case {
    const char* params;
    // Empty means there is no source image, and a request without an aspect ratio then comes out
    // as 4:3. With a source, a missing or "auto" aspect ratio follows the shape of that source:
    // 4000 x 3000 at 2K gives 2048 x 1536.
    std::optional<PixelSize> source;
    PixelSize size;
    const char* bucket;
  };
  // Two of the sizes in full. At 2K, 9000 x 1000 is taken as 3:1: 2048 / 3 is about 682.7, which
  // goes to 688, the nearest multiple of 16. At 4K, 1.5:1 would be 3840 x 2560 = 9,830,400 pixels,
  // above the largest area, so it comes down to 3520 x 2336 = 8,222,720.
  const std::vector<Case> cases = {
      // 1024 x 576 is below the least area: raised to 1088 x 608.
      {R"({"aspect_ratio": "16:9"})", std::nullopt, {1088, 608}, "1K"},
      // 3840 x 3840 is above the largest area: lowered to exactly 8,294,400.
      {R"({"aspect_ratio": "1:1", "resolution": "4k"})", std::nullopt, {2880, 2880}, "4K"},
      // Raised to 464 x 1424, then widened to keep 3:1.
      {R"({"aspect_ratio": "1:3"})", std::nullopt, {480, 1424}, "1K"},
      {R"({"aspect_ratio": "3:1"})", std::nullopt, {1424, 480}, "1K"},
      {R"({})", std::nullopt, {1024, 768}, "1K"},
      {R"({"aspect_ratio": " AUTO ", "resolution": "2K"})", PixelSize{4000, 3000}, {2048, 1536}, "2K"},
      // A source wider than 3:1 is clamped to it.
      {R"({"resolution": "2K"})", PixelSize{9000, 1000}, {2048, 688}, "2K"},
      // A source without a size falls back to 4:3.
      {R"({})", PixelSize{0, 700}, {1024, 768}, "1K"},
      // Halves go to the even multiple of 16: 680 -> 672, 696 -> 704.
      {R"({"aspect_ratio": "1024:680"})", std::nullopt, {1024, 672}, "1K"},
      {R"({"aspect_ratio": "1024:696"})", std::nullopt, {1024, 704}, "1K"},
      {R"({"aspect_ratio": "1.5:1", "resolution": "4K"})", std::nullopt, {3520, 2336}, "4K"},
  };
  for (const Case& c : cases) {
    const auto request = gpt_image2_request_size(params_of(c.params), c.source);
    EXPECT_EQ(request.size, c.size) << c.params << " got " << request.size.width << "x" << request.size.height;
    EXPECT_EQ(request.resolution_bucket, c.bucket) << c.params;
  }
}

TEST(GptImage2Settings, EveryBucketAndAspectLandsOnTheGridWithinTheLimits) {
  for (const char* bucket : {"1K", "2K", "4K"}) {
    // The range starts at 34 because 0.33:1 is narrower than 1:3 and so outside the accepted
    // ratios, and it ends at 3.00:1, the widest one. Using each value as n:1 and as 1:n puts wide
    // and tall shapes through the same checks.
    for (int hundredths = 34; hundredths <= 300; ++hundredths) {
      // The two-digit padding matters: 105 has to become "1.05". Without it the text would be
      // "1.5", and the ratios ending in .01 to .09 would never be tried.
      for (const std::string& aspect : {fmt::format("{}.{:02}:1", hundredths / 100, hundredths % 100),
                                       fmt::format("1:{}.{:02}", hundredths / 100, hundredths % 100)}) {
        core::Mapping params;
        params.set("resolution", core::Value(bucket));
        params.set("aspect_ratio", core::Value(aspect));
        const PixelSize size = gpt_image2_request_size(params, std::nullopt).size;
        const std::string where = std::string(bucket) + " " + aspect;
        EXPECT_EQ(size.width % 16, 0) << where;
        EXPECT_EQ(size.height % 16, 0) << where;
        EXPECT_GE(size.width * size.height, GPT_IMAGE2_MIN_PIXELS) << where;
        EXPECT_LE(size.width * size.height, GPT_IMAGE2_MAX_PIXELS) << where;
        // Multiplying instead of dividing keeps the check in whole numbers, so a size slightly
        // past 3:1 still fails. Rounding each side to 16 on its own can cause that: 464 x 1424
        // would fail the next line, as 3 x 464 = 1392.
        EXPECT_LE(size.width, 3 * size.height) << where;
        EXPECT_LE(size.height, 3 * size.width) << where;
        EXPECT_LE(std::max(size.width, size.height), 3840) << where;
      }
    }
    // Exactly 1:3 is inside the range too.
    const PixelSize third = gpt_image2_request_size(params_of(fmt::format(R"({{"resolution": "{}", "aspect_ratio": "1:3"}})", bucket)), std::nullopt).size;
    EXPECT_LE(third.height, 3 * third.width);
  }
}

TEST(GptImage2Settings, CanonicalSettingsAndEveryRefusal) {
  // Letter case is folded and the text "1" becomes a number. The aspect ratio does not appear in
  // the result, since the pixel size replaces it: 2048 x 9 / 16 = 1152, which is a multiple of 16
  // already.
  EXPECT_TRUE(core::json_equal(
      native_gpt_image2_settings("gpt-image-2", params_of(R"({"quality": "HIGH", "resolution": "2k",
          "aspect_ratio": "16:9", "num_images": "1", "output_format": "JPEG", "sync_mode": false})")),
      Json::parse(R"({"image_size": {"width": 2048, "height": 1152}, "resolution_bucket": "2K", "quality": "high",
                      "num_images": 1, "output_format": "jpeg", "sync_mode": false})")));
  const char* settings = "GPT Image 2 settings are invalid";
  const char* aspect = "GPT Image 2 aspect ratio is invalid";
  // The ratios either lie outside the accepted range, as 1:3.01 just does, or fail as text: a
  // third part, a zero, an infinity, a word, nothing at all. U+0661 is a digit one outside ASCII,
  // so a number reader that accepts such digits would wrongly let that count through.
  const std::vector<std::pair<const char*, Outcome>> cases = {
      {R"({"aspect_ratio": "4:1"})", refused(aspect)},
      {R"({"aspect_ratio": "1:3.01"})", refused(aspect)},
      {R"({"aspect_ratio": "16:9:1"})", refused(aspect)},
      {R"({"aspect_ratio": "0:1"})", refused(aspect)},
      {R"({"aspect_ratio": "inf:1"})", refused(aspect)},
      {R"({"aspect_ratio": "wide"})", refused(aspect)},
      {R"({"aspect_ratio": ""})", refused(aspect)},
      {R"({"resolution": "8K"})", refused("GPT Image 2 resolution bucket is invalid")},
      {R"({"output_format": "png"})", refused(settings)},
      {R"({"num_images": 2})", refused(settings)},
      // A count that does not convert gets the family's message.
      {R"({"num_images": "one"})", refused(settings)},
      {R"({"num_images": "\u0661"})", refused(settings)},
      {R"({"sync_mode": true})", refused(settings)},
      {R"({"quality": "auto"})", refused(settings)},
  };
  for (const auto& [params, outcome] : cases) {
    EXPECT_EQ(outcome_of([&] { native_gpt_image2_settings("gpt-image-2", params_of(params)); }), outcome) << params;
  }
  // This model name begins with "gpt-image-2", so matching on the prefix is not enough to
  // recognise the model.
  EXPECT_EQ(outcome_of([] { native_gpt_image2_settings("gpt-image-2.5-flare", {}); }), refused(settings));
}

TEST(GptImage2Tiers, CustomerBucketTiers) {
  const Json high2k = Json::parse(R"({"resolution_bucket": "2K", "quality": "high"})");
  // With a count, the tier rises by one per input between the two counts tried: 3 inputs give 82
  // and 16 give 95, which is 13 more for 13 more inputs. Leaving the count out gives 5, which is
  // not on that line.
  EXPECT_EQ(native_gpt_image2_settings_tier("gpt-image-2", high2k, 3), "82");
  EXPECT_EQ(native_gpt_image2_settings_tier("gpt-image-2", high2k), "5");
  EXPECT_EQ(native_gpt_image2_settings_tier("gpt-image-2", high2k, 16), "95");
  EXPECT_EQ(native_gpt_image2_settings_tier("gpt-image-2", Json::parse(R"({"resolution_bucket": "4K",
      "quality": "high"})"), 16), "143");
  const char* count = "GPT Image 2 input count is invalid";
  EXPECT_EQ(outcome_of([&] { native_gpt_image2_settings_tier("gpt-image-2", high2k, 17); }), refused(count));
  EXPECT_EQ(outcome_of([&] { native_gpt_image2_settings_tier("gpt-image-2", high2k, -1); }), refused(count));
  // A wrong model gets the same message as a bad count, so the text does not tell a caller which
  // of the two was at fault.
  EXPECT_EQ(outcome_of([&] { native_gpt_image2_settings_tier("gpt-image-1", high2k, 0); }), refused(count));
  // The last two are a missing bucket and a document that is not an object. Both have to end in
  // the family's own refusal and not in an error of the JSON library.
  for (const char* bad : {R"({"resolution_bucket": "8K", "quality": "high"})",
                          R"({"resolution_bucket": "2K", "quality": "auto"})", R"({"quality": "low"})", "[]"}) {
    EXPECT_EQ(outcome_of([&] { native_gpt_image2_settings_tier("gpt-image-2", Json::parse(bad), 0); }),
              refused("GPT Image 2 settings are invalid"))
        << bad;
  }
}

TEST(GptImage2Tiers, CanonicalSizeIndex) {
  // Squares down to 1 x 1 share the index of 1024 x 1024, and sizes above 3840 x 2160 share its
  // index. Orientation counts for some sizes, as 1000 x 1500 gives 2 and 1536 x 1024 gives 3, but
  // not for 3840 x 2160, whose upright form gives 5 as well.
  const std::vector<std::pair<PixelSize, std::size_t>> cases = {
      {{1024, 1024}, 1}, {{512, 512}, 1}, {{1, 1}, 1},     {{1024, 768}, 0},   {{1000, 1500}, 2},
      {{1920, 1080}, 3}, {{2000, 1000}, 3}, {{3840, 2160}, 5}, {{4000, 3000}, 5}, {{2160, 3840}, 5},
      {{1536, 1024}, 3},
  };
  for (const auto& [size, index] : cases) {
    EXPECT_EQ(gpt_image2_canonical_size_index(size), index) << size.width << "x" << size.height;
  }
  for (const PixelSize bad : {PixelSize{0, 10}, PixelSize{10, -1}}) {
    EXPECT_EQ(outcome_of([&] { gpt_image2_canonical_size_index(bad); }),
              refused("GPT Image 2 edit input dimensions are invalid"));
  }
}

TEST(GptImage2Tiers, ExactEditTierIsThePriceInCents) {
  // Builds settings without a resolution bucket: the exact tier is worked out from the pixel size
  // and the quality.
  const auto settings = [](int width, int height, const char* quality) {
    return Json{{"image_size", {{"width", width}, {"height", height}}}, {"quality", quality}};
  };
  struct Case {
    Json settings;
    std::vector<PixelSize> inputs;
    const char* tier;
  };
  // Ten million nano-dollars make one cent, so 220,000,000 is tier 22. The sixteen inputs add up
  // to 401,000,000 + 208,000,000 = 609,000,000, which is 60.9 cents and rounds to 61.
  const std::vector<Case> cases = {
      // 211,000,000 + 9,000,000 nano-dollars.
      {settings(1024, 1024, "high"), {{1024, 1024}}, "22"},
      // 5,000,000 + 9,000,000: 1.4 cents rounds to 1.
      {settings(1024, 768, "low"), {{300, 300}}, "1"},
      // 42,000,000 + 12,000,000 (the largest size) = 5.4 cents ...
      {settings(1024, 1536, "medium"), {{3840, 2160}}, "5"},
      // ... but an input above its area is priced at 13,000,000: 5.5 cents.
      {settings(1024, 1536, "medium"), {{4000, 3000}}, "6"},
      // Never below one cent: 5,000,000 + 0.
      {settings(1024, 768, "low"), {{1024, 768}}, "1"},
      // Sixteen inputs: 401,000,000 + 16 x 13,000,000.
      {settings(3840, 2160, "high"), std::vector<PixelSize>(16, PixelSize{1024, 1536}), "61"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native_gpt_image2_exact_edit_tier("gpt-image-2", c.settings, c.inputs), c.tier) << c.settings.dump();
  }
  const char* count = "GPT Image 2 edit input count is invalid";
  const Json high = settings(1024, 1024, "high");
  EXPECT_EQ(outcome_of([&] { native_gpt_image2_exact_edit_tier("gpt-image-2", high, {}); }), refused(count));
  EXPECT_EQ(outcome_of([&] {
              native_gpt_image2_exact_edit_tier("gpt-image-2", high, std::vector<PixelSize>(17, PixelSize{8, 8}));
            }),
            refused(count));
  EXPECT_EQ(outcome_of([&] { native_gpt_image2_exact_edit_tier("gpt-image-2.5-flare", high, {{8, 8}}); }),
            refused(count));
  EXPECT_EQ(outcome_of([&] { native_gpt_image2_exact_edit_tier("gpt-image-2", high, {{0, 8}}); }),
            refused("GPT Image 2 edit input dimensions are invalid"));
  // The width is text and is refused, not converted. The message speaks of input dimensions
  // although the output size is what is wrong here.
  EXPECT_EQ(outcome_of([&] {
              native_gpt_image2_exact_edit_tier("gpt-image-2", Json{{"image_size", {{"width", "1024"}, {"height", 1}}},
                                                                    {"quality", "high"}},
                                                {{8, 8}});
            }),
            refused("GPT Image 2 edit input dimensions are invalid"));
  EXPECT_EQ(outcome_of([&] { native_gpt_image2_exact_edit_tier("gpt-image-2", settings(1024, 1024, "auto"), {{8, 8}}); }),
            refused("GPT Image 2 settings are invalid"));
}

TEST(GptImage2Tiers, EarlierTierFromTheSemanticSize) {
  struct Case {
    const char* params;
    std::optional<PixelSize> image;
    bool editing;
    Outcome outcome;
    const char* tier = "";
  };
  // This route reads the parameters differently from the settings above: "High" is refused here
  // while they accept "HIGH", and an empty aspect ratio counts as auto here while they refuse it.
  // When editing, auto needs a usable image size, so no image and a 0 x 0 image get the same
  // refusal.
  const std::vector<Case> cases = {
      {R"({"quality": "high"})", std::nullopt, false, {}, "2"},
      {R"({"aspect_ratio": "1:1", "resolution": "1K", "quality": "low"})", std::nullopt, false, {}, "3"},
      {R"({"aspect_ratio": "", "quality": "medium"})", PixelSize{1000, 1000}, true, {}, "4"},
      {R"({"aspect_ratio": "auto"})", PixelSize{3000, 2000}, true, refused("GPT Image 2 dimensions have no reviewed pricing tier")},
      {R"({"quality": "High"})", std::nullopt, false, refused("GPT Image 2 quality has no reviewed pricing tier")},
      {R"({"aspect_ratio": " Auto "})", std::nullopt, true,
       refused("GPT Image 2 auto framing requires resolved image dimensions")},
      {R"({})", PixelSize{0, 0}, true, refused("GPT Image 2 auto framing requires resolved image dimensions")},
      {R"({"aspect_ratio": "16:9"})", std::nullopt, false,
       refused("GPT Image 2 dimensions have no reviewed pricing tier")},
  };
  for (const Case& c : cases) {
    // Assigned only when the call returns, so a refused case has to leave it empty, which is the
    // default tier in Case. An empty Outcome stands for a call that did not throw.
    std::string tier;
    EXPECT_EQ(outcome_of([&] { tier = native_gpt_image2_pricing_tier(params_of(c.params), c.image, c.editing); }),
              c.outcome)
        << c.params;
    EXPECT_EQ(tier, c.tier) << c.params;
  }
}

}  // namespace
}  // namespace tessary::managed
