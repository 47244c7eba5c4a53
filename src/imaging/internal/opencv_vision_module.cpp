// The module side of vision_module.hpp: OpenCV's cascade detector, dnn and
// dense optical flow, built into "libtessary_vision.so" and opened on first
// use.
#include <opencv2/dnn.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/video/tracking.hpp>

#include "imaging/internal/vision_module.hpp"

namespace tessary::imaging::internal {

namespace {

// Keeps one loaded cascade per object. `load` belongs to this class alone, so holders of the
// interface cannot swap the model.
class OpenCvCascade final : public CascadeClassifier {
 public:
  bool load(const std::string& path) { return cascade_.load(path); }
  void detect_multi_scale(const cv::Mat& image, std::vector<cv::Rect>& objects, double scale_factor, int min_neighbours,
                          int flags, cv::Size min_size) override {
    cascade_.detectMultiScale(image, objects, scale_factor, min_neighbours, flags, min_size);
  }

 private:
  cv::CascadeClassifier cascade_;
};

class OpenCvVision final : public VisionModule {
 public:
  std::unique_ptr<CascadeClassifier> load_cascade(const std::string& path) const override {
    auto cascade = std::make_unique<OpenCvCascade>();
    // A failed load gives null, so any cascade handed out has its model loaded.
    if (!cascade->load(path)) return nullptr;
    return cascade;
  }
  void dis_flow(const cv::Mat& from, const cv::Mat& to, cv::Mat& flow) const override {
    // A `flow` that already matches the frame size with two float channels is taken as the
    // starting estimate; pass an empty one for an independent result.
    cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM)->calc(from, to, flow);
  }
  void farneback_flow(const cv::Mat& from, const cv::Mat& to, cv::Mat& flow, double pyramid_scale, int levels,
                      int window, int iterations, int poly_n, double poly_sigma, int flags) const override {
    cv::calcOpticalFlowFarneback(from, to, flow, pyramid_scale, levels, window, iterations, poly_n, poly_sigma, flags);
  }
  void run_onnx(const std::string& model, const cv::Mat& image, const std::vector<cv::String>& names,
                std::vector<cv::Mat>& outputs) const override {
    // The model is parsed again on each call, which costs time but shares no network state between
    // calls.
    cv::dnn::Net net = cv::dnn::readNetFromONNX(model);
    // The defaults neither scale, resize nor swap channels, so the caller prepares the values; a
    // 640 x 480 image of three channels becomes a 1x3x480x640 blob.
    net.setInput(cv::dnn::blobFromImage(image));
    // `outputs` follows the order of `names`.
    net.forward(outputs, names);
  }
  void nms(const std::vector<cv::Rect>& boxes, const std::vector<float>& scores, float score_threshold,
           float nms_threshold, std::vector<int>& indices, float eta, int top_k) const override {
    // `indices` receives positions in `boxes`, which must be as long as `scores`.
    cv::dnn::NMSBoxes(boxes, scores, score_threshold, nms_threshold, indices, eta, top_k);
  }
};

}  // namespace

}  // namespace tessary::imaging::internal

extern "C" __attribute__((visibility("default"))) const tessary::imaging::internal::VisionModule*
tessary_vision_module() {
  // The static outlives each call, so the returned pointer stays valid while the library is
  // loaded.
  static const tessary::imaging::internal::OpenCvVision vision;
  return &vision;
}
