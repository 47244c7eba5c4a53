/*
 * Computes the 3 x 3 matrix that carries positions in a clean image onto a wide one.
 * match_features checks its input, tries a whole-frame comparison when there is no mask, then
 * matches SIFT features, and turns to the structural fallback if that raises a RuntimeError; when
 * both fail, one error joins their messages and any rescue pairs. Features are matched on images
 * that may have been shrunk, so the matrix and inlier points are carried back to full resolution
 * before the matrix is validated. Each call to match_features that passes the input checks also
 * resets the calling thread's OpenCV random generator.
 */
#include "imaging/feature_alignment.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <opencv2/calib3d.hpp>  // cv::RANSAC
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "core/text_rules.hpp"
#include "imaging/internal/alignment_steps.hpp"
#include "imaging/internal/structural_alignment.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/opencv_features.hpp"

namespace tessary::imaging {

namespace internal {

namespace {

// The state OpenCV gives every thread's generator when the thread starts;
// FLANN's KD-trees shuffle with it.
constexpr std::uint64_t MATCHER_RANDOM_SEED = ~std::uint64_t{0};

// Used when a matrix is malformed or not finite. The text holds none of the words
// alignment_failure_kind looks for, so it is classed as unsolved.
constexpr const char* INVALID_TRANSFORM =
    "Automatic alignment produced an invalid transform. Use Alignment Anchors for this pair.";

// Scale 1 returns a header on the caller's pixels instead of a copy, so the result must not be
// written to.
cv::Mat resized_for_work(const cv::Mat& image, double scale) {
  if (scale == 1.0) return image;
  cv::Mat out;
  cv::resize(image, out, cv::Size(), scale, scale, cv::INTER_LINEAR);
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One row per point, x in column 0 and y in column 1, narrowed to float.
cv::Mat points_matrix(const std::vector<cv::Point2d>& points) {
  cv::Mat out(static_cast<int>(points.size()), 2, CV_32F);
  for (int i = 0; i < out.rows; ++i) {
    out.at<float>(i, 0) = static_cast<float>(points[i].x);
    out.at<float>(i, 1) = static_cast<float>(points[i].y);
  }
  return out;
}

// Pearson correlation of two equally sized grey float images in double
// precision (means removed first), 0 when either is flat.
double pearson_correlation(const cv::Mat& a, const cv::Mat& b) {
  // The loops below walk each image as one flat array, which is only valid without gaps between
  // rows.
  CV_Assert(a.isContinuous() && b.isContinuous() && a.type() == CV_32F && b.type() == CV_32F);
  const float* x = a.ptr<float>();
  const float* y = b.ptr<float>();
  const std::size_t count = a.total();
  double sum_x = 0.0;
  double sum_y = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    sum_x += x[i];
    sum_y += y[i];
  }
  const double mean_x = sum_x / static_cast<double>(count);
  const double mean_y = sum_y / static_cast<double>(count);
  double xx = 0.0;
  double yy = 0.0;
  double xy = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double dx = x[i] - mean_x;
    const double dy = y[i] - mean_y;
    xx += dx * dx;
    yy += dy * dy;
    xy += dx * dy;
  }
  const double norms = std::sqrt(xx) * std::sqrt(yy);
  // Written as a negated comparison so that NaN also ends in 0.
  if (!(norms > 1e-9)) return 0.0;
  return xy / norms;
}

}  // namespace

// Shoelace formula: the modulo closes the outline and the absolute value makes the winding
// direction irrelevant. A 4 x 3 rectangle sums to 24 and gives 12. The points must follow the
// outline in order; where it crosses itself the lobes cancel, so a folded quadrilateral measures
// small.
double polygon_area(const std::vector<cv::Point2d>& polygon) {
  double twice = 0.0;
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    const cv::Point2d& a = polygon[i];
    const cv::Point2d& b = polygon[(i + 1) % polygon.size()];
    twice += a.x * b.y - b.x * a.y;
  }
  return std::abs(twice) / 2.0;
}

