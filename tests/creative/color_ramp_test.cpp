/*
 * Checks how loosely typed ramp data becomes a sorted, clamped ramp and which colour that ramp
 * gives at a value. Most tests write the ramp as JSON text, turn it into a core value, pass it
 * through normalize_ramp and hand the result to a RampEvaluator, so evaluation sees stops that are
 * already ordered and in range. The first group covers the document: refusals and their
 * precedence, conversions, and the names of modes. The later groups compare evaluated colours with
 * numbers worked out by hand, first in RGB and then through hue, with hue_step and the
 * working-colour conversions also tested directly. No state is shared between tests beyond
 * constants.
 */
#include "creative/color_ramp.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json_text.hpp"
#include "core/value_json.hpp"
#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

using test::Outcome;
using test::outcome_of;

// Absolute error allowed per channel. Channels lie in 0 to 1, so this leaves room for a few
// rounded double operations and no more. The tests that evaluate HSV and HSL ramps pass 1e-9
// instead.
constexpr double TOLERANCE = 1e-12;

// Goes through the project's own JSON parser and value conversion, so normalize_ramp receives
// numbers, text, lists and mappings typed as that conversion types them.
core::Value document(std::string_view json_text) { return core::value_from_json(core::parse_json(json_text)); }

// Normalises before evaluating, so clamping and sorting have already happened when the evaluator
// is built. A ramp that is refused throws here, before any colour is compared.
RampEvaluator evaluator(std::string_view json_text) { return RampEvaluator(normalize_ramp(document(json_text))); }

// Compares channel by channel, so a failure names the channel that is off. The text in where
// identifies the case, because table-driven tests report the same line for every row.
void expect_color(const RampColor& actual, const RampColor& expected, const std::string& where,
                  double tolerance = TOLERANCE) {
  EXPECT_NEAR(actual.red, expected.red, tolerance) << where;
  EXPECT_NEAR(actual.green, expected.green, tolerance) << where;
  EXPECT_NEAR(actual.blue, expected.blue, tolerance) << where;
  EXPECT_NEAR(actual.alpha, expected.alpha, tolerance) << where;
}

// ---------------------------------------------------------------------------
// The document

TEST(ColorRamp, DefaultRampDocument) {
  // Comparing text rather than fields pins the order of the keys, the spelling 0.0 and 1.0 for
  // positions, and lower-case eight-digit colours.
  EXPECT_EQ(core::to_spaced_json(core::json_ready(DEFAULT_RAMP())),
            R"({"stops": [{"id": "black", "position": 0.0, "color": "#000000ff"}, )"
            R"({"id": "white", "position": 1.0, "color": "#ffffffff"}], )"
            R"("interpolation": "linear", "color_mode": "rgb", "hue_direction": "near"})");
  const ColorRamp ramp = normalize_ramp(DEFAULT_RAMP());
  // An ASSERT, because the lines after it index the first two stops and would read past the end of
  // a shorter list.
  ASSERT_EQ(ramp.stops.size(), 2u);
  EXPECT_EQ(ramp.stops[0].position, 0.0);
  // Exact equality is fair here: 0 / 255 and 255 / 255 have no rounding error.
  EXPECT_EQ(ramp.stops[0].color, (RampColor{0.0, 0.0, 0.0, 1.0}));
  EXPECT_EQ(ramp.stops[1].position, 1.0);
  EXPECT_EQ(ramp.stops[1].color, (RampColor{1.0, 1.0, 1.0, 1.0}));
  EXPECT_EQ(ramp.interpolation, RampInterpolation::LINEAR);
  EXPECT_EQ(ramp.color_mode, RampColorMode::RGB);
  EXPECT_EQ(ramp.hue_direction, HueDirection::NEAR);
  // The frozen form a graph parameter arrives in reads the same.
  const ColorRamp frozen = normalize_ramp(core::freeze_json(DEFAULT_RAMP()));
  ASSERT_EQ(frozen.stops.size(), 2u);
  EXPECT_EQ(frozen.stops[1].color, ramp.stops[1].color);
}

