/*
 * Reads a colour ramp document into stops sorted by position and gives the ramp's colour at a
 * value. normalize_ramp checks the document and throws ValueError on malformed input. The
 * RampEvaluator constructor then turns each stop into the ramp's colour mode and unrolls the hues,
 * so that plain interpolation between neighbours follows the chosen hue direction. evaluate picks
 * the segment around a value, interpolates its four channels and comes back through from_working,
 * which wraps hues and clamps what the curves overshoot. The evaluator does not sort, so it relies
 * on the order normalize_ramp leaves.
 */
#include "creative/color_ramp.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "core/value_shapes.hpp"

namespace tessary::creative {

namespace {

constexpr double TINY_SPAN = 1e-12;           // the least segment width t is divided by
constexpr double NO_TURN = 1e-12;             // hue steps this close to nothing (or a whole turn) are none
constexpr double HALF_TURN = 0.499999999999;  // "far" keeps steps this long as they are
constexpr double GREY_SATURATION = 1e-12;     // HSL at or below this saturation is grey

constexpr double ONE_THIRD = 1.0 / 3.0;
constexpr double ONE_SIXTH = 1.0 / 6.0;
constexpr double TWO_THIRDS = 2.0 / 3.0;

// x modulo y with the sign of y, as the dynamic language's % on floats.
double floor_mod(double x, double y) noexcept {
  // fmod takes the sign of x, so a remainder of the wrong sign is shifted by y: -0.25 modulo 1
  // gives -0.25, then 0.75. A tiny negative x can round up to y itself, so callers must cope with
  // a hue of exactly 1.0.
  double mod = std::fmod(x, y);
  if (mod != 0.0) {
    if ((y < 0.0) != (mod < 0.0)) mod += y;
  } else {
    // A zero remainder takes the sign of y, so a negative x never yields -0.0 for a positive y.
    mod = std::copysign(0.0, y);
  }
  return mod;
}

double clamp01(double value) noexcept { return std::clamp(value, 0.0, 1.0); }

// The Rec. 709 weights, which add up to 1, applied to the channels as stored, without linearizing
// them.
double luminance(double red, double green, double blue) noexcept {
  return 0.2126 * red + 0.7152 * green + 0.0722 * blue;
}

// A number, a boolean or a numeric text, as a double.
std::optional<double> number_of(const core::Value& value) {
  // Kinds not listed give no number, and each caller turns that into its own error message.
  switch (value.kind()) {
    case core::Value::Kind::Bool: return value.as_bool() ? 1.0 : 0.0;
    case core::Value::Kind::Int: return static_cast<double>(value.as_int());
    case core::Value::Kind::Float: return value.as_float();
    case core::Value::Kind::Text: return core::float_from_text(value.as_text());
    default: return std::nullopt;
  }
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "#ff8000" becomes (1, 128/255, 0) with alpha 1. The "#" is optional and three-digit shorthand is
// refused.
RampColor parse_hex_color(std::string_view raw) {
  const std::string stripped = core::strip_text(raw);
  // A view into `stripped`, which must outlive it.
  std::string_view digits = stripped;
  if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  // Checked before any channel is computed, since hex_digit's -1 would otherwise be mixed into the
  // sum.
  const bool well_formed = (digits.size() == 6 || digits.size() == 8) &&
                           std::all_of(digits.begin(), digits.end(), [](char c) { return hex_digit(c) >= 0; });
  if (!well_formed) throw ValueError("ColorRamp stop colors must use #RRGGBB or #RRGGBBAA");
  const auto channel = [&](std::size_t index) {
    return (hex_digit(digits[2 * index]) * 16 + hex_digit(digits[2 * index + 1])) / 255.0;
  };
  return RampColor{channel(0), channel(1), channel(2), digits.size() == 8 ? channel(3) : 1.0};
}

RampColor parse_channel_list(const std::vector<core::Value>& items) {
  if (items.size() != 3 && items.size() != 4) {
    throw ValueError("ColorRamp stop colors require three or four channels");
  }
  // Alpha starts at 1, so a list of three channels is opaque.
  std::array<double, 4> channels{0.0, 0.0, 0.0, 1.0};
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto number = number_of(items[i]);
    if (!number) throw ValueError("ColorRamp stop colors must be hexadecimal text or RGBA values");
    channels[i] = *number;
  }
  // A second pass, so that an item which is no number is reported ahead of an infinite one,
  // wherever the two stand in the list.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!std::isfinite(channels[i])) throw ValueError("ColorRamp stop colors must be finite");
  }
  // Channels are clamped, not rescaled: 255 becomes 1.0, just as 2 does.
  return RampColor{clamp01(channels[0]), clamp01(channels[1]), clamp01(channels[2]), clamp01(channels[3])};
}

// An absent position means 0 and an absent colour opaque black, while one that is given but
// unusable throws. Other members, such as "id", are not carried over.
RampStop normalize_stop(const core::Value& stop) {
  const core::Pairs* fields = core::object_pairs(stop);
  if (fields == nullptr) throw ValueError("Every ColorRamp stop must be an object");

  double position = 0.0;
  if (const core::Value* given = core::find_member(*fields, "position")) {
    const auto number = number_of(*given);
    if (!number) throw ValueError("ColorRamp stop positions must be numbers");
    if (!std::isfinite(*number)) throw ValueError("ColorRamp stop positions must be finite");
    position = clamp01(*number);
  }
  const core::Value* color = core::find_member(*fields, "color");
  return RampStop{position, color != nullptr ? parse_stop_color(*color) : RampColor{0.0, 0.0, 0.0, 1.0}};
}

// The lower-cased text form of a ramp setting, or its default when absent.
std::string setting_text(const core::Pairs& fields, std::string_view name, std::string_view fallback) {
  const core::Value* given = core::find_member(fields, name);
  if (given == nullptr) return std::string(fallback);
  return core::to_lower(core::text_form(*given));
}

// `Enum` is deduced from the parser passed in. The fallback goes through the same parser, so it
// must be one of the names that parser knows.
template <typename Enum>
Enum parse_setting(const core::Pairs& fields, std::string_view name, std::string_view fallback,
                   std::optional<Enum> (*from_text)(std::string_view) noexcept, std::string_view label) {
  const std::string text = setting_text(fields, name, fallback);
  const auto parsed = from_text(text);
  if (!parsed) throw ValueError("Unsupported ColorRamp " + std::string(label) + ": " + text);
  return *parsed;
}

// The hue in 0..1 of a colour that is not grey (maxc > minc), shared by the
// HSV and HLS conversions.
double hue_of(double r, double g, double b, double maxc, double minc) noexcept {
  // Needs maxc > minc: callers return early for greys, which would divide by zero here.
  const double range = maxc - minc;
  const double rc = (maxc - r) / range;
  const double gc = (maxc - g) / range;
  const double bc = (maxc - b) / range;
  double h;
  // Exact comparison is sound because maxc is a copy of one of the channels. Orange (1, 0.5, 0)
  // has rc 0, gc 0.5 and bc 1, so h is 0.5 and the hue 0.083. For (1, 0, 0.5) h is -0.5, which the
  // modulo wraps to 0.917.
  if (r == maxc) {
    h = bc - gc;
  } else if (g == maxc) {
    h = 2.0 + rc - bc;
  } else {
    h = 4.0 + gc - rc;
  }
  return floor_mod(h / 6.0, 1.0);
}

// Hue, saturation and value, as the standard conversion gives them.
std::array<double, 3> rgb_to_hsv(double r, double g, double b) noexcept {
  const double maxc = std::max({r, g, b});
  const double minc = std::min({r, g, b});
  // Greys get hue 0. Past this line maxc is above minc, so for channels in 0..1 it is positive and
  // the division by it is defined.
  if (minc == maxc) return {0.0, 0.0, maxc};
  const double range = maxc - minc;
  const double s = range / maxc;
  return {hue_of(r, g, b, maxc, minc), s, maxc};
}

// Hue, saturation and lightness, as the standard HLS conversion gives them.
std::array<double, 3> rgb_to_hsl(double r, double g, double b) noexcept {
  const double maxc = std::max({r, g, b});
  const double minc = std::min({r, g, b});
  const double sum = maxc + minc;
  const double l = sum / 2.0;
  if (minc == maxc) return {0.0, 0.0, l};
  const double range = maxc - minc;
  // Neither divisor can be zero for unequal channels in 0..1. For (1, 0.5, 0.5) the lightness is
  // 0.75 and the saturation 0.5 / 0.5 = 1.
  const double s = l <= 0.5 ? range / sum : range / (2.0 - maxc - minc);
  return {hue_of(r, g, b, maxc, minc), s, l};
}

// Splits the hue circle into six sectors; in each, one channel is v, one is p and the third ramps
// between them. Hue 0.5 at full saturation and value gives i = 3 and f = 0, hence (0, 1, 1).
std::array<double, 3> hsv_to_rgb(double h, double s, double v) noexcept {
  if (s == 0.0) return {v, v, v};
  int i = static_cast<int>(h * 6.0);
  const double f = h * 6.0 - i;
  const double p = v * (1.0 - s);
  const double q = v * (1.0 - s * f);
  const double t = v * (1.0 - s * (1.0 - f));
  // A hue rounded up to 1.0 gives i = 6, which the modulo sends back to the first sector, where
  // hue 0 lies.
  switch (i % 6) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
  }
}

