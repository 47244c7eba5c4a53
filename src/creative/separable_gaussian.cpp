/*
 * Runs a Gaussian blur as two one-dimensional float passes whose results are meant to equal
 * OpenCV's own sums. The constructor takes the kernel from OpenCV and decides once whether
 * equality can be relied on; both passes assert that decision before handing over to the vector
 * code. The passes keep no state between calls, and the caller supplies the border samples and
 * rows around the data. Off x86-64 the decision is always negative, so neither pass has a body
 * beyond its assertion.
 */
#include "creative/separable_gaussian.hpp"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"
#include "creative/cancellable_blur.hpp"

namespace tessary::creative {

namespace {

// OpenCV's general row and symmetric column filters start at seven taps.
constexpr int FEWEST_GENERAL_TAPS = 7;

#if defined(__x86_64__)

// Each pass keeps four vectors of eight samples in flight, so the fused
// multiply-adds of neighbouring samples overlap; every sample's own sum runs
// in OpenCV's order: the first tap's product, then one fused multiply-add a
// tap.
__attribute__((target("avx2,fma"))) void across_fused(const float* in, float* out, int width, const float* kernel,
                                                      int taps) {
  // Adding the product to zero leaves just the rounded product, which is how each sum begins.
  const __m256 zero = _mm256_setzero_ps();
  const __m256 first = _mm256_set1_ps(kernel[0]);
  int i = 0;
  // Output i weighs in[i] through in[i + taps - 1], so the input must hold width + taps - 1
  // samples, with the window's centre radius samples further on. Width 45 and 7 taps read 51
  // samples, handled as one block of 32, one of 8 and 5 singles.
  for (; i + 32 <= width; i += 32) {
    const float* s = in + i;
    __m256 a = _mm256_fmadd_ps(_mm256_loadu_ps(s), first, zero);
    __m256 b = _mm256_fmadd_ps(_mm256_loadu_ps(s + 8), first, zero);
    __m256 c = _mm256_fmadd_ps(_mm256_loadu_ps(s + 16), first, zero);
    __m256 d = _mm256_fmadd_ps(_mm256_loadu_ps(s + 24), first, zero);
    for (int t = 1; t < taps; ++t) {
      const __m256 k = _mm256_set1_ps(kernel[t]);
      // A fused step rounds once. Splitting it into multiply and add, or reordering the taps,
      // could change the last bits of the result.
      a = _mm256_fmadd_ps(_mm256_loadu_ps(s + t), k, a);
      b = _mm256_fmadd_ps(_mm256_loadu_ps(s + t + 8), k, b);
      c = _mm256_fmadd_ps(_mm256_loadu_ps(s + t + 16), k, c);
      d = _mm256_fmadd_ps(_mm256_loadu_ps(s + t + 24), k, d);
    }
    _mm256_storeu_ps(out + i, a);
    _mm256_storeu_ps(out + i + 8, b);
    _mm256_storeu_ps(out + i + 16, c);
    _mm256_storeu_ps(out + i + 24, d);
  }
  for (; i + 8 <= width; i += 8) {
    __m256 a = _mm256_fmadd_ps(_mm256_loadu_ps(in + i), first, zero);
    for (int t = 1; t < taps; ++t) a = _mm256_fmadd_ps(_mm256_loadu_ps(in + i + t), _mm256_set1_ps(kernel[t]), a);
    _mm256_storeu_ps(out + i, a);
  }
  // The remaining samples use the single-lane form of the same fused steps, so a sample's value
  // does not depend on which loop reaches it.
  for (; i < width; ++i) {
    __m128 a = _mm_mul_ss(_mm_set_ss(in[i]), _mm_set_ss(kernel[0]));
    for (int t = 1; t < taps; ++t) a = _mm_fmadd_ss(_mm_set_ss(in[i + t]), _mm_set_ss(kernel[t]), a);
    out[i] = _mm_cvtss_f32(a);
  }
}

// The symmetric column sum: the centre row's product, then for each distance
// the sum of the rows above and below times its tap.
__attribute__((target("avx2,fma"))) void down_fused(const float* const* rows, float* out, int width,
                                                    const float* centre, int radius) {
  const __m256 zero = _mm256_setzero_ps();
  const __m256 first = _mm256_set1_ps(centre[0]);
  int i = 0;
  for (; i + 32 <= width; i += 32) {
    // The rows pointer refers to the centre row's entry, so indices from -radius to radius must
    // all be valid, each row holding at least width samples.
    const float* m = rows[0] + i;
    __m256 a = _mm256_fmadd_ps(_mm256_loadu_ps(m), first, zero);
    __m256 b = _mm256_fmadd_ps(_mm256_loadu_ps(m + 8), first, zero);
    __m256 c = _mm256_fmadd_ps(_mm256_loadu_ps(m + 16), first, zero);
    __m256 d = _mm256_fmadd_ps(_mm256_loadu_ps(m + 24), first, zero);
    for (int t = 1; t <= radius; ++t) {
      const __m256 k = _mm256_set1_ps(centre[t]);
      const float* below = rows[t] + i;
      const float* above = rows[-t] + i;
      // The two rows are added before the fused step, with a rounding of their own. Seven rows
      // thus take four multiplications, and weighting each row separately could round differently.
      a = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(below), _mm256_loadu_ps(above)), k, a);
      b = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(below + 8), _mm256_loadu_ps(above + 8)), k, b);
      c = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(below + 16), _mm256_loadu_ps(above + 16)), k, c);
      d = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(below + 24), _mm256_loadu_ps(above + 24)), k, d);
    }
    _mm256_storeu_ps(out + i, a);
    _mm256_storeu_ps(out + i + 8, b);
    _mm256_storeu_ps(out + i + 16, c);
    _mm256_storeu_ps(out + i + 24, d);
  }
  for (; i + 8 <= width; i += 8) {
    __m256 a = _mm256_fmadd_ps(_mm256_loadu_ps(rows[0] + i), first, zero);
    for (int t = 1; t <= radius; ++t) {
      a = _mm256_fmadd_ps(_mm256_add_ps(_mm256_loadu_ps(rows[t] + i), _mm256_loadu_ps(rows[-t] + i)),
                          _mm256_set1_ps(centre[t]), a);
    }
    _mm256_storeu_ps(out + i, a);
  }
  for (; i < width; ++i) {
    __m128 a = _mm_mul_ss(_mm_set_ss(rows[0][i]), _mm_set_ss(centre[0]));
    for (int t = 1; t <= radius; ++t) {
      a = _mm_fmadd_ss(_mm_add_ss(_mm_set_ss(rows[t][i]), _mm_set_ss(rows[-t][i])), _mm_set_ss(centre[t]), a);
    }
    out[i] = _mm_cvtss_f32(a);
  }
}

