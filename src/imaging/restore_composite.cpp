/*
 * Turns coverage and painted regions into float opacity planes, and warps images that carry an
 * alpha plane. Mask work runs in a fixed order: a plane is clipped and cut at a threshold, a
 * distance transform measures how deep each pixel lies, and that depth becomes a ramp or a solid
 * core. build_composite_mask settles the region's size and feather first and only then multiplies
 * in the fading factors, so a blur cannot spread opacity back over pixels a factor has cleared.
 * warped_coverage sorts destination tiles by their footprint in the source and resamples only the
 * undecided ones. The functions share no state; each result is a plane passed on by value.
 */
#include "imaging/restore_composite.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/internal/array_checks.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/restore_masks.hpp"

namespace tessary::imaging {

namespace {

// The odd kernel of a feather: at least 1, even sizes taking the next odd.
int odd_kernel(int requested) {
  // A request of 0 gives 1, which callers read as no blur, and 4 gives 5. Clamping first keeps the
  // remainder test on positive numbers.
  const int k = std::max(1, requested);
  return k % 2 == 1 ? k : k + 1;
}

// L2 distance (mask size `mask`) of every non-zero pixel of `binary` to the
// nearest zero pixel.
cv::Mat distances(const cv::Mat& binary, int mask) {
  cv::Mat out;
  cv::distanceTransform(binary, out, cv::DIST_L2, mask, CV_32F);
  return out;
}

cv::Mat grown_or_shrunk(const cv::Mat& base, int amount) {
  if (amount == 0) return base;
  const cv::Mat inside = internal::above(base, 0.001);
  cv::Mat working(base.size(), CV_32F);
  if (amount < 0) {
    // Inside pixels further than -amount from the nearest outside pixel.
    const cv::Mat depth = distances(inside, 5);
    cv::Mat keep;
    // The comparison is strict: with an amount of -3, a pixel 3 away from the outside is dropped
    // and one 4 away stays. It writes 0 or 255, hence the 1/255 scale that follows.
    cv::compare(depth, static_cast<double>(-amount), keep, cv::CMP_GT);
    keep.convertTo(working, CV_32F, 1.0 / 255.0);
  } else {
    // Inside pixels, and outside pixels within `amount` of an inside one.
    cv::Mat outside;
    // The transform measures towards zero pixels, so the region is inverted to make its own pixels
    // the targets.
    cv::bitwise_not(inside, outside);
    const cv::Mat reach = distances(outside, 5);
    cv::Mat near;
    cv::compare(reach, static_cast<double>(amount), near, cv::CMP_LE);
    cv::bitwise_or(near, inside, near);
    near.convertTo(working, CV_32F, 1.0 / 255.0);
  }
  return working;
}

// How far from a sample position, in source pixels, the filter's taps reach
// (with a pixel to spare for the warp's fixed-point coordinates).
double tap_reach(WarpInterpolation interpolation) {
  // The figures are the filter's half width plus one pixel: bilinear 1 + 1, bicubic 2 + 1, Lanczos
  // over eight taps 4 + 1. Too small a figure would let a tile be filled flat although some taps
  // cross the image's edge.
  switch (interpolation) {
    case WarpInterpolation::nearest: return 2.0;
    case WarpInterpolation::bilinear: return 2.0;
    case WarpInterpolation::bicubic: return 3.0;
    case WarpInterpolation::lanczos: return 5.0;
  }
  // A value outside the enum gets the widest reach, matching the Lanczos fallback of warp_flag.
  return 5.0;
}

int warp_flag(WarpInterpolation interpolation) {
  switch (interpolation) {
    case WarpInterpolation::nearest: return cv::INTER_NEAREST;
    case WarpInterpolation::bilinear: return cv::INTER_LINEAR;
    case WarpInterpolation::bicubic: return cv::INTER_CUBIC;
    case WarpInterpolation::lanczos: return cv::INTER_LANCZOS4;
  }
  return cv::INTER_LANCZOS4;
}

// What a destination tile sees of the source.
enum class TileView { inside, outside, edge };

// The source footprint of a destination rectangle under the inverse map is
// the quadrilateral of its corners' images (a projective map keeps lines
// straight while no corner crosses the horizon), so the corners decide.
TileView tile_view(const cv::Matx33d& inverse, const cv::Rect& tile, cv::Size source, double reach) {
  // Corners are the centres of the tile's outermost pixels, hence the minus one; a tile 64 wide at
  // x = 0 spans 0 to 63.
  const cv::Point2d corners[] = {
      {static_cast<double>(tile.x), static_cast<double>(tile.y)},
      {static_cast<double>(tile.x + tile.width - 1), static_cast<double>(tile.y)},
      {static_cast<double>(tile.x), static_cast<double>(tile.y + tile.height - 1)},
      {static_cast<double>(tile.x + tile.width - 1), static_cast<double>(tile.y + tile.height - 1)}};
  double low_x = std::numeric_limits<double>::infinity();
  double low_y = low_x;
  double high_x = -low_x;
  double high_y = -low_x;
  for (const cv::Point2d& c : corners) {
    const cv::Vec3d v = inverse * cv::Vec3d(c.x, c.y, 1.0);
    // Written as a negated test so that NaN also lands here. At or beyond the horizon the corners
    // no longer bound the footprint, so the tile goes to the real warp, which costs time but not
    // accuracy.
    if (!(v[2] > 1e-12)) return TileView::edge;
    const double x = v[0] / v[2];
    const double y = v[1] / v[2];
    if (!std::isfinite(x) || !std::isfinite(y)) return TileView::edge;
    low_x = std::min(low_x, x);
    low_y = std::min(low_y, y);
    high_x = std::max(high_x, x);
    high_y = std::max(high_y, y);
  }
  // Inside needs the whole bounding box to clear all four borders. For a source 100 pixels wide
  // and a reach of 2, x has to stay within 2 to 97.
  if (low_x >= reach && low_y >= reach && high_x <= source.width - 1 - reach && high_y <= source.height - 1 - reach) {
    return TileView::inside;
  }
  // Outside needs only one side to be cleared. With the same numbers, a box that ends before -2 or
  // starts after 101 touches no source pixel.
  if (high_x < -reach || high_y < -reach || low_x > source.width - 1 + reach || low_y > source.height - 1 + reach) {
    return TileView::outside;
  }
  return TileView::edge;
}

}  // namespace

cv::Mat warped_coverage(cv::Size source_size, const cv::Matx33d& matrix, cv::Size destination_size,
                        WarpInterpolation interpolation) {
  const cv::Mat ones = cv::Mat::ones(source_size, CV_32F);
  const double scale = projected_source_scale(matrix, source_size);
  // The tile shortcut assumes a fixed tap reach. A Lanczos reduction in this scale range is handed
  // whole to the high quality warp, so that the coverage matches what that warp does to the image.
  const bool prefiltered = interpolation == WarpInterpolation::lanczos && scale > 0.0 && scale < 0.75;
  cv::Matx33d inverse;
  // cv::invert returns 0 for a singular matrix. Without an inverse no tile can be classified, so
  // that case also takes the whole-plane path.
  const bool invertible = cv::invert(matrix, inverse, cv::DECOMP_LU) != 0.0;
  if (prefiltered || !invertible) {
    return internal::clamped_unit(warp_perspective_high_quality(
        ones, matrix, destination_size, {.interpolation = interpolation, .border = WarpBorder::constant}));
  }
  cv::Mat out(destination_size, CV_32F);
  const double reach = tap_reach(interpolation);
  constexpr int TILE = 64;
  for (int y = 0; y < destination_size.height; y += TILE) {
    for (int x = 0; x < destination_size.width; x += TILE) {
      // The last tiles are cut to the canvas: a width of 150 gives tiles of 64, 64 and 22.
      const cv::Rect tile(x, y, std::min(TILE, destination_size.width - x),
                          std::min(TILE, destination_size.height - y));
      // This is a view onto out, so the branches have to write through it with setTo or copyTo.
      // Assigning a new Mat to it would leave out unfilled.
      cv::Mat target = out(tile);
      switch (tile_view(inverse, tile, source_size, reach)) {
        case TileView::inside: target.setTo(1.0f); break;
        case TileView::outside: target.setTo(0.0f); break;
        case TileView::edge: {
          // The translation is applied after the matrix and moves the tile's corner to the origin.
          // For the tile at x = 64, a point that maps to 70 lands in column 6 of the small warp.
          const cv::Matx33d shifted = cv::Matx33d(1, 0, -x, 0, 1, -y, 0, 0, 1) * matrix;
          cv::Mat warped;
          cv::warpPerspective(ones, warped, cv::Mat(shifted), tile.size(), warp_flag(interpolation),
                              cv::BORDER_CONSTANT, cv::Scalar::all(0));
          // Bicubic and Lanczos weights can overshoot near an edge, so the result is clipped
          // before it is stored.
          internal::clamped_unit(warped).copyTo(target);
          break;
        }
      }
    }
  }
  return out;
}

cv::Mat coverage_margin_factor(const cv::Mat& coverage, double margin) {
  internal::require_plane(coverage, "coverage");
  const cv::Mat covered = internal::above(coverage, 0.5);
  // Without an uncovered pixel the transform has nothing to measure towards, so full coverage is
  // answered here.
  if (cv::countNonZero(covered) == covered.rows * covered.cols) return cv::Mat::ones(coverage.size(), CV_32F);
  cv::Mat factor = distances(covered, 3);
  const double width = std::max(1.0, margin * 0.5);
  // This computes (distance - margin) / width in one step. With a margin of 20 the width is 10, so
  // distance 20 gives 0, 25 gives 0.5 and 30 gives 1; the final clip removes the negative values
  // nearer the gap.
  factor.convertTo(factor, CV_32F, 1.0 / width, -margin / width);
  return internal::clamped_unit(factor);
}

cv::Mat build_composite_mask(const cv::Mat& base, const cv::Mat& coverage, const OpacityMaskOptions& options,
                             const cv::Mat& source_alpha) {
  internal::require_plane(base, "base");
  internal::require_plane(coverage, "coverage");
  internal::require_size(coverage, base.size(), "coverage");
  if (!source_alpha.empty()) {
    internal::require_plane(source_alpha, "source_alpha");
    internal::require_size(source_alpha, base.size(), "source_alpha");
  }
  if (base.empty()) return cv::Mat(base.size(), CV_32F);
  // Infinity and NaN count as 0, and -2.7 becomes -2. The clamp below comes before the integer
  // cast because casting an out-of-range double is undefined.
  const double amount_real = std::isfinite(options.grow_shrink_px) ? std::trunc(options.grow_shrink_px) : 0.0;
  const int amount = static_cast<int>(std::clamp(amount_real, -1.0e6, 1.0e6));
  // A fresh plane this function owns from here on.
  cv::Mat working = amount == 0 ? internal::clamped_unit(base) : grown_or_shrunk(internal::clamped_unit(base), amount);

  const double feather_real = std::isfinite(options.feather_px) ? std::trunc(options.feather_px) : 0.0;
  // Automatic regions request 0, which turns off both the blur and, through the margin computed
  // later, the extra distance from uncovered canvas.
  const int requested =
      options.origin == MaskOrigin::painted ? static_cast<int>(std::clamp(feather_real, 0.0, 1.0e6)) : 0;
  const int kernel = odd_kernel(requested);

  cv::Mat mask;
  const double hold = std::clamp(std::isfinite(options.core_hold) ? options.core_hold : 0.0, 0.0, 1.0);
  if (hold > 0.0) {
    const cv::Mat depth = distances(internal::above(working, 0.001), 5);
    // On a plane of 1000 by 800 this is 120 pixels, so a hold of 0.5 keeps everything at least 60
    // pixels deep solid.
    const double reach = std::max(0.15 * std::min(working.rows, working.cols), 1.0);
    const cv::Mat normalised = internal::clamped_unit(depth / reach);
    cv::Mat solid;
    cv::compare(normalised, hold, solid, cv::CMP_GE);
    // With a kernel of 1 the mask shares its pixels with working, and setTo then writes into both.
    // The depth therefore has to be measured before this point.
    mask = kernel > 1 ? gaussian_blur_odd(working, kernel) : working;
    mask.setTo(1.0f, solid);
    mask = internal::clamped_unit(mask);
    // The fixed blur softens the step where the solid core meets the feathered rim. A sigma of 0
    // lets OpenCV derive it from the kernel size.
    cv::GaussianBlur(mask, mask, cv::Size(31, 31), 0);
  } else {
    mask = kernel > 1 ? gaussian_blur_odd(working, kernel) : working;
  }
  working.release();

  // Every factor is multiplied in one pass over the rows.
  const double margin = std::min(300.0, requested * 0.5);
  // The margin comes from the requested feather, not the odd kernel: 24 gives 12, and the cap
  // takes effect from 600. Without a margin the coverage itself is the factor.
  const cv::Mat factor = margin <= 0.0 ? coverage : coverage_margin_factor(internal::clamped_unit(coverage), margin);
  const cv::Mat ramp = options.transparency_distance > 0.0
                           ? edge_opacity_from_outside(coverage, {.distance = options.transparency_distance,
                                                                  .transition = options.transparency_smoothing})
                           : cv::Mat();
  const cv::Mat warp_ramp =
      options.warp_transparency_distance > 0.0
          ? edge_opacity_from_outside(coverage, {.distance = options.warp_transparency_distance,
                                                 .transition = options.warp_transparency_smoothing})
          : cv::Mat();
  // NaN fails the first comparison and becomes 0, so one bad sample cannot spread through the
  // products.
  const auto unit = [](float v) { return v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f; };
  // Each row is read and written independently of the others, so the split between threads does
  // not change the result.
  cv::parallel_for_(cv::Range(0, mask.rows), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) {
      float* m = mask.ptr<float>(y);
      const float* f = factor.ptr<float>(y);
      const float* a = source_alpha.empty() ? nullptr : source_alpha.ptr<float>(y);
      const float* r = ramp.empty() ? nullptr : ramp.ptr<float>(y);
      const float* w = warp_ramp.empty() ? nullptr : warp_ramp.ptr<float>(y);
      for (int x = 0; x < mask.cols; ++x) {
        float v = m[x] * unit(f[x]);
        if (a != nullptr) v *= unit(a[x]);
        // The ramps come from edge_opacity_from_outside already within 0..1, so they need no
        // clipping, unlike the coverage and the alpha.
        if (r != nullptr) v *= r[x];
        if (w != nullptr) v *= w[x];
        m[x] = unit(v);
      }
    }
  });
  return mask;
}

