// The BytePlus execution profiles: the packaged resource passes its
// self-check against the registry, each drift is caught with its message,
// settings are typed exactly and the personal-key price is exact.
#include "providers/byteplus_profiles.hpp"

#include <cmath>
#include <filesystem>
#include <functional>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "storage/packaged_contracts.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_locations.hpp"
#include "support/test_support.hpp"

namespace tessary::providers {
namespace {

using core::Decimal;
using core::Json;
using test::params_of;

// The two JSON inputs of the BytePlusProfiles constructor, kept in parsed form so a test can copy
// them, edit one value and build from the result.
struct Documents {
  Json resource;
  Json registry;
};

// The function-local static reads and parses the files once, on the first call. It hands out a
// const reference to that shared copy, so a test that wants to edit a document has to copy it
// first.
const Documents& packaged_documents() {
  static const Documents documents = [] {
    // Both documents come from the web directory of the source tree, so the tests run against the
    // same pair that has to agree there, not against fixtures.
    const std::filesystem::path web = std::filesystem::path(tessary::test::source_root()) / "web";
    storage::PackagedContracts contracts(web);
    return Documents{storage::read_contract_file(web / std::string(BYTEPLUS_PROFILES_FILE)).parse(),
                     contracts.image_model_registry()};
  }();
  return documents;
}

// The profiles built from the unedited packaged documents. The pointer is dereferenced unchecked,
// so a test using this needs the provider models to have loaded with BytePlus present.
const BytePlusProfiles& packaged() { return *test::packaged_provider_models()->byteplus; }

// Vector equality is order-sensitive, so this pins the order in which models are listed per family
// as well as their membership.
TEST(BytePlusProfiles, PackagedModels) {
  EXPECT_EQ(packaged().execution_models("seedream"),
            (std::vector<std::string>{"seedream-v5-pro", "seedream-v5-lite", "seedream-v4.5", "seedream-v4"}));
  EXPECT_EQ(packaged().execution_models("seedance"), (std::vector<std::string>{"seedance-2", "seedance-2-fast"}));
  EXPECT_FALSE(packaged().execution_model_retired("seedance-2"));
  // ASSERT rather than EXPECT, because the next line dereferences the optional and must not run on
  // an empty one.
  ASSERT_TRUE(packaged().execution_profile("seedance-2").has_value());
  EXPECT_TRUE((*packaged().execution_profile("seedance-2"))["provider_model"].is_string());
  EXPECT_FALSE(packaged().execution_profile("nope").has_value());
}

// Each case makes one edit to a fresh copy of the valid documents and expects the constructor to
// throw ValueError with that case's message. When a check or its wording changes, the matching
// rows have to change too.
TEST(BytePlusProfiles, SelfCheckCatchesEachDrift) {
  struct Case {
    const char* message;
    // Takes both documents by reference because a mismatch can start on either side. The lambdas
    // leave the parameter they do not touch unnamed.
    std::function<void(Json& resource, Json& registry)> edit;
  };
  // Rows are grouped by message. Some edits keep the JSON type and change only the form: the rate
  // "030" is still a string of digits but is refused for its leading zero, and the size "1024x10"
  // still looks like a width and height.
  const std::vector<Case> cases = {
      {"BytePlus execution profile resource is unavailable", [](Json& r, Json&) { r["schema_version"] = 2; }},
      {"BytePlus execution profile resource is unavailable",
       [](Json& r, Json&) { r["base_url"] = "https://example.com"; }},
      {"BytePlus execution profile resource is unavailable", [](Json&, Json& g) { g["version"] = 99; }},
      {"BytePlus provider rate or geometry evidence is unavailable",
       [](Json& r, Json&) { r["standard_price_evidence"]["models"]["seedream-v4"]["image_nano_usd"] = "030"; }},
      {"BytePlus provider rate or geometry evidence is unavailable",
       [](Json& r, Json&) { r["standard_price_evidence"]["models"].erase("seedream-v4"); }},
      {"BytePlus provider rate or geometry evidence is unavailable",
       [](Json& r, Json&) { r["video_geometry"]["frames_per_second"] = 25; }},
      {"BytePlus execution profile identity mismatch",
       [](Json&, Json& g) { g["models"]["seedream-v4"]["defaults"]["num_images"] = 2; }},
      {"BytePlus execution profile identity mismatch",
       [](Json& r, Json&) { r["retired_models"].push_back("seedream-v4"); }},
      {"BytePlus execution profile identity mismatch",
       [](Json& r, Json&) { r["models"]["seedream-v4"]["provider_model"] = "Seedream 4"; }},
      {"BytePlus audio domain mismatch",
       [](Json& r, Json&) {
         // Listing true and false as an array is not an accepted way to declare the audio setting,
         // even though both values are booleans.
         r["models"]["seedance-2"]["settings"]["generate_audio"] = Json::array({true, false});
       }},
      {"BytePlus creative domain mismatch",
       [](Json& r, Json&) { r["models"]["seedream-v4"]["settings"]["num_images"]["maximum"] = 9; }},
      {"BytePlus creative domain is incomplete",
       [](Json&, Json& g) { g["models"]["seedream-v4"]["settings"]["extra"] = Json::array({1}); }},
      {"BytePlus managed resolution domain mismatch",
       [](Json& r, Json&) {
         r["models"]["seedance-2"]["managed_resolutions"] = Json::array({"720p", "480p"});
       }},
      {"BytePlus image ratio policy mismatch",
       [](Json& r, Json&) { r["models"]["seedance-2"]["image_ratio_policy"] = "free"; }},
      {"BytePlus image size mapping mismatch",
       [](Json& r, Json&) { r["models"]["seedream-v4"]["provider_image_sizes"]["square"] = "1024x10"; }},
      {"BytePlus execution mode mismatch",
       [](Json& r, Json&) { r["models"]["seedream-v4"]["modes"] = Json::array({"text"}); }},
      {"BytePlus execution binding mismatch",
       [](Json& r, Json&) { r["operations"].erase("byteplus_seedream_v4_edit_v1"); }},
      {"BytePlus execution operation mismatch",
       [](Json& r, Json&) {
         r["operations"]["byteplus_seedream_v4_edit_v1"]["retail_predecessor_operation_id"] = "fal_x_v01";
       }},
  };
  for (const auto& c : cases) {
    // Copied inside the loop so that edits do not pile up. With a shared copy, a later case could
    // fail on an earlier case's edit and report the wrong message.
    Json resource = packaged_documents().resource;
    Json registry = packaged_documents().registry;
    c.edit(resource, registry);
    test::expect_error<ValueError>([&] { BytePlusProfiles ignored(resource, registry); }, c.message);
  }
  // The control for the loop above: the same two documents without an edit must construct, so the
  // failures there come from the edits alone.
  EXPECT_NO_THROW(BytePlusProfiles(packaged_documents().resource, packaged_documents().registry));
}

// A value is accepted only in its expected type and within the domain of the model. The result is
// an optional, so a refused setting or an unknown model gives an empty one rather than an
// exception.
TEST(BytePlusProfiles, SettingsAreExactlyTyped) {
  struct Case {
    const char* model;
    const char* params;
    // Selects the narrower managed domain: 1080p is valid for seedance-2 when this is false and
    // refused when it is true.
    bool managed;
    bool valid;
  };
  // The string "5" passes as a whole number but "5.0" does not, 1 does not stand in for true, nor
  // true for 1, and the number 720 is not "720p". A null resolution passes, and an unrelated key
  // does not cause a refusal.
  const Case cases[] = {
      {"seedance-2", R"({"duration": "5"})", false, true},
      {"seedance-2", R"({"duration": "5.0"})", false, false},
      {"seedance-2", R"({"duration": 5.5})", false, false},
      {"seedance-2", R"({"duration": 13})", false, false},
      {"seedance-2", R"({"generate_audio": 1})", false, false},
      {"seedance-2", R"({"resolution": 720})", false, false},
      {"seedance-2", R"({"resolution": "1080p"})", false, true},
      {"seedance-2", R"({"resolution": "1080p"})", true, false},
      {"seedance-2", R"({"resolution": null, "unrelated": [1]})", true, true},
      {"seedream-v4", R"({"num_images": true})", false, false},
      {"seedream-v4", R"({"seedream_image_size": "auto_3K"})", false, false},
      {"nobody", R"({})", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packaged().execution_settings(c.model, params_of(c.params), c.managed).has_value(), c.valid)
        << c.model << " " << c.params;
  }
  // Settings come back complete and normalised: the string "6" becomes the number 6, and the three
  // settings the caller left out are filled with their defaults.
  EXPECT_EQ(
      *packaged().execution_settings("seedance-2", params_of(R"({"duration": "6"})")),
      core::parse_json(R"({"resolution": "720p", "duration": 6, "aspect_ratio": "auto", "generate_audio": true})"));
}

// Covers lookup in both directions, from model and mode to an operation and from an operation id
// and version back to its model, and then the managed price tier.
TEST(BytePlusProfiles, OperationsAndManagedTiers) {
  const auto operation = packaged().execution_operation("seedream-v4", "edit");
  ASSERT_TRUE(operation.has_value());
  EXPECT_EQ((*operation)["operation_id"], "byteplus_seedream_v4_edit_v1");
  EXPECT_EQ((*operation)["mode"], "edit");
  EXPECT_FALSE(packaged().execution_operation("seedream-v4", "image").has_value());
  const auto bound = packaged().execution_profile_for_operation("byteplus_seedance_2_image_v1", core::parse_json("1"));
  ASSERT_TRUE(bound.has_value());
  EXPECT_EQ((*bound)["model"], "seedance-2");
  EXPECT_EQ((*bound)["profile"]["family"], "seedance");
  // The version must be the integer 1. A plain numeric comparison would treat 1.0 as equal to 1,
  // so the lookup has to check the type as well as the value.
  for (const char* version : {"true", "1.0", "2"}) {
    EXPECT_FALSE(packaged().execution_profile_for_operation("byteplus_seedance_2_image_v1", core::parse_json(version)))
        << version;
  }
  EXPECT_EQ(packaged().execution_resource()["provider"], "byteplus");

  struct Case {
    const char* model;
    const char* mode;
    const char* params;
    // A core::Value and not an integer, so that a case can pass an image count of the wrong type,
    // such as the string "3".
    core::Value images;
    // Empty when the combination has no managed tier. Tiers are strings, so "0" is a real tier and
    // differs from having none.
    std::optional<std::string> tier;
  };
  // The first two rows reach the same tier because the second leaves duration, resolution and
  // audio to defaults that match the first. The empty results come from too many images (3 for a
  // seedance-2 image request, 11 for an edit), an image in text mode, the unmanaged 1080p, a count
  // given as a string, and a mode the model lacks.
  const std::vector<Case> cases = {
      {"seedance-2", "text", R"({"duration": 5, "resolution": "720p", "generate_audio": true, "aspect_ratio": "16:9"})",
       core::Value(0), "43"},
      {"seedance-2", "image", R"({"aspect_ratio": "auto"})", core::Value(2), "43"},
      {"seedance-2", "image", R"({})", core::Value(3), std::nullopt},
      {"seedance-2", "text", R"({"resolution": "1080p"})", core::Value(0), std::nullopt},
      {"seedance-2", "reference",
       R"({"duration": 4, "resolution": "480p", "generate_audio": false, "aspect_ratio": "21:9"})", core::Value(4),
       "0"},
      {"seedream-v5-pro", "edit", R"({"seedream_image_size": "auto_2K", "num_images": 2})", core::Value(3), "31"},
      {"seedream-v4", "edit", R"({})", core::Value(3), "12"},
      {"seedream-v4", "text", R"({})", core::Value(1), std::nullopt},
      {"seedream-v4", "edit", R"({})", core::Value(11), std::nullopt},
      {"seedream-v4", "edit", R"({})", core::Value("3"), std::nullopt},
      {"seedream-v4", "image", R"({})", core::Value(1), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packaged().execution_pricing_tier(c.model, c.mode, params_of(c.params), c.images), c.tier)
        << c.model << " " << c.mode << " " << c.params;
  }
}

// The seedream-v5-pro rows fit together: 0.045 for 1K, 0.09 for 2K and 0.003 per reference. So
// (0.045 + 3 x 0.003) x 2 = 0.108, (0.09 + 0.009) x 2 = 0.198, and square with 9 references is
// 0.045 + 0.027 = 0.072.
TEST(BytePlusProfiles, ProviderCostTable) {
  struct Case {
    const char* params;
    std::int64_t references;
    const char* usd;
  };
  // Video frames are seconds x 24 + 1, so 5 seconds gives 121 and 4 seconds gives 97. The 480p row
  // then bills 40,595 tokens: 40,595 x 2,800 x 1.1 = 125,032,600 billionths of a dollar, or
  // 0.1250326. The last row shows that empty parameters price the same as a default seedance-2
  // request.
  const Case cases[] = {
      // (1K rate + 3 references) x 2 images.
      {R"({"model": "seedream-v5-pro", "seedream_image_size": "auto_1K", "num_images": 2})", 3, "0.108"},
      {R"({"model": "seedream-v5-pro", "seedream_image_size": "auto_2K", "num_images": 2})", 3, "0.198"},
      // 2048 x 2048 is above 2,610,000 pixels; 1024 x 1024 is not.
      {R"({"model": "seedream-v5-pro", "seedream_image_size": "square_hd"})", 0, "0.09"},
      {R"({"model": "seedream-v5-pro", "seedream_image_size": "square"})", 9, "0.072"},
      {R"({"model": "seedream-v5-lite", "num_images": 6})", 9, "0.21"},
      {R"({"model": "seedream-v4", "seedream_enhance_prompt_mode": "fast"})", 0, "0.03"},
      // 921,600 pixels x 121 frames / 1024 = 108,900 tokens; x 2,800 x 1.1.
      {R"({"model": "seedance-2"})", 0, "0.335412"},
      {R"({"model": "seedance-2", "resolution": "1080p"})", 0, "0.862488"},
      // 428,544 x 97 / 1024 = 40,594.5 tokens, rounded up.
      {R"({"model": "seedance-2", "resolution": "480p", "duration": 4})", 0, "0.1250326"},
      {R"({})", 0, "0.335412"},
  };
  for (const auto& c : cases) {
    // Both sides are Decimal, so the comparison is exact. Going through double could hide or
    // invent a difference in the last digits.
    EXPECT_EQ(packaged().provider_cost(params_of(c.params), core::Value(c.references)), Decimal::parse(c.usd))
        << c.params;
  }
  const char* invalid = "Invalid BytePlus estimate settings.";
  // Takes the reference count as a core::Value so a string can be passed. Every refusal shares one
  // message, whichever setting is at fault.
  const auto refused = [&](const char* params, core::Value references) {
    test::expect_error<ValueError>([&] { (void)packaged().provider_cost(params_of(params), references); }, invalid);
  };
  // One past the 9 references that the table above accepts for other seedream models.
  refused(R"({"model": "seedream-v4"})", core::Value(10));
  refused(R"({"model": "seedream-v4"})", core::Value(-1));
  refused(R"({"model": "seedream-v4"})", core::Value("3"));
  refused(R"({"model": "seedream-v4", "seedream_image_size": "auto_3K"})", core::Value(0));
  refused(R"({"model": "dall-e"})", core::Value(0));
  refused(R"({"model": 7})", core::Value(0));
  refused(R"({"model": "seedance-2", "resolution": "1080p", "duration": 20})", core::Value(0));
}

TEST(BytePlusProfiles, VideoBodies) {
  // The prompt keeps its outer spaces, the duration string is sent as a number, and the two images
  // of an image request become the first and last frame in the order given.
  const auto body = packaged().video_request("seedance-2", "image", params_of(R"({"duration": "6"})"), " a cat ",
                                             {"https://a.test/1.png", "https://a.test/2.png"});
  // Comparing the serialised text, not the parsed object, also fixes the key order and the number
  // and boolean forms in the body.
  EXPECT_EQ(core::to_compact_json(body),
            R"({"model":"seedance-2-0-260128","content":[{"type":"text","text":" a cat "},)"
            R"({"type":"image_url","image_url":{"url":"https://a.test/1.png"},"role":"first_frame"},)"
            R"({"type":"image_url","image_url":{"url":"https://a.test/2.png"},"role":"last_frame"}],)"
            R"("resolution":"720p","ratio":"adaptive","duration":6,"generate_audio":true,"watermark":false})");

  struct Case {
    const char* model;
    const char* mode;
    const char* params;
    std::size_t images;
    // The ratio expected in the request body, which can differ from the aspect_ratio setting.
    const char* ratio;
    const char* role;  // of every image
  };
  // The default ratio "auto" is sent as 16:9 in text and reference modes, where the image mode
  // above sends "adaptive". For image requests seedance-2 keeps an explicit 4:3, while
  // seedance-2-fast replaces even an explicit 16:9 with "adaptive"; in reference mode it keeps the
  // ratio it was given.
  const Case cases[] = {
      {"seedance-2", "text", R"({})", 0, "16:9", ""},
      {"seedance-2", "reference", R"({})", 2, "16:9", "reference_image"},
      {"seedance-2", "image", R"({"aspect_ratio": "4:3"})", 1, "4:3", "first_frame"},
      {"seedance-2-fast", "image", R"({"aspect_ratio": "16:9"})", 1, "adaptive", "first_frame"},
      {"seedance-2-fast", "reference", R"({"aspect_ratio": "9:16", "watermark": true})", 4, "9:16", "reference_image"},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> urls(c.images, "https://a.test/i.png");
    const Json made = packaged().video_request(c.model, c.mode, params_of(c.params), "go", urls);
    EXPECT_EQ(made["ratio"], c.ratio) << c.model << " " << c.mode;
    // The prompt is the first content entry and the images follow it, hence the extra one here and
    // the loop below starting at index 1. In text mode that loop has nothing to check.
    EXPECT_EQ(made["content"].size(), c.images + 1);
    for (std::size_t i = 1; i < made["content"].size(); ++i) EXPECT_EQ(made["content"][i]["role"], c.role);
  }

  struct Refusal {
    const char* model;
    const char* mode;
    const char* params;
    const char* prompt;
    std::vector<std::string> urls;
    bool managed;
    const char* message;
  };
  const char* inputs = "Invalid BytePlus video settings or inputs.";
  const char* count = "Invalid BytePlus video image count.";
  const char* watermark = "Invalid BytePlus watermark setting.";
  // The prompt of only whitespace includes U+3000, the ideographic space, so an ASCII-only trim
  // would let it through. An empty URL is reported as a bad input although the number of images is
  // right. The counts refused are 1 for text, 0 and 3 for image, and 5 for reference. A watermark
  // must be a real boolean, and true is refused for managed requests.
  const std::vector<Refusal> refusals = {
      {"seedream-v4", "text", "{}", "go", {}, false, inputs},
      {"seedance-2", "edit", "{}", "go", {}, false, inputs},
      {"seedance-2", "text", R"({"duration": 3})", "go", {}, false, inputs},
      {"seedance-2", "text", R"({"resolution": "1080p"})", "go", {}, true, inputs},
      {"seedance-2", "text", "{}", " \u3000\n", {}, false, inputs},
      {"seedance-2", "image", "{}", "go", {""}, false, inputs},
      {"seedance-2", "text", "{}", "go", {"https://a.test/1.png"}, false, count},
      {"seedance-2", "image", "{}", "go", {"u", "u", "u"}, false, count},
      {"seedance-2", "reference", "{}", "go", {"u", "u", "u", "u", "u"}, false, count},
      {"seedance-2", "image", "{}", "go", {}, false, count},
      {"seedance-2", "text", R"({"watermark": 1})", "go", {}, false, watermark},
      {"seedance-2", "text", R"({"watermark": true})", "go", {}, true, watermark},
  };
  for (const auto& r : refusals) {
    test::expect_error<ValueError>(
        [&] { (void)packaged().video_request(r.model, r.mode, params_of(r.params), r.prompt, r.urls, r.managed); },
        r.message);
  }
}

TEST(BytePlusProfiles, ImageBodies) {
  // A single image is sent as a plain string, while the two-image request below sends an array.
  // The seed string "7" becomes a number, and the enhance mode moves into a nested object.
  const Json one = packaged().image_request(
      "seedream-v4", "edit",
      params_of(R"({"seedream_image_size": "square", "seed": "7", "seedream_enhance_prompt_mode": "fast"})"), "p",
      {"https://a.test/1.png"});
  EXPECT_EQ(core::to_compact_json(one),
            R"({"model":"seedream-4-0-250828","prompt":"p","size":"1024x1024","response_format":"url",)"
            R"("watermark":false,"sequential_image_generation":"disabled","image":"https://a.test/1.png",)"
            R"("seed":7,"optimize_prompt_options":{"mode":"fast"}})");
  const Json two = packaged().image_request("seedream-v5-pro", "edit", params_of(R"({"output_format": "jpeg"})"), "p",
                                            {"https://a.test/1.png", "https://a.test/2.png"});
  EXPECT_EQ(two["image"], Json::array({"https://a.test/1.png", "https://a.test/2.png"}));
  // No size was given in the parameters, so this is the size sent by default for seedream-v5-pro.
  EXPECT_EQ(two["size"], "1K");
  EXPECT_EQ(two["output_format"], "jpeg");
  const Json text = packaged().image_request("seedream-v4.5", "text", params_of("{}"), "p");
  EXPECT_FALSE(text.contains("image"));
  EXPECT_FALSE(text.contains("seed"));  // the default seed, -1, is not sent
  EXPECT_FALSE(text.contains("output_format"));

  const char* refused = "Invalid BytePlus image settings or inputs.";
  const std::vector<std::string> eleven(11, "https://a.test/i.png");
  // Each row breaks one rule for seedream-v4: an image in text mode, an edit with none or with
  // eleven, an empty URL, a blank prompt, and a mode that belongs to the video models.
  for (const auto& [mode, prompt, urls] : std::vector<std::tuple<const char*, const char*, std::vector<std::string>>>{
           {"text", "p", {"https://a.test/1.png"}},
           {"edit", "p", {}},
           {"edit", "p", eleven},
           {"edit", "p", {""}},
           {"text", "  ", {}},
           {"image", "p", {"https://a.test/1.png"}},
       }) {
    // The lambda captures structured bindings, which standard C++ allows only from C++20 on.
    test::expect_error<ValueError>([&] { (void)packaged().image_request("seedream-v4", mode, {}, prompt, urls); },
                                   refused);
  }
  // A video model is refused by the image builder with the same message as a bad input.
  test::expect_error<ValueError>([&] { (void)packaged().image_request("seedance-2", "text", {}, "p"); }, refused);
  test::expect_error<ValueError>(
      [&] { (void)packaged().image_request("seedream-v4", "text", params_of(R"({"num_images": 7})"), "p"); }, refused);
}

TEST(BytePlusProfiles, BodySizeLimitIsExact) {
  // The prompt fills the body to exactly the limit; one character more is
  // refused, and the count is in UTF-8 bytes.
  const std::size_t frame = core::to_compact_json(packaged().image_request("seedream-v4", "text", {}, "x")).size() - 1;
  // The letter x needs no JSON escaping, so each one adds exactly one byte and the body comes to
  // frame + (limit - frame) = limit.
  std::string prompt(BYTEPLUS_MAX_REQUEST_BYTES - frame, 'x');
  EXPECT_NO_THROW((void)packaged().image_request("seedream-v4", "text", {}, prompt));
  // Swaps one x for a two-byte character. The number of characters stays the same while the body
  // grows by one byte, so a limit counted in characters would miss it.
  prompt.replace(0, 1, "\xc3\xa9");
  test::expect_error<ValueError>([&] { (void)packaged().image_request("seedream-v4", "text", {}, prompt); },
                                 "BytePlus request exceeds the supported input size.");
  // A lone 0xFF byte is not valid UTF-8. The JSON library throws its own exception type when it
  // serialises such a string, and callers are to see a ValueError instead.
  test::expect_error<ValueError>(
      [&] {
        (void)byteplus_request_bytes(Json{{"x", std::string("\xff")}});
      },
      "Invalid BytePlus request.");
  // The JSON library writes NaN as null without an error, so relying on serialisation to fail
  // would not be enough to refuse this value.
  test::expect_error<ValueError>(
      [&] {
        (void)byteplus_request_bytes(Json{{"x", std::nan("")}});
      },
      "Invalid BytePlus request.");
}

}  // namespace
}  // namespace tessary::providers
