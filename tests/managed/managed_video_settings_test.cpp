/*
 * Checks how a video operation id, a model and the caller's parameters become one settings
 * document, and how that document becomes the tier text that prices it. The main table passes the
 * builder's own output to the tier function, so the two have to agree on spelling, JSON types and
 * defaults. Refusals are compared by exception kind and message. A sweep then runs the later
 * Seedance builder and tier over a whole grid of parameters, and the last test fixes the strict
 * comparison that the settings table relies on.
 */
#include "managed/managed_video_settings.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/value_json.hpp"
#include "managed/settings_equality.hpp"
#include "providers/byteplus_profiles.hpp"
#include "support/provider_models_support.hpp"
#include "support/test_support.hpp"

namespace tessary::managed {
namespace {

using core::Json;
using providers::PixelSize;
using test::Outcome;
using test::outcome_of;
using test::params_of;

const providers::BytePlusProfiles& byteplus() { return *test::packaged_provider_models()->byteplus; }

// One row of either table. An accepted row fills settings and tier and leaves outcome at its
// default. A refused row leaves settings as empty text, which is not valid JSON, so the refusal
// loop must not parse it and reads only the inputs and the outcome.
struct VideoCase {
  const char* operation;
  const char* model;
  const char* params;
  std::optional<PixelSize> source;
  const char* settings;  // JSON text, or empty when refused
  // Empty when the settings can be built but have no price, as for kling-v3-pro under a Seedance
  // operation.
  std::optional<std::string> tier;
  Outcome outcome = {};
};

// A tier is a mixed-radix number written as text: the duration step is the highest digit, then
// resolution, then audio, then the aspect for operations that have one. In the aspect digit 21:9
// is 0, 16:9 is 1, 1:1 is 3 and 9:16 is 5. Adding a choice to a digit or reordering its choices
// would move the tiers of existing settings.
TEST(ManagedVideoSettings, SettingsAndTiersOfEveryOperationKind) {
  // The duration is a number here and the text "8" in the expected settings, since the builder
  // normalises it. The aspect is left out on purpose: the rows sharing this text differ in whether
  // it stays "auto", becomes 16:9, or follows a square source to 1:1.
  const char* seedance8 = R"({"duration": 8, "resolution": "1080p", "generate_audio": true})";
  // Rows without a written sum work the same way. Seedance 1.5 Pro has three resolutions, so 12 s,
  // 480p, silent, 21:9 is ((8 x 3 + 0) x 2 + 0) x 6 + 0 = 288. The v4 image row is ((11 x 3 + 2) x
  // 2 + 1) x 6 + 5 = 431. The fast model has two resolutions, so 6 s at 720p in 16:9 is ((2 x 2 +
  // 1) x 2 + 1) x 6 + 1 = 67. Silent Kling at 15 s is (15 - 3) x 2 = 24.
  const std::vector<VideoCase> cases = {
      // An operation of no aspect codec: (8 - 4) x 2 x 2 + 1 x 2 + 1.
      {"fal_seedance_2_text_v1",
       "seedance-2",
       seedance8,
       {},
       R"({"duration": "8", "resolution": "1080p", "generate_audio": true, "aspect_ratio": "auto"})",
       "19"},
      // An earlier aspect operation: ((4 x 2 + 1) x 2 + 1) x 6 + 5.
      {"fal_seedance_2_text_to_video_v3",
       "seedance-2",
       R"({"duration": 8, "resolution": "1080p", "generate_audio": true, "aspect_ratio": "9:16"})",
       {},
       R"({"duration": "8", "resolution": "1080p", "generate_audio": true, "aspect_ratio": "9:16"})",
       "119"},
      // Its "auto" resolves to 16:9 for text: ... x 6 + 1.
      {"fal_seedance_2_text_to_video_v3",
       "seedance-2",
       seedance8,
       {},
       R"({"duration": "8", "resolution": "1080p", "generate_audio": true, "aspect_ratio": "16:9"})",
       "115"},
      {"fal_seedance_2_image_to_video_v3", "seedance-2", seedance8, PixelSize{1000, 1000},
       R"({"duration": "8", "resolution": "1080p", "generate_audio": true, "aspect_ratio": "1:1"})", "117"},
      {"fal_seedance_1.5_pro_reference_to_video_v2",
       "seedance-1.5-pro",
       R"({"duration": "12", "resolution": "480p", "generate_audio": false, "aspect_ratio": "21:9"})",
       {},
       R"({"duration": "12", "resolution": "480p", "generate_audio": false, "aspect_ratio": "21:9"})",
       "288"},
      // A model outside the Seedance table has no aspect tier.
      {"fal_seedance_2_text_to_video_v3",
       "kling-v3-pro",
       R"({"duration": 5})",
       {},
       R"({"duration": "5", "generate_audio": true, "shot_type": "customize", "negative_prompt": "",
           "cfg_scale": 0.5})",
       std::nullopt},
      // The later operations count 480p: 4 s, 480p, silent, 21:9 is tier 0 ...
      {"fal_seedance_2_text_to_video_v4",
       "seedance-2",
       R"({"resolution": "480p", "generate_audio": false, "aspect_ratio": "21:9"})",
       {},
       R"({"duration": "4", "resolution": "480p", "generate_audio": false, "aspect_ratio": "21:9"})",
       "0"},
      // ... and "auto" on the text mode prices as 16:9.
      {"fal_seedance_2_text_to_video_v4",
       "seedance-2",
       R"({"resolution": "480p", "generate_audio": false})",
       {},
       R"({"duration": "4", "resolution": "480p", "generate_audio": false, "aspect_ratio": "16:9"})",
       "1"},
      {"fal_seedance_2_image_to_video_v4", "seedance-2", R"({"duration": 15, "resolution": "1080p"})",
       PixelSize{1080, 1920},
       R"({"duration": "15", "resolution": "1080p", "generate_audio": true, "aspect_ratio": "9:16"})", "431"},
      {"fal_seedance_2_fast_reference_to_video_v3",
       "seedance-2-fast",
       R"({"duration": "6"})",
       {},
       R"({"duration": "6", "resolution": "720p", "generate_audio": true, "aspect_ratio": "16:9"})",
       "67"},
      {"fal_seedance_2_fast_reference_to_video_v3", "seedance-2-fast", R"({})", PixelSize{1000, 1000},
       R"({"duration": "4", "resolution": "720p", "generate_audio": true, "aspect_ratio": "1:1"})", "21"},
      // Kling: (5 - 3) x 2 + 1.
      {"fal_kling_v3_pro_text_v1",
       "kling-v3-pro",
       R"({"duration": 5, "guidance": "0.8", "negative_prompt": "blur"})",
       {},
       R"({"duration": "5", "generate_audio": true, "shot_type": "customize", "negative_prompt": "blur",
           "cfg_scale": 0.8})",
       "5"},
      {"fal_kling_o3_image_v1",
       "kling-o3-pro",
       R"({"duration": 15, "generate_audio": false, "shot_type": "intelligent"})",
       {},
       R"({"duration": "15", "generate_audio": false, "shot_type": "intelligent"})",
       "24"},
  };
  for (const VideoCase& c : cases) {
    const Json settings =
        native_video_settings_for_operation(byteplus(), c.operation, c.model, params_of(c.params), c.source);
    // Member order is free in this comparison, but the number 8 in place of the text "8", or 1 in
    // place of true, fails the row.
    EXPECT_TRUE(native_3d_settings_equal(settings, Json::parse(c.settings))) << c.operation << " " << settings.dump();
    // The tier is asked of the settings just built, not of the expected text, so the builder's
    // output must be accepted as it stands.
    EXPECT_EQ(native_video_settings_tier_for_operation(byteplus(), c.operation, c.model, settings), c.tier)
        << c.operation << " " << c.params;
  }
}

