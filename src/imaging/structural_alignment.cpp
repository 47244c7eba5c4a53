/*
 * Finds the similarity transform that maps a clean image into a wide one by matching SIFT features
 * at several working resolutions and looking for two that agree. For each rung of the ladder,
 * features are detected, matched both ways and fitted in work pixels, and the fit is then rescaled
 * to full resolution, where candidates from different rungs can be compared. A rung that fails a
 * geometric test yields nothing and the walk goes on. If no two rungs agree, a single strong
 * candidate may still be accepted; otherwise an error is thrown, with the best candidate's point
 * pairs when there is one. The fit tries point pairs in a fixed order instead of sampling at
 * random.
 */
#include "imaging/internal/structural_alignment.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/internal/alignment_steps.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/opencv_features.hpp"

namespace tessary::imaging::internal {

namespace {

// Being in work pixels, the limit covers more of the full image the further it was shrunk: at a
// work scale of 0.25 it spans 20 full-resolution pixels.
constexpr double INLIER_THRESHOLD = 5.0;  // work pixels
// Bounds the pair search in deterministic_similarity: 160 matches give at most 160 * 159 / 2 =
// 12720 hypotheses, each tested against all the matches.
constexpr std::size_t MAX_KEPT_MATCHES = 160;
constexpr double MIN_SOURCE_COVERAGE = 0.015;
// Thirty times lower than the source floor, so a clean image that fills only a small part of the
// wide one can still pass.
constexpr double MIN_DESTINATION_COVERAGE = 0.0005;
// For a 4000 x 3000 wide image the diagonal is 5000, so two candidates agree when their corners
// differ by at most 100 pixels RMS.
constexpr double AGREEMENT_LIMIT = 0.02;  // of the wide diagonal

// One ladder rung's result.
struct Candidate {
  cv::Matx33d matrix;
  LadderRung rung;
  int matches = 0;
  int inliers = 0;
  double inlier_ratio = 0.0;
  double source_coverage = 0.0;
  double destination_coverage = 0.0;
  double reprojection_median = 0.0;
  // The clean image's corners in full-resolution wide pixels; rungs are compared through these.
  std::vector<cv::Point2d> projected;
  // Holds inliers only, and row i here pairs with row i of `destination_full`.
  cv::Mat source_full;       // N x 2 CV_32F
  cv::Mat destination_full;  // N x 2 CV_32F
  AlignmentInfo info;