// Whether OpenCV dispatches its filters to the AVX2 code the passes follow;
// asked on each construction, since optimisations can be turned off.
bool opencv_filters_fused() {
  // OpenCV's answer tells which filter code it will run; the compiler built-ins ask the processor
  // itself, because executing these instructions without support would crash.
  return cv::checkHardwareSupport(CV_CPU_AVX2) && cv::checkHardwareSupport(CV_CPU_FMA3) &&
         __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

#else

bool opencv_filters_fused() { return false; }

#endif

}  // namespace

SeparableGaussian::SeparableGaussian(double sigma) {
  const int size = gaussian_kernel_size(sigma);
  const cv::Mat kernel = cv::getGaussianKernel(size, sigma, CV_32F);
  // The kernel is a single column of floats stored contiguously, so a plain pointer range copies
  // all its taps.
  kernel_.assign(kernel.ptr<float>(0), kernel.ptr<float>(0) + size);
  // Seven taps give radius 3, which is also the index of the centre tap.
  radius_ = size / 2;
  // The symmetry test is exact, not approximate, since the column pass applies one tap to both the
  // row above and the row below.
  exact_ = size >= FEWEST_GENERAL_TAPS && std::equal(kernel_.begin(), kernel_.end(), kernel_.rbegin()) &&
           opencv_filters_fused();
}

void SeparableGaussian::across(const float* in, float* out, int width) const {
  TESSARY_ASSERT(exact_, "a pass only where it gives OpenCV's sums");
#if defined(__x86_64__)
  across_fused(in, out, width, kernel_.data(), taps());
#endif
}

void SeparableGaussian::down(const float* const* rows, float* out, int width) const {
  TESSARY_ASSERT(exact_, "a pass only where it gives OpenCV's sums");
#if defined(__x86_64__)
  // Passing the centre tap's address makes index t the weight at distance t: with seven taps,
  // centre[3] is the last tap, kernel_[6].
  down_fused(rows, out, width, kernel_.data() + radius_, radius_);
#endif
}

}  // namespace tessary::creative