TransparentWarp warp_transparent_source(const cv::Mat& bgr, const cv::Mat& alpha, const cv::Matx33d& matrix,
                                        cv::Size destination_size, WarpInterpolation interpolation) {
  if (bgr.type() != CV_8UC3) throw ValueError("bgr must be an 8-bit BGR image");
  if (alpha.type() != CV_8UC1 || alpha.size() != bgr.size()) {
    throw ValueError("alpha must be an 8-bit plane of the image's size");
  }
  // Premultiplied colour and alpha travel as one four-channel image, so one
  // warp carries both with the same filter.
  cv::Mat premultiplied(bgr.size(), CV_32FC4);
  for (int y = 0; y < bgr.rows; ++y) {
    const auto* c = bgr.ptr<cv::Vec3b>(y);
    const auto* a = alpha.ptr<std::uint8_t>(y);
    auto* out = premultiplied.ptr<cv::Vec4f>(y);
    for (int x = 0; x < bgr.cols; ++x) {
      // A level of 200 at alpha 128 is stored as about 100.4 with weight 0.502. A fully
      // transparent pixel stores zeros, so its colour has no influence on its neighbours.
      const float w = std::clamp(a[x] / 255.0f, 0.0f, 1.0f);
      out[x] = cv::Vec4f(c[x][0] * w, c[x][1] * w, c[x][2] * w, w);
    }
  }
  const cv::Mat warped = warp_perspective_high_quality(
      premultiplied, matrix, destination_size,
      {.interpolation = interpolation, .border = WarpBorder::constant, .border_value = 0.0});
  TransparentWarp out{cv::Mat(destination_size, CV_32FC3), cv::Mat(destination_size, CV_32F)};
  constexpr float VISIBLE = 1.0f / 65535.0f;
  for (int y = 0; y < destination_size.height; ++y) {
    const auto* in = warped.ptr<cv::Vec4f>(y);
    auto* colour = out.bgr.ptr<cv::Vec3f>(y);
    auto* weight = out.alpha.ptr<float>(y);
    for (int x = 0; x < destination_size.width; ++x) {
      // Filters with negative lobes can push the weight below 0 or above 1.
      const float w = std::clamp(in[x][3], 0.0f, 1.0f);
      weight[x] = w;
      // Dividing by a weight near zero would magnify rounding noise into arbitrary colours, so
      // such pixels become black while keeping their tiny alpha.
      if (w > VISIBLE) {
        for (int c = 0; c < 3; ++c) colour[x][c] = std::clamp(in[x][c] / w, 0.0f, 255.0f);
      } else {
        colour[x] = cv::Vec3f(0.0f, 0.0f, 0.0f);
      }
    }
  }
  return out;
}

}  // namespace tessary::imaging
