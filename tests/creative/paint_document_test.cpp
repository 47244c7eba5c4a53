/*
 * Checks how paint and mask documents are brought to normal form, and which ones are refused with
 * which message. Small builders make documents of an exact size, so each limit can be tried at its
 * cap and one past it; other inputs are written as JSON text and parsed by doc. The same documents
 * go through normalize_paint and through check_paint_limits, which must agree on size refusals but
 * may differ on bad values. Comparing compact text pins key order and number form as well as the
 * values.
 */
#include "creative/paint_document.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using core::Json;
using test::Outcome;
using test::outcome_of;

Json doc(std::string_view text) { return core::parse_json(text); }

// The points have no pressure and lie inside the coordinate range, so a document built from them
// can be refused for its counts only.
Json stroke_of(std::size_t points) {
  Json list = Json::array();
  for (std::size_t i = 0; i < points; ++i) list.push_back(Json::array({0.5, 0.5}));
  // A braced list holding one pair whose first item is a string becomes a JSON object, here with
  // the single member "points".
  return Json{{"points", std::move(list)}};
}

// The total point count is the product of the two arguments: 2000 strokes of 125 points make
// 250,000, the most a document may hold.
Json strokes_doc(std::size_t strokes, std::size_t points_each) {
  Json list = Json::array();
  for (std::size_t i = 0; i < strokes; ++i) list.push_back(stroke_of(points_each));
  return Json{{"strokes", std::move(list)}};
}

// The same point is repeated, so the outline encloses no area. That is enough here, because the
// limits look at how many points there are and not at the shape they make.
Json region_of(std::size_t points) {
  Json list = Json::array();
  for (std::size_t i = 0; i < points; ++i) list.push_back(Json::array({0.1, 0.2}));
  return Json{{"points", std::move(list)}};
}

// Wraps the mask from the inside out, one base per pass, so bases = 0 gives a plain mask and the
// result has bases + 1 levels. Building it with a loop keeps very deep chains from needing
// recursion.
Json nested_mask(int bases) {
  Json mask = Json{{"strokes", Json::array()}};
  for (int i = 0; i < bases; ++i) mask = Json{{"strokes", Json::array()}, {"base", std::move(mask)}};
  return mask;
}

Outcome value_error(const char* message) { return {"ValueError", message}; }

