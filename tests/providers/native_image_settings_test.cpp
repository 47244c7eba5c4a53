// The canonical GPT Image 2.5 and Krea 2 settings shared by direct and
// managed runs.
#include "providers/native_image_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_text.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::providers {
namespace {

using core::Json;
using test::params_of;

// Turns a build into one comparable string, either the compact JSON it returns or the message of
// the Error it throws, so a table can hold successes and refusals in the same column. An exception
// that is not an Error passes through and fails the test.
std::string outcome(const std::function<Json()>& build) {
  try {
    return core::to_compact_json(build());
  } catch (const Error& error) {
    return error.what();
  }
}

// Each row goes through native_gpt_image25_settings and is compared as text. The expected objects
// are not in alphabetical order, so key order is checked along with the values.
TEST(NativeImageSettings, GptImage25) {
  const GptImage25& gpt = *test::packaged_provider_models()->gpt_image25;
  constexpr const char* INVALID = "GPT Image 2.5 managed settings are invalid";
  struct Case {
    const char* model;
    const char* params;
    std::optional<PixelSize> source;
    std::string expected;
  };
  // Choice words are accepted in mixed case and come out in lower case, and a requested sync_mode
  // of true still comes out false. A background of "auto" leaves no key behind. With aspect ratio
  // "auto" the square 1000 x 1000 source yields a square 2880 x 2880 at 4K. An image count of 0 or
  // 5 is refused here, not clamped. A transparent background alone fails because the default
  // output format is jpeg.
  const Case cases[] = {
      {"gpt-image-2.5-flare", "{}", std::nullopt,
       R"({"image_size":{"width":1024,"height":768},"quality":"medium","num_images":1,"output_format":"jpeg","sync_mode":false})"},
      {"gpt-image-2.5-sunburst",
       R"({"aspect_ratio": "auto", "resolution": "4K", "quality": "HIGH", "num_images": 2, "output_format": "PNG",
           "background": "Transparent", "sync_mode": true})",
       PixelSize{1000, 1000},
       R"({"image_size":{"width":2880,"height":2880},"quality":"high","num_images":2,"output_format":"png","sync_mode":false,"background":"transparent"})"},
      {"gpt-image-2.5-flare", R"({"background": "auto", "output_format": "webp"})", std::nullopt,
       R"({"image_size":{"width":1024,"height":768},"quality":"medium","num_images":1,"output_format":"webp","sync_mode":false})"},
      {"gpt-image-2", "{}", std::nullopt, "Unsupported GPT Image 2.5 settings model"},
      {"gpt-image-2.5-flare", R"({"background": "transparent"})", std::nullopt,
       "Transparent output requires PNG or WebP."},
      {"gpt-image-2.5-flare", R"({"output_format": "gif"})", std::nullopt, INVALID},
      {"gpt-image-2.5-flare", R"({"num_images": 5})", std::nullopt, INVALID},
      {"gpt-image-2.5-flare", R"({"num_images": 0})", std::nullopt, INVALID},
      {"gpt-image-2.5-flare", R"({"background": "glass"})", std::nullopt, INVALID},
      {"gpt-image-2.5-flare", R"({"quality": "ultra"})", std::nullopt,
       "GPT Image 2.5 quality must be auto, low, medium, high, xhigh or max."},
      {"gpt-image-2.5-flare", R"({"aspect_ratio": "4:1"})", std::nullopt,
       "GPT Image 2 supports aspect ratios from 1:3 through 3:1."},
  };
  // The raw parameter text labels a failure, since several rows share the same model and the same
  // expected message.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return native_gpt_image25_settings(gpt, c.model, params_of(c.params), c.source); }),
              c.expected)
        << c.params;
  }
}

