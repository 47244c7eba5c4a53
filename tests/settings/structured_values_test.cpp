/*
 * Checks the rules that validate structured settings held as JSON: plain objects under a byte
 * limit, keyboard shortcut maps, and spending price maps in dollars or credits. An accepted value
 * comes back as the rule's result, sometimes normalised, while a refused one raises SettingsError.
 * Refusal tests run the call through a helper that turns the error into its message, so a wrongly
 * accepted value appears as an empty string that matches no expected text. The sample maps are
 * built afresh on each call, so a test can break one member without disturbing another case.
 */
#include "settings/structured_values.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/settings_error.hpp"
#include "support/test_support.hpp"

namespace tessary::settings {
namespace {

// The message of the SettingsError that `action` raises ("" when none).
template <typename F>
std::string refusal(F&& action) {
  return test::message_of<SettingsError>(std::forward<F>(action));
}

// One whole threshold (1) sits among fractional ones and one colour is upper case, because a later
// test checks that both survive. The ordering cases also rely on middle being 0.5 and high being
// 1.
Json usd_map() {
  return Json::parse(R"({"version": 2, "presetId": "kiv-heat", "lowUsd": 0.05, "middleUsd": 0.5,
    "highUsd": 1, "alertUsd": 5.0, "lowColor": "#00ff00", "middleColor": "#FFFF00",
    "highColor": "#f28c28", "alertColor": "#ff0000"})");
}

Json credit_map() {
  return Json::parse(R"({"version": 2, "presetId": "traffic", "lowCredits": 5, "middleCredits": 50,
    "highCredits": 100, "alertCredits": 500, "lowColor": "#00ff00", "middleColor": "#ffff00",
    "highColor": "#f28c28", "alertColor": "#ff0000"})");
}

// An object {"t": "<filler>"} whose measured text is exactly `bytes` long.
Json object_of_size(std::size_t bytes, const std::string& unit = "a") {
  // The frame {"t": ""} takes 9 bytes, so `bytes` must be at least 9 or the unsigned subtractions
  // below wrap round.
  const std::size_t frame = std::string(R"({"t": ""})").size();
  std::string filler;
  while (filler.size() + unit.size() <= bytes - frame) filler += unit;
  // Multi-byte units rarely fill the space exactly, so single-byte letters close the gap. For
  // 98304 bytes the filler needs 98295: a two-byte unit fits 49147 times and leaves 1 byte, a
  // four-byte unit fits 24573 times and leaves 3.
  filler += std::string(bytes - frame - filler.size(), 'a');
  return Json{{"t", filler}};
}

TEST(JsonObjectRule, MeasuresSpacedTextInUtf8Bytes) {
  EXPECT_EQ(spaced_json_size(Json::parse(R"({"a": [1, 2], "b": {"c": null}})")),
            std::string(R"({"a": [1, 2], "b": {"c": null}})").size());
  EXPECT_EQ(spaced_json_size(Json{{"k", "é"}}), std::string(R"({"k": "é"})").size());
  EXPECT_EQ(spaced_json_size(Json::object()), 2u);
  EXPECT_EQ(spaced_json_size(Json{{"x", Json::array()}}), std::string(R"({"x": []})").size());
}

TEST(JsonObjectRule, LimitIsInclusive) {
  constexpr std::size_t limit = 98304;
  // Units of one, two and four bytes show that the limit counts bytes, since a count of characters
  // would let the wider fillers through.
  for (const std::string& unit : {std::string("a"), std::string("é"), std::string("\xF0\x9F\x8E\xA8")}) {
    Json exact = object_of_size(limit, unit);
    ASSERT_EQ(spaced_json_size(exact), limit);
    EXPECT_EQ(json_object_rule(exact, "Theme collection", limit), exact);
    // One byte more than the accepted object, so the pair pins the exact boundary.
    Json over = object_of_size(limit + 1, unit);
    EXPECT_EQ(refusal([&] { json_object_rule(over, "Theme collection", limit); }), "Theme collection is too large");
  }
}

TEST(JsonObjectRule, RefusesWhatIsNotPlainJson) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    std::string message;
  };
  // The library writes NaN and infinity as null, so the rule cannot find them by looking at
  // serialised text alone. The list also covers a non-finite number deep inside, broken UTF-8 in a
  // value and in a key, and a binary value, which has no JSON form.
  const Case cases[] = {
      {Json::array(), "Theme collection must be an object"},
      {Json("text"), "Theme collection must be an object"},
      {Json(nullptr), "Theme collection must be an object"},
      {Json{{"n", nan}}, "Theme collection must contain JSON values"},
      {Json{{"deep", {{"list", Json::array({1, -inf})}}}}, "Theme collection must contain JSON values"},
      {Json{{"bad", std::string("\xC3\x28")}}, "Theme collection must contain JSON values"},
      {Json{{std::string("\xFF"), 1}}, "Theme collection must contain JSON values"},
      {Json{{"bin", Json::binary({1, 2})}}, "Theme collection must contain JSON values"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(refusal([&] { json_object_rule(cases[i].value, "Theme collection", 98304); }), cases[i].message)
        << "case " << i;
  }
}

