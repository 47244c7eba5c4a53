// The banded, stoppable Gaussian blur: the same bytes as OpenCV's one call
// over every depth, border and shape (kernels wider than the plane, planes
// of one row or column, in place), and a stop check asked between bands
// that ends the blur with its exception.
#include "creative/cancellable_blur.hpp"

#include <cstring>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "support/mat_bytes.hpp"

namespace tessary::creative {
namespace {

using test::same_bytes;

cv::Mat noise_plane(int rows, int cols, int depth) {
  cv::Mat plane(rows, cols, CV_MAKETYPE(depth, 1));
  cv::RNG rng(static_cast<std::uint64_t>(rows) * 7919 + cols);
  rng.fill(plane, cv::RNG::UNIFORM, 0.0, 1.0);
  return plane;
}

TEST(CancellableBlur, GivesOpenCVsBytesForEveryDepthBorderAndShape) {
  struct Shape {
    int rows;
    int cols;
  };
  const std::vector<Shape> shapes = {{1, 1}, {1, 57}, {61, 1}, {2, 3}, {97, 131}, {300, 40}};
  const std::vector<double> sigmas = {0.05, 0.3, 2.5, 17.0, 400.0};
  for (const int depth : {CV_32F, CV_64F}) {
    for (const int border : {cv::BORDER_DEFAULT, cv::BORDER_CONSTANT, cv::BORDER_REPLICATE}) {
      for (const Shape& shape : shapes) {
        for (const double sigma : sigmas) {
          SCOPED_TRACE(testing::Message() << "depth " << depth << " border " << border << " " << shape.rows << "x"
                                          << shape.cols << " sigma " << sigma);
          const cv::Mat plane = noise_plane(shape.rows, shape.cols, depth);
          cv::Mat expected;
          cv::GaussianBlur(plane, expected, cv::Size(0, 0), sigma, sigma, border);
          cv::Mat banded;
          gaussian_blur(plane, banded, sigma, border, {});
          EXPECT_TRUE(same_bytes(banded, expected));
          cv::Mat in_place = plane.clone();
          gaussian_blur(in_place, in_place, sigma, border, {});
          EXPECT_TRUE(same_bytes(in_place, expected));
        }
      }
    }
  }
}

TEST(CancellableBlur, AsksBetweenBandsAndStopsWithTheChecksException) {
  // A wide kernel over a plane of many rows makes many bands.
  const cv::Mat plane = noise_plane(2048, 2048, CV_32F);
  int asked = 0;
  cv::Mat out;
  gaussian_blur(plane, out, 60.0, cv::BORDER_DEFAULT, [&] { ++asked; });
  EXPECT_GT(asked, 8);

  int before_stop = 0;
  const auto stop_at_third = [&] {
    if (++before_stop == 3) throw std::runtime_error("stopped");
  };
  EXPECT_THROW(gaussian_blur(plane, out, 60.0, cv::BORDER_DEFAULT, stop_at_third), std::runtime_error);
  EXPECT_EQ(before_stop, 3);

  // The taps counted for admission: both passes over every pixel.
  EXPECT_DOUBLE_EQ(gaussian_blur_operations(60.0, 2048, 2048), 2048.0 * 2048 * 2 * 481);
  EXPECT_DOUBLE_EQ(gaussian_blur_operations(0.0, 2048, 2048), 0.0);
}

}  // namespace
}  // namespace tessary::creative
