// depth_processor.hpp — how an image is prepared for the depth network, as
// the snapshot's `preprocessor_config.json` describes it.
//
// The image is resized to the configured size or to a square side asked for
// per call, keeping its aspect ratio by scaling as little as possible (the
// side whose scale is nearer 1 decides) and rounding each side to a multiple
// of the patch (14), with bicubic interpolation; then rescaled (1 / 255) and
// normalised with the configured mean and deviation (ImageNet's).
//
// The side asked for is an argument of each call and never stored: one
// processor, read once and immutable, serves every caller and thread.
#pragma once

#include <array>
#include <string_view>

#include <opencv2/core/mat.hpp>

namespace tessary::models {

// Working sizes whose patch count exceeds this many times the square's are
// refused: the network's attention grows with the square of the patches.
inline constexpr int DEPTH_MAX_AREA_FACTOR = 6;

class DepthProcessor {
 public:
  // ValueError "The depth model's image processor cannot be used: <reason>."
  // for a configuration that is not JSON or holds values outside its domain.
  static DepthProcessor from_config(std::string_view preprocessor_config_json);

  // The working size (width, height) for an image of `image` size. `side` 0
  // uses the configured size, otherwise a side x side target. Each side is a
  // multiple of the patch and at least one patch. ValueError when the
  // working size holds more than DEPTH_MAX_AREA_FACTOR times the target's
  // patches (an image far from square).
  cv::Size working_size(cv::Size image, int side) const;

  // The RGB image (8-bit, three channels) resized, rescaled and normalised:
  // CV_32FC3 at `working_size`.
  cv::Mat prepare(const cv::Mat& rgb, int side) const;

  cv::Size configured_size() const noexcept { return {width_, height_}; }

 private:
  int width_ = 518;
  int height_ = 518;
  bool keep_aspect_ratio_ = true;
  int multiple_ = 14;
  bool do_resize_ = true;
  bool do_rescale_ = true;
  double rescale_factor_ = 1.0 / 255.0;
  bool do_normalize_ = true;
  std::array<double, 3> mean_{0.485, 0.456, 0.406};
  std::array<double, 3> std_{0.229, 0.224, 0.225};
};

// The square side the depth network works at for a requested resolution:
// 0 (the configured size) when `resolution` is below 256, else the nearest
// multiple of 14 (halves to even).
int depth_side_for_resolution(int resolution) noexcept;

}  // namespace tessary::models