  double score() const { return candidate_score(source_coverage, destination_coverage, inliers, inlier_ratio); }
};

// Each side is at least 1, so a very narrow image cannot shrink to an empty size.
cv::Size scaled_size(cv::Size size, double scale) {
  return {std::max(1, round_to_int(size.width * scale)), std::max(1, round_to_int(size.height * scale))};
}

cv::Mat work_image(const cv::Mat& image, double scale, cv::Size size) {
  // At scale 1 the result shares the caller's pixels, and this header ends up in `info.cs` or
  // `info.ws`, so it must not be written to.
  if (std::abs(scale - 1.0) <= 1e-9) return image;
  cv::Mat out;
  cv::resize(image, out, size, 0.0, 0.0, cv::INTER_AREA);
  return out;
}

// Grey, then local contrast normalised, so exposure differences between the
// two images do not decide which features match.
cv::Mat normalized_feature_image(const cv::Mat& bgr) {
  cv::Mat grey;
  cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
  cv::Mat out;
  cv::createCLAHE(2.0, cv::Size(8, 8))->apply(grey, out);
  return out;
}

// The ratio match of every `query` row in `train`, indexed by query row; a
// row whose nearest neighbour is not clearly nearer than the second holds a
// match with train index -1.
std::vector<cv::DMatch> ratio_matches(const cv::Mat& query, const cv::Mat& train, double ratio) {
  std::vector<std::vector<cv::DMatch>> neighbours;
  brute_force_knn_match(query, train, neighbours, 2, cv::NORM_L2);
  std::vector<cv::DMatch> out(static_cast<std::size_t>(query.rows), cv::DMatch(-1, -1, 0.0f));
  for (const auto& pair : neighbours) {
    // With a single train row there is no second neighbour to compare with, so nothing is
    // accepted. At ratio 0.75, distances 150 and 220 pass (150 < 165), while 150 and 190 fail
    // (142.5).
    if (pair.size() >= 2 && pair[0].distance < ratio * pair[1].distance) out[pair[0].queryIdx] = pair[0];
  }
  return out;
}

// Clean-to-wide ratio matches whose reverse is also a wide-to-clean ratio
// match, in clean keypoint order.
std::vector<cv::DMatch> mutual_ratio_matches(const cv::Mat& clean, const cv::Mat& wide, double ratio) {
  const std::vector<cv::DMatch> forward = ratio_matches(clean, wide, ratio);
  const std::vector<cv::DMatch> backward = ratio_matches(wide, clean, ratio);
  std::vector<cv::DMatch> out;
  for (const cv::DMatch& match : forward) {
    if (match.queryIdx < 0) continue;
    // An unmatched reverse row holds -1 and can't equal a real query index. Requiring both
    // directions also makes the matches one to one, so no wide keypoint is used twice.
    if (backward[match.trainIdx].trainIdx == match.queryIdx) out.push_back(match);
  }
  return out;
}

double diagonal(cv::Size size) { return std::hypot(size.width, size.height); }

std::vector<cv::Point2d> point_list(const cv::Mat& points) {
  std::vector<cv::Point2d> out;
  out.reserve(static_cast<std::size_t>(points.rows));
  for (int i = 0; i < points.rows; ++i) out.emplace_back(points.at<float>(i, 0), points.at<float>(i, 1));
  return out;
}

// The projected clean quadrilateral has usable sides: finite, none of at most
// one pixel, none more than 20 times another.
bool usable_quadrilateral(const std::vector<cv::Point2d>& projected) {
  double shortest = std::numeric_limits<double>::infinity();
  double longest = 0.0;
  for (std::size_t i = 0; i < projected.size(); ++i) {
    const double side = cv::norm(projected[(i + 1) % projected.size()] - projected[i]);
    // Catches NaN and infinity from a projection before they reach the comparisons, where NaN
    // would slip through std::min and std::max.
    if (!std::isfinite(side)) return false;
    shortest = std::min(shortest, side);
    longest = std::max(longest, side);
  }
  // Sides of 400 and 15 give 26.7 and are refused; such a sliver points to a collapsed fit.
  return shortest > 1.0 && longest / std::max(1.0, shortest) <= 20.0;
}

// Runs one rung from images to a full-resolution candidate. An empty result means that the rung
// offered nothing usable, and the caller moves on to the next.
std::optional<Candidate> structural_candidate(const cv::Mat& clean, const cv::Mat& wide, const LadderRung& rung,
                                              double ratio, const MatchOptions& options) {
  const double clean_scale = matching_work_scale(clean.size(), rung.resolution);
  const double wide_scale = matching_work_scale(wide.size(), rung.resolution);
  const cv::Mat clean_work = work_image(clean, clean_scale, rung.clean_size);
  const cv::Mat wide_work = work_image(wide, wide_scale, rung.wide_size);

  const bool has_mask = !options.align_mask.empty();
  const int budget = sift_feature_budget(options.max_features, has_mask);
  DetectedFeatures clean_features = detect_sift_features(normalized_feature_image(clean_work), budget);
  const DetectedFeatures wide_features = detect_sift_features(normalized_feature_image(wide_work), budget);
  if (clean_features.descriptors.empty() || wide_features.descriptors.empty() || clean_features.keypoints.size() < 4 ||
      wide_features.keypoints.size() < 4) {
    return std::nullopt;
  }
  std::optional<std::int64_t> masked_count;
  if (has_mask) {
    // Only clean features are filtered. Keypoints and descriptors must stay aligned row by row,
    // because match indices found in the descriptors are used on the keypoints below.
    clean_features = keep_masked_features(clean_features, options.align_mask, clean_work.size());
    masked_count = static_cast<std::int64_t>(clean_features.keypoints.size());
    if (clean_features.keypoints.size() < 8) return std::nullopt;
  }

  std::vector<cv::DMatch> kept = mutual_ratio_matches(clean_features.descriptors, wide_features.descriptors, ratio);
  if (kept.size() < 8) return std::nullopt;
  // The stable sort keeps clean keypoint order among equal distances, so both the cut to 160 and
  // the order of the hypotheses are reproducible.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const cv::DMatch& a, const cv::DMatch& b) { return a.distance < b.distance; });
  if (kept.size() > MAX_KEPT_MATCHES) kept.resize(MAX_KEPT_MATCHES);

  std::vector<cv::Point2d> clean_points;
  std::vector<cv::Point2d> wide_points;
  // `kept`, `clean_points` and `wide_points` share one index, which the fit's inlier flags rely
  // on.
  for (const cv::DMatch& match : kept) {
    clean_points.emplace_back(pixel_centred(clean_features.keypoints[match.queryIdx]));
    wide_points.emplace_back(pixel_centred(wide_features.keypoints[match.trainIdx]));
  }
  std::optional<SimilarityFit> fit =
      deterministic_similarity(clean_points, wide_points, clean_work.size(), wide_work.size());
  if (!fit) return std::nullopt;

  std::vector<cv::Point2f> clean_inliers;
  std::vector<cv::Point2f> wide_inliers;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (fit->inlier_flags[i] == 0) continue;
    clean_inliers.emplace_back(clean_points[i]);
    wide_inliers.emplace_back(wide_points[i]);
  }
  Candidate candidate;
  candidate.rung = rung;
  candidate.source_full = full_resolution_points(clean_inliers, clean_scale);
  candidate.destination_full = full_resolution_points(wide_inliers, wide_scale);
  const std::vector<cv::Point2d> source_points = point_list(candidate.source_full);
  const std::vector<cv::Point2d> destination_points = point_list(candidate.destination_full);
  candidate.source_coverage = point_coverage(source_points, clean.size());
  candidate.destination_coverage = point_coverage(destination_points, wide.size());
  // deterministic_similarity applied these floors to its best hypothesis, but its refit may have
  // changed the set of inliers, so they are checked again on the final points.
  if (candidate.source_coverage < MIN_SOURCE_COVERAGE || candidate.destination_coverage < MIN_DESTINATION_COVERAGE) {
    return std::nullopt;
  }