// One channel as a function of hue: it climbs from m1 to m2 over the first sixth, holds m2 until
// one half, falls back by two thirds and stays at m1. A hue of 1/12 is halfway up.
double hls_channel(double m1, double m2, double hue) noexcept {
  hue = floor_mod(hue, 1.0);
  if (hue < ONE_SIXTH) return m1 + (m2 - m1) * hue * 6.0;
  if (hue < 0.5) return m2;
  if (hue < TWO_THIRDS) return m1 + (m2 - m1) * (TWO_THIRDS - hue) * 6.0;
  return m1;
}

std::array<double, 3> hsl_to_rgb(double h, double s, double l) noexcept {
  if (s <= GREY_SATURATION) return {l, l, l};
  // m2 is the largest channel and m1 the smallest, with l as their mean. The three channels read
  // the same curve a third of a turn apart: h = 0, s = 1, l = 0.5 gives m2 = 1 and m1 = 0, which
  // is pure red.
  const double m2 = l <= 0.5 ? l * (1.0 + s) : l + s - l * s;
  const double m1 = 2.0 * l - m2;
  return {hls_channel(m1, m2, h + ONE_THIRD), hls_channel(m1, m2, h), hls_channel(m1, m2, h - ONE_THIRD)};
}

}  // namespace

// These names are also what the *_from_text functions search, so changing one changes which
// documents are accepted.
std::string_view to_text(RampInterpolation interpolation) noexcept {
  switch (interpolation) {
    case RampInterpolation::EASE: return "ease";
    case RampInterpolation::LINEAR: return "linear";
    case RampInterpolation::B_SPLINE: return "b_spline";
    case RampInterpolation::CARDINAL: return "cardinal";
    case RampInterpolation::CONSTANT: return "constant";
  }
  return "linear";
}