// Each row gives a ramp and the one message it must produce. Rows with several faults pin the
// order of the checks: an empty stop list is reported before a bad interpolation, a position
// before the colour of the same stop, and interpolation before color mode before hue direction.
// Modes are quoted in lower case but not trimmed, which is why " linear" leaves two spaces after
// the colon. A stop of {} is valid, so the mode rows use it to get past the stop checks.
TEST(ColorRamp, NormalizationRefusesWithTheFirstBrokenRule) {
  const struct {
    const char* ramp;
    const char* message;
  } cases[] = {
      {R"([])", "ColorRamp data must be an object"},
      {R"("ramp")", "ColorRamp data must be an object"},
      {R"(null)", "ColorRamp data must be an object"},
      {R"({})", "ColorRamp stops must be an ordered list"},
      {R"({"stops": "black white"})", "ColorRamp stops must be an ordered list"},
      {R"({"stops": {"position": 0}})", "ColorRamp stops must be an ordered list"},
      {R"({"stops": null})", "ColorRamp stops must be an ordered list"},
      {R"({"stops": []})", "ColorRamp requires at least one color stop"},
      {R"({"stops": [], "interpolation": "nope"})", "ColorRamp requires at least one color stop"},
      {R"({"stops": [{}, 1]})", "Every ColorRamp stop must be an object"},
      {R"({"stops": [["#ffffff"]]})", "Every ColorRamp stop must be an object"},
      {R"({"stops": [{"position": "abc"}]})", "ColorRamp stop positions must be numbers"},
      {R"({"stops": [{"position": null}]})", "ColorRamp stop positions must be numbers"},
      {R"({"stops": [{"position": [0.5]}]})", "ColorRamp stop positions must be numbers"},
      {R"({"stops": [{"position": ""}]})", "ColorRamp stop positions must be numbers"},
      {R"({"stops": [{"position": "inf"}]})", "ColorRamp stop positions must be finite"},
      {R"({"stops": [{"position": "-Infinity"}]})", "ColorRamp stop positions must be finite"},
      {R"({"stops": [{"position": "nan"}]})", "ColorRamp stop positions must be finite"},
      {R"({"stops": [{"position": "1e999"}]})", "ColorRamp stop positions must be finite"},
      {R"({"stops": [{"position": "abc", "color": "zz"}]})", "ColorRamp stop positions must be numbers"},
      {R"({"stops": [{"color": "#12345"}]})", "ColorRamp stop colors must use #RRGGBB or #RRGGBBAA"},
      {R"({"stops": [{"color": "#1234567"}]})", "ColorRamp stop colors must use #RRGGBB or #RRGGBBAA"},
      {R"({"stops": [{"color": "#12345g"}]})", "ColorRamp stop colors must use #RRGGBB or #RRGGBBAA"},
      {R"({"stops": [{"color": "##123456"}]})", "ColorRamp stop colors must use #RRGGBB or #RRGGBBAA"},
      {R"({"stops": [{"color": "0x123456"}]})", "ColorRamp stop colors must use #RRGGBB or #RRGGBBAA"},
      {R"({"stops": [{"color": ""}]})", "ColorRamp stop colors must use #RRGGBB or #RRGGBBAA"},
      {R"({"stops": [{"color": "red"}]})", "ColorRamp stop colors must use #RRGGBB or #RRGGBBAA"},
      {R"({"stops": [{"color": [0.1, 0.2]}]})", "ColorRamp stop colors require three or four channels"},
      {R"({"stops": [{"color": [0.1, 0.2, 0.3, 0.4, 0.5]}]})", "ColorRamp stop colors require three or four channels"},
      {R"({"stops": [{"color": []}]})", "ColorRamp stop colors require three or four channels"},
      {R"({"stops": [{"color": [0.1, "abc", 0.3]}]})", "ColorRamp stop colors must be hexadecimal text or RGBA values"},
      {R"({"stops": [{"color": [0.1, null, 0.3]}]})", "ColorRamp stop colors must be hexadecimal text or RGBA values"},
      {R"({"stops": [{"color": [0.1, "nan", 0.3]}]})", "ColorRamp stop colors must be finite"},
      {R"({"stops": [{"color": [0.1, 0.2, 0.3, "-inf"]}]})", "ColorRamp stop colors must be finite"},
      {R"({"stops": [{"color": 5}]})", "ColorRamp stop colors must be hexadecimal text or RGBA values"},
      {R"({"stops": [{"color": null}]})", "ColorRamp stop colors must be hexadecimal text or RGBA values"},
      {R"({"stops": [{"color": {"r": 1}}]})", "ColorRamp stop colors must be hexadecimal text or RGBA values"},
      {R"({"stops": [{}], "interpolation": "Smooth"})", "Unsupported ColorRamp interpolation: smooth"},
      {R"({"stops": [{}], "interpolation": null})", "Unsupported ColorRamp interpolation: null"},
      {R"({"stops": [{}], "interpolation": 3})", "Unsupported ColorRamp interpolation: 3"},
      {R"({"stops": [{}], "interpolation": " linear"})", "Unsupported ColorRamp interpolation:  linear"},
      {R"({"stops": [{}], "color_mode": "LAB"})", "Unsupported ColorRamp color mode: lab"},
      {R"({"stops": [{}], "hue_direction": "Up"})", "Unsupported ColorRamp hue direction: up"},
      {R"({"stops": [{}], "interpolation": "x", "color_mode": "y", "hue_direction": "z"})",
       "Unsupported ColorRamp interpolation: x"},
      {R"({"stops": [{}], "color_mode": "y", "hue_direction": "z"})", "Unsupported ColorRamp color mode: y"},
  };
  for (const auto& c : cases) {
    // Compares the error type and the message as one value, so the right text under another error
    // type fails as well. The ramp is printed because the rows share this line.
    EXPECT_EQ(outcome_of([&] { normalize_ramp(document(c.ramp)); }), (Outcome{"ValueError", c.message})) << c.ramp;
  }
}

// JSON has no literal for NaN or infinity, so the table above reaches them only through text such
// as "nan" or an overflowing "1e999". Here the doubles are put into the value directly, which
// exercises the numeric path instead of the text path.
TEST(ColorRamp, NonFiniteValuesOutsideJsonAreRefusedToo) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Builds a ramp with one stop that holds a single field. The other field stays absent and takes
  // its default, so only the field under test can cause the refusal.
  const auto ramp_with = [](const char* field, core::Value value) {
    core::Mapping stop;
    stop.set(field, std::move(value));
    core::Mapping ramp;
    ramp.set("stops", core::List{core::Value(std::move(stop))});
    return core::Value(std::move(ramp));
  };
  EXPECT_EQ(outcome_of([&] { normalize_ramp(ramp_with("position", nan)); }).message,
            "ColorRamp stop positions must be finite");
  EXPECT_EQ(outcome_of([&] { normalize_ramp(ramp_with("position", -inf)); }).message,
            "ColorRamp stop positions must be finite");
  EXPECT_EQ(outcome_of([&] {
              // Three channels, so the count check passes, and the infinity sits in the middle, so
              // looking at the first channel alone would miss it.
              normalize_ramp(ramp_with("color", core::List{0.5, inf, 0.5}));
            }).message,
            "ColorRamp stop colors must be finite");
}

// Text is trimmed and read as a number, booleans count as 1 and 0, and an absent position is 0.
// Clamping to 0 to 1 comes after conversion, so 1.5 and the text "7" both end at 1, and "-0.5"
// ends at 0.
TEST(ColorRamp, StopPositionsConvertAndClamp) {
  const struct {
    const char* position;  // JSON; null: the member is absent
    double expected;
  } cases[] = {
      {nullptr, 0.0}, {"0.25", 0.25}, {"\"0.25\"", 0.25}, {"\" 0.5 \"", 0.5}, {"\"1e-1\"", 0.1}, {"1.5", 1.0},
      {"-2", 0.0},    {"1", 1.0},     {"true", 1.0},      {"false", 0.0},     {"\"-0.5\"", 0.0}, {"\"7\"", 1.0},
  };
  for (const auto& c : cases) {
    // The position is spliced in as raw JSON, so the quotes written in the table decide whether
    // the stop holds a number or text. A null pointer leaves the member out altogether, which
    // differs from a JSON null: that one is refused.
    const std::string stop = c.position == nullptr ? "{}" : std::string(R"({"position": )") + c.position + "}";
    const ColorRamp ramp = normalize_ramp(document(R"({"stops": [)" + stop + "]}"));
    // Exact comparison, since a converted position should be the very double the literal names:
    // "1e-1" and 0.1 are the same number. Using at() turns an empty stop list into an exception
    // rather than a bad read.
    EXPECT_EQ(ramp.stops.at(0).position, c.expected) << stop;
  }
}

// Hexadecimal pairs are divided by 255, so 80 becomes 128 / 255, about 0.502. The hash is
// optional, case does not matter and surrounding blanks are dropped. List channels are taken as
// they are and clamped, so [2, -1, 0.5, 1.5] becomes (1, 0, 0.5, 1). A missing alpha means 1 in
// both forms.
TEST(ColorRamp, StopColorForms) {
  const struct {
    const char* color;  // JSON
    RampColor expected;
  } cases[] = {
      {R"("#FF8000")", {1.0, 128 / 255.0, 0.0, 1.0}},
      {R"("ff800080")", {1.0, 128 / 255.0, 0.0, 128 / 255.0}},
      {R"("  #00fF00  ")", {0.0, 1.0, 0.0, 1.0}},
      {R"("#000000ff")", {0.0, 0.0, 0.0, 1.0}},
      {R"("#ffffff00")", {1.0, 1.0, 1.0, 0.0}},
      {R"([0.25, 0.5, 0.75])", {0.25, 0.5, 0.75, 1.0}},
      {R"([0.25, 0.5, 0.75, 0.125])", {0.25, 0.5, 0.75, 0.125}},
      {R"([2, -1, 0.5, 1.5])", {1.0, 0.0, 0.5, 1.0}},
      {R"(["0.5", 0, 1])", {0.5, 0.0, 1.0, 1.0}},
  };
  for (const auto& c : cases) {
    // Exact equality, so the parser has to reach the same double as a plain division by 255.0.
    // Scaling by a rounded reciprocal could differ in the last bit and fail.
    EXPECT_EQ(parse_stop_color(document(c.color)), c.expected) << c.color;
    // The frozen (tuple) form of a list reads the same.
    EXPECT_EQ(parse_stop_color(core::freeze_json(document(c.color))), c.expected) << c.color;
  }
  // A stop without a colour is opaque black.
  EXPECT_EQ(normalize_ramp(document(R"({"stops": [{"position": 0.5}]})")).stops.at(0).color,
            (RampColor{0.0, 0.0, 0.0, 1.0}));
}

// The case folding belongs to normalize_ramp. The ..._from_text functions match lower-case names
// only, as the last check shows, so a caller that passes user text straight to them must fold it
// first.
TEST(ColorRamp, ModesAreReadInAnyCase) {
  const ColorRamp ramp = normalize_ramp(document(
      R"({"stops": [{}], "interpolation": "B_Spline", "color_mode": "HSL", "hue_direction": "Counter_Clockwise"})"));
  EXPECT_EQ(ramp.interpolation, RampInterpolation::B_SPLINE);
  EXPECT_EQ(ramp.color_mode, RampColorMode::HSL);
  EXPECT_EQ(ramp.hue_direction, HueDirection::COUNTER_CLOCKWISE);
  for (const char* name : {"ease", "linear", "b_spline", "cardinal", "constant"}) {
    // Goes from name to enumerator and back, so an enumerator paired with the wrong name in one
    // direction shows up.
    const auto parsed = ramp_interpolation_from_text(name);
    ASSERT_TRUE(parsed.has_value()) << name;
    EXPECT_EQ(to_text(*parsed), name);
  }
  // value() throws when a name is unknown, so a missing mode ends the test here instead of
  // dereferencing an empty optional.
  for (const char* name : {"rgb", "hsv", "hsl"}) EXPECT_EQ(to_text(ramp_color_mode_from_text(name).value()), name);
  for (const char* name : {"near", "far", "clockwise", "counter_clockwise"}) {
    EXPECT_EQ(to_text(hue_direction_from_text(name).value()), name);
  }
  EXPECT_FALSE(ramp_interpolation_from_text("Linear").has_value());
}

// The stops arrive as white 1, red 0.5, blue 0.5, black 0 and must come out as black, red, blue,
// white. Red has to stay ahead of blue because two stops at one position form a hard step, and
// their order decides which colour lies below it. An unstable sort could swap them and reverse the
// step.
TEST(ColorRamp, StopsAreSortedStablyByPosition) {
  const ColorRamp ramp = normalize_ramp(document(
      R"({"stops": [{"id": "w", "position": 1, "color": "#ffffff"}, {"id": "r", "position": 0.5, "color": "#ff0000"},
                    {"id": "b", "position": 0.5, "color": "#0000ff"}, {"id": "k", "position": 0, "color": "#000000"}]})"));
  ASSERT_EQ(ramp.stops.size(), 4u);
  // The stops are told apart by colour, so the four colours must be distinct for the order to be
  // checked at all.
  const std::vector<RampColor> expected = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 0, 1, 1}, {1, 1, 1, 1}};
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(ramp.stops[i].color, expected[i]) << i;
}

// ---------------------------------------------------------------------------
// Evaluation in RGB

// Three stops at 0, 0.5 and 1 whose red channel is 0, 0.6, 0.2; green is
// 1 - red, blue 0.5 and alpha 1 - red / 2 at every stop. Every interpolation
// weighs the stops with weights summing to one, so those relations hold at
// every value and only red needs working out.
constexpr const char* THREE_STOPS =
    R"({"stops": [{"position": 0, "color": [0, 1, 0.5, 1]}, {"position": 0.5, "color": [0.6, 0.4, 0.5, 0.7]},
                  {"position": 1, "color": [0.2, 0.8, 0.5, 0.9]}], "interpolation": ")";

// A value becomes a segment and a local t: 0.1 lies in the segment from 0 to 0.5, so t is 0.1 /
// 0.5 = 0.2. P and F are the stops before L and after R. Where there is none the end stop is
// repeated, so P equals L in segment 0 and F equals R in segment 1. For ease at 0.1, t becomes
// 0.04 * 2.6 = 0.104 and red is 0.6 * 0.104 = 0.0624. For cardinal at 0.1, red is 0.5 (0.12 +
// 0.088 - 0.0128) = 0.0976.
TEST(ColorRampEvaluation, EveryInterpolationAtChosenPoints) {
  const struct {
    const char* interpolation;
    double value;
    double red;
  } cases[] = {
      // linear: L + (R - L) t
      {"linear", 0.0, 0.0},
      {"linear", 0.1, 0.12},  // t 0.2
      {"linear", 0.25, 0.3},  // t 0.5
      {"linear", 0.5, 0.6},   // segment 1, t 0
      {"linear", 0.75, 0.4},
      {"linear", 1.0, 0.2},
      // ease: t becomes t^2 (3 - 2t): 0.2 -> 0.104, 0.5 -> 0.5
      {"ease", 0.1, 0.0624},
      {"ease", 0.25, 0.3},
      {"ease", 0.75, 0.4},
      {"ease", 0.5, 0.6},
      // constant: the left stop
      {"constant", 0.0, 0.0},
      {"constant", 0.1, 0.0},
      {"constant", 0.4999, 0.0},
      {"constant", 0.5, 0.6},
      {"constant", 0.9, 0.6},
      {"constant", 1.0, 0.2},
      // cardinal, segment 0 (P 0, L 0, R 0.6, F 0.2):
      //   0.5 (0.6 t + 2.2 t^2 - 1.6 t^3)
      {"cardinal", 0.1, 0.0976},
      {"cardinal", 0.25, 0.325},
      // segment 1 (P 0, L 0.6, R 0.2, F 0.2): 0.5 (1.2 + 0.2 t - 2.4 t^2 + 1.4 t^3)
      {"cardinal", 0.5, 0.6},
      {"cardinal", 0.75, 0.4375},
      {"cardinal", 1.0, 0.2},
      // b_spline, segment 0: (2.875 * 0.6 + 0.125 * 0.2) / 6 at t 0.5;
      // (1.696 * 0.6 + 0.008 * 0.2) / 6 at t 0.2
      {"b_spline", 0.1, 1.0192 / 6},
      {"b_spline", 0.25, 1.75 / 6},
      // segment 1 at t 0: (P + 4 L + R) / 6; at t 0.5: (2.875 (L + R) + 0.125 F) / 6
      {"b_spline", 0.5, 2.6 / 6},
      {"b_spline", 0.75, 2.325 / 6},
      // the end stops hold at and beyond the ends, although the spline does
      // not reach them
      {"b_spline", 0.0, 0.0},
      {"b_spline", 1.0, 0.2},
  };
  for (const auto& c : cases) {
    // THREE_STOPS ends inside the opened interpolation text, so the name and then a closing quote
    // and brace must follow to make valid JSON.
    const RampEvaluator ramp = evaluator(std::string(THREE_STOPS) + c.interpolation + "\"}");
    const std::string where = std::string(c.interpolation) + " at " + std::to_string(c.value);
    // The other channels follow from red: with red 0.12, green is 0.88, blue 0.5 and alpha 0.94.
    // An interpolation whose weights did not sum to one would fail on blue even where red came out
    // right.
    expect_color(ramp(c.value), RampColor{c.red, 1.0 - c.red, 0.5, 1.0 - c.red / 2}, where);
  }
}

// In the last segment of the falling ramp only P is not zero, so cardinal reduces to 0.5 (-t +
// 2t^2 - t^3), which at t 0.5 is 0.5 (-0.5 + 0.5 - 0.125) = -0.0625. The rising ramp is its mirror
// image, so both limits of the clamp are met.
TEST(ColorRampEvaluation, CubicOvershootIsClamped) {
  // Unclamped, cardinal gives -0.0625 and 1.0625 halfway along the last segment.
  const RampEvaluator down = evaluator(
      R"({"stops": [{"position": 0, "color": [1, 1, 1]}, {"position": 0.5, "color": [0, 0, 0]},
                    {"position": 1, "color": [0, 0, 0]}], "interpolation": "cardinal"})");
  expect_color(down(0.75), {0.0, 0.0, 0.0, 1.0}, "down");
  const RampEvaluator up = evaluator(
      R"({"stops": [{"position": 0, "color": [0, 0, 0]}, {"position": 0.5, "color": [1, 1, 1]},
                    {"position": 1, "color": [1, 1, 1]}], "interpolation": "cardinal"})");
  expect_color(up(0.75), {1.0, 1.0, 1.0, 1.0}, "up");
}

