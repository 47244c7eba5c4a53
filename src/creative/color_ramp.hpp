// color_ramp.hpp — multi-stop colour ramps: the ramp document, its checks and
// its evaluation.
//
// A ramp maps a scalar in 0..1 (a luminance, an alpha, a depth) to a colour
// with alpha. Nodes take it as a JSON parameter, the ramp document:
//
//   {"stops": [{"id": "black", "position": 0.0, "color": "#000000ff"}, ...],
//    "interpolation": "linear", "color_mode": "rgb", "hue_direction": "near"}
//
// `normalize_ramp` checks a document and turns it into a `ColorRamp` (stops
// sorted by position, colours as RGBA in 0..1, the three modes as enums),
// raising ValueError with the message of the first rule broken.
// `RampEvaluator` prepares a ramp once (working colours, unwrapped hues) and
// evaluates it at any scalar; `ramp_alpha` reduces an evaluated colour to the
// transparency the alpha operations use.
//
// How a ramp is evaluated:
// - The stops' colours are taken into the working space of the colour mode:
//   RGBA as they are ("rgb"), or hue, saturation, value ("hsv") or hue,
//   saturation, lightness ("hsl") by the standard conversions, with alpha.
//   Hue is a fraction of a turn, 0 for greys.
// - In "hsv" and "hsl" the hues are unwrapped along the sorted stops, so that
//   interpolating them turns the way the hue direction says (see
//   `HueDirection`).
// - The scalar falls in segment k between stops k and k + 1 (the last stop at
//   or below it, kept within the first and the last segment); t is its place
//   in the segment, 0..1. The interpolation blends the working colours of the
//   segment (and, for the cubic ones, of the stops before and after it).
// - A scalar at or below the first stop's position takes the first colour, at
//   or above the last stop's position the last colour (the later rule wins
//   when all stops share one position), so two stops at one position make a
//   hard step there.
// - The result goes back to RGB (hue taken modulo one turn, the other two
//   channels clamped to 0..1 first) and every channel is clamped to 0..1.
//
// Everything here is a value or a pure function; a `RampEvaluator` does not
// change after construction, so any number of threads may evaluate one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/value.hpp"

