// numeric_rules.hpp — the arithmetic every image kernel shares.
//
// Kernels compute on reals (32-bit floats holding 0..255 levels, or doubles)
// and meet integers in a few fixed ways, written once here:
// - rounding is to the nearest integer with halves to even (402.5 -> 402,
//   1501.5 -> 1502), as OpenCV's cvRound does; std::round is never used;
// - a real becomes an 8-bit level by clipping to 0..255 and truncating.
//   Sums of float products land a hair below the whole number they mean (40
//   arrives as 39.9999962), so a value within 1e-3 below a whole number counts
//   as that number; equal inputs blended together come back exactly;
// - modulo is floored: the result takes the divisor's sign (-30 mod 360 = 330);
// - percentiles interpolate linearly between the two nearest ranks and a
//   median of an even count is the mean of the middle two, as numpy's do;
// - Gaussian blurs whose kernel grows with the image (hundreds of taps) are
//   computed at a reduced size and enlarged again (`large_gaussian_blur`),
//   staying within 0.1 level of OpenCV's full blur, borders included.
//   Blurs of a fixed small kernel call cv::GaussianBlur directly.
//
// Pure functions; any thread may call them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tessary::imaging {

// `value` rounded to the nearest whole number, halves to even; NaN and
// infinities pass through.
double round_half_even(double value) noexcept;
// The same as an int (cvRound): values beyond the int range saturate, NaN
// gives 0.
int round_to_int(double value) noexcept;

// The 8-bit level of a real: clipped to 0..255 and truncated, a value within
// 1e-3 below a whole number counting as that number. NaN gives 0.
std::uint8_t truncate_to_u8(double value) noexcept;
// The same for every sample of a CV_32F or CV_64F array of any channel count;
// the result is CV_8U with the same channels. ValueError for another type.
cv::Mat truncate_to_u8(const cv::Mat& reals);

// Floored modulo: `value` - `divisor` x floor(`value` / `divisor`), computed
// exactly; the result has the divisor's sign (or is zero). A zero divisor is a
// programming error.
double floored_mod(double value, double divisor) noexcept;
std::int64_t floored_mod(std::int64_t value, std::int64_t divisor) noexcept;

// The `percent` (0..100) percentile of `values` with linear interpolation
// between the two nearest ranks. NaN when any value is NaN. `values` must not
// be empty (callers decide what too few values mean).
double percentile(std::span<const double> values, double percent);
// The same percentile of every sample of a continuous CV_32FC1 plane, in two
// or three parallel passes over it (no copy of it); 0 for an empty one.
double plane_percentile(const cv::Mat& plane, double percent);
// Several percentiles of one set, in the order asked, sorting once.
std::vector<double> percentiles(std::span<const double> values, std::span<const double> percents);
// The median: the middle value, or the mean of the middle two. NaN when any
// value is NaN; `values` must not be empty.
double median(std::span<const double> values);

// The sigma OpenCV gives a Gaussian of odd size `ksize` named without one:
// 0.3 x ((ksize - 1) / 2 - 1) + 0.8.
double gaussian_sigma_for_size(int ksize) noexcept;

// cv::GaussianBlur(src, Size(ksize, ksize), 0) with reflect-101 borders, for a
// float array (CV_32F or CV_64F, 1 to 4 channels) and an odd `ksize`. Small
// kernels take OpenCV's call as it is; large ones are blurred at a reduced
// size (area reduction by a whole factor, the remaining blur, bilinear
// enlargement), so the cost stays flat as the kernel grows while every sample
// stays within 0.1 level (of 0..255 data) of the full blur; a kernel whose
// sigma exceeds four times the image's larger side gives the image's
// reflected mean, which such a blur converges to. ValueError for an
// even or non-positive size or another array type.
cv::Mat large_gaussian_blur(const cv::Mat& src, int ksize);

// cv::GaussianBlur(src, Size(ksize, ksize), 0) itself, for a blur of a fixed
// or requested size; only a kernel reaching beyond twice the image's larger
// side takes `large_gaussian_blur`, so a size from a request cannot make the
// cost (or the kernel's memory) grow without bound. Same checks as there.
cv::Mat gaussian_blur_odd(const cv::Mat& src, int ksize);

// cv::GaussianBlur(src, Size(0, 0), sigma) (OpenCV's kernel size for that
// sigma, reflect-101 borders) for a float array, with the same reduced path
// and accuracy for wide kernels. A sigma beyond four times the image's larger
// side gives the image's reflected mean, which such a blur converges to, so a
// sigma from a request costs no more than a sigma of the image's size. ValueError for a sigma that is not positive and
// finite or another array type.
cv::Mat gaussian_blur_sigma(const cv::Mat& src, double sigma);

// The same blur, taking the reduced path from `reduced_from` x 2 on (a
// sigma of at least 16; the reduced blur keeps a sigma of at least
// `reduced_from`, which must be 8 or more; with 8 every sample stays within
// a quarter level of the full blur): for weights and masks whose shape
// matters more than their last level, where a blur of a sigma that grows
// with the image must stay cheap. Same checks as above.
cv::Mat gaussian_blur_sigma_reduced(const cv::Mat& src, double sigma, double reduced_from);

}  // namespace tessary::imaging