TEST(ManagedVideoSettings, BytePlusOperationsUseTheirProfiles) {
  // The portrait source of 1080 x 1920 would give 9:16 under a fal image-to-video id, which makes
  // the 16:9 expected below a real distinction.
  const Json settings = native_video_settings_for_operation(
      byteplus(), "byteplus_seedance_2_image_v1", "seedance-2",
      params_of(R"({"duration": 5, "resolution": "480p", "generate_audio": true})"), PixelSize{1080, 1920});
  // Only ids naming "_image_to_video_" take the source's aspect; the BytePlus
  // image operations price "auto" as 16:9, as the interface quotes them.
  EXPECT_EQ(settings["aspect_ratio"], "16:9");
  const auto tier =
      native_video_settings_tier_for_operation(byteplus(), "byteplus_seedance_2_image_v1", "seedance-2", settings);
  // Stops the test on an empty tier, so the comparison below has an actual tier on its left side.
  ASSERT_TRUE(tier);
  // The BytePlus tier itself, of the same settings and one image.
  EXPECT_EQ(tier, byteplus().execution_pricing_tier("seedance-2", "image", core::value_from_json(settings).as_mapping(),
                                                    core::Value(1)));
  const Json text = native_video_settings_for_operation(byteplus(), "byteplus_seedance_2_text_v1", "seedance-2",
                                                        params_of(R"({"resolution": "720p"})"));
  EXPECT_EQ(text["aspect_ratio"], "16:9");
  // 1080p, which the fal rows accept for this same model, is refused here with BytePlus's own
  // message.
  EXPECT_EQ(outcome_of([] {
              native_video_settings_for_operation(byteplus(), "byteplus_seedance_2_text_v1", "seedance-2",
                                                  params_of(R"({"resolution": "1080p"})"));
            }),
            (Outcome{"ValueError", "Invalid BytePlus video settings"}));
}

