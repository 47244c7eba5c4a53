#include "imaging/numeric_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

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
constexpr double TRUNCATION_SLACK = 1e-3;
// Samples from which truncation runs on several threads.
constexpr std::size_t PARALLEL_TRUNCATION = std::size_t{1} << 20;

template <typename Real>
void truncate_samples(const Real* in, std::uint8_t* out, std::size_t count) noexcept {
  constexpr Real slack = static_cast<Real>(TRUNCATION_SLACK);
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
  const auto rows = [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      if (depth == CV_32F) {
        truncate_samples(reals.ptr<float>(y), out.ptr<std::uint8_t>(y), row_count);
      } else {
        truncate_samples(reals.ptr<double>(y), out.ptr<std::uint8_t>(y), row_count);
      }
    }
  };
  // Each sample stands alone: bands of rows of a large image go to OpenCV's
  // threads, a small one stays on the caller's.
  if (static_cast<std::size_t>(reals.rows) * row_count >= PARALLEL_TRUNCATION) {
    cv::parallel_for_(cv::Range(0, reals.rows), rows);
  } else {
    rows(cv::Range(0, reals.rows));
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
constexpr double REDUCED_SIGMA = 16.0;

void check_blur_input(const cv::Mat& src) {
  if ((src.depth() != CV_32F && src.depth() != CV_64F) || src.channels() > 4) {
    throw ValueError("expected a float image to blur");
  }
}

// The blur of a kernel wider than the whole image along both axes: with
// reflect-101 borders the image repeats with period 2 (n - 1), so such a blur
// is the mean over one period (end rows and columns once, the rest twice).
cv::Mat reflected_mean(const cv::Mat& src) {
  const auto weight = [](int i, int n) { return n == 1 || i == 0 || i == n - 1 ? 1.0 : 2.0; };
  cv::Scalar sum = cv::Scalar::all(0.0);
  double total = 0.0;
  cv::Mat real;
  src.convertTo(real, CV_64F);
  const int channels = src.channels();
  for (int y = 0; y < real.rows; ++y) {
    const double* row = real.ptr<double>(y);
    for (int x = 0; x < real.cols; ++x) {
      const double w = weight(y, real.rows) * weight(x, real.cols);
      for (int c = 0; c < channels; ++c) sum[c] += w * row[x * channels + c];
      total += w;
    }
  }
  return cv::Mat(src.size(), src.type(), sum / total);
}

// The area reduction by a whole `factor` of the image extended by its
// reflect-101 border (`before` pixels before each axis, enough after it to
// fill the last reduced pixel), computed without building the extension:
// every reduced sample sums the original samples its box covers. Sums are
// taken in doubles; the partial sums across rows are kept as floats.
template <typename Real>
cv::Mat reduce_reflected(const cv::Mat& src, int factor, int before, cv::Size reduced) {
  const int channels = src.channels();
  const int width = reduced.width * channels;
  cv::Mat across(src.rows, reduced.width, CV_32FC(channels));
  std::vector<int> column_of(static_cast<std::size_t>(reduced.width) * factor);
  for (std::size_t e = 0; e < column_of.size(); ++e) {
    column_of[e] = cv::borderInterpolate(static_cast<int>(e) - before, src.cols, cv::BORDER_REFLECT_101);
  }
  cv::parallel_for_(cv::Range(0, src.rows), [&](const cv::Range& range) {
    std::vector<double> sums(static_cast<std::size_t>(width));
    for (int y = range.start; y < range.end; ++y) {
      std::fill(sums.begin(), sums.end(), 0.0);
      const Real* in = src.ptr<Real>(y);
      for (std::size_t e = 0; e < column_of.size(); ++e) {
        const Real* pixel = in + static_cast<std::ptrdiff_t>(column_of[e]) * channels;
        double* sum = sums.data() + (e / factor) * channels;
        for (int c = 0; c < channels; ++c) sum[c] += pixel[c];
      }
      float* out = across.ptr<float>(y);
      for (int i = 0; i < width; ++i) out[i] = static_cast<float>(sums[static_cast<std::size_t>(i)]);
    }
  });
  cv::Mat out(reduced, CV_64FC(channels), cv::Scalar::all(0.0));
  const double scale = 1.0 / (static_cast<double>(factor) * factor);
  cv::parallel_for_(cv::Range(0, reduced.height), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k) {
      double* sum = out.ptr<double>(k);
      for (int e = k * factor; e < (k + 1) * factor; ++e) {
        const float* in = across.ptr<float>(cv::borderInterpolate(e - before, src.rows, cv::BORDER_REFLECT_101));
        for (int i = 0; i < width; ++i) sum[i] += in[i];
      }
      for (int i = 0; i < width; ++i) sum[i] *= scale;
    }
  });
  return out;
}

