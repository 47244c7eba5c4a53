#include "imaging/blends.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>  // cv::NORMAL_CLONE

#include "core/error.hpp"
#include "imaging/internal/array_checks.hpp"
#include "imaging/numeric_rules.hpp"
#include "imaging/opencv_features.hpp"

namespace tessary::imaging {

namespace {

void check_blend_inputs(const cv::Mat& foreground, const cv::Mat& background, const cv::Mat& mask) {
  internal::require_float_bgr(foreground, "foreground");
  internal::require_float_bgr(background, "background");
  internal::require_plane(mask, "mask");
  internal::require_size(background, foreground.size(), "background");
  internal::require_size(mask, foreground.size(), "mask");
}

// Runs `body(first_row, end_row)` over the rows of an image in parallel.
template <typename Body>
void for_rows(int rows, const Body& body) {
  cv::parallel_for_(cv::Range(0, rows), [&](const cv::Range& range) { body(range.start, range.end); });
}

// Which half of a band `add_band_half` adds.
enum class BandHalf {
  // out = (image - expanded) x m; with no expansion, image x m.
  foreground,
  // out += (image - expanded) x (1 - m); with no expansion, image x (1 - m).
  background,
};

// One half of a band of the blend, so that the two expansions of a band need
// not be held at once. Both halves together give, bit for bit,
// (fore - fore_up) x m + (back - back_up) x (1 - m).
void add_band_half(BandHalf half, const cv::Mat& image, const cv::Mat& expanded, const cv::Mat& mask, cv::Mat& out) {
  if (half == BandHalf::foreground) out.create(image.size(), CV_32FC3);
  const bool band = !expanded.empty();
  for_rows(image.rows, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      const float* v = image.ptr<float>(y);
      const float* e = band ? expanded.ptr<float>(y) : nullptr;
      const float* m = mask.ptr<float>(y);
      float* o = out.ptr<float>(y);
      for (int x = 0; x < image.cols; ++x) {
        const float w = half == BandHalf::foreground ? m[x] : 1.0f - m[x];
        for (int c = 0; c < 3; ++c) {
          const int i = 3 * x + c;
          const float level = band ? v[i] - e[i] : v[i];
          o[i] = half == BandHalf::foreground ? level * w : o[i] + level * w;
        }
      }
    }
  });
}

}  // namespace

int laplacian_blend_levels(cv::Size size, int levels) noexcept {
  const int side = std::min(size.width, size.height);
  const int allowed = side >= 1 ? static_cast<int>(std::floor(std::log2(static_cast<double>(side)))) - 2 : 0;
  return std::max(1, std::min(levels, allowed));
}

cv::Mat laplacian_blend(const cv::Mat& foreground, const cv::Mat& background, const cv::Mat& mask, int levels) {
  check_blend_inputs(foreground, background, mask);
  if (foreground.empty()) return foreground.clone();
  const int count = laplacian_blend_levels(foreground.size(), levels);

  // Gaussian pyramids; level 0 is the input itself.
  std::vector<cv::Mat> fore(count + 1);
  std::vector<cv::Mat> back(count + 1);
  std::vector<cv::Mat> weights(count + 1);
  fore[0] = foreground;
  back[0] = background;
  weights[0] = mask;
  for (int i = 0; i < count; ++i) {
    cv::pyrDown(fore[i], fore[i + 1]);
    cv::pyrDown(back[i], back[i + 1]);
    cv::pyrDown(weights[i], weights[i + 1]);
  }

  // Collapse from the coarsest band: each finer band is its own blend plus
  // the expansion of everything coarser. One full-size scratch image serves
  // each expansion in turn.
  cv::Mat result;
  add_band_half(BandHalf::foreground, fore[count], cv::Mat(), weights[count], result);
  add_band_half(BandHalf::background, back[count], cv::Mat(), weights[count], result);
  cv::Mat expanded;
  for (int i = count - 1; i >= 0; --i) {
    const cv::Size size = fore[i].size();
    cv::Mat band;
    cv::pyrUp(fore[i + 1], expanded, size);
    add_band_half(BandHalf::foreground, fore[i], expanded, weights[i], band);
    cv::pyrUp(back[i + 1], expanded, size);
    add_band_half(BandHalf::background, back[i], expanded, weights[i], band);
    fore[i + 1].release();
    back[i + 1].release();
    weights[i + 1].release();
    cv::pyrUp(result, expanded, size);
    const cv::Mat coarser = expanded;
    for_rows(size.height, [&](int begin, int end) {
      for (int y = begin; y < end; ++y) {
        const float* e = coarser.ptr<float>(y);
        float* o = band.ptr<float>(y);
        const int n = size.width * 3;
        if (i == 0) {
          for (int x = 0; x < n; ++x) o[x] = std::clamp(e[x] + o[x], 0.0f, 255.0f);
        } else {
          for (int x = 0; x < n; ++x) o[x] = e[x] + o[x];
        }
      }
    });
    result = band;
  }
  return result;
}

cv::Mat feather_blend(const cv::Mat& foreground, const cv::Mat& background, const cv::Mat& mask) {
  check_blend_inputs(foreground, background, mask);
  cv::Mat out;
  add_band_half(BandHalf::foreground, foreground, cv::Mat(), mask, out);
  add_band_half(BandHalf::background, background, cv::Mat(), mask, out);
  for_rows(out.rows, [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      float* o = out.ptr<float>(y);
      const int n = out.cols * 3;
      for (int x = 0; x < n; ++x) o[x] = std::clamp(o[x], 0.0f, 255.0f);
    }
  });
  return out;
}

namespace {

// The border frame the clone region must keep clear of.
constexpr int CLONE_FRAME = 2;

}  // namespace

cv::Mat poisson_blend(const cv::Mat& foreground, const cv::Mat& background, const cv::Mat& mask) {
  cv::Mat direct = feather_blend(foreground, background, mask);
  if (direct.empty()) return direct;

  cv::Mat solid = internal::above(mask, 0.5);
  if (solid.cols <= 2 * CLONE_FRAME || solid.rows <= 2 * CLONE_FRAME) return direct;
  cv::Mat frame_clear = cv::Mat::zeros(solid.size(), CV_8U);
  const cv::Rect inner(CLONE_FRAME, CLONE_FRAME, solid.cols - 2 * CLONE_FRAME, solid.rows - 2 * CLONE_FRAME);
  solid(inner).copyTo(frame_clear(inner));
  solid = frame_clear;
  const cv::Rect region = cv::boundingRect(solid);
  if (region.empty()) return direct;

  // The clone is placed by the centre of its region's box; OpenCV puts the
  // box's left edge at centre - width / 2 (integer halves), so the centre is
  // taken the same way and the clone lands exactly where the region is.
  const cv::Point centre(region.x + region.width / 2, region.y + region.height / 2);
  cv::Mat clone_levels;
  try {
    seamless_clone(truncate_to_u8(foreground), truncate_to_u8(background), solid, centre, clone_levels,
                   cv::NORMAL_CLONE);
  } catch (const cv::Exception&) {
    return direct;
  }
  cv::Mat clone;
  clone_levels.convertTo(clone, CV_32F);

  // Only the high-frequency part of the clone's correction is kept: its
  // low-frequency drift (a burnt look) is blurred out and taken away.
  const int side = std::min(clone.cols, clone.rows);
  const int half = std::max(9, side / 12);
  const cv::Mat drift = large_gaussian_blur(clone - direct, 2 * half + 1);
  return internal::clamped_levels(clone - drift);
}

}  // namespace tessary::imaging
