/*
 * Bends a placed image so that chosen points move to their destinations. Pairs are filtered first;
 * the survivors raise blurred discs that widen the validity edge band into a gate, and the anchor
 * warp works through that gate. With too few pairs the image stays as it was, though a weight is
 * still returned. An optional edge warp then runs on whatever the pair step produced, and a debug
 * record gathers the outcome along the way.
 */
#include "imaging/manual_warp.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "imaging/anchor_warp.hpp"
#include "imaging/internal/array_checks.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging {

const char* manual_warp_reason_text(ManualWarpReason reason) noexcept {
  switch (reason) {
    case ManualWarpReason::no_pairs: return "no_pairs";
    case ManualWarpReason::need_at_least_4_pairs: return "need_at_least_4_pairs";
    case ManualWarpReason::ok: return "ok";
  }
  // Reached only for a value outside the enumerators; the switch has no default, so compilers can
  // warn when a new reason is not handled.
  return "no_pairs";
}

core::Json ManualWarpDebug::to_json() const {
  core::Json out = core::Json::object();
  out["applied"] = applied;
  out["pairs_total"] = pairs_total;
  out["pairs_used"] = pairs_used;
  core::Json list = core::Json::array();
  // Each exclusion becomes a two-element array such as [3, "outside_frame"], where the number
  // counts pairs from 1.
  for (const auto& [number, why] : excluded) list.push_back(core::Json::array({number, why}));
  out["excluded"] = std::move(list);
  out["max_shift"] = max_shift;
  out["mean_shift"] = mean_shift;
  out["reason"] = manual_warp_reason_text(reason);
  out["edge_after"] = edge_after;
  return out;
}

