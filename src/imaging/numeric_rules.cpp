#include "imaging/numeric_rules.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "core/error.hpp"

namespace tessary::imaging {

double round_half_even(double value) noexcept {
  // The default floating-point environment rounds to nearest, ties to even.
  return std::nearbyint(value);
}

int round_to_int(double value) noexcept {
  if (std::isnan(value)) return 0;
  const double rounded = std::nearbyint(value);
  if (rounded >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(rounded);
}

namespace {

// A value within this much below a whole number counts as that number.
constexpr double kTruncationSlack = 1e-3;

template <typename Real>
void truncate_samples(const Real* in, std::uint8_t* out, std::size_t count) noexcept {
  constexpr Real slack = static_cast<Real>(kTruncationSlack);
  for (std::size_t i = 0; i < count; ++i) {
    // max(0, v) first so that NaN becomes 0; the clipped value plus the slack
    // stays below 256, so the cast (truncation of a non-negative) is in range.
    const Real clipped = std::min(static_cast<Real>(255), std::max(static_cast<Real>(0), in[i]));
    out[i] = static_cast<std::uint8_t>(clipped + slack);
  }
}

}  // namespace

std::uint8_t truncate_to_u8(double value) noexcept {
  std::uint8_t out = 0;
  truncate_samples(&value, &out, 1);
  return out;
}

cv::Mat truncate_to_u8(const cv::Mat& reals) {
  const int depth = reals.depth();
  if (depth != CV_32F && depth != CV_64F) throw ValueError("expected a float image to truncate to 8 bits");
  cv::Mat out(reals.rows, reals.cols, CV_MAKETYPE(CV_8U, reals.channels()));
  const std::size_t row_count = static_cast<std::size_t>(reals.cols) * reals.channels();
  for (int y = 0; y < reals.rows; ++y) {
    if (depth == CV_32F) {
      truncate_samples(reals.ptr<float>(y), out.ptr<std::uint8_t>(y), row_count);
    } else {
      truncate_samples(reals.ptr<double>(y), out.ptr<std::uint8_t>(y), row_count);
    }
  }
  return out;
}

double floored_mod(double value, double divisor) noexcept {
  TESSARY_ASSERT(divisor != 0.0, "modulo by zero");
  // fmod is exact; move its result to the divisor's side.
  double mod = std::fmod(value, divisor);
  if (mod != 0.0) {
    if ((divisor < 0) != (mod < 0)) mod += divisor;
  } else {
    mod = std::copysign(0.0, divisor);
  }
  return mod;
}

std::int64_t floored_mod(std::int64_t value, std::int64_t divisor) noexcept {
  TESSARY_ASSERT(divisor != 0, "modulo by zero");
  std::int64_t mod = value % divisor;
  if (mod != 0 && ((mod < 0) != (divisor < 0))) mod += divisor;
  return mod;
}

namespace {

// Linear interpolation written as numpy writes it, from the nearer end, so
// that results at t = 0 and t = 1 are the end values exactly.
double lerp(double a, double b, double t) noexcept {
  const double diff = b - a;
  return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

double percentile_of_sorted(const std::vector<double>& sorted, double percent) {
  const double position = (percent / 100.0) * static_cast<double>(sorted.size() - 1);
  const double below = std::floor(position);
  const std::size_t low = static_cast<std::size_t>(std::clamp(below, 0.0, static_cast<double>(sorted.size() - 1)));
  const std::size_t high = std::min(low + 1, sorted.size() - 1);
  return lerp(sorted[low], sorted[high], position - below);
}

bool any_nan(std::span<const double> values) noexcept {
  return std::any_of(values.begin(), values.end(), [](double v) { return std::isnan(v); });
}

}  // namespace

std::vector<double> percentiles(std::span<const double> values, std::span<const double> percents) {
  TESSARY_ASSERT(!values.empty(), "percentile of no values");
  std::vector<double> out;
  out.reserve(percents.size());
  if (any_nan(values)) {
    out.assign(percents.size(), std::numeric_limits<double>::quiet_NaN());
    return out;
  }
  std::vector<double> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  for (const double percent : percents) out.push_back(percentile_of_sorted(sorted, percent));
  return out;
}

double percentile(std::span<const double> values, double percent) {
  const double percents[] = {percent};
  return percentiles(values, percents).front();
}

double median(std::span<const double> values) {
  TESSARY_ASSERT(!values.empty(), "median of no values");
  if (any_nan(values)) return std::numeric_limits<double>::quiet_NaN();
  std::vector<double> work(values.begin(), values.end());
  const std::size_t half = work.size() / 2;
  std::nth_element(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(half), work.end());
  const double upper = work[half];
  if (work.size() % 2 == 1) return upper;
  const double lower = *std::max_element(work.begin(), work.begin() + static_cast<std::ptrdiff_t>(half));
  return (lower + upper) / 2.0;
}

double gaussian_sigma_for_size(int ksize) noexcept { return 0.3 * ((ksize - 1) * 0.5 - 1.0) + 0.8; }

namespace {

// The reduced blur keeps at least this many samples per sigma, which bounds
// the error of the bilinear enlargement.
constexpr double kReducedSigma = 16.0;

}  // namespace

cv::Mat large_gaussian_blur(const cv::Mat& src, int ksize) {
  if (ksize <= 0 || ksize % 2 == 0) throw ValueError("Gaussian kernel size must be odd and positive");
  if ((src.depth() != CV_32F && src.depth() != CV_64F) || src.channels() > 4) {
    throw ValueError("expected a float image to blur");
  }
  cv::Mat out;
  if (src.empty()) return src.clone();
  const double sigma = gaussian_sigma_for_size(ksize);
  const int factor = static_cast<int>(sigma / kReducedSigma);
  if (factor < 2) {
    cv::GaussianBlur(src, out, cv::Size(ksize, ksize), 0, 0, cv::BORDER_REFLECT_101);
    return out;
  }
  // Pad with the full blur's own border rule by at least its radius, and to a
  // whole number of reduced pixels, so the reduced blur never reaches a border
  // of its own.
  const int radius = ksize / 2;
  const int pad = (radius / factor + 2) * factor;
  const int extra_x = (factor - (src.cols + 2 * pad) % factor) % factor;
  const int extra_y = (factor - (src.rows + 2 * pad) % factor) % factor;
  cv::Mat padded;
  cv::copyMakeBorder(src, padded, pad, pad + extra_y, pad, pad + extra_x, cv::BORDER_REFLECT_101);
  cv::Mat reduced;
  cv::resize(padded, reduced, cv::Size(padded.cols / factor, padded.rows / factor), 0, 0, cv::INTER_AREA);
  // The box of the reduction and the tent of the enlargement add variance
  // (f^2 - 1) / 12 and f^2 / 6; the reduced blur supplies the rest, truncated
  // where the full kernel is.
  const double f = factor;
  const double rest = std::sqrt(std::max(sigma * sigma - (f * f - 1.0) / 12.0 - f * f / 6.0, 1e-6)) / f;
  const int reduced_radius = static_cast<int>(std::ceil(radius / f));
  cv::Mat kernel(2 * reduced_radius + 1, 1, CV_64F);
  double total = 0.0;
  for (int j = -reduced_radius; j <= reduced_radius; ++j) {
    const double w = std::exp(-(j * j) / (2.0 * rest * rest));
    kernel.at<double>(j + reduced_radius) = w;
    total += w;
  }
  kernel /= total;
  cv::sepFilter2D(reduced, reduced, -1, kernel, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
  cv::Mat enlarged;
  cv::resize(reduced, enlarged, padded.size(), 0, 0, cv::INTER_LINEAR);
  enlarged(cv::Rect(pad, pad, src.cols, src.rows)).copyTo(out);
  return out;
}

}  // namespace tessary::imaging