// Bilinear enlargement by `factor` (pixel centres aligned, as cv::resize) of
// the reduced image (CV_64F), keeping only the `size` window that starts
// `before` pixels into the enlarged image, written at the source's depth.
template <typename Real>
cv::Mat enlarge_window(const cv::Mat& reduced, int factor, int before, cv::Size size) {
  const int channels = reduced.channels();
  struct Tap {
    int index;
    double weight;  // of index + 1
  };
  const auto taps = [&](int count, int limit) {
    std::vector<Tap> out(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const double at = (i + before + 0.5) / factor - 0.5;
      const int low = std::clamp(static_cast<int>(std::floor(at)), 0, limit - 2);
      out[static_cast<std::size_t>(i)] = {low, at - low};
    }
    return out;
  };
  const std::vector<Tap> columns = taps(size.width, reduced.cols);
  const std::vector<Tap> rows = taps(size.height, reduced.rows);
  const int width = size.width * channels;
  // Along x for the reduced rows the window reads, then along y per row.
  const int first = rows.front().index;
  const int last = rows.back().index + 1;
  cv::Mat across(last - first + 1, size.width, CV_64FC(channels));
  cv::parallel_for_(cv::Range(first, last + 1), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k) {
      const double* in = reduced.ptr<double>(k);
      double* out = across.ptr<double>(k - first);
      for (int x = 0; x < size.width; ++x) {
        const Tap& tap = columns[static_cast<std::size_t>(x)];
        for (int c = 0; c < channels; ++c) {
          const double a = in[tap.index * channels + c];
          const double b = in[(tap.index + 1) * channels + c];
          out[x * channels + c] = a + (b - a) * tap.weight;
        }
      }
    }
  });
  cv::Mat out(size, CV_MAKETYPE(cv::DataType<Real>::depth, channels));
  cv::parallel_for_(cv::Range(0, size.height), [&](const cv::Range& range) {
    for (int y = range.start; y < range.end; ++y) {
      const Tap& tap = rows[static_cast<std::size_t>(y)];
      const double* a = across.ptr<double>(tap.index - first);
      const double* b = across.ptr<double>(tap.index + 1 - first);
      Real* o = out.ptr<Real>(y);
      for (int i = 0; i < width; ++i) o[i] = static_cast<Real>(a[i] + (b[i] - a[i]) * tap.weight);
    }
  });
  return out;
}

// A Gaussian of `sigma` truncated at `radius`, computed at a reduced size:
// the image extended by its reflect-101 border beyond the radius, reduced by
// a whole factor, blurred by what the reduction and the bilinear enlargement
// leave to do, and enlarged back over the image's own window.
cv::Mat reduced_gaussian_blur(const cv::Mat& src, double sigma, int radius, int factor) {
  const int before = (radius / factor + 2) * factor;
  const cv::Size reduced((src.cols + 2 * before + factor - 1) / factor, (src.rows + 2 * before + factor - 1) / factor);
  cv::Mat small = src.depth() == CV_32F ? reduce_reflected<float>(src, factor, before, reduced)
                                        : reduce_reflected<double>(src, factor, before, reduced);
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
  cv::sepFilter2D(small, small, -1, kernel, kernel, cv::Point(-1, -1), 0, cv::BORDER_REFLECT_101);
  return src.depth() == CV_32F ? enlarge_window<float>(small, factor, before, src.size())
                               : enlarge_window<double>(small, factor, before, src.size());
}

}  // namespace

cv::Mat large_gaussian_blur(const cv::Mat& src, int ksize) {
  if (ksize <= 0 || ksize % 2 == 0) throw ValueError("Gaussian kernel size must be odd and positive");
  check_blur_input(src);
  if (src.empty()) return src.clone();
  const double sigma = gaussian_sigma_for_size(ksize);
  if (sigma > 4.0 * std::max(src.rows, src.cols)) return reflected_mean(src);
  const int factor = static_cast<int>(sigma / REDUCED_SIGMA);
  if (factor < 2) {
    cv::Mat out;
    cv::GaussianBlur(src, out, cv::Size(ksize, ksize), 0, 0, cv::BORDER_REFLECT_101);
    return out;
  }
  return reduced_gaussian_blur(src, sigma, ksize / 2, factor);
}

cv::Mat gaussian_blur_odd(const cv::Mat& src, int ksize) {
  if (ksize <= 0 || ksize % 2 == 0) throw ValueError("Gaussian kernel size must be odd and positive");
  check_blur_input(src);
  if (ksize / 2 > 2 * std::max(src.rows, src.cols)) return large_gaussian_blur(src, ksize);
  cv::Mat out;
  if (src.empty()) return src.clone();
  cv::GaussianBlur(src, out, cv::Size(ksize, ksize), 0, 0, cv::BORDER_REFLECT_101);
  return out;
}