  candidate.matches = static_cast<int>(kept.size());
  candidate.inliers = fit->inliers;
  candidate.inlier_ratio = fit->inliers / static_cast<double>(std::max(1, candidate.matches));
  const cv::Matx33d full = full_resolution_transform(fit->matrix, clean_scale, wide_scale);
  // A rejected transform ends only this rung; letting the error out would stop the remaining
  // resolutions from being tried.
  try {
    candidate.matrix =
        validate_automatic_transform(cv::Mat(full), clean.size(), wide.size(), candidate.inliers, candidate.matches);
  } catch (const RuntimeError&) {
    return std::nullopt;
  }
  candidate.projected = project_points(candidate.matrix, image_corners(clean.size()));
  if (!usable_quadrilateral(candidate.projected)) return std::nullopt;
  if (projected_visible_fraction(candidate.projected, wide.size()) < 0.01) return std::nullopt;

  // The median covers inliers only and is in full-resolution wide pixels, so it is not directly
  // comparable with the work-pixel threshold.
  const std::vector<cv::Point2d> mapped = project_points(candidate.matrix, source_points);
  std::vector<double> distances;
  distances.reserve(mapped.size());
  for (std::size_t i = 0; i < mapped.size(); ++i) distances.push_back(cv::norm(mapped[i] - destination_points[i]));
  candidate.reprojection_median = median(distances);

