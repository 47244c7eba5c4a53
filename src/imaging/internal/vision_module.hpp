// vision_module.hpp — the table of the vision module (opencv_vision.hpp),
// "libtessary_vision.so", opened on first use (core/program_module.hpp).
// Each entry forwards to the OpenCV call opencv_vision.hpp names.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "imaging/opencv_vision.hpp"

namespace tessary::imaging::internal {

// Calls go through the virtual table, so a caller needs no link-time reference to the
// implementation. Both sides must be built from the same declaration: reordering methods or
// changing a signature requires rebuilding the two together.
class VisionModule {
 public:
  virtual std::unique_ptr<CascadeClassifier> load_cascade(const std::string& path) const = 0;
  virtual void dis_flow(const cv::Mat& from, const cv::Mat& to, cv::Mat& flow) const = 0;
  virtual void farneback_flow(const cv::Mat& from, const cv::Mat& to, cv::Mat& flow, double pyramid_scale, int levels,
                              int window, int iterations, int poly_n, double poly_sigma, int flags) const = 0;
  virtual void run_onnx(const std::string& model, const cv::Mat& image, const std::vector<cv::String>& names,
                        std::vector<cv::Mat>& outputs) const = 0;
  virtual void nms(const std::vector<cv::Rect>& boxes, const std::vector<float>& scores, float score_threshold,
                   float nms_threshold, std::vector<int>& indices, float eta, int top_k) const = 0;

 protected:
  // Protected and non-virtual, so a holder of the pointer cannot delete the module, which is a
  // static object inside the library.
  ~VisionModule() = default;
};

inline constexpr std::string_view VISION_MODULE_FILE = "libtessary_vision.so";
// Must equal the name of the extern "C" function that returns the module; the compiler cannot
// check this string.
inline constexpr const char* VISION_MODULE_ENTRY = "tessary_vision_module";
using VisionModuleEntry = const VisionModule* (*)();

}  // namespace tessary::imaging::internal