TEST(ColorRampEvaluation, EndsSingleStopsAndHardSteps) {
  // No interpolation or color mode is given, so the defaults, linear and RGB, apply.
  const RampEvaluator inner =
      evaluator(R"({"stops": [{"position": 0.2, "color": "#ff0000"}, {"position": 0.6, "color": "#0000ff"}]})");
  expect_color(inner(0.0), {1, 0, 0, 1}, "below the first stop");
  expect_color(inner(0.2), {1, 0, 0, 1}, "at the first stop");
  // t is (0.3 - 0.2) / (0.6 - 0.2) = 0.25, which leaves three quarters of the red and brings in a
  // quarter of the blue.
  expect_color(inner(0.3), {0.75, 0, 0.25, 1}, "a quarter along");
  expect_color(inner(0.6), {0, 0, 1, 1}, "at the last stop");
  expect_color(inner(1.0), {0, 0, 1, 1}, "beyond the last stop");

  // Cardinal normally needs four stops around a value. With only one, the ramp must be that colour
  // everywhere, alpha included.
  const RampEvaluator single =
      evaluator(R"({"stops": [{"position": 0.7, "color": "#ff000080"}], "interpolation": "cardinal"})");
  for (double v : {0.0, 0.5, 0.7, 1.0}) expect_color(single(v), {1, 0, 0, 128 / 255.0}, "single stop");

  // Red then blue at one position: below it red, at or above it blue.
  const RampEvaluator step =
      evaluator(R"({"stops": [{"position": 0.5, "color": "#ff0000"}, {"position": 0.5, "color": "#0000ff"}]})");
  // The two stops enclose a segment of zero width, in which t would be 0 / 0. The value therefore
  // has to pick a side without dividing, and the step position itself belongs to the later stop.
  expect_color(step(0.0), {1, 0, 0, 1}, "step below");
  expect_color(step(0.4999), {1, 0, 0, 1}, "step just below");
  expect_color(step(0.5), {0, 0, 1, 1}, "step at");
  expect_color(step(1.0), {0, 0, 1, 1}, "step above");
  // The other order gives the other colours.
  const RampEvaluator swapped =
      evaluator(R"({"stops": [{"position": 0.5, "color": "#0000ff"}, {"position": 0.5, "color": "#ff0000"}]})");
  expect_color(swapped(0.25), {0, 0, 1, 1}, "swapped below");
  expect_color(swapped(0.75), {1, 0, 0, 1}, "swapped above");

  // A hard step between two inner stops.
  const RampEvaluator middle = evaluator(
      R"({"stops": [{"position": 0, "color": "#000000"}, {"position": 0.5, "color": "#ff0000"},
                    {"position": 0.5, "color": "#0000ff"}, {"position": 1, "color": "#ffffff"}]})");
  // The step splits the ramp into two ordinary segments: 0.25 is halfway from black to red, and
  // 0.75 halfway from blue to white. Neither half may pick up a colour from the far side of the
  // step.
  expect_color(middle(0.25), {0.5, 0, 0, 1}, "middle, first half");
  expect_color(middle(0.5), {0, 0, 1, 1}, "middle, at the step");
  expect_color(middle(0.75), {0.5, 0.5, 1, 1}, "middle, second half");
}

// From black at 0 to white at 1, linear RGB gives each colour channel the value itself, while
// alpha stays 1 since both stops are opaque. The list includes 128 / 255, the value of a middle
// eight-bit code.
TEST(ColorRampEvaluation, DefaultRampIsTheIdentityOnGrey) {
  const RampEvaluator ramp(normalize_ramp(DEFAULT_RAMP()));
  for (double v : {0.0, 0.1, 0.25, 0.5, 128 / 255.0, 0.9, 1.0}) {
    expect_color(ramp(v), {v, v, v, 1.0}, std::to_string(v));
  }
}

// The primaries reveal the weights: 0.2126 for red, 0.7152 for green (0.3576 at alpha 0.5) and
// 0.0722 for blue. They sum to 1, so a grey of 0.5 has luminance 0.5, and alpha 0.5 brings it to
// 0.25. The weights apply to the channels as they are, without any transfer curve.
TEST(ColorRampEvaluation, RampAlphaIsLuminanceTimesAlpha) {
  const struct {
    RampColor color;
    double expected;
  } cases[] = {
      {{1, 1, 1, 1}, 1.0},    {{1, 1, 1, 0.5}, 0.5}, {{1, 0, 0, 1}, 0.2126},       {{0, 1, 0, 0.5}, 0.3576},
      {{0, 0, 1, 1}, 0.0722}, {{0, 0, 0, 1}, 0.0},   {{0.5, 0.5, 0.5, 0.5}, 0.25},
  };
  for (const auto& c : cases) EXPECT_NEAR(ramp_alpha(c.color), c.expected, TOLERANCE);
}

// ---------------------------------------------------------------------------
// Evaluation in HSV and HSL

std::string hue_ramp(const char* mode, const char* direction, const char* first, const char* second) {
  // Joins the parts as plain text, so the arguments must not contain quotes. The stops sit at 0
  // and 1, which makes the evaluated value equal to t.
  return std::string(R"({"stops": [{"position": 0, "color": ")") + first + R"("}, {"position": 1, "color": ")" +
         second + R"("}], "color_mode": ")" + mode + R"(", "hue_direction": ")" + direction + R"("})";
}

