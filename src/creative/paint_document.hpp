// paint_document.hpp — the paint and mask documents of compositor layers.
//
// A paint layer holds a paint document (brush strokes and, optionally, one
// vector shape); any layer may hold a mask document that hides and reveals its
// source with strokes and polygon selections. Both are portable JSON inside
// the compositor state, in fractions of the surface they are drawn on.
// `normalize_paint` checks a document against the limits below and returns it
// in normalized form (keys in a fixed order, numbers clamped into range,
// unknown words and bad colours replaced by their defaults). Normalizing a
// normalized document returns an equal document.
//
// Limits, each refused with its own ValueError message:
// - at most 2,000 strokes and 250,000 points summed over them, 20,000 points
//   per stroke;
// - at most 128 selection regions of 3 to 4,096 points each;
// - at most eight `base` masks nested below a mask.
// Out-of-range numbers are clamped silently; a non-finite one is refused.
#pragma once

#include <cstddef>

#include "core/json_text.hpp"

namespace tessary::creative {

inline constexpr std::size_t MAX_PAINT_STROKES = 2000;
inline constexpr std::size_t MAX_STROKE_POINTS = 20000;
inline constexpr std::size_t MAX_PAINT_POINTS = 250000;
inline constexpr std::size_t MAX_SELECTION_REGIONS = 128;
inline constexpr std::size_t MIN_SELECTION_POINTS = 3;
inline constexpr std::size_t MAX_SELECTION_POINTS = 4096;
inline constexpr int MAX_MASK_DEPTH = 8;

// Refuses a document over one of the limits above, with the message
// `normalize_paint` gives, by counting alone: no member is converted or
// copied, and the work is bounded by the limits (at most 2,000 strokes and
// 128 regions looked at on each of nine levels), whatever the document's size.
// Everything it lets pass may still be refused by `normalize_paint` for its
// values; everything it refuses, `normalize_paint` refuses too. The limits
// are the same for paint and masks; `depth` is as for `normalize_paint`.
void check_paint_limits(const core::Json& raw, int depth = 0);

// The normalized document, or null for null. `mask` selects the mask form
// (adds `enabled`, `invert` and `feather`); `depth` counts the `base` masks
// above this one.
core::Json normalize_paint(const core::Json& raw, bool mask = false, int depth = 0);

}  // namespace tessary::creative