// The first occurrence of a shortcut keeps its place and later repeats go. An empty text and an
// empty list are both valid values and must not be dropped.
TEST(ShortcutMapRule, KeepsTextsAndDeduplicatesLists) {
  Json given = Json::parse(R"({"save": "", "open": [], "run": ["Ctrl+R", "F5", "Ctrl+R", "F5", "Ctrl+Enter"],
    "undo": "Ctrl+Z"})");
  Json expected = Json::parse(R"({"save": "", "open": [], "run": ["Ctrl+R", "F5", "Ctrl+Enter"],
    "undo": "Ctrl+Z"})");
  EXPECT_EQ(shortcut_map_rule(given, "Keyboard shortcuts"), expected);
}

TEST(ShortcutMapRule, Refusals) {
  struct Case {
    Json value;
    std::string message;
  };
  // An empty text is refused inside a list although it is accepted as a direct value. The last two
  // cases hold a cut-off three-byte sequence and an encoded surrogate; both have the right type,
  // so they get the JSON message and not the one about strings or lists.
  const Case cases[] = {
      {Json::array(), "Keyboard shortcuts must be an object"},
      {Json{{"", "x"}}, "Keyboard shortcuts keys must be nonempty strings"},
      {Json{{"run", Json::array({""})}}, "Keyboard shortcuts values must be strings or lists of strings"},
      {Json{{"run", Json::array({"a", 1})}}, "Keyboard shortcuts values must be strings or lists of strings"},
      {Json{{"run", 3}}, "Keyboard shortcuts values must be strings or lists of strings"},
      {Json{{"run", nullptr}}, "Keyboard shortcuts values must be strings or lists of strings"},
      {Json{{"run", Json::object()}}, "Keyboard shortcuts values must be strings or lists of strings"},
      {Json{{"run", std::string("\xE2\x82")}}, "Keyboard shortcuts must contain JSON values"},
      {Json{{"run", Json::array({std::string("\xED\xA0\x80")})}}, "Keyboard shortcuts must contain JSON values"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(refusal([&] { shortcut_map_rule(cases[i].value, "Keyboard shortcuts"); }), cases[i].message)
        << "case " << i;
  }
}

TEST(UsdPriceMapRule, AcceptsValidMapUnchanged) {
  EXPECT_EQ(usd_price_map_rule(usd_map()), usd_map());
  EXPECT_EQ(usd_price_map_rule(Json::object()), Json::object());
  // Whole thresholds stay whole and colours keep their case.
  Json result = usd_price_map_rule(usd_map());
  // The library compares 1 and 1.0 as equal, so the equality check above would miss a threshold
  // turned into a float.
  EXPECT_TRUE(result["highUsd"].is_number_integer());
  EXPECT_EQ(result["middleColor"], "#FFFF00");
}

TEST(UsdPriceMapRule, ConvertsVersionOne) {
  Json legacy = Json::parse(R"({"version": 1, "presetId": "aurora", "lowUsd": 0.2, "middleUsd": 0.7,
    "highUsd": 2.0, "lowColor": "#111111", "middleColor": "#222222", "highColor": "#333333",
    "middlePosition": 0.4})");
  // Conversion drops the old thresholds 0.2, 0.7 and 2.0 for 0.05, 0.5, 1.0 and 5.0. Low and
  // middle colours carry over, the old high colour #333333 becomes the alert colour, and high gets
  // #f28c28.
  Json expected = Json::parse(R"({"version": 2, "presetId": "aurora", "lowUsd": 0.05, "middleUsd": 0.5,
    "highUsd": 1.0, "alertUsd": 5.0, "lowColor": "#111111", "middleColor": "#222222",
    "highColor": "#f28c28", "alertColor": "#333333"})");
  EXPECT_TRUE(core::json_equal(usd_price_map_rule(legacy), expected));
  // `middlePosition` is optional in version 1 and has no effect on the result.
  legacy.erase("middlePosition");
  EXPECT_TRUE(core::json_equal(usd_price_map_rule(legacy), expected));
  // The converted map is still checked.
  legacy["presetId"] = "neon";
  EXPECT_EQ(refusal([&] { usd_price_map_rule(legacy); }), "Spending price map has an unknown preset");
}