// The hue at a value is the start hue plus t times the signed step, wrapped onto the circle. For
// near from red to blue the step is -1/3: at 0.5 the hue is -1/6, which wraps to 5/6, magenta, and
// at 0.25 it is -1/12, which wraps to 11/12. The far step of 2/3 reaches 1/3, green, at 0.5.
TEST(ColorRampEvaluation, HueDirections) {
  // Red has hue 0, blue 2/3, cyan 1/2; the colours at hues 1/6 steps are
  // yellow, green, cyan, blue, magenta; hue 11/12 at full saturation and value
  // is (1, 0, 0.5), hue 1/4 is (0.5, 1, 0).
  const struct {
    const char* direction;
    const char* from;
    const char* to;
    double value;
    RampColor expected;
  } cases[] = {
      // red -> blue: the direct step is 2/3
      {"near", "#ff0000", "#0000ff", 0.5, {1, 0, 1, 1}},               // -1/3: through magenta
      {"near", "#ff0000", "#0000ff", 0.25, {1, 0, 0.5, 1}},            // hue 11/12
      {"far", "#ff0000", "#0000ff", 0.25, {1, 1, 0, 1}},               // +2/3: yellow,
      {"far", "#ff0000", "#0000ff", 0.5, {0, 1, 0, 1}},                // green,
      {"far", "#ff0000", "#0000ff", 0.75, {0, 1, 1, 1}},               // cyan
      {"clockwise", "#ff0000", "#0000ff", 0.5, {1, 0, 1, 1}},          // -1/3
      {"counter_clockwise", "#ff0000", "#0000ff", 0.5, {0, 1, 0, 1}},  // +2/3
      // blue -> red: the direct step is 1/3
      {"near", "#0000ff", "#ff0000", 0.5, {1, 0, 1, 1}},               // +1/3
      {"far", "#0000ff", "#ff0000", 0.5, {0, 1, 0, 1}},                // -2/3
      {"clockwise", "#0000ff", "#ff0000", 0.5, {0, 1, 0, 1}},          // -2/3
      {"counter_clockwise", "#0000ff", "#ff0000", 0.5, {1, 0, 1, 1}},  // 2/3 forward to 1
      {"counter_clockwise", "#0000ff", "#ff0000", 0.75, {1, 0, 0.5, 1}},
      // red -> cyan is half a turn: "far" keeps it, both go forward
      {"near", "#ff0000", "#00ffff", 0.5, {0.5, 1, 0, 1}},
      {"far", "#ff0000", "#00ffff", 0.5, {0.5, 1, 0, 1}},
      // no turn between equal hues, whichever the direction
      {"far", "#ff0000", "#ff0000", 0.5, {1, 0, 0, 1}},
      {"clockwise", "#ff0000", "#ff0000", 0.5, {1, 0, 0, 1}},
      {"counter_clockwise", "#ff0000", "#ff0000", 0.5, {1, 0, 0, 1}},
  };
  // One table serves both modes because the stops are fully saturated: HSV (h, 1, 1) and HSL (h,
  // 1, 0.5) are the same colour, and the components other than hue stay constant along the ramp.
  for (const char* mode : {"hsv", "hsl"}) {
    for (const auto& c : cases) {
      const RampEvaluator ramp = evaluator(hue_ramp(mode, c.direction, c.from, c.to));
      expect_color(
          ramp(c.value), c.expected,
          std::string(mode) + " " + c.direction + " " + c.from + " -> " + c.to + " at " + std::to_string(c.value),
          1e-9);
    }
  }
}