// The refused durations sit just outside each range. Seedance 2 takes 4 to 15, so 3 and 16 fail;
// Seedance 1.5 Pro stops at 12, so 13 fails; Kling takes 3 to 15, so 2 and 16 fail. JSON types are
// not bent either: true is no duration and 1 is no audio flag.
TEST(ManagedVideoSettings, EveryRefusal) {
  const Outcome seedance{"ValueError", "Invalid Seedance settings"};
  const Outcome kling{"ValueError", "Invalid Kling duration"};
  // What is accepted depends on the operation as well as the model: seedance-2 at 480p fails under
  // the v1 text id but passes under the v4 one. An aspect outside the list fails even for the v1
  // operation, whose tier has no aspect digit.
  const std::vector<VideoCase> cases = {
      {"fal_seedance_2_text_v1", "seedance-2", R"({"duration": true})", {}, "", {}, seedance},
      {"fal_seedance_2_text_v1", "seedance-2", R"({"duration": 3})", {}, "", {}, seedance},
      {"fal_seedance_2_text_v1", "seedance-2", R"({"duration": 16})", {}, "", {}, seedance},
      {"fal_seedance_2_text_v1", "seedance-1.5-pro", R"({"duration": 13})", {}, "", {}, seedance},
      {"fal_seedance_2_text_v1", "seedance-2", R"({"duration": 4.5})", {}, "", {}, seedance},
      // Whole numbers written as text take ASCII digits only.
      {"fal_seedance_2_text_v1", "seedance-2", R"({"duration": "\u0668"})", {}, "", {}, seedance},
      {"fal_seedance_2_text_v1", "seedance-2", R"({"resolution": "480p"})", {}, "", {}, seedance},
      {"fal_seedance_2_text_v1", "seedance-2", R"({"aspect_ratio": "2:1"})", {}, "", {}, seedance},
      {"fal_seedance_2_text_v1", "seedance-2", R"({"generate_audio": 1})", {}, "", {}, seedance},
      {"fal_kling_text_v1", "kling-o3-pro", R"({"duration": 16})", {}, "", {}, kling},
      {"fal_kling_text_v1", "kling-o3-pro", R"({"duration": 2})", {}, "", {}, kling},
      {"fal_kling_text_v1", "kling-o3-pro", R"({"duration": "five"})", {}, "", {}, kling},
      {"fal_kling_text_v1",
       "kling-v3-pro",
       R"({"guidance": "strong"})",
       {},
       "",
       {},
       {"ValueError", "Invalid Kling settings"}},
      {"fal_seedance_2_fast_text_to_video_v4",
       "seedance-2",
       R"({})",
       {},
       "",
       {},
       {"ValueError", "Seedance operation does not match the selected model"}},
      {"fal_seedance_2_fast_text_to_video_v4", "seedance-2-fast", R"({"resolution": "1080p"})", {}, "", {}, seedance},
      {"fal_seedance_2_image_to_video_v4",
       "seedance-2",
       R"({})",
       {},
       "",
       {},
       {"ValueError", "Seedance Auto requires a verified source image size"}},
  };
  for (const VideoCase& c : cases) {
    EXPECT_EQ(outcome_of([&] {
                native_video_settings_for_operation(byteplus(), c.operation, c.model, params_of(c.params), c.source);
              }),
              c.outcome)
        << c.operation << " " << c.model << " " << c.params;
  }
  // The later tier prices only explicit settings that re-derive to themselves.
  const Outcome explicit_invalid{"ValueError", "Invalid explicit Seedance settings"};
  const char* later = "fal_seedance_2_text_to_video_v4";
  // Each text breaks one rule: "auto" is unresolved, "04" would be written back as "4", the number
  // 4 is not text, seed is an extra member, 0 is not a flag, and an array is not a settings
  // object. All of them give the same message.
  for (const char* settings :
       {R"({"duration": "4", "resolution": "480p", "generate_audio": false, "aspect_ratio": "auto"})",
        R"({"duration": "04", "resolution": "480p", "generate_audio": false, "aspect_ratio": "1:1"})",
        R"({"duration": 4, "resolution": "480p", "generate_audio": false, "aspect_ratio": "1:1"})",
        R"({"duration": "4", "resolution": "480p", "generate_audio": false, "aspect_ratio": "1:1", "seed": 1})",
        R"({"duration": "4", "resolution": "480p", "generate_audio": 0, "aspect_ratio": "1:1"})", "[]"}) {
    EXPECT_EQ(outcome_of([&] { seedance_v23_tier(later, "seedance-2", Json::parse(settings)); }), explicit_invalid)
        << settings;
  }
  // The tier function answers a model that does not fit the operation with its own message, not
  // with the builder's "does not match" one.
  EXPECT_EQ(outcome_of([&] { seedance_v23_tier(later, "seedance-2-fast", Json::object()); }), explicit_invalid);
  // The Kling tier checks the duration range again instead of relying on the builder, so a
  // document that never went through it is still refused.
  EXPECT_EQ(outcome_of([] { native_kling_settings_tier(Json::parse(R"({"duration": "16"})")); }), kling);
}

