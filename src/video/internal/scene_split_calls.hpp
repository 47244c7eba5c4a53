// scene_split_calls.hpp — the two OpenCV calls Scene Split makes, open to a
// check that watches what the handler really decodes.
//
// Scene Split opens one capture of its analysis render and shrinks every
// decoded frame to the scoring size. By default those are the real calls
// (the FFmpeg reader of capture_module.hpp and `cv::resize`). A
// `ScopedSceneSplitCalls` replaces them for Scene Split runs on the thread
// that made it, for as long as it lives, and puts back what was there before
// whatever way its scope ends; the handler's own code runs unchanged around
// them. Other threads, and so other jobs, never see a replacement.
#pragma once

#include <filesystem>
#include <memory>

#include <opencv2/core/mat.hpp>

#include "video/internal/capture_module.hpp"

namespace tessary::video::internal {

class SceneSplitCalls {
 public:
  // The capture of `path` (open or not).
  virtual std::unique_ptr<CaptureSource> open_capture(const std::filesystem::path& path) = 0;
  // `frame` resized to `size` into `small` (default interpolation).
  virtual void resize(const cv::Mat& frame, cv::Mat& small, cv::Size size) = 0;

 protected:
  ~SceneSplitCalls() = default;
};

// The calls in force on this thread: a replacement or the real ones.
SceneSplitCalls& scene_split_calls();

class ScopedSceneSplitCalls {
 public:
  explicit ScopedSceneSplitCalls(SceneSplitCalls& calls);
  ~ScopedSceneSplitCalls();
  ScopedSceneSplitCalls(const ScopedSceneSplitCalls&) = delete;
  ScopedSceneSplitCalls& operator=(const ScopedSceneSplitCalls&) = delete;

 private:
  SceneSplitCalls* previous_;
};

}  // namespace tessary::video::internal