  AlignmentInfo& info = candidate.info;
  info.keypoints_clean = static_cast<std::int64_t>(clean_features.keypoints.size());
  info.keypoints_wide = static_cast<std::int64_t>(wide_features.keypoints.size());
  info.masked_keypoints_clean = masked_count;
  info.good_matches = candidate.matches;
  info.inliers = candidate.inliers;
  info.mode = AlignmentMode::affine;
  info.alignment_method = AlignmentMethod::structural_consensus;
  info.alignment_confidence = std::nullopt;
  // The moves come after the last reads of these containers: the keypoint count, the match count
  // and the inlier loop all needed them intact. `inl_mask` keeps the index order of `good`.
  info.kp1 = std::move(clean_features.keypoints);
  info.kp2 = wide_features.keypoints;
  info.good = std::move(kept);
  info.cs = clean_work;
  info.ws = wide_work;
  info.inl_mask = std::move(fit->inlier_flags);
  info.src_inliers = candidate.source_full;
  info.dst_inliers = candidate.destination_full;
  return candidate;
}

std::vector<RescuePair> candidate_rescue_pairs(const Candidate& candidate, cv::Size clean_size, cv::Size wide_size) {
  return normalized_rescue_pairs(candidate.source_full, candidate.destination_full, clean_size, wide_size);
}

// An empty `consensus_error` marks a lone candidate. `tried` runs up to the rung where the walk
// stopped, while `resolution` belongs to the chosen candidate, which may come from an earlier
// rung.
AlignmentResult accepted(const Candidate& candidate, const cv::Mat& clean, const cv::Mat& wide, double ratio,
                         const std::vector<int>& tried, std::optional<double> consensus_error) {
  AlignmentResult result{candidate.matrix, candidate.info};
  result.info.fallback = StructuralFallbackFacts{
      .inlier_ratio = candidate.inlier_ratio,
      .resolution = candidate.rung.resolution,
      .fallback_ratio = ratio,
      .resolutions_tried = tried,
      .consensus_error = consensus_error,
      .source_coverage = candidate.source_coverage,
      .destination_coverage = candidate.destination_coverage,
      .reprojection_median = candidate.reprojection_median,
      .rescue_pairs = candidate_rescue_pairs(candidate, clean.size(), wide.size()),
  };
  return result;
}

}  // namespace

// Holds the caller's ratio to 0.5..0.85: 0.95 becomes 0.85 and 0.3 becomes 0.5.
double fallback_ratio(double ratio) { return std::min(0.85, std::max(0.5, ratio)); }

// The caller's own resolution goes first, then the fixed ones in rising order. A `max_work_dim` of
// 600 is raised to 800, and one of 1600 makes the second entry a repeat.
std::vector<LadderRung> feature_resolution_ladder(cv::Size clean_size, cv::Size wide_size, int max_work_dim) {
  std::vector<LadderRung> ladder;
  for (const int value : {max_work_dim, 1600, 2400, 3200, 4096}) {
    const int resolution = std::clamp(value, 800, 4096);
    const LadderRung rung{
        .resolution = resolution,
        .clean_size = scaled_size(clean_size, matching_work_scale(clean_size, resolution)),
        .wide_size = scaled_size(wide_size, matching_work_scale(wide_size, resolution)),
    };
    // Rungs are compared by image sizes, not by resolution. Two rungs with the same sizes would
    // produce the same candidate and agree with themselves, which would make the consensus
    // meaningless.
    const bool repeated = std::any_of(ladder.begin(), ladder.end(), [&](const LadderRung& earlier) {
      return earlier.clean_size == rung.clean_size && earlier.wide_size == rung.wide_size;
    });
    if (!repeated) ladder.push_back(rung);
  }
  return ladder;
}