TEST(PaintDocument, NormalizesKeysInOrderWithDefaultsAndClamps) {
  // The first stroke holds values out of range: x 5 becomes 3, y -9 becomes -2, pressure 2 becomes
  // 1, and a missing pressure is filled in as 1. The other two strokes show the version rule: 3.0
  // is kept as the integer 3 along with its taper, while the unknown version 5 is dropped together
  // with its taper.
  const Json out = normalize_paint(doc(R"({
    "width": 1e30, "height": 7.9,
    "strokes": [
      {"points": [[5, -9, 2], [0.25, 0.5]], "size": 0, "opacity": "2", "hardness": -1,
       "mode": "smudge", "color": "#AbCdEf"},
      {"points": [], "render_version": 3.0, "taper": 4, "color": "#202027ff", "opacity_mode": "dab"},
      {"points": [], "render_version": 5, "taper": 0.5}
    ],
    "shape": {"kind": "ellipse", "fill": "#11223344", "stroke": "#123", "stroke_width": 9}
  })"));
  // The comparison is on text, so a changed key order, or 1 written in place of 1.0, fails too.
  // Unknown words fall back as well: the mode "smudge" becomes "paint" and the opacity mode "dab"
  // becomes "stroke".
  EXPECT_EQ(core::to_compact_json(out),
            R"({"width":16384,"height":8,"strokes":[)"
            R"({"mode":"paint","color":"#AbCdEf","size":0.0001,"opacity":1.0,"hardness":0.0,)"
            R"("points":[[3.0,-2.0,1.0],[0.25,0.5,1.0]]},)"
            R"({"mode":"paint","color":"#202027","size":0.01,"opacity":1.0,"hardness":1.0,"points":[],)"
            R"("render_version":3,"taper":1.0,"opacity_mode":"stroke"},)"
            R"({"mode":"paint","color":"#202027","size":0.01,"opacity":1.0,"hardness":1.0,"points":[]}],)"
            R"("shape":{"kind":"ellipse","fill":"#11223344","stroke":"#000000ff","stroke_width":0.5}})");
  // Normal form must be a fixed point, so that a document which is stored and normalized again
  // does not drift.
  EXPECT_EQ(normalize_paint(out), out);
}

TEST(PaintDocument, MaskFormAddsItsFlagsAndNestedSelections) {
  // The base gives its flags as the numbers 0 and 1. Only real booleans count, so it comes out
  // enabled and not inverted, while the outer mask keeps its false and true.
  const Json raw = doc(R"({
    "strokes": [{"points": [[0, 0, 0.5]], "mode": "erase"}],
    "regions": [{"operation": "subtract", "points": [[-5, 0], [1, 4], [0.5, 0.5, 9]]},
                {"operation": "xor", "points": [[0, 0], [1, 0], [1, 1]]}],
    "base": {"strokes": [], "enabled": 0, "invert": 1},
    "combine": "multiply", "region_feather": 5,
    "enabled": false, "invert": true, "feather": -1
  })");
  const Json out = normalize_paint(raw, true);
  // Region points lose any third number and are clamped like stroke points: -5 becomes -2 and 4
  // becomes 3. The unknown operation "xor" falls back to "add", the unknown combine "multiply" to
  // "intersect", and a region feather of 5 is cut to 0.1.
  EXPECT_EQ(core::to_compact_json(out),
            R"({"width":1024,"height":1024,"strokes":[{"mode":"erase","color":"#202027","size":0.01,)"
            R"("opacity":1.0,"hardness":1.0,"points":[[0.0,0.0,0.5]]}],)"
            R"("regions":[{"operation":"subtract","points":[[-2.0,0.0],[1.0,3.0],[0.5,0.5]]},)"
            R"({"operation":"add","points":[[0.0,0.0],[1.0,0.0],[1.0,1.0]]}],)"
            R"("base":{"width":1024,"height":1024,"strokes":[],"enabled":true,"invert":false,"feather":0.0},)"
            R"("combine":"intersect","region_feather":0.1,"enabled":false,"invert":true,"feather":0.0})");
  EXPECT_EQ(normalize_paint(out, true), out);

  // Paint form carries no mask flags; a feather that clamps to zero is dropped
  // rather than kept as a zero that the next normalization would drop.
  const Json paint = normalize_paint(doc(R"({"strokes": [], "enabled": false, "region_feather": -3, "shape": {}})"));
  // The empty shape is left out as well, unlike a shape of an unknown kind, which is refused.
  EXPECT_EQ(core::to_compact_json(paint), R"({"width":1024,"height":1024,"strokes":[]})");
  // Null stands for no document and passes through; a list or an object without strokes is
  // refused.
  EXPECT_TRUE(normalize_paint(Json(nullptr), true).is_null());
}

