// The separable Gaussian's passes give OpenCV's blur byte for byte: every
// plane width from 1 to 200, every kernel size from 7 taps to 129, coverage
// fractions, arbitrary floats, all-zero and all-one planes and lone impulses
// at the edges, against cv::GaussianBlur with a zero border; and it declines
// the kernels OpenCV sums another way.
#include "creative/separable_gaussian.hpp"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "creative/cancellable_blur.hpp"
#include "support/mat_bytes.hpp"

namespace tessary::creative {
namespace {

using test::same_bytes;

// The plane blurred pass by pass with a zero border.
cv::Mat passes(const cv::Mat& plane, const SeparableGaussian& gaussian) {
  const int r = gaussian.radius();
  const int width = plane.cols;
  std::vector<float> padded(static_cast<std::size_t>(width + 2 * r), 0.0f);
  std::vector<float> across(static_cast<std::size_t>(plane.rows) * width);
  for (int y = 0; y < plane.rows; ++y) {
    std::memcpy(padded.data() + r, plane.ptr<float>(y), sizeof(float) * width);
    gaussian.across(padded.data(), across.data() + static_cast<std::size_t>(y) * width, width);
  }
  const std::vector<float> zeros(static_cast<std::size_t>(width), 0.0f);
  std::vector<const float*> rows(static_cast<std::size_t>(2 * r + 1));
  cv::Mat out(plane.rows, width, CV_32F);
  for (int y = 0; y < plane.rows; ++y) {
    for (int k = -r; k <= r; ++k) {
      const int from = y + k;
      rows[k + r] =
          from < 0 || from >= plane.rows ? zeros.data() : across.data() + static_cast<std::size_t>(from) * width;
    }
    gaussian.down(rows.data() + r, out.ptr<float>(y), width);
  }
  return out;
}

enum class Fill { fractions, floats, zeros, ones, corner_impulses };

cv::Mat plane_of(int rows, int cols, Fill fill, std::uint64_t seed) {
  cv::Mat plane(rows, cols, CV_32F, cv::Scalar(0.0));
  cv::RNG rng(seed);
  switch (fill) {
    case Fill::fractions: {
      cv::Mat codes(rows, cols, CV_8U);
      rng.fill(codes, cv::RNG::UNIFORM, 0, 256);
      codes.convertTo(plane, CV_32F, 1.0 / 255.0);
      break;
    }
    case Fill::floats: rng.fill(plane, cv::RNG::UNIFORM, 0.0, 1000.0); break;
    case Fill::zeros: break;
    case Fill::ones: plane.setTo(1.0); break;
    case Fill::corner_impulses:
      plane.at<float>(0, 0) = 1.0f;
      plane.at<float>(rows - 1, cols - 1) = 1.0f;
      plane.at<float>(rows / 2, cols / 2) = 0.5f;
      break;
  }
  return plane;
}

TEST(SeparableGaussian, GivesOpenCVsBytesOverEveryWidthAndKernelSize) {
  if (!SeparableGaussian(2.0).exact()) GTEST_SKIP() << "this computer's OpenCV does not blur with fused sums";
  constexpr Fill FILLS[] = {Fill::fractions, Fill::floats, Fill::zeros, Fill::ones, Fill::corner_impulses};
  constexpr int HEIGHTS[] = {1, 2, 3, 17, 40, 130};
  int case_index = 0;
  for (int width = 1; width <= 200; ++width) {
    for (int round = 0; round < 2; ++round, ++case_index) {
      // Kernel sizes 7 to 129 in turn, at the sigma that just reaches the
      // size and at one inside it.
      const int size = 7 + 2 * (case_index % 62);
      const double sigma = round == 0 ? (size - 1) / 8.0 : (size - 1.4) / 8.0;
      ASSERT_EQ(gaussian_kernel_size(sigma), size);
      const int height = HEIGHTS[(case_index / 3) % std::size(HEIGHTS)];
      const Fill fill = FILLS[case_index % std::size(FILLS)];
      SCOPED_TRACE(testing::Message() << height << "x" << width << " taps " << size << " sigma " << sigma << " fill "
                                      << static_cast<int>(fill));
      const SeparableGaussian gaussian(sigma);
      ASSERT_TRUE(gaussian.exact());
      ASSERT_EQ(gaussian.taps(), size);
      const cv::Mat plane = plane_of(height, width, fill, static_cast<std::uint64_t>(case_index) + 1);
      cv::Mat expected;
      cv::GaussianBlur(plane, expected, cv::Size(0, 0), sigma, sigma, cv::BORDER_CONSTANT);
      ASSERT_TRUE(same_bytes(passes(plane, gaussian), expected));
    }
  }
}

TEST(SeparableGaussian, DeclinesKernelsOpenCVSumsAnotherWay) {
  // One, three and five taps go through OpenCV's copy and small filters.
  for (const double sigma : {0.05, 0.2, 0.5, 0.55}) EXPECT_FALSE(SeparableGaussian(sigma).exact()) << sigma;
  const bool fused = SeparableGaussian(2.0).exact();
  cv::setUseOptimized(false);
  EXPECT_FALSE(SeparableGaussian(2.0).exact());
  cv::setUseOptimized(true);
  EXPECT_EQ(SeparableGaussian(2.0).exact(), fused);
}

}  // namespace
}  // namespace tessary::creative
