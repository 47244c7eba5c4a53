// frame_reader.hpp — sampled frames of a rendered clip, read with OpenCV's
// FFmpeg reader (through the video reader module, capture_module.hpp).
//
// The analysis nodes look at a few frames of a clip's analysis render, never
// at all of them: each sample seeks, then decodes one frame. A frame that
// cannot be read is no error here; the caller skips it and decides what too
// few frames mean. The reader is released when the object goes, on every
// path out. One reader belongs to one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <opencv2/core/mat.hpp>

#include "video/internal/capture_module.hpp"

namespace tessary::video::internal {

class FrameReader {
 public:
  // Opens `path`; a file the reader cannot open reads no frames.
  explicit FrameReader(const std::filesystem::path& path);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The frame shown at `seconds` (BGR, 8-bit), or nothing.
  std::optional<cv::Mat> frame_at_seconds(double seconds);
  // The frame of index `index` (BGR, 8-bit), or nothing.
  std::optional<cv::Mat> frame_at_index(std::int64_t index);
  // The stream's frame count as the container states it; 0 when unknown.
  std::int64_t frame_count();

 private:
  std::optional<cv::Mat> read_after_seek(int property, double position);
  std::unique_ptr<CaptureSource> capture_;
};

// `frame` shrunk by area interpolation so that its longer side is at most
// `longest`, each new side being the old one times the scale rounded half
// to even.
cv::Mat shrink_to_longest_side(const cv::Mat& frame, int longest);

}  // namespace tessary::video::internal
