// provider_input_encoders.hpp — the encoding tools that provider input
// preparation stands on.
//
// - `png_profile_chunk` writes an ICC profile as a PNG iCCP chunk under our
//   own profile name: the only colour information a prepared copy carries.
// - `jpeg_is_close` is the screen that decides whether a quality-90 JPEG may
//   stand in for the pixels: at most 15 windows of 256 x 256 are compared
//   (mean error per channel, the 99th percentile of the absolute error and a
//   structural similarity), whatever the image size.
// - `resize_source` shrinks a source image at its own sample type; with
//   alpha that is used, colours are premultiplied first so that transparent
//   pixels never bleed into visible ones.
// - `bounded_png` (image_io/bounded_png.hpp) encodes arrays too large for
//   an in-memory encoder.
//
// Pixel arrays are cv::Mat of 8-bit or 16-bit samples, one grey channel or
// three (BGR) or four (BGRA) channels. Pure functions; any thread may call
// them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "image_io/bounded_png.hpp"

namespace tessary::providers {

using image_io::bounded_png;
using image_io::BoundedPng;

// The complete iCCP chunk (length, type, data, CRC) of `profile`: the name
// "Kiv ICC", compression method 0, the profile deflated at zlib's default
// level. Empty for an empty profile. ValueError "The source color profile
// requires a color-safe RGB conversion before preparation." unless the
// profile is at least 128 bytes long and declares the "RGB " colour space
// and the "acsp" signature.
std::string png_profile_chunk(std::string_view profile);

// True when `decoded` (8-bit BGR, the JPEG decoded again) is close enough to
// `input` to stand in for it. `input` is 8-bit BGR, or BGRA whose fourth
// channel is ignored; false at once when `decoded` is missing or of another
// size.
bool jpeg_is_close(const cv::Mat& input, const std::optional<cv::Mat>& decoded);

// The windows the screen compares in an image of `size`, each once, by top
// then left.
std::vector<cv::Rect> jpeg_screen_windows(cv::Size size);

// The screen over `windows` of `input`, the decoded JPEG's pixels of each
// given by `decoded_window` (8-bit, BGR or BGRA, the window's size); stops at
// the first window that fails. Lets a caller decode only the windows.
bool jpeg_windows_are_close(const cv::Mat& input, const std::vector<cv::Rect>& windows,
                            const std::function<cv::Mat(const cv::Rect&)>& decoded_window);

// `pixels` resized to `width` x `height` with area interpolation, keeping
// the sample type and channel count. A BGRA array whose alpha is not all
// full is resized through premultiplied colour: colours where the resized
// alpha is 0 become 0, and samples are rounded halves to even.
cv::Mat resize_source(const cv::Mat& pixels, int width, int height);

}  // namespace tessary::providers
