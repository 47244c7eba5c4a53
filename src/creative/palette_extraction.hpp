// palette_extraction.hpp — proposing up to twelve palette colours from an
// image.
//
// Extraction involves no randomness: seeds, clustering and ordering follow
// from the image and the options alone, and every tie is broken by the
// ascending (red, green, blue) order of the distinct colours. Pixels whose
// alpha is below 16 are left out before anything else, whatever colour they
// hold. At most `maximum_samples` pixels are considered (evenly spread, the
// first and the last always among them), and the clustering works on the
// distinct colours among them, each weighted by how many samples have it, so
// flat artwork returns its colours exactly and a photograph costs at most as
// many distance computations per pass as it has distinct sampled colours.
//
// Colours are compared in CIE 1976 L*a*b* (sRGB, D65), by Euclidean
// distance. The steps:
// 1. distinct colours with their weights; those below the minimum saturation
//    ((largest - smallest channel) / largest, 0 for black) are dropped, and
//    with `exclude_extremes` those whose luminance (0.2126 R + 0.7152 G +
//    0.0722 B of the stored values, over 255) lies below 0.035 or above 0.965;
// 2. k = the count clamped to 1..12 and to the colours left; weighted
//    farthest-point seeds from the heaviest colour (each candidate scores its
//    squared distance to the nearest seed times the square root of its weight
//    over the largest weight);
// 3. weighted k-means, at most 32 passes, stopping when no colour changes
//    centre; each cluster's colour is the weighted mean of its members' 8-bit
//    channels, rounded half to even;
// 4. clusters by weight, heaviest first (equal weights by colour order);
//    a cluster closer than the minimum separation to one kept before it is
//    dropped.
//
// Pure; any thread may call it.
#pragma once

#include <cstdint>
#include <vector>

#include "creative/palette.hpp"

namespace tessary::creative {

// Height x width x channels 8-bit samples, row-major and contiguous, in red,
// green, blue (and alpha) order. Not owned.
struct RgbImageView {
  const std::uint8_t* data = nullptr;
  std::int64_t height = 0;
  std::int64_t width = 0;
  std::int64_t channels = 0;
};

struct PaletteExtractionOptions {
  std::int64_t count = 5;           // clamped to 1..12
  double minimum_saturation = 0.0;  // clamped to 0..1
  bool exclude_extremes = true;
  double minimum_separation = 10.0;      // L*a*b* distance; below 0 counts as 0
  std::int64_t maximum_samples = 32768;  // at least 2
};

// Swatches "#RRGGBB" (upper case) with empty names, at most 12. ValueError:
// "Palette extraction requires an RGB or RGBA image" (channels other than 3
// or 4, or no data for a non-empty image); "The image has no visible pixels
// to extract"; "No colors remain after the grab filters".
std::vector<Swatch> extract_palette(const RgbImageView& image, const PaletteExtractionOptions& options = {});

// The L*a*b* value of an 8-bit sRGB colour (D65).
std::array<double, 3> srgb_to_lab(int red, int green, int blue) noexcept;

}  // namespace tessary::creative
