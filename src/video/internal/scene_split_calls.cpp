#include "video/internal/scene_split_calls.hpp"

#include <opencv2/imgproc.hpp>

namespace tessary::video::internal {

namespace {

class OpenCvSceneSplitCalls final : public SceneSplitCalls {
 public:
  std::unique_ptr<CaptureSource> open_capture(const std::filesystem::path& path) override {
    return open_ffmpeg_capture(path);
  }
  void resize(const cv::Mat& frame, cv::Mat& small, cv::Size size) override { cv::resize(frame, small, size); }
};

thread_local SceneSplitCalls* installed = nullptr;

}  // namespace

SceneSplitCalls& scene_split_calls() {
  static OpenCvSceneSplitCalls real;
  return installed ? *installed : real;
}

ScopedSceneSplitCalls::ScopedSceneSplitCalls(SceneSplitCalls& calls) : previous_(installed) { installed = &calls; }

ScopedSceneSplitCalls::~ScopedSceneSplitCalls() { installed = previous_; }

}  // namespace tessary::video::internal