namespace tessary::creative {

// How the working colours between two stops are blended.
enum class RampInterpolation : std::uint8_t {
  // "ease": linear, with t replaced by t * t * (3 - 2t), so each segment
  // starts and ends gently.
  EASE,
  // "linear": left + (right - left) * t.
  LINEAR,
  // "b_spline": the uniform cubic B-spline over the stops before, at, after
  // and beyond the segment; smooth, but it does not pass through the stops.
  B_SPLINE,
  // "cardinal": the Catmull-Rom spline over the same four stops; it passes
  // through the stops and may overshoot between them.
  CARDINAL,
  // "constant": the colour of the segment's left stop, a hard step at each
  // stop.
  CONSTANT,
};

// The space in which colours are interpolated.
enum class RampColorMode : std::uint8_t {
  RGB,  // "rgb": red, green, blue, alpha
  HSV,  // "hsv": hue, saturation, value, alpha
  HSL,  // "hsl": hue, saturation, lightness, alpha
};

// Which way the hue turns from one stop to the next in "hsv" and "hsl". The
// direct step is the turn from the previous stop's hue to this stop's hue
// going up, in [0, 1). A direct step within 1e-12 of a whole turn counts as
// no step: the previous hue is an unwrapped sum whose place on the circle
// carries rounding noise, and two stops of one hue must not be joined by a
// full turn through every other hue.
enum class HueDirection : std::uint8_t {
  // "near": the shorter way round (the direct step, or the direct step minus
  // a whole turn when that is above half a turn).
  NEAR,
  // "far": the longer way round (the near step minus its sign); a step of no
  // turn or of half a turn stays as it is.
  FAR,
  // "clockwise": the hue always decreases (the direct step minus a whole
  // turn; no step between equal hues).
  CLOCKWISE,
  // "counter_clockwise": the hue always increases (the direct step).
  COUNTER_CLOCKWISE,
};

std::string_view to_text(RampInterpolation interpolation) noexcept;
std::string_view to_text(RampColorMode mode) noexcept;
std::string_view to_text(HueDirection direction) noexcept;
// The enum of an exact (lower-case) text, or nothing.
std::optional<RampInterpolation> ramp_interpolation_from_text(std::string_view text) noexcept;
std::optional<RampColorMode> ramp_color_mode_from_text(std::string_view text) noexcept;
std::optional<HueDirection> hue_direction_from_text(std::string_view text) noexcept;

// A straight (not premultiplied) colour with every channel in 0..1.
struct RampColor {
  double red = 0.0;
  double green = 0.0;
  double blue = 0.0;
  double alpha = 1.0;
  bool operator==(const RampColor&) const = default;
};

struct RampStop {
  double position = 0.0;  // 0..1
  RampColor color;
};

// A checked ramp: at least one stop, sorted by position (stops at one position
// in the order the document gave them).
struct ColorRamp {
  std::vector<RampStop> stops;
  RampInterpolation interpolation = RampInterpolation::LINEAR;
  RampColorMode color_mode = RampColorMode::RGB;
  HueDirection hue_direction = HueDirection::NEAR;
};

// The default ramp document: the stops {"id": "black", "position": 0.0,
// "color": "#000000ff"} and {"id": "white", "position": 1.0, "color":
// "#ffffffff"} (positions are floats), "linear", "rgb", "near". It maps black
// to transparent and white to opaque. A thawed mapping, built once.
const core::Value& DEFAULT_RAMP();

// Checks a ramp document (a Mapping or a FrozenDict; stops a list or a tuple)
// and normalises it, in this order, raising ValueError at the first failure:
// 1. "ColorRamp data must be an object"; "ColorRamp stops must be an ordered
//    list" (absent or text stops included);
// 2. every stop: "Every ColorRamp stop must be an object"; its `position`
//    (default 0) converts to a number — a number, a boolean or a numeric text
//    (`core::float_from_text`) — else "ColorRamp stop positions must be
//    numbers"; it is finite, else "ColorRamp stop positions must be finite";
//    it is clamped to 0..1; its `color` (default "#000000ff") is read by
//    `parse_stop_color`; its `id` is ignored;
// 3. "ColorRamp requires at least one color stop";
// 4. stops are sorted by position, stably;
// 5. `interpolation` (default "linear"), `color_mode` (default "rgb") and
//    `hue_direction` (default "near"), each taken as its lower-cased text
//    form and checked in that order: "Unsupported ColorRamp interpolation:
//    <text>", "Unsupported ColorRamp color mode: <text>", "Unsupported
//    ColorRamp hue direction: <text>".
ColorRamp normalize_ramp(const core::Value& ramp);

// A stop colour:
// - text "#RRGGBB" or "#RRGGBBAA": the "#" optional, surrounding white space
//   ignored, hexadecimal digits in either case; six digits get full alpha.
//   Other text: "ColorRamp stop colors must use #RRGGBB or #RRGGBBAA";
// - a list or tuple of three or four numbers in 0..1 (three get alpha 1):
//   another length raises "ColorRamp stop colors require three or four
//   channels"; an item that does not convert to a number (as positions
//   convert) "ColorRamp stop colors must be hexadecimal text or RGBA values";
//   a non-finite one "ColorRamp stop colors must be finite"; then every value
//   is clamped to 0..1;
// - anything else: "ColorRamp stop colors must be hexadecimal text or RGBA
//   values".
RampColor parse_stop_color(const core::Value& color);

// The transparency an evaluated colour stands for: its luminance
// 0.2126 R + 0.7152 G + 0.0722 B times its alpha, clamped to 0..1.
double ramp_alpha(const RampColor& color) noexcept;

class RampEvaluator {
 public:
  explicit RampEvaluator(ColorRamp ramp);

  // The ramp's colour at `value` (any finite number; values outside the
  // stops take the end colours).
  RampColor evaluate(double value) const noexcept;
  RampColor operator()(double value) const noexcept { return evaluate(value); }

  const ColorRamp& ramp() const noexcept { return ramp_; }

 private:
  using Working = std::array<double, 4>;

  ColorRamp ramp_;
  std::vector<double> positions_;
  std::vector<Working> working_;  // per stop, in the working space, hues unwrapped
};

// The working colour of `color` in `mode` (hue first in "hsv" and "hsl"), and
// back. Exposed for tests; `from_working` clamps as evaluation does.
std::array<double, 4> to_working(const RampColor& color, RampColorMode mode) noexcept;
RampColor from_working(const std::array<double, 4>& working, RampColorMode mode) noexcept;

// The hue step from hue `from` to hue `to` (both any number of turns; only
// their places on the circle count) in the given direction, in turns.
double hue_step(double from, double to, HueDirection direction) noexcept;

}  // namespace tessary::creative