std::string_view to_text(RampColorMode mode) noexcept {
  switch (mode) {
    case RampColorMode::RGB: return "rgb";
    case RampColorMode::HSV: return "hsv";
    case RampColorMode::HSL: return "hsl";
  }
  return "rgb";
}

std::string_view to_text(HueDirection direction) noexcept {
  switch (direction) {
    case HueDirection::NEAR: return "near";
    case HueDirection::FAR: return "far";
    case HueDirection::CLOCKWISE: return "clockwise";
    case HueDirection::COUNTER_CLOCKWISE: return "counter_clockwise";
  }
  return "near";
}

std::optional<RampInterpolation> ramp_interpolation_from_text(std::string_view text) noexcept {
  // A new enumerator must be added to this list as well as to to_text, or its name will not parse.
  // The match is exact; parse_setting lower-cases the text beforehand.
  for (auto value : {RampInterpolation::EASE, RampInterpolation::LINEAR, RampInterpolation::B_SPLINE,
                     RampInterpolation::CARDINAL, RampInterpolation::CONSTANT}) {
    if (to_text(value) == text) return value;
  }
  return std::nullopt;
}

std::optional<RampColorMode> ramp_color_mode_from_text(std::string_view text) noexcept {
  for (auto value : {RampColorMode::RGB, RampColorMode::HSV, RampColorMode::HSL}) {
    if (to_text(value) == text) return value;
  }
  return std::nullopt;
}

