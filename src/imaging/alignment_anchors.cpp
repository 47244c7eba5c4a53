/*
 * Wraps a matcher so that point pairs placed by hand refine or replace its transform. The pairs
 * are checked once, when the wrapper is built; each call then gathers two parallel point lists,
 * fits them with seeded RANSAC and lets the result through only after a geometric check. In
 * automatic mode the wrapped matcher's matrix is needed first, to project the anchors, and is
 * overwritten only at the end. Failures of the fit and of the check share one error text, so
 * callers cannot tell them apart.
 */
#include "imaging/alignment_anchors.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>  // cv::RANSAC
#include <opencv2/core.hpp>

#include "core/error.hpp"
#include "imaging/internal/alignment_steps.hpp"
#include "imaging/internal/point_rows.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/opencv_features.hpp"

namespace tessary::imaging {

namespace {

constexpr const char* UNSOLVED = "Could not solve the alignment anchors.";
// The fixed seed every anchor fit starts RANSAC from, so equal anchors fit
// identically on any thread.
constexpr std::uint64_t ANCHOR_FIT_SEED = 0x5EED'A11C'0000'0001ULL;

// Equal lengths let the matcher index both lists with one counter. Two empty lists pass here; the
// minimum number of pairs depends on the mode and is tested on each call.
void check_points(const AnchorPoints& anchors) {
  if (anchors.clean_points.size() != anchors.wide_points.size()) {
    throw ValueError("Alignment anchors need as many wide points as clean points.");
  }
  for (const auto* list : {&anchors.clean_points, &anchors.wide_points}) {
    for (const cv::Point2d& p : *list) {
      if (!std::isfinite(p.x) || !std::isfinite(p.y)) throw ValueError("Each anchor point must be two finite numbers.");
    }
  }
}

// RANSAC fit of wide = M(clean) at 5 pixels, with its inlier flags set.
std::pair<cv::Matx33d, std::int64_t> fit(const std::vector<cv::Point2f>& clean, const std::vector<cv::Point2f>& wide,
                                         TransformModel model) {
  // Each pair gives two equations: the four unknowns of a partial affine need two pairs, the eight
  // of a homography need four. Repeated anchors count towards this size, so passing it does not
  // prove that the points are distinct.
  const std::size_t needed = model == TransformModel::affine ? 2 : 4;
  if (clean.size() < needed) throw RuntimeError(UNSOLVED);
  // OpenCV keeps this generator per thread, so only the calling thread is reseeded, and it stays
  // reseeded after the fit.
  cv::theRNG() = cv::RNG(ANCHOR_FIT_SEED);
  cv::Mat flags;
  cv::Mat solved;
  try {
    if (model == TransformModel::affine) {
      solved = estimate_affine_partial_2d(clean, wide, flags, cv::RANSAC, 5.0);
    } else {
      solved = find_homography(clean, wide, cv::RANSAC, 5.0, flags);
    }
  } catch (const cv::Exception&) {
    throw RuntimeError(UNSOLVED);
  }
  if (solved.empty()) throw RuntimeError(UNSOLVED);
  // The affine solution has only two rows, so the identity supplies the bottom row 0, 0, 1; a
  // homography overwrites all three.
  cv::Matx33d matrix = cv::Matx33d::eye();
  for (int r = 0; r < solved.rows; ++r) {
    for (int c = 0; c < 3; ++c) matrix(r, c) = solved.at<double>(r, c);
  }
  // Repeated anchors are counted once per copy, so this number can exceed the number of pairs.
  const std::int64_t inliers = flags.empty() ? 0 : cv::countNonZero(flags);
  return {matrix, inliers};
}

// Points as the fit takes them.
std::vector<cv::Point2f> single_precision(const std::vector<cv::Point2d>& points) {
  return {points.begin(), points.end()};
}

}  // namespace

int anchor_repeats(double stiffness) noexcept {
  // A stiffness that is not finite counts as 1 and gives 100 repeats. At 300 the quotient 0.33
  // rounds to 0, and the outer max lifts it to 1.
  const double rigid = std::isfinite(stiffness) ? std::max(1.0, stiffness) : 1.0;
  return std::max(1, round_to_int(100.0 / rigid));
}

cv::Matx33d checked_anchor_fit(const cv::Matx33d& matrix, cv::Size clean_size) {
  for (int i = 0; i < 9; ++i) {
    if (!std::isfinite(matrix.val[i])) throw RuntimeError(UNSOLVED);
  }
  if (std::abs(matrix(2, 2)) < 1e-12) throw RuntimeError(UNSOLVED);
  // A homography is defined only up to scale. Fixing the last element at 1 gives the determinant
  // limit one meaning for every input and makes the homogeneous coordinate positive at the origin
  // corner.
  const cv::Matx33d m = matrix * (1.0 / matrix(2, 2));
  const double det = m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0);
  // Finite entries can still overflow when multiplied, hence another finite test.
  if (!std::isfinite(det) || std::abs(det) <= 1e-9) throw RuntimeError(UNSOLVED);

