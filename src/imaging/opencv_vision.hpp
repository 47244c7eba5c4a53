// opencv_vision.hpp — OpenCV's face detectors and dense optical flow, loaded
// on first use.
//
// The cascade face detector (objdetect), the YuNet network run through dnn
// and the dense optical flow (video) bring OpenCV's dnn with protobuf behind
// it; they live in the vision module "libtessary_vision.so" beside the
// program (internal/vision_module.hpp), which the first of these calls
// opens. Each call is the OpenCV call its comment names, with its arguments
// and results unchanged; what OpenCV throws (`cv::Exception`) reaches the
// caller as it is. A module that cannot be opened makes every call throw
// `RuntimeError` with the reason. Any thread may call; one classifier
// belongs to one thread at a time (detection uses its buffers).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace tessary::imaging {

// A loaded `cv::CascadeClassifier`.
class CascadeClassifier {
 public:
  virtual ~CascadeClassifier() = default;
  // `cv::CascadeClassifier::detectMultiScale` (without a largest size).
  virtual void detect_multi_scale(const cv::Mat& image, std::vector<cv::Rect>& objects, double scale_factor,
                                  int min_neighbours, int flags, cv::Size min_size) = 0;
};

// The classifier of the cascade file at `path`, or null when
// `cv::CascadeClassifier::load` refuses it.
std::unique_ptr<CascadeClassifier> load_cascade_classifier(const std::string& path);

// `cv::DISOpticalFlow` at its medium preset, from `from` to `to`.
void dis_optical_flow(const cv::Mat& from, const cv::Mat& to, cv::Mat& flow);

// `cv::calcOpticalFlowFarneback`.
void farneback_optical_flow(const cv::Mat& from, const cv::Mat& to, cv::Mat& flow, double pyramid_scale, int levels,
                            int window, int iterations, int poly_n, double poly_sigma, int flags);

// The ONNX network in `model` (`cv::dnn::readNetFromONNX`) run once on
// `cv::dnn::blobFromImage(image)`, filling `outputs` with the named layers'.
void run_onnx_network(const std::string& model, const cv::Mat& image, const std::vector<cv::String>& names,
                      std::vector<cv::Mat>& outputs);

// `cv::dnn::NMSBoxes`.
void nms_boxes(const std::vector<cv::Rect>& boxes, const std::vector<float>& scores, float score_threshold,
               float nms_threshold, std::vector<int>& indices, float eta, int top_k);

}  // namespace tessary::imaging