std::optional<HueDirection> hue_direction_from_text(std::string_view text) noexcept {
  for (auto value : {HueDirection::NEAR, HueDirection::FAR, HueDirection::CLOCKWISE, HueDirection::COUNTER_CLOCKWISE}) {
    if (to_text(value) == text) return value;
  }
  return std::nullopt;
}

// Built once, on the first call, and alive until the program ends, so the reference may be kept.
// It is a ramp in document form and still has to pass through normalize_ramp before evaluation.
const core::Value& DEFAULT_RAMP() {
  static const core::Value ramp = [] {
    const auto stop = [](const char* id, double position, const char* color) {
      core::Mapping fields;
      fields.set("id", id);
      fields.set("position", position);
      fields.set("color", color);
      return core::Value(std::move(fields));
    };
    core::Mapping document;
    document.set("stops", core::List{stop("black", 0.0, "#000000ff"), stop("white", 1.0, "#ffffffff")});
    document.set("interpolation", "linear");
    document.set("color_mode", "rgb");
    document.set("hue_direction", "near");
    return core::Value(std::move(document));
  }();
  return ramp;
}

RampColor parse_stop_color(const core::Value& color) {
  if (color.is_text()) return parse_hex_color(color.as_text());
  if (const std::vector<core::Value>* items = core::list_items(color)) return parse_channel_list(*items);
  throw ValueError("ColorRamp stop colors must be hexadecimal text or RGBA values");
}

ColorRamp normalize_ramp(const core::Value& ramp) {
  const core::Pairs* fields = core::object_pairs(ramp);
  if (fields == nullptr) throw ValueError("ColorRamp data must be an object");
  const core::Value* stops = core::find_member(*fields, "stops");
  const std::vector<core::Value>* items = stops != nullptr ? core::list_items(*stops) : nullptr;
  if (items == nullptr) throw ValueError("ColorRamp stops must be an ordered list");

  ColorRamp normalized;
  normalized.stops.reserve(items->size());
  for (const core::Value& stop : *items) normalized.stops.push_back(normalize_stop(stop));
  if (normalized.stops.empty()) throw ValueError("ColorRamp requires at least one color stop");
  // Stability keeps stops that share a position in document order, which decides the two sides of
  // a hard edge: the earlier colour ends the segment below it, the later one starts the segment
  // above.
  std::stable_sort(normalized.stops.begin(), normalized.stops.end(),
                   [](const RampStop& a, const RampStop& b) { return a.position < b.position; });

  normalized.interpolation =
      parse_setting(*fields, "interpolation", "linear", &ramp_interpolation_from_text, "interpolation");
  normalized.color_mode = parse_setting(*fields, "color_mode", "rgb", &ramp_color_mode_from_text, "color mode");
  normalized.hue_direction = parse_setting(*fields, "hue_direction", "near", &hue_direction_from_text, "hue direction");
  return normalized;
}

