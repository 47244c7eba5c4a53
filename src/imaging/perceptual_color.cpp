/*
 * Converts B, G, R pixels to CIELAB and measures colour differences in two ways. Both the
 * whole-image and the single-colour conversion go through float_lab_from_bgr, so a picked colour
 * and the pixels compared with it get the same arithmetic. The selection uses plain Euclidean
 * distance for each pixel; the costlier CIEDE2000 formula is a separate function that takes Lab
 * triples directly. No state is shared between calls.
 */
#include "imaging/perceptual_color.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/numeric_rules.hpp"

namespace tessary::imaging {

cv::Mat float_lab_from_bgr(const cv::Mat& bgr) {
  const int depth = bgr.depth();
  if (bgr.channels() != 3 || (depth != CV_8U && depth != CV_32F && depth != CV_64F)) {
    throw ValueError("expected a 3-channel B, G, R image of 8-bit or float levels");
  }
  // cvtColor rejects an empty image, so an empty input returns early with its shape and the result
  // type.
  if (bgr.empty()) return cv::Mat(bgr.rows, bgr.cols, CV_32FC3);
  cv::Mat unit;
  if (depth == CV_8U) {
    bgr.convertTo(unit, CV_32F);
  } else {
    // Float levels can lie outside 0..255, so they are clipped at their own depth before narrowing
    // to 32 bits; 8-bit levels cannot and skip this.
    cv::Mat clipped;
    cv::min(bgr, 255.0, clipped);
    cv::max(clipped, 0.0, clipped);
    clipped.convertTo(unit, CV_32F);
  }
  // For float input cvtColor expects 0..1 and returns L in 0..100 with signed a and b. Given 8-bit
  // input it would return rescaled, offset bytes instead.
  unit /= 255.0f;
  cv::Mat lab;
  cv::cvtColor(unit, lab, cv::COLOR_BGR2Lab);
  return lab;
}

cv::Vec3d single_bgr_lab(const cv::Vec3d& bgr) {
  // A double pixel takes the clipping branch, so a level of 300 is converted as 255.
  const cv::Mat pixel(1, 1, CV_64FC3, cv::Scalar(bgr[0], bgr[1], bgr[2]));
  const cv::Vec3f lab = float_lab_from_bgr(pixel).at<cv::Vec3f>(0, 0);
  return {lab[0], lab[1], lab[2]};
}

namespace {

constexpr double POW25_TO7 = 6103515625.0;

double degrees(double radians) noexcept { return radians * 180.0 / std::numbers::pi; }
double radians(double degrees) noexcept { return degrees * std::numbers::pi / 180.0; }

cv::Vec3d checked_triple(std::span<const double> values) {
  // The size is tested first, so the indexing below never reads past a short span.
  if (values.size() != 3 || !std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); })) {
    throw ValueError("CIEDE2000 requires two finite CIELAB triples.");
  }
  return {values[0], values[1], values[2]};
}

}  // namespace