void require_bgr_image(const cv::Mat& image, std::string_view name) {
  if (image.empty() || image.dims != 2 || image.type() != CV_8UC3) {
    throw ValueError(fmt::format("The {} image must be a non-empty 8-bit BGR array.", name));
  }
}

// The mask's size is not checked because keep_masked_features resizes it to the working image. The
// finiteness test comes first since NaN would pass the comparison with 0.
void require_match_options(const MatchOptions& options) {
  if (!options.align_mask.empty() && (options.align_mask.dims != 2 || options.align_mask.channels() != 1)) {
    throw ValueError("The alignment mask must be a single-channel array.");
  }
  if (!std::isfinite(options.ratio) || options.ratio <= 0.0) {
    throw ValueError("The match ratio must be a positive number.");
  }
  if (options.max_features < 0) throw ValueError("The feature budget must not be negative.");
}

void write_output_line(std::string text) {
  text.push_back('\n');
  // One call per line: stdio locks the stream for the whole call.
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushing makes progress lines appear at once even when stdout is a pipe or a file.
  std::fflush(stdout);
}

// Prints once per process; threads arriving during the first call wait until the line is written.
void announce_restore_core_build() {
  static std::once_flag announced;
  std::call_once(announced,
                 [] { write_output_line(fmt::format("[restore_core] loaded build: {}", RESTORE_CORE_BUILD)); });
}

// The mask discards features after detection, so a masked run asks for at least 16000 to have
// enough left: 8000 becomes 16000, while 20000 stays.
int sift_feature_budget(int max_features, bool has_mask) {
  return has_mask ? std::max(max_features, 16000) : max_features;
}

DetectedFeatures detect_sift_features(const cv::Mat& image, int budget) {
  DetectedFeatures out;
  sift_detect_and_compute(image, budget, out.keypoints, out.descriptors);
  return out;
}

// Enlarging an image twofold puts the centre of pixel x at 2x + 0.5, and halving that gives x +
// 0.25. Taking the quarter pixel off turns 10.25 back into 10, the pixel-centre convention
// work_scale_map relies on. The keypoints stored in the result keep their uncorrected positions.
cv::Point2f pixel_centred(const cv::KeyPoint& keypoint) {
  constexpr float ENLARGED_SEARCH_OFFSET = 0.25f;
  return keypoint.pt - cv::Point2f(ENLARGED_SEARCH_OFFSET, ENLARGED_SEARCH_OFFSET);
}

// Keeps the features whose pixel in the mask exceeds 0.5. The mask's values are converted without
// rescaling, so in an 8-bit mask a level of 1 already counts as inside.
DetectedFeatures keep_masked_features(const DetectedFeatures& features, const cv::Mat& align_mask, cv::Size work_size) {
  cv::Mat mask;
  align_mask.convertTo(mask, CV_32F);
  if (mask.size() != work_size) cv::resize(mask, mask, work_size, 0.0, 0.0, cv::INTER_LINEAR);
  DetectedFeatures kept;
  std::vector<int> rows;
  for (std::size_t i = 0; i < features.keypoints.size(); ++i) {
    const cv::Point2f& at = features.keypoints[i].pt;
    // Clamping keeps the lookup inside the mask for positions at or beyond the border.
    const int row = std::clamp(static_cast<int>(at.y), 0, work_size.height - 1);
    const int col = std::clamp(static_cast<int>(at.x), 0, work_size.width - 1);
    if (mask.at<float>(row, col) > 0.5f) {
      kept.keypoints.push_back(features.keypoints[i]);
      rows.push_back(static_cast<int>(i));
    }
  }
  // Descriptor rows are copied in the order the keypoints were kept, so row i still describes
  // keypoint i. The matcher returns row numbers that are later used to index the keypoints.
  if (!features.descriptors.empty()) {
    kept.descriptors.create(static_cast<int>(rows.size()), features.descriptors.cols, features.descriptors.type());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      features.descriptors.row(rows[i]).copyTo(kept.descriptors.row(static_cast<int>(i)));
    }
  }
  return kept;
}

