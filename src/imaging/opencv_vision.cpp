/*
 * Forwards face detection, optical flow, ONNX inference and box suppression to a second on-demand
 * module, reached through the table that vision() returns. The wrappers keep no state of their own
 * beyond that module.
 */
#include "imaging/opencv_vision.hpp"

#include "core/program_module.hpp"
#include "imaging/internal/vision_module.hpp"

namespace tessary::imaging {

namespace {

const internal::VisionModule& vision() {
  static core::ProgramModule module(internal::VISION_MODULE_FILE, internal::VISION_MODULE_ENTRY);
  return module.table<internal::VisionModule>("Faces and motion cannot be detected here");
}

}  // namespace

// The caller owns the classifier, but its virtual methods are implemented behind the module's
// table. The module therefore has to outlive it, which the static in vision() provides until
// program exit.
std::unique_ptr<CascadeClassifier> load_cascade_classifier(const std::string& path) {
  return vision().load_cascade(path);
}

void dis_optical_flow(const cv::Mat& from, const cv::Mat& to, cv::Mat& flow) { vision().dis_flow(from, to, flow); }

void farneback_optical_flow(const cv::Mat& from, const cv::Mat& to, cv::Mat& flow, double pyramid_scale, int levels,
                            int window, int iterations, int poly_n, double poly_sigma, int flags) {
  vision().farneback_flow(from, to, flow, pyramid_scale, levels, window, iterations, poly_n, poly_sigma, flags);
}

void run_onnx_network(const std::string& model, const cv::Mat& image, const std::vector<cv::String>& names,
                      std::vector<cv::Mat>& outputs) {
  vision().run_onnx(model, image, names, outputs);
}

// `boxes` and `scores` are parallel lists, and `indices` receives positions in them, not boxes.
void nms_boxes(const std::vector<cv::Rect>& boxes, const std::vector<float>& scores, float score_threshold,
               float nms_threshold, std::vector<int>& indices, float eta, int top_k) {
  vision().nms(boxes, scores, score_threshold, nms_threshold, indices, eta, top_k);
}

}  // namespace tessary::imaging