TEST(ColorRampEvaluation, SaturationValueAndLightnessInterpolate) {
  const struct {
    const char* mode;
    const char* from;
    const char* to;
    double value;
    RampColor expected;
  } cases[] = {
      // black (hue 0, s 0, v 0) -> red (0, 1, 1): (0, 0.5, 0.5) is (0.5, 0.25, 0.25)
      {"hsv", "#000000", "#ff0000", 0.5, {0.5, 0.25, 0.25, 1}},
      {"rgb", "#000000", "#ff0000", 0.5, {0.5, 0, 0, 1}},
      // black (0, 0, 0) -> red (0, 1, 0.5) in HSL: (0, 0.5, 0.25); m2 0.375, m1 0.125
      {"hsl", "#000000", "#ff0000", 0.5, {0.375, 0.125, 0.125, 1}},
      // white counts as hue 0: white -> blue near turns -1/3; (5/6, 0.5, 1) is (1, 0.5, 1)
      {"hsv", "#ffffff", "#0000ff", 0.5, {1, 0.5, 1, 1}},
      // alpha interpolates in every mode
      {"hsv", "#ff000000", "#ff0000ff", 0.25, {1, 0, 0, 0.25}},
      {"hsl", "#ff000000", "#ff0000ff", 0.75, {1, 0, 0, 0.75}},
  };
  for (const auto& c : cases) {
    // The direction is fixed at near. It matters only for white to blue, since in the other rows
    // both hues are 0.
    const RampEvaluator ramp = evaluator(hue_ramp(c.mode, "near", c.from, c.to));
    expect_color(ramp(c.value), c.expected, std::string(c.mode) + " " + c.from + " -> " + c.to, 1e-9);
  }
}

