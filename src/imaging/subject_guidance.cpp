/*
 * Turns a rough 8-bit paint mask into three inputs for extracting a subject, through three
 * functions that share no state and do not call one another. One scans the mask for its painted
 * extent and pads it, one picks separated points from a distance transform of the paint, and one
 * labels a candidate mask and keeps a single component. Without paint the first throws, the second
 * returns no points and the third decides by size and centrality.
 */
#include "imaging/subject_guidance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging {

PixelBounds guidance_bounds(const cv::Mat& guidance, double relative_margin, int min_margin) {
  TESSARY_ASSERT(guidance.type() == CV_8UC1, "guidance is an 8-bit plane");
  // Start values are inverted so that the first painted row sets them all; x1 still at -1 after
  // the scan means no paint.
  int x0 = guidance.cols, y0 = guidance.rows, x1 = -1, y1 = -1;
  for (int y = 0; y < guidance.rows; ++y) {
    const std::uint8_t* row = guidance.ptr<std::uint8_t>(y);
    int first = -1, last = -1;
    for (int x = 0; x < guidance.cols; ++x) {
      if (row[x] != 0) {
        if (first < 0) first = x;
        last = x;
      }
    }
    if (first < 0) continue;
    x0 = std::min(x0, first);
    x1 = std::max(x1, last);
    y0 = std::min(y0, y);
    y1 = y;
  }
  if (x1 < 0) throw ValueError("Paint roughly over the object before running this node.");
  // Ends become exclusive before the extents are measured. Paint on columns 10 to 29 gives x1 = 30
  // and an extent of 20; a margin of 0.25 asks for 5, the minimum of 8 wins, and the frame spans 2
  // to 38 where the image is wide enough.
  ++x1;
  ++y1;
  const double margin = std::max(0.0, relative_margin);
  const int pad_x = std::max(min_margin, static_cast<int>(round_half_even((x1 - x0) * margin)));
  const int pad_y = std::max(min_margin, static_cast<int>(round_half_even((y1 - y0) * margin)));
  return PixelBounds{.x0 = std::max(0, x0 - pad_x),
                     .y0 = std::max(0, y0 - pad_y),
                     .x1 = std::min(guidance.cols, x1 + pad_x),
                     .y1 = std::min(guidance.rows, y1 + pad_y)};
}

std::vector<GuidancePoint> guidance_points(const cv::Mat& guidance, int count) {
  TESSARY_ASSERT(guidance.type() == CV_8UC1, "guidance is an 8-bit plane");
  std::vector<GuidancePoint> points;
  if (guidance.empty()) return points;
  cv::Mat binary = guidance != 0;
  binary.setTo(1, binary);
  cv::Mat distance;
  cv::distanceTransform(binary, distance, cv::DIST_L2, cv::DIST_MASK_5);
  const int radius = std::max(4, round_to_int(0.035 * std::min(guidance.rows, guidance.cols)));
  const int wanted = std::max(1, std::min(16, count));
  for (int i = 0; i < wanted; ++i) {
    double best = 0.0;
    cv::Point at;
    cv::minMaxLoc(distance, nullptr, &best, nullptr, &at);
    if (best <= 0.0) break;
    points.push_back(GuidancePoint{.x = at.x, .y = at.y, .label = 1, .object_id = 0});
    // Blanks the distance map, not the paint, so the depths left still refer to the true paint
    // edge.
    cv::circle(distance, at, radius, cv::Scalar(0), cv::FILLED);
  }
  return points;
}

cv::Mat select_subject_component(const cv::Mat& candidates, const std::optional<cv::Mat>& guidance) {
  TESSARY_ASSERT(candidates.type() == CV_8UC1, "candidates are an 8-bit plane");
  TESSARY_ASSERT(!guidance || (guidance->type() == CV_8UC1 && guidance->size() == candidates.size()),
                 "guidance matches the candidates");
  cv::Mat labels, stats, centroids;
  const int count = cv::connectedComponentsWithStats(candidates, labels, stats, centroids, 8, CV_32S);
  cv::Mat chosen = cv::Mat::zeros(candidates.size(), CV_8UC1);
  if (count <= 1) return chosen;
  // One pass over the paint counts every component's overlap.
  std::vector<std::int64_t> overlap(static_cast<std::size_t>(count), 0);
  if (guidance) {
    for (int y = 0; y < labels.rows; ++y) {
      const std::int32_t* label = labels.ptr<std::int32_t>(y);
      const std::uint8_t* paint = guidance->ptr<std::uint8_t>(y);
      for (int x = 0; x < labels.cols; ++x) {
        // Paint over background lands in slot 0, which the scoring loop skips.
        if (paint[x] != 0) ++overlap[static_cast<std::size_t>(label[x])];
      }
    }
  }
  const double width = candidates.cols, height = candidates.rows;
  const double diagonal = std::max(std::hypot(width, height), 1.0);
  // One more than the largest possible area, so a single overlapping pixel outranks size: at 100 x
  // 100 it adds 10001, while area alone reaches 10000 at most.
  const double weight = width * height + 1.0;
  int winner = 1;
  double best = -1.0;
  for (int label = 1; label < count; ++label) {
    const double area = stats.at<std::int32_t>(label, cv::CC_STAT_AREA);
    const double d =
        std::hypot(centroids.at<double>(label, 0) - width / 2.0, centroids.at<double>(label, 1) - height / 2.0) /
        diagonal;
    const double score =
        static_cast<double>(overlap[static_cast<std::size_t>(label)]) * weight + area * (1.0 - std::min(d, 0.95));
    if (score > best) {
      best = score;
      winner = label;
    }
  }
  // Only the winner's bounding box can hold its pixels.
  const cv::Rect box(stats.at<std::int32_t>(winner, cv::CC_STAT_LEFT), stats.at<std::int32_t>(winner, cv::CC_STAT_TOP),
                     stats.at<std::int32_t>(winner, cv::CC_STAT_WIDTH),
                     stats.at<std::int32_t>(winner, cv::CC_STAT_HEIGHT));
  cv::Mat window = chosen(box);
  // The window shares its pixels with `chosen` and already has the size and type compare needs, so
  // the result is written in place as 255 and then turned into 1.
  cv::compare(labels(box), winner, window, cv::CMP_EQ);
  window.setTo(1, window);
  return chosen;
}

}  // namespace tessary::imaging