// The later tier prices exactly the explicit settings the settings builder
// writes (every duration, resolution, audio flag and aspect it accepts, the
// aspect not "auto"), each to its own tier, and refuses every document that
// differs from one of them in a single member.
TEST(ManagedVideoSettings, TheLaterTierPricesExactlyTheBuiltSettings) {
  const Outcome explicit_invalid{"ValueError", "Invalid explicit Seedance settings"};
  const std::vector<Json> resolutions = {"360p", "480p", "720p", "1080p", "720P"};
  const std::vector<Json> aspects = {"auto", "21:9", "16:9", "4:3", "1:1", "3:4", "9:16", "2:3"};
  // No value here is valid for any member. That matters because a valid one, such as the text "6"
  // for the duration, would turn the changed document into another priced one and the refusal
  // expected below would not come.
  const std::vector<Json> odd = {Json(nullptr), Json(5),       Json(5.0),  Json(1),      Json("true"),
                                 Json(""),      Json("05"),    Json(" 5"), Json("+5"),   Json("5 "),
                                 Json("5.0"),   Json("1e1"),   Json("0"),  Json("1000"), Json("99999999999999999999"),
                                 Json::array(), Json::object()};
  for (const auto& [operation, model] : {std::pair{"fal_seedance_2_text_to_video_v4", "seedance-2"},
                                         std::pair{"fal_seedance_2_fast_image_to_video_v4", "seedance-2-fast"}}) {
    std::set<std::string> tiers;
    std::size_t priced = 0;
    // The range runs past both ends of the accepted durations, so the builder itself decides which
    // grid points count.
    for (int duration = 0; duration <= 31; ++duration) {
      for (const Json& resolution : resolutions) {
        for (const bool audio : {false, true}) {
          for (const Json& aspect : aspects) {
            const Json params{{"duration", duration},
                              {"resolution", resolution},
                              {"generate_audio", audio},
                              {"aspect_ratio", aspect}};
            Json built;
            try {
              built = seedance_v23_settings(operation, model, core::value_from_json(params).as_mapping());
            } catch (const ValueError&) {
              // Only a ValueError counts as a refused combination; another kind of exception ends
              // the test as a failure.
              continue;
            }
            // This builder is given no source size, so "auto" is left unresolved even for the
            // image operation, and the tier must refuse it.
            if (aspect == "auto") {
              EXPECT_EQ(outcome_of([&] { seedance_v23_tier(operation, model, built); }), explicit_invalid);
              continue;
            }
            tiers.insert(seedance_v23_tier(operation, model, built));
            ++priced;
            // The edits go to copies, so the loop over the members of built stays valid and each
            // document differs in one member only.
            for (const auto& [name, value] : built.items()) {
              Json without = built;
              without.erase(name);
              EXPECT_EQ(outcome_of([&] { seedance_v23_tier(operation, model, without); }), explicit_invalid);
              for (const Json& other : odd) {
                Json changed = built;
                changed[name] = other;
                EXPECT_EQ(outcome_of([&] { seedance_v23_tier(operation, model, changed); }), explicit_invalid)
                    << changed.dump();
              }
            }
            Json extra = built;
            extra["seed"] = 1;
            EXPECT_EQ(outcome_of([&] { seedance_v23_tier(operation, model, extra); }), explicit_invalid);
          }
        }
      }
    }
    // Without this check a builder that refused everything would pass, as zero tiers equal zero
    // priced documents.
    EXPECT_GT(priced, 0u) << model;
    // Two documents sharing a tier would leave the set smaller than the count. For seedance-2, 12
    // durations, 3 resolutions, 2 audio flags and 6 aspects give 432 documents, which fits the top
    // tier of 431 in the first table.
    EXPECT_EQ(tiers.size(), priced) << model;  // every priced document has a tier of its own
  }
}