double delta_e_ciede2000(std::span<const double> first, std::span<const double> second) {
  const cv::Vec3d one = checked_triple(first);
  const cv::Vec3d two = checked_triple(second);
  const double l1 = one[0], a1 = one[1], b1 = one[2];
  const double l2 = two[0], a2 = two[1], b2 = two[2];

  const double mean_chroma = (std::hypot(a1, b1) + std::hypot(a2, b2)) / 2.0;
  const double c7 = std::pow(mean_chroma, 7.0);
  // Stretches a for colours of low chroma: g is 0.5 at chroma 0, about 0.146 at chroma 25, and
  // nears 0 for vivid colours.
  const double g = 0.5 * (1.0 - std::sqrt(c7 / (c7 + POW25_TO7)));
  const double a1p = (1.0 + g) * a1;
  const double a2p = (1.0 + g) * a2;
  const double c1p = std::hypot(a1p, b1);
  const double c2p = std::hypot(a2p, b2);
  // Hue in degrees from 0 up to 360, so an atan2 result of -90 becomes 270. A colour without
  // chroma has no hue and gets 0.
  const auto hue = [](double b, double ap, double cp) {
    return cp == 0.0 ? 0.0 : floored_mod(degrees(std::atan2(b, ap)), 360.0);
  };
  const double h1p = hue(b1, a1p, c1p);
  const double h2p = hue(b2, a2p, c2p);

  const double delta_l = l2 - l1;
  const double delta_c = c2p - c1p;
  double delta_h = 0.0;
  // When either colour is grey its hue is 0, so the plain sum is the other colour's hue and must
  // not be halved.
  double mean_h = h1p + h2p;
  if (c1p * c2p != 0.0) {
    delta_h = h2p - h1p;
    // Takes the shorter way round the hue circle: from 340 to 10 the raw difference of -330
    // becomes 30, and the mean below becomes (350 + 360) / 2 = 355 rather than 175.
    if (delta_h > 180.0) {
      delta_h -= 360.0;
    } else if (delta_h < -180.0) {
      delta_h += 360.0;
    }
    if (std::abs(h1p - h2p) <= 180.0) {
      mean_h = (h1p + h2p) / 2.0;
    } else if (h1p + h2p < 360.0) {
      mean_h = (h1p + h2p + 360.0) / 2.0;
    } else {
      mean_h = (h1p + h2p - 360.0) / 2.0;
    }
  }
  const double delta_big_h = 2.0 * std::sqrt(c1p * c2p) * std::sin(radians(delta_h / 2.0));

  const double mean_l = (l1 + l2) / 2.0;
  const double mean_cp = (c1p + c2p) / 2.0;
  const double t = 1.0 - 0.17 * std::cos(radians(mean_h - 30.0)) + 0.24 * std::cos(radians(2.0 * mean_h)) +
                   0.32 * std::cos(radians(3.0 * mean_h + 6.0)) - 0.20 * std::cos(radians(4.0 * mean_h - 63.0));
  const double rotation = 30.0 * std::exp(-std::pow((mean_h - 275.0) / 25.0, 2.0));
  const double mean_cp7 = std::pow(mean_cp, 7.0);
  const double rc = 2.0 * std::sqrt(mean_cp7 / (mean_cp7 + POW25_TO7));
  const double l50 = (mean_l - 50.0) * (mean_l - 50.0);
  // The lightness weight is 1 at mean L 50 and grows towards both ends, to about 1.75 at L 100, so
  // equal steps count less there.
  const double sl = 1.0 + 0.015 * l50 / std::sqrt(20.0 + l50);
  const double sc = 1.0 + 0.045 * mean_cp;
  const double sh = 1.0 + 0.015 * mean_cp * t;
  const double rt = -std::sin(radians(2.0 * rotation)) * rc;

  const double tl = delta_l / sl;
  const double tc = delta_c / sc;
  const double th = delta_big_h / sh;
  // The cross term can be negative, but rt stays within about 1.73 in size, below the 2 at which
  // the sum under the root could fall under zero.
  return std::sqrt(tl * tl + tc * tc + th * th + rt * tc * th);
}

double delta_e_ciede2000(const cv::Vec3d& first, const cv::Vec3d& second) {
  return delta_e_ciede2000(std::span<const double>(first.val, 3), std::span<const double>(second.val, 3));
}

cv::Mat perceptual_selection(const cv::Mat& bgr, const cv::Vec3d& picked_bgr, const SelectionRange& range) {
  const cv::Mat lab = float_lab_from_bgr(bgr);
  const cv::Vec3d picked = single_bgr_lab(picked_bgr);
  const float threshold = static_cast<float>(std::max(0.0, range.tolerance));
  // The floor prevents 0 / 0 for a pixel exactly at the threshold when softness is 0.
  const float feather = static_cast<float>(std::max(0.001, range.softness));
  const cv::Vec3f centre(static_cast<float>(picked[0]), static_cast<float>(picked[1]), static_cast<float>(picked[2]));
  cv::Mat selection(lab.rows, lab.cols, CV_32FC1);
  for (int y = 0; y < lab.rows; ++y) {
    const cv::Vec3f* in = lab.ptr<cv::Vec3f>(y);
    float* out = selection.ptr<float>(y);
    for (int x = 0; x < lab.cols; ++x) {
      const cv::Vec3f d = in[x] - centre;
      const float distance = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
      // With tolerance 10 and softness 4, distance 8 gives 1, distance 12 gives 0.5 and distance
      // 14 or more gives 0.
      out[x] = 1.0f - std::clamp((distance - threshold) / feather, 0.0f, 1.0f);
    }
  }
  return selection;
}

}  // namespace tessary::imaging
