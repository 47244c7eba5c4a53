// The module side of capture_module.hpp: OpenCV's video reader, built into
// "libtessary_video_capture.so" and opened on first use.
#include <opencv2/videoio.hpp>

#include "video/internal/capture_module.hpp"

namespace tessary::video::internal {

namespace {

class OpenCvCapture final : public CaptureSource {
 public:
  explicit OpenCvCapture(const std::string& path) : capture_(path, cv::CAP_FFMPEG) {}
  bool is_opened() const override { return capture_.isOpened(); }
  bool set(int property, double value) override { return capture_.set(property, value); }
  double get(int property) const override { return capture_.get(property); }
  bool read(cv::Mat& frame) override { return capture_.read(frame); }
  bool grab() override { return capture_.grab(); }
  bool retrieve(cv::Mat& frame) override { return capture_.retrieve(frame); }
  std::string backend_name() const override { return capture_.isOpened() ? capture_.getBackendName() : std::string(); }

 private:
  cv::VideoCapture capture_;
};

class OpenCvCaptureModule final : public CaptureModule {
 public:
  std::unique_ptr<CaptureSource> open(const std::string& path) const override {
    return std::make_unique<OpenCvCapture>(path);
  }
};

}  // namespace

}  // namespace tessary::video::internal

extern "C" __attribute__((visibility("default"))) const tessary::video::internal::CaptureModule*
tessary_video_capture_module() {
  static const tessary::video::internal::OpenCvCaptureModule module;
  return &module;
}