// Luminance weighted by opacity: white at alpha 0.5 gives 0.5, and black gives 0 at any alpha.
double ramp_alpha(const RampColor& color) noexcept {
  return clamp01(luminance(color.red, color.green, color.blue) * color.alpha);
}

std::array<double, 4> to_working(const RampColor& color, RampColorMode mode) noexcept {
  switch (mode) {
    case RampColorMode::HSV: {
      const auto [h, s, v] = rgb_to_hsv(color.red, color.green, color.blue);
      return {h, s, v, color.alpha};
    }
    case RampColorMode::HSL: {
      const auto [h, s, l] = rgb_to_hsl(color.red, color.green, color.blue);
      return {h, s, l, color.alpha};
    }
    case RampColorMode::RGB: break;
  }
  return {color.red, color.green, color.blue, color.alpha};
}

RampColor from_working(const std::array<double, 4>& working, RampColorMode mode) noexcept {
  std::array<double, 3> rgb{working[0], working[1], working[2]};
  // Interpolated values may lie outside 0..1: hues because they were unrolled, the others because
  // a cardinal curve overshoots. The hue is wrapped while the other two are clamped, before the
  // conversions that expect them in range.
  if (mode != RampColorMode::RGB) {
    const double hue = floor_mod(working[0], 1.0);
    const double second = clamp01(working[1]);
    const double third = clamp01(working[2]);
    rgb = mode == RampColorMode::HSV ? hsv_to_rgb(hue, second, third) : hsl_to_rgb(hue, second, third);
  }
  return RampColor{clamp01(rgb[0]), clamp01(rgb[1]), clamp01(rgb[2]), clamp01(working[3])};
}

// The signed hue change from one stop to the next, in turns. From 0.9 to 0.1, near and
// counter-clockwise give 0.2, far and clockwise -0.8.
double hue_step(double from, double to, HueDirection direction) noexcept {
  double direct = floor_mod(floor_mod(to, 1.0) - floor_mod(from, 1.0), 1.0);
  // Rounding can leave equal hues almost a whole turn apart; without this, counter-clockwise would
  // run once around the circle between them.
  if (direct >= 1.0 - NO_TURN) direct = 0.0;
  switch (direction) {
    case HueDirection::COUNTER_CLOCKWISE: return direct;
    case HueDirection::CLOCKWISE: return direct <= NO_TURN ? 0.0 : direct - 1.0;
    case HueDirection::NEAR:
    case HueDirection::FAR: break;
  }
  // A step of exactly half a turn stays positive.
  const double near = direct > 0.5 ? direct - 1.0 : direct;
  if (direction == HueDirection::NEAR) return near;
  const double magnitude = std::fabs(near);
  // Equal hues stay put instead of making a full turn. Half turns are as long either way, so they
  // keep their sign, with a margin that stops rounding from flipping it.
  if (magnitude < NO_TURN || magnitude >= HALF_TURN) return near;
  return near > 0.0 ? near - 1.0 : near + 1.0;
}

RampEvaluator::RampEvaluator(ColorRamp ramp) : ramp_(std::move(ramp)) {
  TESSARY_ASSERT(!ramp_.stops.empty(), "a ramp has at least one stop");
  positions_.reserve(ramp_.stops.size());
  working_.reserve(ramp_.stops.size());
  for (const RampStop& stop : ramp_.stops) {
    positions_.push_back(stop.position);
    working_.push_back(to_working(stop.color, ramp_.color_mode));
  }
  if (ramp_.color_mode != RampColorMode::RGB) {
    // Each hue is stored as the previous unrolled hue plus its step, so it may leave 0..1: hues
    // 0.9, 0.1 and 0.3 with "near" become 0.9, 1.1 and 1.3. This must run in stop order, as every
    // step builds on the one before.
    for (std::size_t i = 1; i < working_.size(); ++i) {
      working_[i][0] = working_[i - 1][0] + hue_step(working_[i - 1][0], working_[i][0], ramp_.hue_direction);
    }
  }
}