namespace {

constexpr std::size_t MINIMUM_PAIRS = 4;
// Pixels a moved point may lie outside the frame, exclusive: for a width of 100, x must be above
// -10 and below 110.
constexpr double FRAME_MARGIN = 10.0;

// Fills a disc of ones (pixel centres within `radius` of `centre`) clipped to
// the plane; any centre and radius are safe.
void fill_disc(cv::Mat& plane, const cv::Point2d& centre, double radius) {
  // Written as a negated comparison so that a NaN radius is refused too.
  if (!(radius >= 0.0)) return;
  const double top = std::max(0.0, std::ceil(centre.y - radius));
  const double bottom = std::min(plane.rows - 1.0, std::floor(centre.y + radius));
  for (double y = top; y <= bottom; y += 1.0) {
    const double dy = y - centre.y;
    // Half the chord at this row: with centre (10, 10) and radius 5, row 13 has dy 3 and half 4,
    // so columns 6 to 14 are filled.
    const double half = std::sqrt(std::max(0.0, radius * radius - dy * dy));
    const double left = std::max(0.0, std::ceil(centre.x - half));
    const double right = std::min(plane.cols - 1.0, std::floor(centre.x + half));
    float* row = plane.ptr<float>(static_cast<int>(y));
    for (double x = left; x <= right; x += 1.0) row[static_cast<int>(x)] = 1.0f;
  }
}

bool finite(const cv::Point2d& p) noexcept { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

ManualWarpResult manual_warp(const cv::Mat& placed, const cv::Mat& reference, const cv::Mat& validity,
                             const std::vector<cv::Point2d>& moved, const std::vector<cv::Point2d>& destination,
                             const ManualWarpOptions& options) {
  const cv::Mat image = internal::float_bgr_of(placed, "placed image");
  const cv::Mat wide = internal::float_bgr_of(reference, "reference");
  internal::require_size(wide, image.size(), "reference");
  internal::require_plane(validity, "validity");
  internal::require_size(validity, image.size(), "validity");

  const cv::Mat valid = internal::clamped_unit(validity);
  const cv::Mat band = edge_band_weight(valid, options.band);
  // Starts as a copy, which is what comes back when no warp runs.
  ManualWarpResult result{.image = image.clone(), .weight = cv::Mat(), .debug = {}};
  cv::Mat gate = band;
  const double strength = std::clamp(options.strength, 0.0, 1.0);

  // Empty lists or lists of unequal length skip this whole block, leaving the debug record at its
  // initial values.
  if (!moved.empty() && moved.size() == destination.size()) {
    ManualWarpDebug& debug = result.debug;
    debug.pairs_total = static_cast<int>(moved.size());
    std::vector<cv::Point2d> used_moved;
    std::vector<cv::Point2d> used_destination;
    std::vector<double> shifts;
    for (std::size_t i = 0; i < moved.size(); ++i) {
      const cv::Point2d& from = moved[i];
      const double shift = cv::norm(destination[i] - from);
      // Only the moved point is tested against the frame; the destination is bounded through the
      // shift limit below.
      const bool inside = finite(from) && -FRAME_MARGIN < from.x && from.x < image.cols + FRAME_MARGIN &&
                          -FRAME_MARGIN < from.y && from.y < image.rows + FRAME_MARGIN;
      if (!inside) {
        debug.excluded.emplace_back(static_cast<int>(i) + 1, "outside_frame");
      } else if (!(shift <= options.max_pair_shift)) {
        // The negated test also catches NaN and infinite shifts, which have no integer form and so
        // get a fixed text. With a limit of 200, a shift of 250.4 reads "shift_250px_over_limit".
        debug.excluded.emplace_back(
            static_cast<int>(i) + 1,
            std::isfinite(shift) ? fmt::format("shift_{}px_over_limit", static_cast<long long>(round_half_even(shift)))
                                 : std::string("shift_infpx_over_limit"));
      } else {
        // The three lists grow together, so one index names the same pair in all of them.
        used_moved.push_back(from);
        used_destination.push_back(destination[i]);
        shifts.push_back(shift);
      }
    }
    debug.pairs_used = static_cast<int>(used_moved.size());
    if (used_moved.size() >= MINIMUM_PAIRS) {
      // Bumps around both ends of every pair, so that anchors placed inside
      // the band still bite.
      cv::Mat bumps = cv::Mat::zeros(image.size(), CV_32FC1);
      for (std::size_t i = 0; i < used_moved.size(); ++i) {
        // Without a set radius, a shift of 30 gives max(60, 45) = 60 and a shift of 100 gives 150,
        // so long moves get wider discs.
        const double radius =
            round_half_even(options.bump_radius > 0.0 ? options.bump_radius : std::max(60.0, 1.5 * shifts[i]));
        fill_disc(bumps, {round_half_even(used_moved[i].x), round_half_even(used_moved[i].y)}, radius);
        fill_disc(bumps, {round_half_even(used_destination[i].x), round_half_even(used_destination[i].y)}, radius);
      }
      // The blur ignores the shifts: sigma is 30 when no radius is set, and a radius of 10 gives
      // the floor of 8.
      const double sigma = std::max(8.0, 0.5 * (options.bump_radius > 0.0 ? options.bump_radius : 60.0));
      bumps = gaussian_blur_sigma(bumps, sigma);
      double peak = 0.0;
      cv::minMaxLoc(bumps, nullptr, &peak);
      // Blurring lowers small discs, so the peak is brought back to 1; the guard avoids dividing
      // by zero when no disc touches the frame.
      if (peak > 1e-6) bumps /= peak;
      bumps = internal::clamped_unit(bumps);
      gate = band.clone();
      for (int y = 0; y < gate.rows; ++y) {
        const float* b = bumps.ptr<float>(y);
        const float* v = valid.ptr<float>(y);
        float* g = gate.ptr<float>(y);
        // Bumps can raise the band but not lower it, and count only where validity exceeds 0.5:
        // band 0.2 and bump 0.7 give 0.7 there, 0.2 elsewhere.
        for (int x = 0; x < gate.cols; ++x) g[x] = std::clamp(std::max(g[x], v[x] > 0.5f ? b[x] : 0.0f), 0.0f, 1.0f);
      }
      const double stiffness = std::clamp(options.stiffness, 1.0, 100.0);
      // The anchor limit stays above the number of pairs: 6 pairs with stiffness 10 give 24.
      result.image = anchor_warp(image, used_moved, used_destination, gate,
                                 {.strength = strength,
                                  .smooth = stiffness,
                                  .max_anchors = static_cast<double>(used_moved.size()) + stiffness + 8.0});
      debug.applied = true;
      debug.reason = ManualWarpReason::ok;
      // At least four shifts exist here, so the maximum and the division below are well defined.
      debug.max_shift = *std::max_element(shifts.begin(), shifts.end());
      double total = 0.0;
      for (const double s : shifts) total += s;
      debug.mean_shift = total / static_cast<double>(shifts.size());
    } else {
      debug.reason = ManualWarpReason::need_at_least_4_pairs;
    }
  }

  // Computed outside the pair step, so without a pair warp the weight is the plain edge band times
  // the strength.
  result.weight = gate * strength;
  if (options.edge_polish == EdgePolish::after_pairs) {
    // Must follow the pair warp, because it takes that result as its input.
    EdgeWarpResult edge = edge_warp(result.image, wide, validity, cv::Mat(),
                                    {.band = options.band,
                                     .strength = options.strength,
                                     .moved_points = options.edge_moved_points,
                                     .destination_points = options.edge_destination_points});
    result.image = std::move(edge.image);
    // The per-pixel maximum keeps areas touched by either warp in the weight.
    result.weight = cv::max(result.weight, edge.weight);
    result.debug.edge_after = true;
  }
  return result;
}

}  // namespace tessary::imaging