TEST(ColorRampEvaluation, StopsOfOneHueNeverTurnAFullCircle) {
  // Green (1/3) -> yellow (1/6) counter-clockwise turns 5/6 to an unwrapped
  // hue whose place on the circle is a hair above 1/6; the following yellow
  // stop must not be reached by one more whole turn.
  for (const char* mode : {"hsv", "hsl"}) {
    // The stops share one literal that breaks off inside the color mode text, so mode and the
    // closing quote and brace complete it.
    const RampEvaluator ramp =
        evaluator(std::string(R"({"stops": [{"position": 0, "color": "#00ff00"}, {"position": 0.5, "color": "#ffff00"},
                      {"position": 1, "color": "#ffff00"}], "hue_direction": "counter_clockwise", "color_mode": ")") +
                  mode + "\"}");
    // These values all lie between the two yellow stops, where the hue must stand still. If the
    // tiny rounding difference were taken for a whole turn, 0.75 would land half a turn on, at hue
    // 1/6 + 1/2 = 2/3, which is blue.
    for (double v : {0.6, 0.75, 0.9})
      expect_color(ramp(v), {1, 1, 0, 1}, std::string(mode) + " " + std::to_string(v), 1e-9);
    // The first segment does turn the long way: 5/6 forward from green
    // passes blue (hue 2/3 at t 0.4) and magenta (5/6 at t 0.6).
    expect_color(ramp(0.2), {0, 0, 1, 1}, std::string(mode) + " first segment", 1e-9);
    expect_color(ramp(0.3), {1, 0, 1, 1}, std::string(mode) + " first segment", 1e-9);
  }
}