// Solves x' = a*x - b*y + tx and y' = b*x + a*y + ty for the four unknowns, with two rows per
// point. `wide_points` must be at least as long as `clean_points`.
std::optional<cv::Matx33d> fit_similarity_least_squares(const std::vector<cv::Point2d>& clean_points,
                                                        const std::vector<cv::Point2d>& wide_points) {
  const int count = static_cast<int>(clean_points.size());
  if (count == 0) return std::nullopt;
  cv::Mat system(2 * count, 4, CV_64F);
  cv::Mat target(2 * count, 1, CV_64F);
  for (int i = 0; i < count; ++i) {
    const cv::Point2d& p = clean_points[i];
    double* x_row = system.ptr<double>(2 * i);
    double* y_row = system.ptr<double>(2 * i + 1);
    x_row[0] = p.x, x_row[1] = -p.y, x_row[2] = 1.0, x_row[3] = 0.0;
    y_row[0] = p.y, y_row[1] = p.x, y_row[2] = 0.0, y_row[3] = 1.0;
    target.at<double>(2 * i) = wide_points[i].x;
    target.at<double>(2 * i + 1) = wide_points[i].y;
  }
  // Rank as a least-squares solver counts it: singular values above the
  // largest one times machine epsilon times the larger dimension.
  cv::Mat singular;
  cv::SVD::compute(system, singular, cv::SVD::NO_UV);
  const double largest = singular.at<double>(0);
  const double cutoff = largest * std::numeric_limits<double>::epsilon() * std::max(2 * count, 4);
  const int rank = cv::countNonZero(singular > cutoff);
  // One point, or several at the same place, leaves rotation and scale undetermined; two distinct
  // points are enough.
  if (rank < 4) return std::nullopt;
  cv::Mat solution;
  cv::solve(system, target, solution, cv::DECOMP_SVD);
  const double a = solution.at<double>(0);
  const double b = solution.at<double>(1);
  return cv::Matx33d(a, -b, solution.at<double>(2), b, a, solution.at<double>(3), 0.0, 0.0, 1.0);
}

// Tries every pair of matches as an exact two-point fit, keeps the best by score and refits it on
// all its inliers. The cost grows with the cube of the number of matches, so callers should cap
// the list first.
std::optional<SimilarityFit> deterministic_similarity(const std::vector<cv::Point2d>& clean_points,
                                                      const std::vector<cv::Point2d>& wide_points,
                                                      cv::Size clean_work_size, cv::Size wide_work_size) {
  const std::size_t count = clean_points.size();
  if (count < 4) return std::nullopt;
  // Nearby points fix rotation and scale poorly, as a small position error swings both. For a 1600
  // x 1200 work image the minimum is 40 pixels. It is never zero, which also protects the division
  // by `length_squared`.
  const double min_pair_distance = 0.02 * std::max(1.0, diagonal(clean_work_size));

  // Best hypothesis so far, compared as (coverage sum, inliers, -median error).
  bool found = false;
  std::tuple<double, int, double> best_score;
  std::vector<std::uint8_t> best_inliers;
  std::vector<double> errors(count);
  std::vector<double> inlier_errors;
  std::vector<cv::Point2d> clean_inliers;
  std::vector<cv::Point2d> wide_inliers;
  for (std::size_t i = 0; i < count; ++i) {
    for (std::size_t j = i + 1; j < count; ++j) {
      const cv::Point2d d = clean_points[j] - clean_points[i];
      const double length_squared = d.dot(d);
      if (std::sqrt(length_squared) < min_pair_distance) continue;
      const cv::Point2d e = wide_points[j] - wide_points[i];
      // a and b are the scale times the cosine and sine of the rotation from d to e. With d = (10,
      // 0) and e = (0, 20), a is 0 and b is 2: a quarter turn at double size.
      const double a = d.dot(e) / length_squared;
      const double b = (d.x * e.y - d.y * e.x) / length_squared;
      // The translation puts clean point i exactly on its wide partner; a and b then do the same
      // for point j.
      const double tx = wide_points[i].x - (a * clean_points[i].x - b * clean_points[i].y);
      const double ty = wide_points[i].y - (b * clean_points[i].x + a * clean_points[i].y);
      inlier_errors.clear();
      clean_inliers.clear();
      wide_inliers.clear();
      for (std::size_t k = 0; k < count; ++k) {
        const cv::Point2d& p = clean_points[k];
        errors[k] = std::hypot(a * p.x - b * p.y + tx - wide_points[k].x, b * p.x + a * p.y + ty - wide_points[k].y);
        if (errors[k] <= INLIER_THRESHOLD) {
          inlier_errors.push_back(errors[k]);
          clean_inliers.push_back(p);
          wide_inliers.push_back(wide_points[k]);
        }
      }
      const int inliers = static_cast<int>(inlier_errors.size());
      if (inliers < 4) continue;
      const double clean_coverage = point_coverage(clean_inliers, clean_work_size);
      const double wide_coverage = point_coverage(wide_inliers, wide_work_size);
      if (clean_coverage < MIN_SOURCE_COVERAGE || wide_coverage < MIN_DESTINATION_COVERAGE) continue;
      // Tuples compare left to right, so inliers matter only at equal coverage and the error only
      // after that. The median is negated because a larger score wins.
      const std::tuple<double, int, double> score{clean_coverage + wide_coverage, inliers, -median(inlier_errors)};
      // On a tie the earlier pair stays, so the result depends only on the order of the matches.
      if (found && !(score > best_score)) continue;
      found = true;
      best_score = score;
      best_inliers.assign(count, 0);
      // `errors` is overwritten by the next hypothesis, so the flags have to be copied now.
      for (std::size_t k = 0; k < count; ++k) best_inliers[k] = errors[k] <= INLIER_THRESHOLD ? 1 : 0;
    }
  }
  if (!found) return std::nullopt;

  std::vector<cv::Point2d> clean_subset;
  std::vector<cv::Point2d> wide_subset;
  for (std::size_t k = 0; k < count; ++k) {
    if (best_inliers[k] == 0) continue;
    clean_subset.push_back(clean_points[k]);
    wide_subset.push_back(wide_points[k]);
  }
  // The two-point fit carries the full error of its two points; least squares spreads it over all
  // inliers.
  const std::optional<cv::Matx33d> refit = fit_similarity_least_squares(clean_subset, wide_subset);
  if (!refit) return std::nullopt;

  SimilarityFit fit{.matrix = *refit, .inlier_flags = std::vector<std::uint8_t>(count, 0), .inliers = 0};
  const std::vector<cv::Point2d> mapped = project_points(*refit, clean_points);
  // Every point is tested again under the refit, not just the old inliers, so points may join or
  // drop out and the flags describe the returned matrix.
  for (std::size_t k = 0; k < count; ++k) {
    if (cv::norm(mapped[k] - wide_points[k]) <= INLIER_THRESHOLD) {
      fit.inlier_flags[k] = 1;
      ++fit.inliers;
    }
  }
  if (fit.inliers < 4) return std::nullopt;
  return fit;
}

