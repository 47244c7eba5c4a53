// alignment_rescue.hpp — what an alignment failure hands back for a manual
// rescue: a few corresponding points of the clean and the wide image.
//
// When automatic alignment fails after it had found some consistent feature
// matches, the error carries up to six of them as rescue pairs, so the
// interface can seed manual alignment points instead of starting from nothing.
// Coordinates are fractions of their image's width and height (0..1).
//
// `AlignmentRescueError` is a `RuntimeError`: every handler of runtime errors
// takes it too. Pure functions and immutable values; any thread may use them.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <opencv2/core/mat.hpp>

#include "core/error.hpp"

namespace tessary::imaging {

// One correspondence: a clean point and the wide point it lands on, each as
// (x, y) divided by its image's width and height.
struct RescuePair {
  std::array<double, 2> main{};
  std::array<double, 2> stitching{};
  bool operator==(const RescuePair&) const = default;
};

// The most pairs a rescue set holds.
inline constexpr std::size_t MAX_RESCUE_PAIRS = 6;

// An alignment failure that carries rescue pairs (at most six; a longer list
// is cut to its first six).
class AlignmentRescueError : public RuntimeError {
 public:
  AlignmentRescueError(const std::string& message, std::vector<RescuePair> rescue_pairs);
  const char* kind() const noexcept override { return "AlignmentRescueError"; }
  const std::vector<RescuePair>& rescue_pairs() const noexcept { return rescue_pairs_; }

 private:
  std::vector<RescuePair> rescue_pairs_;
};

// Draws up to `limit` well-spread pairs from corresponding point lists (N x 2
// float or double arrays of clean and wide pixel coordinates, same N).
// Farthest-point sampling on the clean points normalised by (max(1, width),
// max(1, height)): first the point farthest from their centroid, then each
// time the remaining point whose distance to the nearest pick is largest (ties
// to the lowest index). The picks are ordered by normalised y, then x, and
// written as fractions of their image size clipped to 0..1. No points give an
// empty set.
std::vector<RescuePair> normalized_rescue_pairs(const cv::Mat& clean_points, const cv::Mat& wide_points,
                                                cv::Size clean_size, cv::Size wide_size,
                                                std::size_t limit = MAX_RESCUE_PAIRS);

// The rescue set of any error, safe to write as JSON: the error's pairs when
// it is an `AlignmentRescueError`, each coordinate clipped to 0..1 and any
// pair with a non-finite coordinate dropped. Null when the error carries no
// pairs or none survive.
std::optional<std::vector<RescuePair>> alignment_rescue_payload(const std::exception& error);

// {"pairs": [{"main": [x, y], "stitching": [x, y]}, ...]}
nlohmann::ordered_json rescue_set_json(const std::vector<RescuePair>& pairs);

}  // namespace tessary::imaging
