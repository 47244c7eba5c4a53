/*
 * Bends a placed image locally so that it lines up with a reference where the two overlap.
 * `corner_warp` sets eight handles around the overlap's box and measures a shift at each in two
 * ways: from the residuals of matched feature points and by correlating gray patches. Both are
 * fused by score, and the reliable handles go to `anchor_warp` as anchors with their targets.
 * Every exit before that returns an unwarped copy, with the reason in the debug record.
 */
#include "imaging/corner_warp.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/anchor_warp.hpp"
#include "imaging/internal/array_checks.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/warp_fields.hpp"

namespace tessary::imaging {

namespace {

constexpr int MINIMUM_PATCH = 24;
// In gray levels. The normalised correlation divides by the patch's own variation, so on a nearly
// flat patch the score would mostly reflect noise.
constexpr double MINIMUM_PATCH_DEVIATION = 5.0;
// Lower than `PATCH_SCORE`, so a match scoring 0.35 is returned by `estimate_local_shift` but not
// used by `corner_warp`.
constexpr double MINIMUM_MATCH_SCORE = 0.28;

}  // namespace

// Cuts a patch around `centre` from the source and slides it over a larger window of the
// reference; the best placement, relative to where the patch was cut, is the shift. Nothing is
// returned for a centre that is not finite, a patch too small or too flat, or a weak best score.
// Sizes and types that do not fit throw instead.
std::optional<LocalShift> estimate_local_shift(const cv::Mat& source_gray, const cv::Mat& reference_gray,
                                               cv::Point2d centre, const LocalShiftOptions& options) {
  if (source_gray.type() != CV_8UC1 || reference_gray.type() != CV_8UC1) {
    throw ValueError("patch matching needs 8-bit grays");
  }
  internal::require_size(reference_gray, source_gray.size(), "reference gray");
  if (!std::isfinite(centre.x) || !std::isfinite(centre.y)) return std::nullopt;
  const auto bound = [](double value, int low, int high) {
    if (std::isnan(value)) return low;
    // Clamped while still a double, so huge or infinite values cannot overflow the cast to int.
    // NaN, which `clamp` would pass through, has already become the low bound.
    return static_cast<int>(std::clamp(std::trunc(value), static_cast<double>(low), static_cast<double>(high)));
  };
  const int width = source_gray.cols;
  const int height = source_gray.rows;
  const int x0 = bound(centre.x - options.patch_radius, 0, width);
  const int x1 = bound(centre.x + options.patch_radius, 0, width);
  const int y0 = bound(centre.y - options.patch_radius, 0, height);
  const int y1 = bound(centre.y + options.patch_radius, 0, height);
  // The border clips the patch instead of moving it. With a radius of 22, a centre at x = 5 leaves
  // columns 0 to 26, which is 27 and enough; a centre at x = 0 leaves 22 and gives no shift.
  if (x1 - x0 < MINIMUM_PATCH || y1 - y0 < MINIMUM_PATCH) return std::nullopt;
  const cv::Rect patch_box(x0, y0, x1 - x0, y1 - y0);
  const cv::Mat patch = source_gray(patch_box);
  cv::Scalar mean;
  cv::Scalar deviation;
  cv::meanStdDev(patch, mean, deviation);
  if (deviation[0] < MINIMUM_PATCH_DEVIATION) return std::nullopt;

  // Growing by more than the longer image side adds nothing, and the cap keeps the sums below from
  // overflowing.
  const int grow = bound(options.search_radius, 0, std::max(width, height));
  const int sx0 = std::max(0, x0 - grow);
  const int sy0 = std::max(0, y0 - grow);
  const int sx1 = std::min(width, x1 + grow);
  const int sy1 = std::min(height, y1 + grow);
  if (sx1 - sx0 < patch_box.width || sy1 - sy0 < patch_box.height) return std::nullopt;
  cv::Mat scores;
  // Cell (0, 0) of the scores stands for the patch laid at (sx0, sy0). For a patch cut at x0 = 100
  // and grown by 20, sx0 is 80, so a peak in column 25 means a shift of 80 + 25 - 100 = 5.
  cv::matchTemplate(reference_gray(cv::Rect(sx0, sy0, sx1 - sx0, sy1 - sy0)), patch, scores, cv::TM_CCOEFF_NORMED);
  double best = 0.0;
  cv::Point at;
  cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
  // The negated comparison rejects a NaN score too.
  if (!(best >= MINIMUM_MATCH_SCORE)) return std::nullopt;
  // Measured from the patch's own window, so identical images give no shift
  // also where the window is clipped by the border or the point lies between
  // pixels.
  return LocalShift{cv::Point2f(static_cast<float>(sx0 + at.x - x0), static_cast<float>(sy0 + at.y - y0)),
                    static_cast<float>(best)};
}

namespace {

constexpr std::size_t MINIMUM_RESIDUALS = 6;
constexpr std::size_t NEAREST_RESIDUALS = 28;
constexpr std::size_t MINIMUM_SUPPORT = 3;

bool finite(const cv::Point2d& p) noexcept { return std::isfinite(p.x) && std::isfinite(p.y); }

// Shortens a shift to `limit` and keeps its direction: (30, 40) limited to 25 becomes (15, 20). A
// zero shift skips the division as long as the limit is not negative.
cv::Point2d limited(cv::Point2d shift, double limit) {
  const double length = std::hypot(shift.x, shift.y);
  return length > limit ? shift * (limit / length) : shift;
}

}  // namespace

// Estimates each handle's shift as a robust local average of the residuals (destination minus
// moved): usable points are filtered once, then each handle takes its nearest ones, drops outliers
// around their median and averages the rest by distance. Results stay in the order of `handles`; a
// handle with too little support keeps a zero shift and a score of 0. The tag describes the whole
// call, so it can read "feature_residuals" even when no handle found support.
HandleShifts feature_handle_shifts(const std::vector<cv::Point2d>& moved, const std::vector<cv::Point2d>& destination,
                                   const cv::Mat& valid, const std::vector<cv::Point2d>& handles, double max_shift,
                                   double radius) {
  HandleShifts out{.shifts = std::vector<cv::Point2f>(handles.size(), cv::Point2f(0, 0)),
                   .scores = std::vector<double>(handles.size(), 0.0),
                   .tag = ""};
  if (moved.empty() || destination.empty()) {
    out.tag = "no_feature_residuals";
    return out;
  }
  if (moved.size() < MINIMUM_RESIDUALS || moved.size() != destination.size()) {
    out.tag = "not_enough_feature_residuals";
    return out;
  }
  std::vector<cv::Point2d> points;
  std::vector<cv::Point2d> residuals;
  for (std::size_t i = 0; i < moved.size(); ++i) {
    if (!finite(moved[i]) || valid.empty()) continue;
    // Points lying outside the image are tested at the nearest border pixel, which also keeps the
    // lookup in `valid` within bounds.
    const int x = std::clamp(round_to_int(moved[i].x), 0, valid.cols - 1);
    const int y = std::clamp(round_to_int(moved[i].y), 0, valid.rows - 1);
    const cv::Point2d residual = destination[i] - moved[i];
    const double length = std::hypot(residual.x, residual.y);
    // Residuals somewhat longer than the limit still count as evidence: with `max_shift` 40,
    // lengths below 70 enter, and only the final average is cut to 40. The finite test also
    // catches a destination that is not finite.
    if (valid.at<float>(y, x) > 0.2f && std::isfinite(length) && length < 1.75 * max_shift) {
      points.push_back(moved[i]);
      residuals.push_back(residual);
    }
  }
  if (points.size() < MINIMUM_RESIDUALS) {
    out.tag = "not_enough_valid_feature_residuals";
    return out;
  }
  out.tag = "feature_residuals";
  // The floor keeps the divisions by `reach` below away from zero for a tiny radius.
  const double reach = std::max(radius, 24.0);
  for (std::size_t h = 0; h < handles.size(); ++h) {
    std::vector<std::size_t> order(points.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<double> distance(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) distance[i] = cv::norm(points[i] - handles[h]);
    // A stable sort keeps input order among equal distances, so the choice of the nearest points
    // is repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return distance[a] < distance[b]; });
    order.resize(std::min(order.size(), NEAREST_RESIDUALS));
    // Applied after the cut to the nearest 28, so fewer may remain. With a reach of 100, points
    // beyond 135 are dropped, as is any whose distance is NaN.
    std::erase_if(order, [&](std::size_t i) { return !(distance[i] <= 1.35 * reach); });
    if (order.size() < MINIMUM_SUPPORT) continue;

    std::vector<double> xs;
    std::vector<double> ys;
    for (const std::size_t i : order) {
      xs.push_back(residuals[i].x);
      ys.push_back(residuals[i].y);
    }
    // The medians are taken per axis, so a few wild matches barely move this centre, though it
    // need not equal any actual residual.
    const cv::Point2d middle(median(xs), median(ys));
    std::vector<double> deviation;
    for (const std::size_t i : order) deviation.push_back(cv::norm(residuals[i] - middle));
    const double mad = median(deviation) + 1e-6;
    // The floor of 8 pixels matters when residuals agree closely: a `mad` of 2 would cut at 5.5
    // and discard usable points, so 8 applies, while a `mad` of 4 cuts at 11.
    const double cut = std::max(8.0, 2.75 * mad);
    std::vector<std::size_t> robust;
    for (std::size_t k = 0; k < order.size(); ++k) {
      // `deviation` is indexed by position in `order`, whereas `distance` and `residuals` are
      // indexed by point; mixing the two would pair values of different points.
      if (deviation[k] <= cut) robust.push_back(order[k]);
    }
    if (robust.size() < MINIMUM_SUPPORT) continue;

    double weight_sum = 0.0;
    cv::Point2d shift(0, 0);
    double nearest = distance[robust.front()];
    for (const std::size_t i : robust) {
      // The weight is 1 at the handle and about 0.17 at `reach`. Since points end at 1.35 times
      // `reach`, the weights cannot fade to zero and the sum is safe to divide by.
      const double w = std::exp(-1.8 * std::pow(distance[i] / reach, 2.0));
      weight_sum += w;
      shift += residuals[i] * w;
      nearest = std::min(nearest, distance[i]);
    }
    shift = limited(shift * (1.0 / weight_sum), max_shift);
    const double proximity = std::exp(-std::pow(nearest / reach, 2.0));
    const double count = std::clamp(static_cast<double>(robust.size()) / 10.0, 0.0, 1.0);
    const double agreement = std::clamp(1.0 - mad / std::max(0.35 * max_shift, 1.0), 0.0, 1.0);
    out.shifts[h] = cv::Point2f(static_cast<float>(shift.x), static_cast<float>(shift.y));
    // The factors sum to 1 and each term is within 0..1, so the score is too. With the nearest
    // point at half the reach (0.78), 5 supporters (0.5) and a `mad` of 3.5 at `max_shift` 40
    // (0.75), it is about 0.35 + 0.175 + 0.15 = 0.68.
    out.scores[h] = 0.45 * proximity + 0.35 * count + 0.2 * agreement;
  }
  return out;
}

const char* corner_warp_reason_text(CornerWarpReason reason) noexcept {
  switch (reason) {
    case CornerWarpReason::unknown: return "unknown";
    case CornerWarpReason::not_enough_overlap: return "not_enough_overlap";
    case CornerWarpReason::overlap_too_small: return "overlap_too_small";
    case CornerWarpReason::not_enough_reliable_handles: return "not_enough_reliable_handles";
    case CornerWarpReason::handles_found_but_shift_is_too_small: return "handles_found_but_shift_is_too_small";
    case CornerWarpReason::empty_warp_region: return "empty_warp_region";
    case CornerWarpReason::ok: return "ok";
  }
  return "unknown";
}

// The keys depend on how far the warp got: `bbox` appears once the overlap's box is known, and the
// lists per handle only after all handles were measured. Readers must expect them to be absent
// after an early exit.
core::Json CornerWarpDebug::to_json() const {
  core::Json out = core::Json::object();
  out["applied"] = applied;
  out["reason"] = corner_warp_reason_text(reason);
  out["good"] = good;
  out["total"] = total;
  out["source"] = source;
  if (bbox) out["bbox"] = core::Json::array({(*bbox)[0], (*bbox)[1], (*bbox)[2], (*bbox)[3]});
  if (measured) {
    const auto pairs = [](const std::vector<cv::Point2d>& points) {
      core::Json list = core::Json::array();
      for (const cv::Point2d& p : points) list.push_back(core::Json::array({p.x, p.y}));
      return list;
    };
    out["scores"] = scores;
    out["pts"] = pairs(pts);
    out["shifts"] = pairs(shifts);
    out["sources"] = sources;
  }
  return out;
}

namespace {

constexpr int MINIMUM_OVERLAP = 100;
constexpr int MINIMUM_BOX = 40;
// Both a feature candidate's entry limit and the final test on a handle. As a handle's score is
// the best of its candidates, and patches must reach the higher `PATCH_SCORE`, any handle with a
// candidate counts as good.
constexpr double RELIABLE_SCORE = 0.28;
constexpr double PATCH_SCORE = 0.42;
// The anchor warp bends through four anchors or more; fewer handles cannot
// move anything, so they are not reported as a warp.
constexpr int MINIMUM_GOOD_HANDLES = 4;

// The first and last index along an axis where the overlap has a pixel.
std::pair<int, int> extent(const cv::Mat& overlap, int dimension) {
  cv::Mat any;
  // Dimension 0 collapses the rows and leaves one entry per column, giving the x extent; dimension
  // 1 gives the y extent. Indexing with a single number works for either shape.
  cv::reduce(overlap, any, dimension, cv::REDUCE_MAX);
  const int count = static_cast<int>(any.total());
  int first = -1;
  int last = -1;
  for (int i = 0; i < count; ++i) {
    if (any.at<std::uint8_t>(i) != 0) {
      if (first < 0) first = i;
      last = i;
    }
  }
  return {first, last};
}

}  // namespace

// The result starts as a copy of the image, so each early return only has to set a reason. The
// order of the checks is part of the outcome: the first one that fails names the reason.
CornerWarpResult corner_warp(const cv::Mat& placed, const cv::Mat& reference, const cv::Mat& region,
                             const cv::Mat& validity, const CornerWarpOptions& options) {
  const cv::Mat image = internal::float_bgr_of(placed, "placed image");
  const cv::Mat wide = internal::float_bgr_of(reference, "reference");
  internal::require_size(wide, image.size(), "reference");
  internal::require_plane(region, "region");
  internal::require_size(region, image.size(), "region");
  internal::require_plane(validity, "validity");
  internal::require_size(validity, image.size(), "validity");

  CornerWarpResult result{.image = image.clone(), .debug = {}};
  CornerWarpDebug& debug = result.debug;
  const cv::Mat valid = internal::clamped_unit(validity);
  const cv::Mat overlap = internal::above(valid, 0.25);
  if (valid.empty() || cv::countNonZero(overlap) < MINIMUM_OVERLAP) {
    debug.reason = CornerWarpReason::not_enough_overlap;
    return result;
  }
  // Neither extent can be the -1 pair here, because the overlap was just found to have at least
  // 100 pixels.
  const auto [x0, x1] = extent(overlap, 0);
  const auto [y0, y1] = extent(overlap, 1);
  debug.bbox = std::array<int, 4>{x0, y0, x1, y1};
  // The ends are inclusive indices, so this is one less than the number of columns: 10 to 50 gives
  // 40, which is just enough.
  const int bw = x1 - x0;
  const int bh = y1 - y0;
  if (bw < MINIMUM_BOX || bh < MINIMUM_BOX) {
    debug.reason = CornerWarpReason::overlap_too_small;
    return result;
  }

  const double side = std::min(bw, bh);
  // A side of 600 gives 33. At the smallest box of 40 the inset is 18, still less than half the
  // side, so left, middle and right handles keep their order.
  const double inset = std::trunc(std::clamp(0.055 * side, 18.0, 90.0));
  const double mid_x = (x0 + x1) / 2.0;
  const double mid_y = (y0 + y1) / 2.0;
  // Three along the top, two at the sides, three along the bottom and none in the centre. The
  // debug lists follow this order.
  const std::vector<cv::Point2d> handles = {{x0 + inset, y0 + inset}, {mid_x, y0 + inset},     {x1 - inset, y0 + inset},
                                            {x0 + inset, mid_y},      {x1 - inset, mid_y},     {x0 + inset, y1 - inset},
                                            {mid_x, y1 - inset},      {x1 - inset, y1 - inset}};
  const double smooth = std::clamp(options.smooth, 1.0, 100.0);
  const double strength = std::clamp(options.strength, 0.0, 1.0);
  // Grows with the box and with smoothing: a side of 600 at smooth 50 gives 600 x 0.42 = 252,
  // while a side of 200 gives 84 and is raised to 90.
  const double radius = std::max(90.0, side * (0.22 + 0.004 * smooth));
  const HandleShifts features = feature_handle_shifts(options.moved_points, options.destination_points, valid, handles,
                                                      options.max_shift, radius);
  // The search widens with strength but stays within `max_shift`. For a `max_shift` of 40,
  // strength 0.5 searches 29 pixels, and strength 1 would give 44 and is held to 40; for 10, the
  // floor of 18 is overruled by the limit.
  const LocalShiftOptions patch{.patch_radius = std::trunc(std::clamp(0.075 * side, 22.0, 70.0)),
                                .search_radius = std::trunc(std::min(
                                    std::max(options.max_shift * (0.35 + 0.75 * strength), 18.0), options.max_shift))};
  const cv::Mat placed_gray = gray_levels(image);
  const cv::Mat reference_gray = gray_levels(wide);

  std::vector<cv::Point2d> anchors;
  std::vector<cv::Point2d> targets;
  double largest = 0.0;
  for (std::size_t h = 0; h < handles.size(); ++h) {
    struct Candidate {
      cv::Point2d shift;
      double score;
      const char* tag;
    };
    std::vector<Candidate> candidates;
    if (features.scores[h] >= RELIABLE_SCORE) {
      candidates.push_back({cv::Point2d(features.shifts[h]), features.scores[h], "feature"});
    }
    if (auto local = estimate_local_shift(placed_gray, reference_gray, handles[h], patch);
        local && local->score >= PATCH_SCORE) {
      candidates.push_back({cv::Point2d(local->shift), local->score, "patch"});
    }
    cv::Point2d shift(0, 0);
    double score = 0.0;
    std::string source = "none";
    if (!candidates.empty()) {
      double total = 0.0;
      source.clear();
      // Shifts are averaged by score, but the handle keeps the best score, not the mean. A feature
      // shift of (4, 0) at 0.45 and a patch shift of (10, 0) at 0.9 give (1.8 + 9) / 1.35 = 8 in
      // x, score 0.9 and source "feature+patch".
      for (const Candidate& c : candidates) {
        const double w = std::max(c.score, 1e-6);
        shift += c.shift * w;
        total += w;
        score = std::max(score, c.score);
        source += source.empty() ? c.tag : std::string("+") + c.tag;
      }
      shift = limited(shift * (1.0 / total), options.max_shift);
    }
    // Recorded for handles without a candidate as well, so the four lists stay aligned by handle.
    debug.scores.push_back(score);
    debug.pts.push_back(handles[h]);
    debug.shifts.push_back(shift);
    debug.sources.push_back(source);
    if (score >= RELIABLE_SCORE) {
      ++debug.good;
      anchors.push_back(handles[h]);
      targets.push_back(handles[h] + shift);
      largest = std::max(largest, cv::norm(shift));
    }
  }
  debug.total = static_cast<int>(handles.size());
  debug.source = features.tag;
  debug.measured = true;
  if (debug.good < MINIMUM_GOOD_HANDLES) {
    debug.reason = CornerWarpReason::not_enough_reliable_handles;
    return result;
  }
  // Decided by the largest shift alone, in pixels: one good handle moving by 0.4 is enough to go
  // on, while smaller moves would resample the image for hardly any change.
  if (largest < 0.35) {
    debug.reason = CornerWarpReason::handles_found_but_shift_is_too_small;
    return result;
  }
  // Multiplying by the validity after softening closes the gate again wherever the feathered edge
  // spread onto pixels with no valid content.
  const cv::Mat warp_region = soften_warp_gate(region, options.feather).mul(valid);
  double peak = 0.0;
  cv::minMaxLoc(warp_region, nullptr, &peak);
  if (peak <= 0.01) {
    debug.reason = CornerWarpReason::empty_warp_region;
    return result;
  }
  // With 4 to 8 good handles the anchor limit comes to 12 to 16, above the number passed, so it
  // does not cost any handle.
  result.image = anchor_warp(
      image, anchors, targets, warp_region,
      {.strength = strength, .smooth = smooth, .max_anchors = std::max(12.0, static_cast<double>(debug.good) + 8.0)});
  debug.applied = true;
  debug.reason = CornerWarpReason::ok;
  return result;
}

}  // namespace tessary::imaging