// Maps full-resolution positions to the resized image with pixel centres at whole numbers. At
// scale 0.5 the shift is -0.25, so position 10 lands on 4.75; scaling alone would give 5 and bias
// the fit by a quarter pixel.
cv::Matx33d work_scale_map(double scale) {
  const double shift = (scale - 1.0) / 2.0;
  return {scale, 0.0, shift, 0.0, scale, shift, 0.0, 0.0, 1.0};
}

// Read from right to left: full clean to working clean, across with the fitted matrix, then
// working wide back to full wide. The bottom-right element need not be 1 afterwards;
// validate_automatic_transform normalises it.
cv::Matx33d full_resolution_transform(const cv::Matx33d& work_matrix, double clean_scale, double wide_scale) {
  return work_scale_map(wide_scale).inv() * work_matrix * work_scale_map(clean_scale);
}

// Undoes work_scale_map point by point: 4.75 at scale 0.5 becomes (4.75 + 0.25) / 0.5 = 10.
cv::Mat full_resolution_points(const std::vector<cv::Point2f>& points, double scale) {
  const double shift = (scale - 1.0) / 2.0;
  cv::Mat out(static_cast<int>(points.size()), 2, CV_32F);
  for (int i = 0; i < out.rows; ++i) {
    out.at<float>(i, 0) = static_cast<float>((points[i].x - shift) / scale);
    out.at<float>(i, 1) = static_cast<float>((points[i].y - shift) / scale);
  }
  return out;
}

// The area of the points' convex hull as a share of the image. Fewer than three points, or points
// on one line, give 0; points outside the image can push it above 1.
double point_coverage(const std::vector<cv::Point2d>& points, cv::Size image_size) {
  if (points.size() < 3) return 0.0;
  std::vector<cv::Point2f> as_float(points.begin(), points.end());
  std::vector<cv::Point2f> hull;
  cv::convexHull(as_float, hull);
  const double area = hull.size() < 3 ? 0.0 : std::abs(cv::contourArea(hull));
  const double image_area = std::max(1.0, static_cast<double>(image_size.width) * image_size.height);
  return area / image_area;
}

// Centres of the corner pixels, so a 100 x 50 image ends at (99, 49). They run around the outline,
// the order polygon_area needs.
std::vector<cv::Point2d> image_corners(cv::Size size) {
  const double right = size.width - 1.0;
  const double bottom = size.height - 1.0;
  return {{0.0, 0.0}, {right, 0.0}, {right, bottom}, {0.0, bottom}};
}

// A point whose third coordinate comes out as 0 yields infinite or NaN values here;
// validate_automatic_transform checks for them after projecting.
std::vector<cv::Point2d> project_points(const cv::Matx33d& matrix, const std::vector<cv::Point2d>& points) {
  std::vector<cv::Point2d> out;
  out.reserve(points.size());
  for (const cv::Point2d& p : points) {
    const cv::Vec3d h = matrix * cv::Vec3d(p.x, p.y, 1.0);
    out.emplace_back(h[0] / h[2], h[1] / h[2]);
  }
  return out;
}