// The caps stop one strong term from outweighing the rest; the highest score is 1 + 0.6 + 1 + 1 =
// 3.6. Coverages of 0.3 and 0.1 with 20 inliers at ratio 0.5 give 0.6 + 0.3 + 0.5 + 0.5 = 1.9.
double candidate_score(double source_coverage, double destination_coverage, int inliers, double inlier_ratio) {
  return std::min(0.5, source_coverage) * 2.0 + std::min(0.2, destination_coverage) * 3.0 +
         std::min(40, inliers) / 40.0 + std::min(1.0, inlier_ratio);
}

// Smaller means closer: corners that are each 30 pixels apart in a 4000 x 3000 image give 30 /
// 5000 = 0.006. Points are paired by index, so both lists need the same corner order, and empty
// lists give 0, the value of a perfect match.
double candidate_agreement(const std::vector<cv::Point2d>& projected_a, const std::vector<cv::Point2d>& projected_b,
                           cv::Size wide_size) {
  double sum = 0.0;
  const std::size_t count = std::min(projected_a.size(), projected_b.size());
  for (std::size_t i = 0; i < count; ++i) {
    const cv::Point2d d = projected_a[i] - projected_b[i];
    sum += d.dot(d);
  }
  const double rms = count == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(count));
  return rms / std::max(1.0, diagonal(wide_size));
}