// NEAR takes the shorter way round and FAR the other one, so 0.1 to 0.3 is 0.2 or 0.2 - 1 = -0.8.
// COUNTER_CLOCKWISE never steps back and CLOCKWISE never steps forward. A half turn stays +0.5 for
// NEAR and FAR alike, and equal hues give 0 in each direction tested. Inputs are first reduced to
// one turn, so 2.25 counts as 0.25.
TEST(ColorRampEvaluation, HueStepRules) {
  const struct {
    double from;
    double to;
    HueDirection direction;
    double step;
  } cases[] = {
      {0.0, 2.0 / 3, HueDirection::NEAR, -1.0 / 3},
      {0.0, 2.0 / 3, HueDirection::FAR, 2.0 / 3},
      {0.0, 2.0 / 3, HueDirection::CLOCKWISE, -1.0 / 3},
      {0.0, 2.0 / 3, HueDirection::COUNTER_CLOCKWISE, 2.0 / 3},
      {0.1, 0.3, HueDirection::NEAR, 0.2},
      {0.1, 0.3, HueDirection::FAR, -0.8},
      {0.1, 0.3, HueDirection::CLOCKWISE, -0.8},
      {0.1, 0.3, HueDirection::COUNTER_CLOCKWISE, 0.2},
      {0.0, 0.5, HueDirection::NEAR, 0.5},
      {0.0, 0.5, HueDirection::FAR, 0.5},
      {0.25, 0.25, HueDirection::FAR, 0.0},
      {0.25, 0.25, HueDirection::CLOCKWISE, 0.0},
      {0.25, 0.25, HueDirection::COUNTER_CLOCKWISE, 0.0},
      // only places on the circle count
      {-1.0 / 3, 2.0 / 3, HueDirection::COUNTER_CLOCKWISE, 0.0},
      {2.25, 0.5, HueDirection::NEAR, 0.25},
      {-0.75, 0.0, HueDirection::CLOCKWISE, -0.25},
  };
  for (const auto& c : cases) {
    // The tolerance cannot hide a wrong turn, because mistaking no step for a whole turn would be
    // off by 1. That matters for -1/3 against 2/3, which may differ in the last bit once reduced.
    EXPECT_NEAR(hue_step(c.from, c.to, c.direction), c.step, 1e-12)
        << c.from << " -> " << c.to << " " << to_text(c.direction);
  }
}

