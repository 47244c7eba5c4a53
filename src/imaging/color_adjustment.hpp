// color_adjustment.hpp — the one colour-adjustment core.
//
// `apply_color_adjustment` serves every place that adjusts colour: the six
// adjustment nodes, adjustment layers of compositions and the live
// adjustment preview all call it, so the same parameters give the same
// pixels wherever they are applied. It works on 8-bit levels: 16-bit input
// keeps its high byte, the result is always 8-bit BGRA and the alpha passes
// through untouched. Colour is computed as non-linear R, G, B reals in 0..1
// with 32-bit float arithmetic; adjustments that map each channel on its
// own (exposure, levels, curves and the first steps of colour correction)
// are computed once per 8-bit level into a table and then looked up.
//
// The kinds, by their text at the parameter boundary:
// - "color_correction": exposure, contrast and brightness, then hue,
//   lightness and saturation shifts in OpenCV's 8-bit HLS;
// - "exposure": exposure, contrast and brightness alone;
// - "levels": black and white points and a gamma;
// - "curves": one monotone curve through control points for R, G and B;
// - "color_balance": shifts of R, G, B weighted by shadow, midtone and
//   highlight bands of the luminance;
// - "selective_color": cyan, magenta, yellow and black amounts applied to
//   one family of colours (a hue, whites, neutrals or blacks).
// Any other kind changes nothing. Parameters are read from a mapping by
// name; a missing one (or one that is not a number) takes its default.
//
// Pure functions; any thread may call them.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/value.hpp"
#include "image_io/pixel_array.hpp"

namespace tessary::imaging {

enum class AdjustmentKind : std::uint8_t {
  COLOR_CORRECTION,  // "color_correction"
  EXPOSURE,          // "exposure"
  LEVELS,            // "levels"
  CURVES,            // "curves"
  COLOR_BALANCE,     // "color_balance"
  SELECTIVE_COLOR,   // "selective_color"
};

// The kind named exactly by `text`, else nothing.
std::optional<AdjustmentKind> adjustment_kind_from_text(std::string_view text) noexcept;

// `pixels` (8 or 16 bits) adjusted by `kind` with `params`; 8-bit BGRA of the
// same size. An unknown kind returns the 8-bit reduction unchanged.
image_io::PixelArray apply_color_adjustment(const image_io::PixelArray& pixels, std::string_view kind,
                                            const core::Mapping& params);

// The control points of a curve, sorted, clamped to 0..1 and with points of
// (nearly) one input merged, the last in sorted order winning. `points` is a
// list of [input, output] pairs of JSON numbers (booleans and numeric texts
// are not numbers); anything else, and fewer than two points left, gives the
// identity [[0, 0], [1, 1]]. Null means absent.
struct CurvePoint {
  float x = 0.0f;
  float y = 0.0f;
};
std::vector<CurvePoint> curve_points(const core::Value* points);

// The monotone piecewise cubic Hermite curve through `points` (harmonic-mean
// tangents, so it cannot overshoot between monotone points) evaluated at
// every value and clipped to 0..1.
std::vector<float> monotone_curve(std::span<const float> values, const core::Value* points);
std::vector<float> monotone_curve(std::span<const float> values, const std::vector<CurvePoint>& points);

}  // namespace tessary::imaging