double projected_visible_fraction(const std::vector<cv::Point2d>& projected, cv::Size wide_size) {
  const double area = polygon_area(projected);
  // Written as a negation so that a NaN area is refused too.
  if (!(area > 1e-6)) return 0.0;
  std::vector<cv::Point2f> quadrilateral(projected.begin(), projected.end());
  // The intersection below is defined for convex shapes only; a folded or dented projection counts
  // as not visible.
  if (!cv::isContourConvex(quadrilateral)) return 0.0;
  const float right = static_cast<float>(wide_size.width - 1);
  const float bottom = static_cast<float>(wide_size.height - 1);
  const std::vector<cv::Point2f> canvas{{0.0f, 0.0f}, {right, 0.0f}, {right, bottom}, {0.0f, bottom}};
  try {
    std::vector<cv::Point2f> intersection;
    const float shared = cv::intersectConvexConvex(quadrilateral, canvas, intersection, true);
    if (!std::isfinite(shared) || shared < 0.0f) return 0.0;
    return shared / area;
  } catch (const cv::Exception&) {
    return 0.0;
  }
}

// Stops at the first rung that agrees with an earlier one, so later, larger rungs are often never
// computed. Invalid images or options are checked before any matching.
AlignmentResult structural_feature_fallback(const cv::Mat& clean, const cv::Mat& wide, const MatchOptions& options) {
  require_bgr_image(clean, "clean");
  require_bgr_image(wide, "wide");
  require_match_options(options);
  const double ratio = fallback_ratio(options.ratio);
  const std::vector<LadderRung> ladder = feature_resolution_ladder(clean.size(), wide.size(), options.max_work_dim);

  std::vector<Candidate> candidates;
  std::vector<int> tried;
  for (const LadderRung& rung : ladder) {
    tried.push_back(rung.resolution);
    std::optional<Candidate> fresh = structural_candidate(clean, wide, rung, ratio, options);
    if (!fresh) continue;
    // Points at `fresh` or into `candidates`. It stays valid because nothing is moved or appended
    // before accepted() has copied the choice.
    const Candidate* selected = &*fresh;
    double selected_score = fresh->score();
    std::optional<double> consensus_error;
    for (const Candidate& earlier : candidates) {
      const double agreement = candidate_agreement(fresh->projected, earlier.projected, wide.size());
      if (agreement > AGREEMENT_LIMIT) continue;
      // Records the closest agreement, while `selected` is the best scorer among the agreeing
      // candidates, so the two may come from different earlier rungs.
      consensus_error = consensus_error ? std::min(*consensus_error, agreement) : agreement;
      if (earlier.score() > selected_score) {
        selected = &earlier;
        selected_score = earlier.score();
      }
    }
    if (consensus_error) return accepted(*selected, clean, wide, ratio, tried, consensus_error);
    candidates.push_back(std::move(*fresh));
  }

  // These limits are stricter than the ones a candidate has already passed, as no second rung
  // confirms it. Two or more candidates that disagree are refused however strong they are.
  if (candidates.size() == 1) {
    const Candidate& lone = candidates.front();
    if (lone.inliers >= 12 && lone.inlier_ratio >= 0.25 && lone.source_coverage >= 0.05 &&
        lone.destination_coverage >= 0.01) {
      return accepted(lone, clean, wide, ratio, tried, std::nullopt);
    }
  }
  const std::string rungs = fmt::format("[{}]", fmt::join(tried, ", "));
  // Without any candidate there are no point pairs to pass on, so this error is the plain kind.
  if (candidates.empty()) {
    throw RuntimeError(fmt::format(
        "Structural alignment found no geometrically distributed candidate across the bounded resolution ladder "
        "{}. Use Alignment Rescue or Alignment Anchors.",
        rungs));
  }
  const Candidate* best = &candidates.front();
  for (const Candidate& candidate : candidates) {
    if (candidate.score() > best->score()) best = &candidate;
  }
  // Carries the best candidate's inlier pairs, so a caller that catches it has a starting point
  // for a rescue.
  throw AlignmentRescueError(
      fmt::format("Structural alignment did not repeat consistently across the bounded resolution ladder {}. Best "
                  "candidate: {} inliers from {} mutual matches, {:.1f}% source coverage. Use Alignment Rescue or "
                  "Alignment Anchors.",
                  rungs, best->inliers, best->matches, best->source_coverage * 100.0),
      candidate_rescue_pairs(*best, clean.size(), wide.size()));
}

}  // namespace tessary::imaging::internal