// Interpolated components can leave their range, so from_working has to bring them back: hue
// wraps, while the others are clamped. A hue of -0.75 is the same place as 0.25, whereas a
// saturation of -0.5 becomes 0 and leaves the plain grey of v. In RGB mode the first component is
// an ordinary channel, so 1.2 is clamped to 1 and not wrapped to 0.2.
TEST(ColorRampEvaluation, WorkingColorsGoBackClamped) {
  const struct {
    std::array<double, 4> working;
    RampColorMode mode;
    RampColor expected;
  } cases[] = {
      {{1.25, 1, 1, 1}, RampColorMode::HSV, {0.5, 1, 0, 1}},  // hue taken modulo one turn
      {{-0.75, 1, 1, 1}, RampColorMode::HSV, {0.5, 1, 0, 1}},
      {{0, 1.5, 1.2, 1.3}, RampColorMode::HSV, {1, 0, 0, 1}},  // s, v and alpha clamped
      {{0, -0.5, 0.5, -1}, RampColorMode::HSV, {0.5, 0.5, 0.5, 0}},
      {{0.3, 1e-13, 0.4, 1}, RampColorMode::HSL, {0.4, 0.4, 0.4, 1}},  // grey
      {{0, 1, 0.75, 1}, RampColorMode::HSL, {1, 0.5, 0.5, 1}},         // m2 1, m1 0.5
      {{1.2, -0.1, 1.1, 0.5}, RampColorMode::RGB, {1, 0, 1, 0.5}},
  };
  for (const auto& c : cases) expect_color(from_working(c.working, c.mode), c.expected, std::string(to_text(c.mode)));
  // Round trips of the stop colours.
  for (const RampColor color :
       {RampColor{1, 0.5, 0.25, 0.75}, RampColor{0.2, 0.4, 0.9, 1}, RampColor{0.5, 0.5, 0.5, 0}}) {
    // The last colour is a grey with alpha 0. It has no hue to recover and is fully transparent,
    // yet its channels must come back as 0.5, so the conversion may not scale colour by alpha.
    for (const auto mode : {RampColorMode::RGB, RampColorMode::HSV, RampColorMode::HSL}) {
      expect_color(from_working(to_working(color, mode), mode), color, std::string(to_text(mode)), 1e-12);
    }
  }
}

}  // namespace
}  // namespace tessary::creative