TEST(PaintDocument, LimitsHoldAtTheirCapsAndRefuseOnePast) {
  // The cap itself is allowed: 2,000 strokes pass and 2,001 do not. The strokes are empty, so the
  // point limit plays no part.
  EXPECT_EQ(normalize_paint(strokes_doc(2000, 0))["strokes"].size(), 2000u);
  EXPECT_EQ(outcome_of([] { normalize_paint(strokes_doc(2001, 0)); }),
            value_error("Paint must contain at most 2,000 strokes"));

  // 2000 * 125 = 250,000 points reach the total exactly, with each stroke far below its own cap of
  // 20,000.
  EXPECT_EQ(normalize_paint(strokes_doc(2000, 125))["strokes"][1999]["points"].size(), 125u);
  Json over_total = strokes_doc(2000, 125);
  // One more point makes 250,001. The stroke it joins has only 126, so the refusal can come only
  // from the total.
  over_total["strokes"][1999]["points"].push_back(Json::array({0, 0}));
  EXPECT_EQ(outcome_of([&] { normalize_paint(over_total); }), value_error("Paint point limit exceeded"));

  // A single stroke has a cap of its own, and passing it gives the message for a bad stroke, not
  // the one for the total.
  EXPECT_EQ(normalize_paint(strokes_doc(1, 20000))["strokes"][0]["points"].size(), 20000u);
  EXPECT_EQ(outcome_of([] { normalize_paint(strokes_doc(1, 20001)); }), value_error("Invalid brush stroke"));

  Json regions = {{"strokes", Json::array()}, {"regions", Json::array()}};
  for (int i = 0; i < 128; ++i) regions["regions"].push_back(region_of(3));
  EXPECT_EQ(normalize_paint(regions, true)["regions"].size(), 128u);
  // The same document grows to 129 regions, so the count of regions is the only change from the
  // one accepted above.
  regions["regions"].push_back(region_of(3));
  EXPECT_EQ(outcome_of([&] { normalize_paint(regions, true); }), value_error("Selection supports up to 128 regions"));

  // Three points are the fewest that can enclose an area; both ends of the range 3..4096 are
  // accepted.
  for (const std::size_t points : {std::size_t{3}, std::size_t{4096}}) {
    const Json region = {{"strokes", Json::array()}, {"regions", Json::array({region_of(points)})}};
    EXPECT_EQ(normalize_paint(region, true)["regions"][0]["points"].size(), points);
  }
  for (const std::size_t points : {std::size_t{2}, std::size_t{4097}}) {
    const Json region = {{"strokes", Json::array()}, {"regions", Json::array({region_of(points)})}};
    EXPECT_EQ(outcome_of([&] { normalize_paint(region, true); }), value_error("Invalid selection points"));
  }

  Json deepest = normalize_paint(nested_mask(8), true);
  // Steps down exactly as many levels as were built. One step more would read a missing member,
  // which the non-const operator[] inserts as null. The assignment takes its argument by value, so
  // the inner mask is copied before its owner is released.
  for (int i = 0; i < 8; ++i) deepest = deepest["base"];
  EXPECT_FALSE(deepest.contains("base"));
  EXPECT_EQ(outcome_of([] { normalize_paint(nested_mask(9), true); }),
            value_error("A mask supports at most eight combined selections"));
}

// The limits alone refuse what normalizing refuses for a size, with its
// message, and pass what only a value makes invalid.
TEST(PaintDocument, LimitsAreCheckedAloneAsNormalizingChecksThem) {
  Json over_total = strokes_doc(2000, 125);
  over_total["strokes"][1999]["points"].push_back(Json::array({0, 0}));
  Json regions = {{"strokes", Json::array()}, {"regions", Json::array()}};
  for (int i = 0; i < 129; ++i) regions["regions"].push_back(region_of(3));
  Json bad_value_in_base = nested_mask(3);
  // The fault sits two bases down and concerns a value, not a size. Normalizing would refuse the
  // width "nan", but the limit check must let it pass.
  bad_value_in_base["base"]["base"]["width"] = "nan";
  // A null refusal means that the limit check alone accepts the document; normalizing may still
  // refuse it, as it does the point with a single coordinate.
  const struct {
    const char* name;
    Json document;
    const char* refusal;  // null: within the limits
  } cases[] = {
      {"strokes at the cap", strokes_doc(2000, 0), nullptr},
      {"strokes one past", strokes_doc(2001, 0), "Paint must contain at most 2,000 strokes"},
      {"points at the cap", strokes_doc(2000, 125), nullptr},
      {"points one past", over_total, "Paint point limit exceeded"},
      {"one stroke at its cap", strokes_doc(1, 20000), nullptr},
      {"one stroke one past", strokes_doc(1, 20001), "Invalid brush stroke"},
      {"regions one past", regions, "Selection supports up to 128 regions"},
      {"a region of 2 points",
       {{"strokes", Json::array()}, {"regions", Json::array({region_of(2)})}},
       "Invalid selection points"},
      {"a region of 4,097 points",
       {{"strokes", Json::array()}, {"regions", Json::array({region_of(4097)})}},
       "Invalid selection points"},
      {"eight bases", nested_mask(8), nullptr},
      {"nine bases", nested_mask(9), "A mask supports at most eight combined selections"},
      {"a base over its limit",
       {{"strokes", Json::array()}, {"base", strokes_doc(2001, 0)}},
       "Paint must contain at most 2,000 strokes"},
      {"not a document", Json::array(), "Paint must contain at most 2,000 strokes"},
      {"a point that is no point", doc(R"({"strokes": [{"points": [[0]]}]})"), nullptr},
      {"a bad value below", bad_value_in_base, nullptr},
      {"null", Json(nullptr), nullptr},
  };
  for (const auto& c : cases) {
    // Running the limit check inside outcome_of turns both endings into a value: the empty Outcome
    // when nothing is thrown, otherwise the error type and message.
    const Outcome limits = outcome_of([&] { check_paint_limits(c.document); });
    if (c.refusal == nullptr) {
      EXPECT_EQ(limits, Outcome{}) << c.name;
    } else {
      EXPECT_EQ(limits, value_error(c.refusal)) << c.name;
      // Normalizing the same document must end in the very same refusal, so a caller that checks
      // the limits first reports no other error than one that normalizes directly.
      EXPECT_EQ(outcome_of([&] { normalize_paint(c.document, true); }), limits) << c.name;
    }
  }

  // A chain of masks far deeper than any document may hold is refused at its
  // ninth level, without a walk to its end.
  EXPECT_EQ(outcome_of([] { check_paint_limits(nested_mask(100000)); }),
            value_error("A mask supports at most eight combined selections"));
}

