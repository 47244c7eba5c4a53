/*
 * Warps regenerated tiles back into register with the original image. The original is enlarged
 * once to the plan's output size; for each tile the supplied matcher compares the tile with its
 * window of that enlargement, and the transform it returns is limited by mode and strength before
 * the tile is resampled. Tiles that are unknown to the plan or cannot be matched pass through as
 * copies, and the report counts each outcome.
 */
#include "imaging/tile_drift.hpp"

#include <cmath>
#include <exception>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "image_io/pixel_convert.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/tile_stitching.hpp"

namespace tessary::imaging {

namespace {

using image_io::PixelArray;

// The top two rows of the matcher's transform limited by the mode and the
// strength; nothing when the transform is not finite.
std::optional<cv::Matx23d> limited_affine(const cv::Matx33d& matrix, DriftMode mode, double strength) {
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(matrix.val[i])) return std::nullopt;
  }
  cv::Matx23d out;
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 2; ++c) {
      const double identity = r == c ? 1.0 : 0.0;
      // Blends away from the identity: at strength 0.5 a scale of 1.04 becomes 1.02, and below, a
      // shift of 6 pixels becomes 3.
      out(r, c) = mode == DriftMode::SHIFT ? identity : identity + strength * (matrix(r, c) - identity);
    }
    out(r, 2) = strength * matrix(r, 2);
  }
  return out;
}

cv::Mat bgr_of(const cv::Mat& bgra) {
  cv::Mat bgr;
  cv::cvtColor(bgra, bgr, cv::COLOR_BGRA2BGR);
  return bgr;
}

}  // namespace

// Text other than the two names below, spelled exactly so, selects SHIFT_AND_SCALE.
DriftMode drift_mode_from_text(std::string_view text) noexcept {
  if (text == "off") return DriftMode::OFF;
  if (text == "shift") return DriftMode::SHIFT;
  return DriftMode::SHIFT_AND_SCALE;
}

DriftResult align_tiles_to_original(const TileSet& tiles, const TilePlan& plan, const PixelArray* original,
                                    const DriftOptions& options) {
  DriftResult result;
  // The negated comparison also catches a NaN strength, which returns plain copies.
  if (original == nullptr || !(options.strength > 0.0) || options.mode == DriftMode::OFF) {
    result.tiles = tiles.clone();
    return result;
  }
  const double strength = std::min(1.0, options.strength);
  const PixelArray base = eight_bit(*original);
  cv::Mat enlarged;
  cv::resize(image_io::mat_view(base), enlarged,
             cv::Size(static_cast<int>(plan.output_width), static_cast<int>(plan.output_height)), 0, 0,
             cv::INTER_LANCZOS4);

  for (const auto& tile : tiles) {
    const TileRecord* record = plan.find(tile.name);
    if (record == nullptr) {
      result.tiles.put(tile.name, tile.pixels.clone());
      ++result.report.skipped;
      continue;
    }
    const cv::Rect area(static_cast<int>(record->out_x0), static_cast<int>(record->out_y0),
                        static_cast<int>(record->valid_width()), static_cast<int>(record->valid_height()));
    const cv::Mat reference = enlarged(area);
    PixelArray normalised = eight_bit(at_sent_size(tile.pixels, *record, true));
    // A view into `normalised`, so the copy back at the end changes the tile itself; samples
    // outside the valid area stay as they were.
    cv::Mat subject = image_io::mat_view(normalised)(cv::Rect(0, 0, area.width, area.height));

    std::optional<cv::Matx23d> affine;
    try {
      MatchOptions match;
      match.model = TransformModel::affine;
      const AlignmentResult found = options.matcher(bgr_of(subject), bgr_of(reference), match);
      affine = limited_affine(found.matrix, options.mode, strength);
    } catch (const std::exception&) {
      affine.reset();
    }
    if (!affine) {
      result.tiles.put(tile.name, tile.pixels.clone());
      ++result.report.unmatched;
      continue;
    }
    cv::Mat reals;
    // Lanczos can overshoot the 0 to 255 range, so the resampling runs in floats and is reduced to
    // bytes afterwards.
    subject.convertTo(reals, CV_32F);
    cv::Mat warped;
    cv::warpAffine(reals, warped, cv::Mat(*affine), area.size(), cv::INTER_LANCZOS4, cv::BORDER_REPLICATE);
    truncate_to_u8(warped).copyTo(subject);
    result.tiles.put(tile.name, std::move(normalised));
    ++result.report.aligned;
  }
  return result;
}

}  // namespace tessary::imaging