// Recognises two pictures with the same framing, where the sizes alone determine the matrix. An
// empty result means the frames differ too much and sends the caller on to feature matching.
std::optional<AlignmentResult> registered_frame_transform(const cv::Mat& clean, const cv::Mat& wide) {
  const double clean_aspect = clean.cols / static_cast<double>(std::max(clean.rows, 1));
  const double wide_aspect = wide.cols / static_cast<double>(std::max(wide.rows, 1));
  // The difference is relative to the larger ratio: 1000 x 750 against 1000 x 745 gives about
  // 0.0067 and is turned away.
  const double aspect_error = std::abs(clean_aspect - wide_aspect) / std::max({clean_aspect, wide_aspect, 1e-9});
  if (aspect_error > 0.005) return std::nullopt;

  const double scale = std::min(1.0, 1024.0 / std::max({wide.rows, wide.cols, 1}));
  // Both images are brought to this one size, taken from the wide image, because the correlations
  // compare them pixel by pixel.
  const cv::Size analysis(std::max(1, round_to_int(wide.cols * scale)), std::max(1, round_to_int(wide.rows * scale)));
  // The blur grows with the analysis size, about 3.4 pixels for a long side of 1024, so coarse
  // structure counts and fine detail does not.
  const double sigma = std::max(1.0, std::max(analysis.width, analysis.height) / 300.0);
  auto surface = [&](const cv::Mat& image) {
    cv::Mat small;
    cv::Mat grey;
    cv::resize(image, small, analysis, 0.0, 0.0, cv::INTER_AREA);
    cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
    cv::GaussianBlur(grey, grey, cv::Size(0, 0), sigma);
    cv::Mat real;
    grey.convertTo(real, CV_32F);
    return real;
  };
  const cv::Mat clean_surface = surface(clean);
  const cv::Mat wide_surface = surface(wide);
  // The correlation alone turns most pairs away; the phase correlation (two
  // forward and one inverse transform) is only needed when it passes.
  const double correlation = pearson_correlation(clean_surface, wide_surface);
  // The negated form also turns away a NaN correlation.
  if (!(correlation >= 0.94)) return std::nullopt;
  double response = 0.0;
  const cv::Point2d shift = cv::phaseCorrelate(clean_surface, wide_surface, cv::noArray(), &response);
  // The shift is measured in analysis pixels: for a wide image of 4096 pixels shrunk to 1024, the
  // limit of 1.5 means 6 pixels at full size. It only decides acceptance and is reported, not
  // added to the matrix.
  if (!(response >= 0.15 && std::hypot(shift.x, shift.y) <= 1.5)) return std::nullopt;

  const double sx = wide.cols / static_cast<double>(std::max(clean.cols, 1));
  const double sy = wide.rows / static_cast<double>(std::max(clean.rows, 1));
  AlignmentResult result;
  // The pixel-centre mapping of work_scale_map with a separate scale per axis. From 1000 to 2000
  // columns, sx is 2 and the shift 0.5, so column 999 lands on 1998.5.
  result.matrix = cv::Matx33d(sx, 0.0, (sx - 1.0) / 2.0, 0.0, sy, (sy - 1.0) / 2.0, 0.0, 0.0, 1.0);
  AlignmentInfo& info = result.info;
  info.keypoints_clean = 0;
  info.keypoints_wide = 0;
  // No features were detected, so the four image corners and their projections serve as the
  // matches and inliers.
  info.good_matches = 4;
  info.inliers = 4;
  info.mode = AlignmentMode::registered;
  info.alignment_method = AlignmentMethod::registered_frame;
  info.alignment_confidence = correlation;
  info.registered = RegisteredFrameFacts{.phase_response = response, .phase_shift = {shift.x, shift.y}};
  const std::vector<cv::Point2d> corners = image_corners(clean.size());
  info.src_inliers = points_matrix(corners);
  info.dst_inliers = points_matrix(project_points(result.matrix, corners));
  cv::resize(clean, info.registered_clean, wide.size(), 0.0, 0.0, cv::INTER_AREA);
  info.registered_wide = wide;
  return result;
}