TEST(UsdPriceMapRule, Refusals) {
  // Applies one change to a fresh valid map, so the expected message can only come from that
  // change.
  auto changed = [](auto&& change) {
    Json map = usd_map();
    change(map);
    return map;
  };
  const std::string schema = "Spending price map has an unsupported schema";
  const std::string thresholds = "Spending price map thresholds must be finite nonnegative numbers";
  const std::string order = "Spending price map thresholds must be strictly ordered";
  const std::string colors = "Spending price map colors must be six-digit hexadecimal colors";
  struct Case {
    Json value;
    std::string message;
  };
  // The infinity case also lacks the schema's keys, yet expects the JSON message, which fixes the
  // order of the checks. Thresholds must rise strictly: low 0.5 equals middle and alert 1 equals
  // high, and both are refused. "1234567" has the length of a colour but no leading #.
  const Case cases[] = {
      {Json::array(), "Spending price map must be an object"},
      {Json{{"x", std::numeric_limits<double>::infinity()}}, "Spending price map must contain JSON values"},
      {changed([](Json& m) { m["extra"] = 1; }), schema},
      {changed([](Json& m) { m.erase("alertUsd"); }), schema},
      {changed([](Json& m) { m["version"] = 3; }), schema},
      {changed([](Json& m) { m["version"] = true; }), schema},
      {Json::parse(R"({"version": 1, "presetId": "aurora", "lowUsd": 0.2, "middleUsd": 0.7, "highUsd": 2.0,
         "lowColor": "#111111", "middleColor": "#222222", "highColor": "#333333", "other": 1})"),
       schema},
      {changed([](Json& m) { m["presetId"] = "neon"; }), "Spending price map has an unknown preset"},
      {changed([](Json& m) { m["presetId"] = 1; }), "Spending price map has an unknown preset"},
      {changed([](Json& m) { m["lowUsd"] = true; }), thresholds},
      {changed([](Json& m) { m["lowUsd"] = "0.1"; }), thresholds},
      {changed([](Json& m) { m["lowUsd"] = -0.01; }), thresholds},
      {changed([](Json& m) { m["lowUsd"] = 0.5; }), order},
      {changed([](Json& m) { m["alertUsd"] = 1; }), order},
      {changed([](Json& m) { m["lowColor"] = "#12345"; }), colors},
      {changed([](Json& m) { m["lowColor"] = "1234567"; }), colors},
      {changed([](Json& m) { m["alertColor"] = "#12345g"; }), colors},
      {changed([](Json& m) { m["alertColor"] = nullptr; }), colors},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(refusal([&] { usd_price_map_rule(cases[i].value); }), cases[i].message) << "case " << i;
  }
}

TEST(CreditPriceMapRule, AcceptsAndRefuses) {
  EXPECT_EQ(credit_price_map_rule(credit_map()), credit_map());
  EXPECT_EQ(credit_price_map_rule(Json::object()), Json::object());

  Json unknown = credit_map();
  unknown["presetId"] = "neon";
  EXPECT_EQ(refusal([&] { credit_price_map_rule(unknown); }), "Spending price map has an unknown preset");
  // Unlike the dollar rule, the credit rule converts nothing, so version 1 is an unsupported
  // schema here.
  Json version_one = credit_map();
  version_one["version"] = 1;
  EXPECT_EQ(refusal([&] { credit_price_map_rule(version_one); }),
            "Spending credit price map has an unsupported schema");
  EXPECT_EQ(refusal([&] { credit_price_map_rule(usd_map()); }), "Spending credit price map has an unsupported schema");
  Json unordered = credit_map();
  // Equals middleCredits, and equal thresholds do not count as ordered. This message and the
  // preset one carry the same wording as in the dollar rule.
  unordered["highCredits"] = 50;
  EXPECT_EQ(refusal([&] { credit_price_map_rule(unordered); }),
            "Spending price map thresholds must be strictly ordered");
  EXPECT_EQ(refusal([&] { credit_price_map_rule(Json(1)); }), "Spending credit price map must be an object");
}

TEST(PriceMapRules, RefuseMapsOverSizeLimit) {
  Json big = usd_map();
  // The long text is also an unknown preset, so the expected message shows that size is checked
  // before content.
  big["presetId"] = std::string(SPENDING_PRICE_MAP_MAX_BYTES, 'x');
  EXPECT_EQ(refusal([&] { usd_price_map_rule(big); }), "Spending price map is too large");
}

TEST(SettingsErrorKinds, RecordTheirKindNames) {
  // A SettingsError built without a reason reports ValueError; only the explicit wrong_kind reason
  // gives TypeError here.
  EXPECT_STREQ(SettingsError("x").kind(), "ValueError");
  EXPECT_STREQ(SettingsError("x", SettingsError::Reason::wrong_kind).kind(), "TypeError");
}

}  // namespace
}  // namespace tessary::settings
