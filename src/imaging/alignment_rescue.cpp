/*
 * Chooses a few well-spread correspondences, carries them on an exception and prepares them for
 * JSON. Pixel points are checked, scaled to fractions and sampled into pairs; the error type keeps
 * a capped copy, and the payload function recovers it from a general exception reference and
 * cleans it again. The pairs in the error may come from elsewhere than the sampler, which is why
 * cleaning is repeated on the way out.
 */
#include "imaging/alignment_rescue.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace tessary::imaging {

namespace {

std::vector<RescuePair> first_pairs(std::vector<RescuePair> pairs) {
  // Without the size test, resize would pad a shorter list with pairs of zeros.
  if (pairs.size() > MAX_RESCUE_PAIRS) pairs.resize(MAX_RESCUE_PAIRS);
  return pairs;
}

// Infinity is clipped to an end of the range, but NaN passes through std::clamp unchanged.
double clip_unit(double value) { return std::clamp(value, 0.0, 1.0); }

// Anything that is not double is read as float, so require_points must have accepted the array
// first.
cv::Point2d point_at(const cv::Mat& points, int row) {
  if (points.depth() == CV_64F) return {points.at<double>(row, 0), points.at<double>(row, 1)};
  return {points.at<float>(row, 0), points.at<float>(row, 1)};
}

void require_points(const cv::Mat& points) {
  // A default-constructed array has no dimensions and would fail the shape test, yet it is a valid
  // way to pass no points.
  if (points.empty()) return;
  if (points.dims != 2 || points.cols != 2 || points.channels() != 1 ||
      (points.depth() != CV_32F && points.depth() != CV_64F)) {
    throw ValueError("Rescue points must be an N x 2 float array.");
  }
}

}  // namespace

AlignmentRescueError::AlignmentRescueError(const std::string& message, std::vector<RescuePair> rescue_pairs)
    : RuntimeError(message), rescue_pairs_(first_pairs(std::move(rescue_pairs))) {}

std::vector<RescuePair> normalized_rescue_pairs(const cv::Mat& clean_points, const cv::Mat& wide_points,
                                                cv::Size clean_size, cv::Size wide_size, std::size_t limit) {
  require_points(clean_points);
  require_points(wide_points);
  const int count = clean_points.empty() ? 0 : clean_points.rows;
  // An empty clean list returns before the lengths are compared, whatever the wide list holds.
  if (count == 0) return {};
  if (wide_points.rows != count) throw ValueError("Rescue point lists must have the same length.");

  // The minimum of 1 avoids dividing by zero. Scaling by each side makes distances relative to the
  // image: 100 pixels count as 0.1 across a width of 1000 but 0.5 down a height of 200.
  const double clean_w = std::max(1, clean_size.width);
  const double clean_h = std::max(1, clean_size.height);
  std::vector<cv::Point2d> normalised(count);
  cv::Point2d centroid(0.0, 0.0);
  for (int i = 0; i < count; ++i) {
    const cv::Point2d p = point_at(clean_points, i);
    // Kept unclipped, so points outside the image keep their true distances during sampling.
    normalised[i] = {p.x / clean_w, p.y / clean_h};
    centroid += normalised[i];
  }
  centroid *= 1.0 / count;

  // Capping at the number of points ensures that the sampling loop never runs out of points not
  // yet taken. A limit of zero gives an empty result.
  const std::size_t wanted = std::min<std::size_t>(limit, static_cast<std::size_t>(count));
  std::vector<int> picks;
  picks.reserve(wanted);
  if (wanted > 0) {
    int first = 0;
    // Starting below zero lets a point win even at distance 0, as with a single point; the strict
    // comparison keeps the lowest index on ties.
    double farthest = -1.0;
    for (int i = 0; i < count; ++i) {
      const double distance = cv::norm(normalised[i] - centroid);
      if (distance > farthest) {
        farthest = distance;
        first = i;
      }
    }
    picks.push_back(first);
  }
  // Distance of every point to its nearest pick so far.
  std::vector<double> nearest(count, std::numeric_limits<double>::infinity());
  std::vector<bool> taken(count, false);
  // Each pass only measures against the latest pick, since nearest already covers the earlier
  // ones. For points at x = 0, 0.1, 0.5 and 1 on one row, the centroid is 0.4, so 1 is picked
  // first, then 0 at distance 1, then 0.5, whose nearest pick is 0.5 away against 0.1 for the
  // other.
  while (picks.size() < wanted) {
    const int last = picks.back();
    taken[last] = true;
    int best = -1;
    double best_distance = -1.0;
    for (int i = 0; i < count; ++i) {
      // Duplicates of a pick have distance 0, which still beats the starting -1, so without this
      // skip a taken point could be chosen again.
      if (taken[i]) continue;
      nearest[i] = std::min(nearest[i], cv::norm(normalised[i] - normalised[last]));
      if (nearest[i] > best_distance) {
        best_distance = nearest[i];
        best = i;
      }
    }
    picks.push_back(best);
  }
  // Replaces the order of picking with a top-to-bottom, left-to-right one; the stable sort leaves
  // coinciding points in the order they were picked.
  std::stable_sort(picks.begin(), picks.end(), [&](int a, int b) {
    if (normalised[a].y != normalised[b].y) return normalised[a].y < normalised[b].y;
    return normalised[a].x < normalised[b].x;
  });

  const double wide_w = std::max(1, wide_size.width);
  const double wide_h = std::max(1, wide_size.height);
  std::vector<RescuePair> pairs;
  pairs.reserve(picks.size());
  for (const int i : picks) {
    // The picks index rows of the input, so the same row gives the matching wide point.
    const cv::Point2d wide = point_at(wide_points, i);
    pairs.push_back({{clip_unit(normalised[i].x), clip_unit(normalised[i].y)},
                     {clip_unit(wide.x / wide_w), clip_unit(wide.y / wide_h)}});
  }
  return pairs;
}

std::optional<std::vector<RescuePair>> alignment_rescue_payload(const std::exception& error) {
  // The pointer form of dynamic_cast yields null for other error types instead of throwing.
  const auto* rescue = dynamic_cast<const AlignmentRescueError*>(&error);
  if (rescue == nullptr) return std::nullopt;
  std::vector<RescuePair> out;
  for (const RescuePair& pair : rescue->rescue_pairs()) {
    const bool finite = std::isfinite(pair.main[0]) && std::isfinite(pair.main[1]) &&
                        std::isfinite(pair.stitching[0]) && std::isfinite(pair.stitching[1]);
    // Must come before clipping, which would turn an infinite coordinate into a plausible 0 or 1.
    if (!finite) continue;
    out.push_back({{clip_unit(pair.main[0]), clip_unit(pair.main[1])},
                   {clip_unit(pair.stitching[0]), clip_unit(pair.stitching[1])}});
    if (out.size() == MAX_RESCUE_PAIRS) break;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

nlohmann::ordered_json rescue_set_json(const std::vector<RescuePair>& pairs) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const RescuePair& pair : pairs) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    // Each point becomes a two-element array, x before y.
    entry["main"] = {pair.main[0], pair.main[1]};
    entry["stitching"] = {pair.stitching[0], pair.stitching[1]};
    list.push_back(std::move(entry));
  }
  // An empty list still gives an object whose "pairs" is an empty array, so readers find the same
  // shape.
  nlohmann::ordered_json set = nlohmann::ordered_json::object();
  set["pairs"] = std::move(list);
  return set;
}

}  // namespace tessary::imaging