// Detects on the working images, filters matches by ratio, fits with RANSAC, then returns to full
// resolution for validation. Each stage throws when too little is left for the next.
AlignmentResult match_features_primary(const cv::Mat& clean, const cv::Mat& wide, const MatchOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  const double clean_scale = matching_work_scale(clean.size(), options.max_work_dim);
  const double wide_scale = matching_work_scale(wide.size(), options.max_work_dim);
  const cv::Mat clean_work = resized_for_work(clean, clean_scale);
  const cv::Mat wide_work = resized_for_work(wide, wide_scale);
  write_output_line(fmt::format("  [match_features] clean {}x{} -> {}x{}  |  wide {}x{} -> {}x{}", clean.cols,
                                clean.rows, clean_work.cols, clean_work.rows, wide.cols, wide.rows, wide_work.cols,
                                wide_work.rows));

  const bool has_mask = !options.align_mask.empty();
  const int budget = sift_feature_budget(options.max_features, has_mask);
  DetectedFeatures clean_features = detect_sift_features(clean_work, budget);
  const DetectedFeatures wide_features = detect_sift_features(wide_work, budget);
  write_output_line(fmt::format("  [match_features] keypoints: clean={} wide={}  ({:.1f}s)",
                                clean_features.keypoints.size(), wide_features.keypoints.size(), seconds_since(start)));
  // Checked before masking and matching, so the matcher is not handed an empty descriptor set from
  // either image.
  if (clean_features.descriptors.empty() || wide_features.descriptors.empty() || clean_features.keypoints.size() < 4 ||
      wide_features.keypoints.size() < 4) {
    throw RuntimeError("Not enough features detected to align the images.");
  }

  std::optional<std::int64_t> masked_count;
  if (has_mask) {
    // Only the clean side is masked; its remaining features are still compared with the whole wide
    // image.
    clean_features = keep_masked_features(clean_features, options.align_mask, clean_work.size());
    masked_count = static_cast<std::int64_t>(clean_features.keypoints.size());
    if (clean_features.keypoints.size() < 8) {
      throw RuntimeError(fmt::format(
          "Alignment mask left only {} usable keypoints. Try Whole image, Subject only, or a clean source with "
          "more visible environment.",
          clean_features.keypoints.size()));
    }
  }

  std::vector<std::vector<cv::DMatch>> neighbours;
  flann_knn_match(clean_features.descriptors, wide_features.descriptors, neighbours, 2);
  std::vector<cv::DMatch> good;
  for (const auto& pair : neighbours) {
    // A match counts only when its best distance is clearly below the second best. With ratio 0.75
    // and a runner-up at 220 the limit is 165: a distance of 150 is kept and 180 dropped. Without
    // a second neighbour there is nothing to compare, so the match is skipped.
    if (pair.size() >= 2 && pair[0].distance < options.ratio * pair[1].distance) good.push_back(pair[0]);
  }
  if (good.size() < 8) {
    throw RuntimeError(fmt::format(
        "Only {} reliable matches. The two images may not share enough overlapping content (try a higher match "
        "ratio, or a clean source that includes the surrounding environment).",
        good.size()));
  }

  std::vector<cv::Point2f> clean_points;
  std::vector<cv::Point2f> wide_points;
  for (const cv::DMatch& match : good) {
    // queryIdx counts rows of the masked set, so the keypoints must come from the same filtered
    // features as the descriptors.
    clean_points.push_back(pixel_centred(clean_features.keypoints[match.queryIdx]));
    wide_points.push_back(pixel_centred(wide_features.keypoints[match.trainIdx]));
  }
  cv::Mat flags;
  cv::Matx33d work_matrix;
  const bool affine = options.model == TransformModel::affine;
  if (affine) {
    // The tolerance of 5 is in working pixels of the wide image; at a scale of 0.5 it spans 10
    // pixels at full resolution.
    const cv::Mat fit = estimate_affine_partial_2d(clean_points, wide_points, flags, cv::RANSAC, 5.0);
    if (fit.empty()) throw RuntimeError("Could not solve an affine transform.");
    // The affine fit has two rows; adding 0, 0, 1 lets the later steps treat both models alike.
    work_matrix = cv::Matx33d(fit.at<double>(0, 0), fit.at<double>(0, 1), fit.at<double>(0, 2), fit.at<double>(1, 0),
                              fit.at<double>(1, 1), fit.at<double>(1, 2), 0.0, 0.0, 1.0);
  } else {
    const cv::Mat fit = find_homography(clean_points, wide_points, cv::RANSAC, 5.0, flags);
    if (fit.empty()) throw RuntimeError("Could not solve a perspective transform.");
    work_matrix = cv::Matx33d(fit.ptr<double>());
  }

  // One flag per entry of good, in the same order, while the inlier point lists hold only the
  // accepted pairs.
  std::vector<std::uint8_t> inlier_flags(good.size(), 0);
  std::vector<cv::Point2f> clean_inliers;
  std::vector<cv::Point2f> wide_inliers;
  for (std::size_t i = 0; i < good.size(); ++i) {
    if (flags.empty() || flags.at<std::uint8_t>(static_cast<int>(i)) == 0) continue;
    inlier_flags[i] = 1;
    clean_inliers.push_back(clean_points[i]);
    wide_inliers.push_back(wide_points[i]);
  }
  const int inliers = static_cast<int>(clean_inliers.size());

  AlignmentResult result;
  AlignmentInfo& info = result.info;
  // Filled before validation because a rejected matrix still needs these points for its rescue
  // pairs.
  info.src_inliers = full_resolution_points(clean_inliers, clean_scale);
  info.dst_inliers = full_resolution_points(wide_inliers, wide_scale);
  const cv::Matx33d full = full_resolution_transform(work_matrix, clean_scale, wide_scale);
  try {
    result.matrix =
        validate_automatic_transform(cv::Mat(full), clean.size(), wide.size(), inliers, static_cast<int>(good.size()));
  } catch (const RuntimeError& invalid) {
    // The matrix was refused, but the inlier pairs travel with the error so they remain available
    // as a starting point.
    throw AlignmentRescueError(invalid.what(),
                               normalized_rescue_pairs(info.src_inliers, info.dst_inliers, clean.size(), wide.size()));
  }

  // The counts are read before the vectors are moved out below; afterwards their sizes would no
  // longer be reliable. With a mask, the clean count covers only the keypoints kept.
  info.keypoints_clean = static_cast<std::int64_t>(clean_features.keypoints.size());
  info.keypoints_wide = static_cast<std::int64_t>(wide_features.keypoints.size());
  info.masked_keypoints_clean = masked_count;
  info.good_matches = static_cast<std::int64_t>(good.size());
  info.inliers = inliers;
  info.mode = affine ? AlignmentMode::affine : AlignmentMode::perspective;
  info.alignment_method = AlignmentMethod::sift_features;
  info.alignment_confidence = inliers / static_cast<double>(std::max<std::size_t>(1, good.size()));
  info.kp1 = std::move(clean_features.keypoints);
  info.kp2 = wide_features.keypoints;
  info.good = std::move(good);
  info.cs = clean_work;
  info.ws = wide_work;
  info.inl_mask = std::move(inlier_flags);
  return result;
}

