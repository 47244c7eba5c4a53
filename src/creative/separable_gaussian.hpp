// separable_gaussian.hpp — OpenCV's Gaussian blur of 32-bit float rows,
// pass by pass, over any part of a plane.
//
// `cv::GaussianBlur` of a one-channel float plane filters each row with the
// kernel of `cv::getGaussianKernel`, then each column, summing with fused
// multiply-adds on a processor with AVX2 and FMA. `SeparableGaussian` does
// the same two passes with the same kernel and the same order of sums, so a
// caller can blur only the rows and columns it needs and still get, byte for
// byte, what OpenCV's blur of the whole plane gives there: `across` is the
// horizontal pass of one row, `down` the vertical pass from the rows above
// and below. A plane's zero border is rows and samples of zeros.
//
// The passes are exact only where OpenCV takes the paths they follow:
// `exact()` is false for kernels of fewer than seven taps (OpenCV's small
// symmetric filters sum in another order), for a kernel not exactly
// symmetric, and where OpenCV's AVX2 code is not in use (a processor without
// AVX2 and FMA, or optimisations turned off), where its products are
// rounded; callers then blur through OpenCV. Samples are finite and none is
// a negative zero (the sign of a zero sum follows OpenCV's vector code).
//
// Immutable after construction; any thread may use one.
#pragma once

#include <vector>

namespace tessary::creative {

class SeparableGaussian {
 public:
  // The kernel OpenCV picks for a float plane and `sigma` (> 0).
  explicit SeparableGaussian(double sigma);

  bool exact() const noexcept { return exact_; }
  // Half the kernel's size, rounded down: how far a pass reaches.
  int radius() const noexcept { return radius_; }
  int taps() const noexcept { return static_cast<int>(kernel_.size()); }

  // The horizontal pass: `out[i]` for i in [0, width) from `in[i]` ..
  // `in[i + 2 radius]` (`in` holds width + 2 radius samples, the row with
  // its border). Only when `exact()`.
  void across(const float* in, float* out, int width) const;
  // The vertical pass: `out[i]` for i in [0, width) from `rows[k][i]`, k in
  // [-radius, radius] (`rows` points at the centre row's entry). Only when
  // `exact()`.
  void down(const float* const* rows, float* out, int width) const;

 private:
  std::vector<float> kernel_;
  int radius_ = 0;
  bool exact_ = false;
};

}  // namespace tessary::creative
