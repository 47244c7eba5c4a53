// face_detection.hpp — faces found with the YuNet detector, and crop boxes
// around them.
//
// Detection only proposes: it returns candidates in source pixels, sorted
// left to right, and the caller chooses one and crops. The detector is the
// YuNet network (2023 March release, an ONNX file packaged under the
// resource root), run through OpenCV's dnn module. OpenCV 4.6's own face
// detector reads only the older release, whose outputs differ, so the
// outputs are decoded here (`decode_yunet_outputs`): per stride 8, 16 and 32
// a class, an objectness, a box and a landmark tensor, scored as
// sqrt(class × objectness), then non-maximum suppression (threshold 0.3, at
// most 5000 candidates kept before it).
//
// Images whose longer side exceeds 1600 pixels are detected at a reduced
// size and their boxes scaled back. All rounding is half to even.
//
// Each call builds its own network, so calls are independent and may run in
// parallel from any thread.
#pragma once

#include <filesystem>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace tessary::models {

inline constexpr int MAX_DETECTION_EDGE = 1600;
inline constexpr float FACE_NMS_THRESHOLD = 0.3F;
inline constexpr int FACE_TOP_K = 5000;

// "<resource root>/models/face_detection_yunet_2023mar.onnx".
std::filesystem::path MODEL_PATH();

// One face in source pixels: inside the image, width and height at least 1.
struct FaceCandidate {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double score = 0;  // rounded to 6 decimals
  bool operator==(const FaceCandidate&) const = default;
};

// A rectangle in whole pixels.
struct PixelBox {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const PixelBox&) const = default;
};

struct FaceDetectionOptions {
  float score_threshold = 0.55F;
  std::filesystem::path model_path = {};  // empty: MODEL_PATH()
};

// The faces of an 8-bit three-channel BGR image. ValueError "Face detection
// expects a three-channel BGR image" for any other image; RuntimeError
// "Bundled YuNet model is missing: <path>" without the model file (checked
// before the size: an image under 2 pixels on a side has no faces).
std::vector<FaceCandidate> detect_faces(const cv::Mat& bgr, const FaceDetectionOptions& options = {});

// The detector's rows (x, y, width, height, ten landmark values, score; one
// CV_32F row of 15 per face, at the padded detection size) from its twelve
// outputs in the order cls_8, cls_16, cls_32, obj_8 … obj_32, bbox_8 …
// bbox_32, kps_8 … kps_32. `padded` is the network input's size (multiples
// of 32).
cv::Mat decode_yunet_outputs(const std::vector<cv::Mat>& outputs, cv::Size padded, float score_threshold);

// The candidates of detector rows found at `scale` (detection size ÷ source
// size) on a `width` × `height` source image: boxes divided by the scale and
// clamped into the image, sorted by horizontal centre, then top.
std::vector<FaceCandidate> face_candidates(const cv::Mat& rows, double scale, int width, int height);

// A floating-point box clamped into a `width` × `height` image: left and top
// within the image, right and bottom at most the edge and at least one pixel
// past left and top.
PixelBox clamp_box(double x, double y, double box_width, double box_height, int width, int height);

// The crop around a face: the face's size times `margin` (limited to
// 0.1..3.0) about its centre, square by default (at most the image's shorter
// side), shifted inside the image rather than cut.
PixelBox expand_face_box(const FaceCandidate& face, double margin, int image_width, int image_height,
                         bool keep_square = true);

}  // namespace tessary::models