cv::Mat gaussian_blur_sigma(const cv::Mat& src, double sigma) {
  return gaussian_blur_sigma_reduced(src, sigma, REDUCED_SIGMA);
}

cv::Mat gaussian_blur_sigma_reduced(const cv::Mat& src, double sigma, double reduced_from) {
  TESSARY_ASSERT(reduced_from >= 8.0, "the reduced blur keeps a sigma of 8 or more");
  check_blur_input(src);
  if (!(sigma > 0.0) || !std::isfinite(sigma)) throw ValueError("Gaussian sigma must be positive and finite");
  if (src.empty()) return src.clone();
  if (sigma > 4.0 * std::max(src.rows, src.cols)) return reflected_mean(src);
  const int factor = static_cast<int>(sigma / reduced_from);
  if (factor < 2) {
    cv::Mat out;
    cv::GaussianBlur(src, out, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT_101);
    return out;
  }
  // OpenCV's size for a float kernel given by its sigma: 8 sigma + 1, rounded
  // and made odd.
  const int ksize = round_to_int(sigma * 8.0 + 1.0) | 1;
  return reduced_gaussian_blur(src, sigma, ksize / 2, factor);
}

// A float's bits as an unsigned key in the floats' own order.
namespace {

std::uint32_t order_key(float value) {
  std::uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

float value_of_key(std::uint32_t key) {
  const std::uint32_t bits = (key & 0x80000000u) != 0 ? (key & 0x7FFFFFFFu) : ~key;
  float value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

constexpr std::uint32_t HALF_BINS = 1u << 16;

// How many samples of the plane fall in each of 2^16 bins, `bin_of` giving a
// key's bin or HALF_BINS for a sample it leaves out. A few bands of rows per
// thread, each counting into its own histogram before one merge.
template <typename BinOf>
std::vector<std::uint64_t> key_histogram(const cv::Mat& plane, const BinOf& bin_of) {
  std::vector<std::uint64_t> histogram(HALF_BINS, 0);
  std::mutex merge;
  const int bands = std::clamp(cv::getNumThreads() * 2, 1, plane.rows);
  cv::parallel_for_(
      cv::Range(0, plane.rows),
      [&](const cv::Range& rows) {
        std::vector<std::uint64_t> local(HALF_BINS + 1, 0);
        for (int y = rows.start; y < rows.end; ++y) {
          const float* row = plane.ptr<float>(y);
          for (int x = 0; x < plane.cols; ++x) ++local[bin_of(order_key(row[x]))];
        }
        const std::lock_guard lock(merge);
        for (std::uint32_t i = 0; i < HALF_BINS; ++i) histogram[i] += local[i];
      },
      bands);
  return histogram;
}

// The bin of `rank` (0: the smallest sample) and how many samples lie in
// the bins before it.
std::pair<std::uint32_t, std::uint64_t> bin_of_rank(const std::vector<std::uint64_t>& histogram, std::uint64_t rank) {
  std::uint64_t below = 0;
  std::uint32_t bin = 0;
  while (below + histogram[bin] <= rank) below += histogram[bin++];
  return {bin, below};
}

}  // namespace

// A key's upper half is found from one histogram of every sample's upper
// half, its lower half from a second histogram of the samples in that bin;
// the two halves are the whole key, so the rank's value is exact, with no
// copy of the plane however many samples share a bin.
double plane_percentile(const cv::Mat& plane, double percent) {
  const std::size_t count = plane.total();
  if (count == 0) return 0.0;
  TESSARY_ASSERT(plane.type() == CV_32FC1 && plane.isContinuous(), "a continuous float plane");
  const double rank = percent / 100.0 * static_cast<double>(count - 1);
  const std::uint64_t low = static_cast<std::uint64_t>(std::floor(rank));
  const std::uint64_t high = std::min<std::uint64_t>(low + 1, count - 1);
  const std::vector<std::uint64_t> upper = key_histogram(plane, [](std::uint32_t key) { return key >> 16; });
  std::vector<std::uint64_t> lower;
  std::uint32_t lower_of = HALF_BINS;  // the bin `lower` counts
  const auto value_of_rank = [&](std::uint64_t wanted) {
    const auto [bin, before_bin] = bin_of_rank(upper, wanted);
    if (bin != lower_of) {
      lower = key_histogram(plane,
                            [bin = bin](std::uint32_t key) { return (key >> 16) == bin ? key & 0xFFFFu : HALF_BINS; });
      lower_of = bin;
    }
    const std::uint32_t half = bin_of_rank(lower, wanted - before_bin).first;
    return static_cast<double>(value_of_key(bin << 16 | half));
  };
  const double at_low = value_of_rank(low);
  const double at_high = high == low ? at_low : value_of_rank(high);
  return at_low + (at_high - at_low) * (rank - static_cast<double>(low));
}

}  // namespace tessary::imaging
