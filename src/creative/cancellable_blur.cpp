#include "creative/cancellable_blur.hpp"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/assert.hpp"

namespace tessary::creative {

namespace {

// Taps per band: about a tenth of a second of one core, so a band's halo of
// rows (the vertical kernel's reach, read again by each band) stays a few
// percent of its work.
constexpr double TAPS_PER_BAND = 256.0 * 1024 * 1024;

}  // namespace

int gaussian_kernel_size(double sigma) { return cvRound(sigma * 4 * 2 + 1) | 1; }

double gaussian_blur_operations(double sigma, double width, double height) {
  if (!(sigma > 0.0)) return 0.0;
  return width * height * 2.0 * gaussian_kernel_size(std::min(sigma, 1e9));
}

void gaussian_blur(const cv::Mat& src, cv::Mat& dst, double sigma, int border, const CancelCheck& check_cancelled) {
  TESSARY_ASSERT(src.channels() == 1 && (src.depth() == CV_32F || src.depth() == CV_64F), "a float plane");
  const int depth = src.depth();
  int kx_size = gaussian_kernel_size(sigma);
  int ky_size = kx_size;
  // OpenCV drops the blur along an edge of one pixel unless the border is
  // constant.
  if (border != cv::BORDER_CONSTANT) {
    if (src.rows == 1) ky_size = 1;
    if (src.cols == 1) kx_size = 1;
  }
  if (dst.data != src.data) dst.create(src.size(), src.type());
  if (kx_size == 1 && ky_size == 1) {
    if (dst.data != src.data) src.copyTo(dst);
    return;
  }
  const cv::Mat kx = cv::getGaussianKernel(kx_size, std::max(sigma, 0.0), std::max(depth, CV_32F));
  const cv::Mat ky =
      ky_size == kx_size ? kx : cv::getGaussianKernel(ky_size, std::max(sigma, 0.0), std::max(depth, CV_32F));
  const cv::Mat one = cv::Mat::ones(1, 1, kx.type());

  // One separable pass of `row_kernel` x `column_kernel` from `in` to `out`
  // in bands of rows. A band is a view into the whole plane, so OpenCV reads
  // the rows above and below it and extrapolates only at the plane's own
  // edges, as the one-call blur does.
  const auto pass = [&](const cv::Mat& in, cv::Mat& out, const cv::Mat& row_kernel, const cv::Mat& column_kernel) {
    const double taps = static_cast<double>(std::max(row_kernel.total(), column_kernel.total()));
    const int band = static_cast<int>(
        std::clamp(TAPS_PER_BAND / (static_cast<double>(in.cols) * taps), 1.0, static_cast<double>(in.rows)));
    for (int top = 0; top < in.rows; top += band) {
      if (check_cancelled) check_cancelled();
      const cv::Range rows(top, std::min(in.rows, top + band));
      cv::Mat target = out.rowRange(rows);
      cv::sepFilter2D(in.rowRange(rows), target, depth, row_kernel, column_kernel, cv::Point(-1, -1), 0, border);
    }
  };
  // Horizontal first, each row on its own, into a plane of the source's type
  // (the type of OpenCV's own intermediate rows); then vertical.
  cv::Mat across(src.size(), src.type());
  pass(src, across, kx, one);
  pass(across, dst, one, ky);
}

}  // namespace tessary::creative
