// scene_split_observer.hpp — watching Scene Split decode a fixture render
// through its OpenCV calls (video/internal/scene_split_calls.hpp).
//
// The observer admits one capture of one local file inside its fixture root
// and decodes it with the real FFmpeg reader; each frame handed to the resize
// must be 180 x 320 x 3 of 8-bit values shrunk to 64 x 36, and no more than
// 48 of them. It records the capture (backend, reported frame count and
// hardware acceleration, whether the handler released it) and a digest of
// every decoded frame. What it refuses it raises inside the handler, as the
// handler's own error.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "core/digest.hpp"
#include "core/error.hpp"
#include "core/path_rules.hpp"
#include "video/internal/scene_split_calls.hpp"

namespace tessary::test {

class SceneSplitObserver final : public video::internal::SceneSplitCalls {
 public:
  static constexpr int FRAMES = 48;

  struct Capture {
    std::filesystem::path path;  // relative to the fixture root
    bool opened = false;
    std::string backend;
    double reported_frames = 0;
    double reported_hw_acceleration = -1;
    std::shared_ptr<bool> released = std::make_shared<bool>(false);
  };

  explicit SceneSplitObserver(std::filesystem::path fixture_root) : root_(core::resolve_path(fixture_root)) {}

  std::unique_ptr<video::internal::CaptureSource> open_capture(const std::filesystem::path& path) override {
    const std::string text = path.string();
    if (text.empty() || text.find("://") != std::string::npos) {
      throw RuntimeError("OpenCV qualification requires the unchanged local capture constructor");
    }
    for (const auto& part : path) {
      if (part == "..") throw RuntimeError("OpenCV capture input refuses parent traversal");
    }
    if (!core::is_path_strictly_within(core::resolve_path(path), root_)) {
      throw RuntimeError("OpenCV capture resolved input escaped isolation");
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error) || std::filesystem::file_size(path, error) == 0) {
      throw RuntimeError("OpenCV capture input is absent or empty");
    }
    if (!captures.empty()) throw RuntimeError("OpenCV Scene Split opened a second capture");
    std::unique_ptr<video::internal::CaptureSource> real = video::internal::open_ffmpeg_capture(path);
    Capture& event = captures.emplace_back();
    event.path = std::filesystem::relative(core::resolve_path(path), root_);
    event.opened = real->is_opened();
    if (!event.opened) throw RuntimeError("Actual OpenCV capture could not open the generated application render");
    event.backend = real->backend_name();
    event.reported_frames = real->get(cv::CAP_PROP_FRAME_COUNT);
    event.reported_hw_acceleration = real->get(cv::CAP_PROP_HW_ACCELERATION);
    return std::make_unique<Watched>(std::move(real), event.released);
  }

  void resize(const cv::Mat& frame, cv::Mat& small, cv::Size size) override {
    if (frame.rows != 180 || frame.cols != 320 || frame.type() != CV_8UC3 || size != cv::Size(64, 36)) {
      throw RuntimeError("OpenCV Scene Split decoded pixels or resize call differs");
    }
    if (static_cast<int>(frame_sha256.size()) == FRAMES) {
      throw RuntimeError("OpenCV Scene Split exceeded the fixed frame fixture");
    }
    const cv::Mat packed = frame.isContinuous() ? frame : frame.clone();
    const std::string_view bytes(reinterpret_cast<const char*>(packed.data), packed.total() * packed.elemSize());
    frame_sha256.push_back(core::sha256_hex(bytes));
    all_frames.append(bytes);
    cv::resize(frame, small, size);
  }

  std::vector<Capture> captures;
  std::vector<std::string> frame_sha256;
  std::string all_frames;  // every decoded frame's bytes, in decode order

 private:
  // The real capture, marked released when the handler lets it go.
  class Watched final : public video::internal::CaptureSource {
   public:
    Watched(std::unique_ptr<video::internal::CaptureSource> real, std::shared_ptr<bool> released)
        : real_(std::move(real)), released_(std::move(released)) {}
    ~Watched() override { *released_ = true; }
    bool is_opened() const override { return real_->is_opened(); }
    bool set(int property, double value) override { return real_->set(property, value); }
    double get(int property) const override { return real_->get(property); }
    bool read(cv::Mat& frame) override { return real_->read(frame); }
    bool grab() override { return real_->grab(); }
    bool retrieve(cv::Mat& frame) override { return real_->retrieve(frame); }
    std::string backend_name() const override { return real_->backend_name(); }

   private:
    std::unique_ptr<video::internal::CaptureSource> real_;
    std::shared_ptr<bool> released_;
  };

  std::filesystem::path root_;
};

}  // namespace tessary::test