// Covers two shapes of settings: krea-2-turbo-open yields image_size and acceleration, while the
// other accepted models yield aspect_ratio, creativity and a style reference strength.
TEST(NativeImageSettings, Krea) {
  struct Case {
    const char* model;
    const char* params;
    std::string expected;
  };
  // Out-of-range numbers are pulled to the nearest bound: 9 images become 4, 0 images become 1, a
  // reference strength of -3 becomes -1.0 and a style strength of 5 becomes 1.0. Style ids are
  // split at commas and trimmed, blanks are dropped, and the list stops at ten, so k is missing
  // after a to j. A list of blanks adds no styles key. A seed of 0 is kept, whereas an absent seed
  // adds no key.
  const Case cases[] = {
      {"krea-2-turbo-open", "{}",
       R"({"image_size":"square_hd","acceleration":"none","enable_prompt_expansion":false,"enable_safety_checker":true,"num_images":1,"output_format":"jpeg"})"},
      {"krea-2-turbo-open",
       R"({"krea_open_image_size": "landscape_16_9", "krea_open_acceleration": "regular",
           "krea_open_prompt_expansion": true, "enable_safety_checker": false, "num_images": 9,
           "output_format": "PNG", "seed": 0})",
       R"({"image_size":"landscape_16_9","acceleration":"regular","enable_prompt_expansion":true,"enable_safety_checker":false,"num_images":4,"output_format":"png","seed":0})"},
      {"krea-2-large", "{}",
       R"({"aspect_ratio":"1:1","creativity":"medium","num_images":1,"style_reference_strength":1.0})"},
      {"krea-2-medium",
       R"({"aspect_ratio": "16:9", "creativity": "high", "num_images": 0, "style_reference_strength": -3,
           "seed": 12, "style_ids": " a, ,b,c,d,e,f,g,h,i,j,k ", "style_strength": 5,
           "moodboard_id": " mb-1 ", "moodboard_strength": 0.5})",
       R"({"aspect_ratio":"16:9","creativity":"high","num_images":1,"style_reference_strength":-1.0,"seed":12,)"
       R"("styles":[{"id":"a","strength":1.0},{"id":"b","strength":1.0},{"id":"c","strength":1.0},)"
       R"({"id":"d","strength":1.0},{"id":"e","strength":1.0},{"id":"f","strength":1.0},{"id":"g","strength":1.0},)"
       R"({"id":"h","strength":1.0},{"id":"i","strength":1.0},{"id":"j","strength":1.0}],)"
       R"("moodboards":[{"id":"mb-1","strength":0.5}]})"},
      {"krea-2-medium-turbo", R"({"moodboard_id": "m", "moodboard_strength": 3, "style_ids": " , "})",
       R"({"aspect_ratio":"1:1","creativity":"medium","num_images":1,"style_reference_strength":1.0,"moodboards":[{"id":"m","strength":1.0}]})"},
      {"krea-2-large", R"({"style_reference_strength": "strong"})",
       "Parameter style_reference_strength must be a number"},
      {"krea-2-ultra", "{}", "Unsupported Krea settings model"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome([&] { return native_krea_settings(c.model, params_of(c.params)); }), c.expected) << c.params;
  }
}

// Checks the second step, where finished settings become provider arguments. The reference
// strength is a single value in the settings but is sent inside each style reference.
TEST(NativeImageSettings, KreaProviderArguments) {
  // 0.4 differs from the default of 1.0, so finding it beside both URLs below shows that it was
  // carried over from these settings.
  const Json settings = native_krea_settings("krea-2-large", params_of(R"({"style_reference_strength": 0.4})"));
  const std::vector<std::string> urls{"https://v3.fal.media/a.png", "https://v3.fal.media/b.png"};
  EXPECT_EQ(
      core::to_compact_json(native_krea_provider_arguments(settings, &urls)),
      R"({"aspect_ratio":"1:1","creativity":"medium","num_images":1,"image_style_references":)"
      R"([{"image_url":"https://v3.fal.media/a.png","strength":0.4},{"image_url":"https://v3.fal.media/b.png","strength":0.4}]})");
  // Without references the strength has nothing to apply to, so its key is left out.
  EXPECT_EQ(core::to_compact_json(native_krea_provider_arguments(settings)),
            R"({"aspect_ratio":"1:1","creativity":"medium","num_images":1})");
  // The open model's settings hold no style_reference_strength, so references cannot be built from
  // them and the call must throw.
  const Json open = native_krea_settings("krea-2-turbo-open", params_of("{}"));
  EXPECT_EQ(outcome([&] { return native_krea_provider_arguments(open, &urls); }),
            "Krea style reference strength is missing");
  const std::vector<std::string> none;
  // An empty list counts as no references: the missing strength is not an error and the settings
  // come back unchanged.
  EXPECT_EQ(native_krea_provider_arguments(open, &none), open);
}

}  // namespace
}  // namespace tessary::providers