TEST(PaintDocument, MalformedDocumentsAreRefusedWithTheirMessage) {
  // Each row carries one fault, and the rest of it is valid enough to reach the check meant. The
  // short region point comes third, so the count of three is met and only its missing coordinate
  // is at fault. The taper row names render version 2, because a taper without a known version is
  // dropped and not read.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"([])", "Paint must contain at most 2,000 strokes"},
      {R"({})", "Paint must contain at most 2,000 strokes"},
      {R"({"strokes": {}})", "Paint must contain at most 2,000 strokes"},
      {R"({"strokes": [], "width": "nan"})", "Brush values must be finite"},
      {R"({"strokes": [], "shape": {"kind": "star"}})", "Unknown paint shape"},
      {R"({"strokes": [], "shape": "rectangle"})", "Unknown paint shape"},
      {R"({"strokes": [], "regions": {}})", "Selection supports up to 128 regions"},
      {R"({"strokes": [], "regions": [7]})", "Invalid selection points"},
      {R"({"strokes": [], "regions": [{"points": [[0, 0], [1, 1], [1]]}]})", "Invalid selection points"},
      {R"({"strokes": [], "regions": [{"points": [[0, 0], [1, 1], [1, "x"]]}]})", "Invalid selection points"},
      {R"({"strokes": [], "base": []})", "Paint must contain at most 2,000 strokes"},
      {R"({"strokes": [], "region_feather": "inf"})", "Brush values must be finite"},
      {R"({"strokes": [3]})", "Invalid brush stroke"},
      {R"({"strokes": [{"points": null}]})", "Invalid brush stroke"},
      {R"({"strokes": [{"points": [[0]]}]})", "Invalid brush point"},
      {R"({"strokes": [{"points": [[0, "1"]]}]})", "Invalid brush point"},
      {R"({"strokes": [{"points": [[0, 1, null]]}]})", "Invalid brush point"},
      {R"({"strokes": [{"points": [], "size": "-Infinity"}]})", "Brush values must be finite"},
      {R"({"strokes": [{"points": [], "render_version": 2, "taper": "nan"}]})", "Brush values must be finite"},
  };
  // Mask form is used for all rows so that regions and bases are read. A base is checked as a
  // document of its own, which is why the base [] gives the message about strokes.
  for (const auto& item : cases) {
    EXPECT_EQ(outcome_of([&] { normalize_paint(doc(item.text), true); }), value_error(item.message)) << item.text;
  }
  // Text that is no number at all fails earlier than "nan" or "inf", with a message that quotes
  // the text. It stands apart from the table for that reason.
  EXPECT_EQ(outcome_of([] { normalize_paint(doc(R"({"strokes": [], "feather": "soft"})"), true); }),
            (Outcome{"ValueError", "could not convert string to float: 'soft'"}));
}

TEST(PaintDocument, DeepDocumentIsStoppedByTheParserFirst) {
  // The brackets match, so the text is well-formed JSON and its depth is the only reason to refuse
  // it.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The argument is evaluated before the call, so the parser throws and normalize_paint is not
  // entered.
  EXPECT_EQ(outcome_of([&] { normalize_paint(core::parse_json(deep), true); }),
            value_error("JSON document is nested too deeply"));
}

}  // namespace
}  // namespace tessary::creative
