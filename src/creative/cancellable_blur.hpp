// cancellable_blur.hpp — OpenCV's Gaussian blur of one plane, stoppable.
//
// A wide blur of a large plane (a glow a quarter of a 4096-pixel canvas
// wide, a soft brush the size of the surface) is one OpenCV call of minutes.
// `gaussian_blur` gives exactly the bytes of `cv::GaussianBlur(src, dst,
// Size(0, 0), sigma, sigma, border)` for a one-channel 32- or 64-bit float
// plane, but runs its two separable passes in bands of rows and asks
// `check_cancelled` between bands, so a render that must stop does so within
// a fraction of a second. The horizontal pass needs no neighbouring rows and
// the vertical one reads the whole intermediate plane, so banding repeats no
// work. `gaussian_blur_operations` is the number of kernel taps the blur
// takes, for callers that admit work before doing it.
//
// Pure; any thread may call these.
#pragma once

#include <functional>

namespace cv {
class Mat;
}  // namespace cv

namespace tessary::creative {

// Raises to stop the work in progress; called between steps.
using CancelCheck = std::function<void()>;

// The kernel size OpenCV picks for a float plane and `sigma` (its radius is
// half of it, rounded down).
int gaussian_kernel_size(double sigma);

// The taps a blur of `sigma` over a width x height plane takes (both passes).
double gaussian_blur_operations(double sigma, double width, double height);

// `dst` (allocated as `src`'s size and type; may be `src` itself) becomes
// `src` blurred, equal to cv::GaussianBlur with a kernel size of 0 and
// `border` (an OpenCV border type without BORDER_ISOLATED).
void gaussian_blur(const cv::Mat& src, cv::Mat& dst, double sigma, int border, const CancelCheck& check_cancelled);

}  // namespace tessary::creative