// Pairs from the fallback take precedence, and the primary's are used only when it has none. The
// exception is returned rather than thrown, leaving the caller to raise it.
std::exception_ptr combined_alignment_failure(const std::exception& primary, const std::exception& fallback) {
  const std::string message = fmt::format("{} Structural fallback: {}", primary.what(), fallback.what());
  std::optional<std::vector<RescuePair>> pairs = alignment_rescue_payload(fallback);
  if (!pairs) pairs = alignment_rescue_payload(primary);
  if (pairs) return std::make_exception_ptr(AlignmentRescueError(message, std::move(*pairs)));
  return std::make_exception_ptr(RuntimeError(message));
}

}  // namespace internal

// Shrinks but never enlarges: 4000 x 3000 with a limit of 2000 gives 0.5, and an image already
// within the limit gives 1. Sizes and limits below 1 count as 1, which avoids dividing by zero.
double matching_work_scale(cv::Size size, int max_work_dim) {
  const double longest = std::max({size.height, size.width, 1});
  return std::min(1.0, std::max(1, max_work_dim) / longest);
}

// Accepts any single-channel 3 x 3 matrix and returns it in double precision with its bottom-right
// element scaled to 1. The matrix is then judged by where the clean image's corners land in the
// wide image.
cv::Matx33d validate_automatic_transform(const cv::Mat& matrix, cv::Size clean_size, cv::Size wide_size, int inliers,
                                         int matches) {
  if (matrix.dims != 2 || matrix.rows != 3 || matrix.cols != 3 || matrix.channels() != 1) {
    throw RuntimeError(internal::INVALID_TRANSFORM);
  }
  cv::Mat as_double;
  matrix.convertTo(as_double, CV_64F);
  cv::Matx33d m;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m(r, c) = as_double.at<double>(r, c);
  }
  for (const double value : m.val) {
    if (!std::isfinite(value)) throw RuntimeError(internal::INVALID_TRANSFORM);
  }
  // Dividing by a value this close to 0 would blow up every element, so it is refused before
  // normalising.
  if (!(std::abs(m(2, 2)) >= 1e-12)) throw RuntimeError(internal::INVALID_TRANSFORM);
  m = m * (1.0 / m(2, 2));

  const std::vector<cv::Point2d> projected = internal::project_points(m, internal::image_corners(clean_size));
  for (const cv::Point2d& p : projected) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) throw RuntimeError(internal::INVALID_TRANSFORM);
  }
  const double area = internal::polygon_area(projected);
  const double destination = std::max(1.0, static_cast<double>(wide_size.height) * wide_size.width);
  // For a 2000 x 1000 wide image the projected area must reach 200 square pixels; the floor of 16
  // takes over for very small images.
  if (area < std::max(16.0, destination * 0.0001)) {
    throw RuntimeError(fmt::format(
        "Automatic alignment collapsed the source geometry ({} inliers from {} matches). The images may already "
        "share framing; otherwise use Alignment Anchors.",
        inliers, matches));
  }
  // The upper limit for the same 2000 x 1000 image is 200 million square pixels.
  if (area > destination * 100.0) {
    throw RuntimeError(
        "Automatic alignment expanded the source beyond a usable range. Use Alignment Anchors for "
        "this pair.");
  }
  // 12 inliers from 150 matches give 0.08 and are refused. With no matches there is no share to
  // judge, and the test is skipped.
  if (matches >= 1 && inliers / static_cast<double>(matches) < 0.1) {
    throw RuntimeError(fmt::format(
        "Automatic alignment confidence is too low ({} inliers from {} matches). Use Alignment Anchors for this "
        "pair.",
        inliers, matches));
  }
  return m;
}

