// capture_module.hpp — OpenCV's video reader, in a module of its own opened
// on first use (core/program_module.hpp).
//
// OpenCV's videoio library brings GStreamer, FFmpeg's libraries, libgphoto2
// and libdc1394 with it, about a hundred shared libraries more than the rest
// of the program maps; the module "libtessary_video_capture.so" carries it,
// and the first analysis node that reads frames opens it. A source is a
// `cv::VideoCapture` on FFmpeg's backend with the same calls; what OpenCV
// throws (`cv::Exception`) crosses as it is. One source belongs to one
// thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <opencv2/core/mat.hpp>

namespace tessary::video::internal {

class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  virtual bool is_opened() const = 0;
  virtual bool set(int property, double value) = 0;
  virtual double get(int property) const = 0;
  virtual bool read(cv::Mat& frame) = 0;
  virtual bool grab() = 0;
  virtual bool retrieve(cv::Mat& frame) = 0;
  // The name of the backend OpenCV decodes with ("FFMPEG").
  virtual std::string backend_name() const = 0;
};

class CaptureModule {
 public:
  // A reader of `path` on FFmpeg's backend (open or not, as OpenCV's
  // constructor leaves it).
  virtual std::unique_ptr<CaptureSource> open(const std::string& path) const = 0;

 protected:
  ~CaptureModule() = default;
};

inline constexpr std::string_view CAPTURE_MODULE_FILE = "libtessary_video_capture.so";
inline constexpr const char* CAPTURE_MODULE_ENTRY = "tessary_video_capture_module";
using CaptureModuleEntry = const CaptureModule* (*)();

// `path` opened through the module, which the first call opens; throws
// `RuntimeError` with the reason when the module cannot be had.
std::unique_ptr<CaptureSource> open_ffmpeg_capture(const std::filesystem::path& path);

}  // namespace tessary::video::internal