TEST(ManagedVideoSettings, OperationKinds) {
  // The version that counts as later depends on the mode: v4 for text and image, but v3 for
  // reference. A check on the version suffix alone would therefore sort some ids wrongly, as the
  // refused reference v4 and text v3 ids show.
  for (const char* later : {"fal_seedance_2_text_to_video_v4", "fal_seedance_2_image_to_video_v4",
                            "fal_seedance_2_reference_to_video_v3", "fal_seedance_2_fast_text_to_video_v4",
                            "fal_seedance_2_fast_image_to_video_v4", "fal_seedance_2_fast_reference_to_video_v3"}) {
    EXPECT_TRUE(is_seedance_v23_operation(later)) << later;
  }
  for (const char* other : {"fal_seedance_2_reference_to_video_v4", "fal_seedance_2_text_to_video_v3",
                            "fal_seedance_2_mini_text_to_video_v4", "byteplus_seedance_2_text_v1", ""}) {
    EXPECT_FALSE(is_seedance_v23_operation(other)) << other;
  }
}

TEST(SettingsEquality, StrictAtEveryDepth) {
  struct Case {
    const char* actual;
    const char* expected;
    bool equal;
  };
  // Numbers compare by value, so 1 equals 1.0, but a flag never equals a number. Object members
  // may come in any order, while array elements may not, and a member missing on either side makes
  // the documents unequal. Both sides must be objects at the top, which is why two empty arrays
  // are not equal.
  const std::vector<Case> cases = {
      {R"({"generate_audio": 1})", R"({"generate_audio": true})", false},
      {R"({"generate_audio": false})", R"({"generate_audio": 0})", false},
      {R"({"cfg_scale": 1})", R"({"cfg_scale": 1.0})", true},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})", true},
      {R"({"a": 1, "b": 2})", R"({"a": 1})", false},
      {R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"({"styles": [{"id": "s", "strength": 1}]})", R"({"styles": [{"id": "s", "strength": 1.0}]})", true},
      {R"({"styles": [{"id": "s", "strength": true}]})", R"({"styles": [{"id": "s", "strength": 1}]})", false},
      {R"({"image_size": {"width": 1024, "height": 768, "x": 1}})", R"({"image_size": {"width": 1024, "height": 768}})",
       false},
      {R"({"colors": [{"r": 1, "g": 2, "b": 3}, {"r": 0, "g": 0, "b": 0}]})",
       R"({"colors": [{"r": 0, "g": 0, "b": 0}, {"r": 1, "g": 2, "b": 3}]})", false},
      {R"({"size": "1"})", R"({"size": 1})", false},
      {R"([])", R"([])", false},
      {R"({"a": null})", R"({"a": null})", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(native_3d_settings_equal(Json::parse(c.actual), Json::parse(c.expected)), c.equal)
        << c.actual << " vs " << c.expected;
  }
  // 100,000 levels deep compare without growing the call stack.
  const auto deep = [](bool leaf) {
    Json value = leaf;
    // Each pass wraps the value in a one-member object. The move keeps a pass from copying the
    // whole nest built so far.
    for (int i = 0; i < 100'000; ++i) value = Json{{"n", std::move(value)}};
    return value;
  };
  // The two equal documents are built separately, and the third differs only in its innermost
  // leaf, so the comparison has to reach the bottom to tell them apart.
  const Json a = deep(true);
  const Json b = deep(true);
  const Json c = deep(false);
  // 256 KiB over 100,000 levels leaves under three bytes a level, so a comparison that called
  // itself for each level would overflow this stack.
  test::run_with_stack(256 * 1024, [&] {
    EXPECT_TRUE(native_3d_settings_equal(a, b));
    EXPECT_FALSE(native_3d_settings_equal(a, c));
  });
}

}  // namespace
}  // namespace tessary::managed