RampColor RampEvaluator::evaluate(double value) const noexcept {
  // Infinities are fine, as they fall to the end stops below.
  TESSARY_ASSERT(!std::isnan(value), "ramps are evaluated at numbers");
  const std::size_t count = working_.size();
  if (count == 1) return from_working(working_.front(), ramp_.color_mode);

  // At or beyond the end stops the end colours hold; the last stop's rule
  // comes first, so that it wins when every stop shares one position.
  Working result;
  if (value >= positions_.back()) {
    result = working_.back();
  } else if (value <= positions_.front()) {
    result = working_.front();
  } else {
    // The last stop at or below the value; it lies inside the stops here, so
    // k stays within the first and the last segment.
    const auto above = std::upper_bound(positions_.begin(), positions_.end(), value);
    // With stops at 0, 0.5, 0.5 and 1, the value 0.5 finds `above` at index 3 and k = 2, so the
    // later of two stops sharing a position wins.
    const std::size_t k = std::min(static_cast<std::size_t>(above - positions_.begin()) - 1, count - 2);
    const double span = std::max(positions_[k + 1] - positions_[k], TINY_SPAN);
    const double t = std::clamp((value - positions_[k]) / span, 0.0, 1.0);
    const Working& left = working_[k];
    const Working& right = working_[k + 1];
    // The end segments lack an outer neighbour, so the end stop stands in for it. The curves use
    // only the neighbours' colours, not how far away they are.
    const Working& before = working_[k == 0 ? 0 : k - 1];
    const Working& after = working_[std::min(k + 2, count - 1)];
    const double t2 = t * t;
    const double t3 = t2 * t;
    // Alpha is the fourth channel and follows the same curve as the colour.
    for (std::size_t c = 0; c < 4; ++c) {
      const double l = left[c];
      const double r = right[c];
      switch (ramp_.interpolation) {
        case RampInterpolation::CONSTANT: result[c] = l; break;
        case RampInterpolation::LINEAR: result[c] = l + (r - l) * t; break;
        case RampInterpolation::EASE: {
          // Smoothstep, flat at both stops: t = 0.25 gives 0.0625 * 2.5 = 0.156.
          const double eased = t2 * (3.0 - 2.0 * t);
          result[c] = l + (r - l) * eased;
          break;
        }
        case RampInterpolation::CARDINAL: {
          const double p = before[c];
          const double f = after[c];
          // The Catmull-Rom cubic, which gives l at t = 0 and r at t = 1, so it passes through the
          // stops. It can overshoot between them: p = 0, l = r = 1, f = 0 at t = 0.5 gives 1.125,
          // which from_working brings back into range.
          result[c] = 0.5 * (2.0 * l + (r - p) * t + (2.0 * p - 5.0 * l + 4.0 * r - f) * t2 +
                             (-p + 3.0 * l - 3.0 * r + f) * t3);
          break;
        }
        case RampInterpolation::B_SPLINE: {
          const double p = before[c];
          const double f = after[c];
          const double u = 1.0 - t;
          // The uniform cubic B-spline: its weights are non-negative and add up to 6, so it never
          // overshoots, but it smooths inner stops instead of meeting them. A white stop between
          // two black ones gives (0 + 4 + 0) / 6 = 0.667 at its own position.
          result[c] =
              (u * u * u * p + (3.0 * t3 - 6.0 * t2 + 4.0) * l + (-3.0 * t3 + 3.0 * t2 + 3.0 * t + 1.0) * r + t3 * f) /
              6.0;
          break;
        }
      }
    }
  }
  return from_working(result, ramp_.color_mode);
}

}  // namespace tessary::creative