  // The far corners are the last pixel positions, 1919 for a width of 1920. The minimum of 1 keeps
  // the corners of a one-pixel side apart, which would otherwise make every turn zero.
  const double right = std::max(1, clean_size.width - 1);
  const double bottom = std::max(1, clean_size.height - 1);
  const std::array<cv::Point2d, 4> corners{{{0.0, 0.0}, {right, 0.0}, {right, bottom}, {0.0, bottom}}};
  std::array<cv::Point2d, 4> projected;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    // The test below is written as a negated comparison so that NaN is rejected too.
    const cv::Vec3d v = m * cv::Vec3d(corners[i].x, corners[i].y, 1.0);
    // A corner at or behind the horizon folds the image through infinity.
    if (!(v[2] > 1e-12)) throw RuntimeError(UNSOLVED);
    projected[i] = {v[0] / v[2], v[1] / v[2]};
    if (!std::isfinite(projected[i].x) || !std::isfinite(projected[i].y)) throw RuntimeError(UNSOLVED);
  }
  // Convex: every turn along the outline goes the same way, none straight.
  int sign = 0;
  for (std::size_t i = 0; i < projected.size(); ++i) {
    const cv::Point2d a = projected[(i + 1) % 4] - projected[i];
    const cv::Point2d b = projected[(i + 2) % 4] - projected[(i + 1) % 4];
    // Cross product of two successive edges. For an unchanged 4 x 3 image the edges (3, 0) and (0,
    // 2) give 6, and so do the other corners. A mirrored image gives -6 throughout and also
    // passes, since only a change of sign is refused.
    const double turn = a.x * b.y - a.y * b.x;
    if (!std::isfinite(turn) || std::abs(turn) <= 1e-9) throw RuntimeError(UNSOLVED);
    const int s = turn > 0 ? 1 : -1;
    if (sign != 0 && s != sign) throw RuntimeError(UNSOLVED);
    sign = s;
  }
  return m;
}

// The returned closure owns the wrapped matcher and the anchors and only reads them; points and
// result are local to each call. Bad anchors therefore throw here, before any image is matched.
Matcher alignment_matcher(Matcher wrapped, AnchorPoints anchors, AlignmentAnchorOptions options) {
  check_points(anchors);
  return [wrapped = std::move(wrapped), anchors = std::move(anchors), options](
             const cv::Mat& clean, const cv::Mat& wide, const MatchOptions& match) -> AlignmentResult {
    const std::size_t count = anchors.clean_points.size();
    std::vector<cv::Point2f> clean_points;
    std::vector<cv::Point2f> wide_points;
    AlignmentResult result;
    if (options.features == AnchorFeatures::automatic_matches) {
      // An error from the wrapped matcher passes straight through; the anchors are not tried alone
      // in its place.
      result = wrapped(clean, wide, match);
      clean_points = single_precision(internal::points_of_rows(result.info.src_inliers));
      wide_points = single_precision(internal::points_of_rows(result.info.dst_inliers));
      const int repeats = anchor_repeats(options.stiffness);
      const std::vector<cv::Point2d> projected_anchors = internal::project_points(result.matrix, anchors.clean_points);
      for (std::size_t i = 0; i < count; ++i) {
        const cv::Point2d projected = projected_anchors[i];
        cv::Point2d correction = anchors.wide_points[i] - projected;
        const double length = std::hypot(correction.x, correction.y);
        // Limits the length first, then applies the strength. With a projection at (100, 100), a
        // wide point at (700, 100), a limit of 300 and strength 0.5, the factor is 0.5 * 0.5 =
        // 0.25 and the target is (250, 100). The 1e-6 floor avoids dividing by zero when an anchor
        // already fits.
        correction *= std::min(1.0, options.max_shift / std::max(length, 1e-6)) * options.strength;
        const cv::Point2d target = projected + correction;
        // Each copy enters the fit as a separate correspondence, so at the default stiffness one
        // anchor adds as many points as seven matcher inliers.
        for (int k = 0; k < repeats; ++k) {
          clean_points.emplace_back(anchors.clean_points[i]);
          wide_points.emplace_back(target);
        }
      }
    } else {
      // Counts real pairs without repeats, and asks one more for affine than the two that the fit
      // itself requires.
      const std::size_t needed = match.model == TransformModel::affine ? 3 : 4;
      if (count < needed) {
        throw ValueError(fmt::format("Alignment anchors require at least {} point pairs.", needed));
      }
      result.info = AlignmentInfo{};
      for (std::size_t i = 0; i < count; ++i) {
        clean_points.emplace_back(anchors.clean_points[i]);
        wide_points.emplace_back(anchors.wide_points[i]);
      }
    }
    const auto [matrix, inliers] = fit(clean_points, wide_points, match.model);
    result.matrix = checked_anchor_fit(matrix, clean.size());
    // Replaces the wrapped matcher's mode, so a registered result reads as affine or perspective
    // after the refit.
    result.info.mode = match.model == TransformModel::affine ? AlignmentMode::affine : AlignmentMode::perspective;
    result.info.anchors = AnchorAlignmentFacts{
        .pairs = static_cast<std::int64_t>(count), .inliers = inliers, .features = options.features};
    return result;
  };
}

}  // namespace tessary::imaging
