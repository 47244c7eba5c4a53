// picture_models.hpp — stand-in local models for the mask and Upscale node
// tests, answering from the picture they are given.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "models/local_image_models.hpp"

namespace fixtures {

// Models whose answers are read off the picture itself, so a crop answers
// for its own pixels: the subject probability is red / 255, depth is blue,
// line art is green above 128. The upscale repeats each pixel and polls
// cancellation, raising the flag on `cancel_on_poll`.
class PictureModels final : public tessary::models::LocalImageModels {
 public:
  mutable std::atomic<int> subject_calls{0}, depth_calls{0}, lineart_calls{0}, upscale_calls{0};
  mutable cv::Size last_subject_size;
  std::atomic<bool>* cancel_flag = nullptr;
  int cancel_on_poll = -1;

 protected:
  cv::Mat subject_mask_impl(const cv::Mat& bgr, const tessary::models::ModelProgress& progress,
                            tessary::models::SubjectQuality, const tessary::models::CancellationCheck&) const override {
    ++subject_calls;
    last_subject_size = bgr.size();
    progress(5, 2, "inference");  // clamped into 0..2
    cv::Mat red, out;
    cv::extractChannel(bgr, red, 2);
    red.convertTo(out, CV_32F, 1.0 / 255.0);
    return out;
  }
  cv::Mat depth_map_impl(const cv::Mat& bgr, const tessary::models::ModelProgress&, tessary::models::DepthModelSize,
                         int, const tessary::models::CancellationCheck&) const override {
    ++depth_calls;
    cv::Mat blue;
    cv::extractChannel(bgr, blue, 0);
    return blue;
  }
  cv::Mat lineart_map_impl(const cv::Mat& bgr, const tessary::models::ModelProgress&, int,
                           const tessary::models::CancellationCheck&) const override {
    ++lineart_calls;
    cv::Mat green;
    cv::extractChannel(bgr, green, 1);
    return green > 128;
  }
  tessary::models::UpscaylLocation find_upscayl_impl() const override { return {}; }
  tessary::models::UpscaylSetup resolve_setup_impl(const tessary::settings::TessaryConfig&,
                                                   const std::filesystem::path&, const std::string&) const override {
    return {.engine = "/opt/upscayl/bin", .models_dir = "/opt/upscayl/models", .models = {"upscayl-lite-4x"}};
  }
  cv::Mat upscale_impl(const tessary::models::UpscaleRequest& request) const override {
    ++upscale_calls;
    for (int poll = 0; poll < 5; ++poll) {
      if (poll == cancel_on_poll && cancel_flag != nullptr) *cancel_flag = true;
      request.check_cancelled();
    }
    cv::Mat out;
    cv::resize(request.bgr, out, cv::Size(), request.scale, request.scale, cv::INTER_NEAREST);
    return out;
  }
};

}  // namespace fixtures