// Sorts a failure by words in its message, so rewording the errors above can change the result.
// The order matters: the collapse and low-confidence messages also contain "matches" and would be
// taken for insufficient features if that test came first.
AlignmentFailureKind alignment_failure_kind(std::string_view message) {
  const std::string lower = core::ascii_lower(message);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("collapsed")) return AlignmentFailureKind::collapsed_geometry;
  if (has("expanded")) return AlignmentFailureKind::expanded_geometry;
  if (has("confidence")) return AlignmentFailureKind::low_confidence;
  if (has("matches") || has("features")) return AlignmentFailureKind::insufficient_features;
  return AlignmentFailureKind::unsolved;
}

AlignmentResult match_features(const cv::Mat& clean, const cv::Mat& wide, const MatchOptions& options) {
  // These checks stay outside the try, so bad arguments reach the caller directly instead of
  // starting the fallback.
  internal::require_bgr_image(clean, "clean");
  internal::require_bgr_image(wide, "wide");
  internal::require_match_options(options);
  internal::announce_restore_core_build();
  // FLANN's trees shuffle with the calling thread's generator: start it from
  // one state so a result never depends on the thread or on earlier calls.
  cv::theRNG() = cv::RNG(internal::MATCHER_RANDOM_SEED);
  try {
    // The whole-frame comparison takes no account of a mask, so a masked request goes straight to
    // feature matching.
    if (options.align_mask.empty()) {
      if (auto registered = internal::registered_frame_transform(clean, wide)) return std::move(*registered);
    }
    return internal::match_features_primary(clean, wide, options);
  } catch (const RuntimeError& primary) {
    try {
      AlignmentResult rescued = internal::structural_feature_fallback(clean, wide, options);
      // The rescued result keeps the reason the feature path failed, derived from its message.
      rescued.info.alignment_primary_failure = alignment_failure_kind(primary.what());
      return rescued;
    } catch (const RuntimeError& fallback) {
      // Raised while both errors are still being handled, so the joint message can quote each of
      // them.
      std::rethrow_exception(internal::combined_alignment_failure(primary, fallback));
    }
  }
}

}  // namespace tessary::imaging
