/*
 * Finds faces with the YuNet ONNX network and reports them as whole-pixel boxes in the caller's
 * image. detect_faces shrinks a large image, pads it and runs the network; decode_yunet_outputs
 * turns the raw tensors into rows of 15 floats and suppresses overlaps; face_candidates scales the
 * boxes back, clamps and sorts them. Coordinates stay in the shrunken image's pixels until that
 * division by the scale. expand_face_box is a separate step that turns one candidate into a crop.
 */
#include "models/face_detection.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/decimal.hpp"
#include "core/error.hpp"
#include "imaging/opencv_vision.hpp"
#include "storage/storage_locations.hpp"

namespace tessary::models {

namespace fs = std::filesystem;

namespace {

constexpr int STRIDES[3] = {8, 16, 32};
// Equal to the largest stride, so a padded edge divides exactly by 8, 16 and 32 and the grids
// cover the whole input.
constexpr int PAD_DIVISOR = 32;
constexpr int ROW_VALUES = 15;  // box (4), five landmarks (10), score

int rounded(double value) { return static_cast<int>(core::round_half_even(value)); }

// Rounds up to a multiple of 32 for edges of at least 1: 320 stays 320 and 321 becomes 352.
int padded_edge(int edge) { return ((edge - 1) / PAD_DIVISOR + 1) * PAD_DIVISOR; }

// The value count must match exactly, since the decoder indexes the raw pointer without further
// checks. The pointer refers to the matrix's own data and is valid only while that data lives.
const float* tensor_of(const cv::Mat& output, std::size_t values) {
  if (output.depth() != CV_32F || !output.isContinuous() || output.total() * output.channels() != values) {
    throw RuntimeError("The face detector returned outputs of an unexpected shape.");
  }
  return output.ptr<float>();
}

}  // namespace

fs::path MODEL_PATH() { return storage::resource_root() / "models" / "face_detection_yunet_2023mar.onnx"; }

// Expects four groups of three tensors, cls, obj, bbox and kps, each ordered by stride 8, 16, 32.
// Stride 16 has s = 1 and so reads outputs 1, 4, 7 and 10.
cv::Mat decode_yunet_outputs(const std::vector<cv::Mat>& outputs, cv::Size padded, float score_threshold) {
  if (outputs.size() != 12) throw RuntimeError("The face detector returned outputs of an unexpected shape.");
  std::vector<std::array<float, ROW_VALUES>> faces;
  std::vector<cv::Rect> boxes;
  std::vector<float> scores;
  for (int s = 0; s < 3; ++s) {
    const int stride = STRIDES[s];
    const int cols = padded.width / stride;
    const int rows = padded.height / stride;
    const auto cells = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    const float* cls = tensor_of(outputs[s], cells);
    const float* obj = tensor_of(outputs[s + 3], cells);
    const float* bbox = tensor_of(outputs[s + 6], cells * 4);
    const float* kps = tensor_of(outputs[s + 9], cells * 10);
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const std::size_t i = static_cast<std::size_t>(r) * cols + c;
        // The score is the geometric mean of both confidences: 0.9 and 0.4 give the root of 0.36,
        // which is 0.6. Clamping keeps the product from being negative under the root. A NaN
        // passes through the clamp and fails the negated comparison below, so its cell is dropped.
        const float score = std::sqrt(std::clamp(cls[i], 0.0F, 1.0F) * std::clamp(obj[i], 0.0F, 1.0F));
        if (!(score >= score_threshold)) continue;
        // Centres are offsets from the cell in units of the stride: column 10 with offset 0.5 at
        // stride 8 gives 84. Sizes are logarithms, so 0 means one stride, 8 pixels here.
        const float cx = (static_cast<float>(c) + bbox[i * 4]) * static_cast<float>(stride);
        const float cy = (static_cast<float>(r) + bbox[i * 4 + 1]) * static_cast<float>(stride);
        const float w = std::exp(bbox[i * 4 + 2]) * static_cast<float>(stride);
        const float h = std::exp(bbox[i * 4 + 3]) * static_cast<float>(stride);
        // The exponential can overflow to infinity, and such a box must not reach suppression.
        if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(w) || !std::isfinite(h)) continue;
        std::array<float, ROW_VALUES> face{};
        face[0] = cx - w / 2;
        face[1] = cy - h / 2;
        face[2] = w;
        face[3] = h;
        for (int n = 0; n < 5; ++n) {
          face[4 + 2 * n] = (kps[i * 10 + 2 * n] + static_cast<float>(c)) * static_cast<float>(stride);
          face[5 + 2 * n] = (kps[i * 10 + 2 * n + 1] + static_cast<float>(r)) * static_cast<float>(stride);
        }
        face[14] = score;
        // Suppression compares whole-pixel boxes; huge values saturate.
        const auto pixel = [](float v) { return static_cast<int>(std::clamp(v, -1e9F, 1e9F)); };
        // The three vectors grow together, so an index returned by suppression selects the same
        // face in each. The truncated boxes serve suppression only; the rows keep their fractions.
        boxes.emplace_back(pixel(face[0]), pixel(face[1]), pixel(w), pixel(h));
        scores.push_back(score);
        faces.push_back(face);
      }
    }
  }
  std::vector<int> keep;
  if (!faces.empty()) imaging::nms_boxes(boxes, scores, score_threshold, FACE_NMS_THRESHOLD, keep, 1.0F, FACE_TOP_K);
  // With nothing kept this matrix has zero rows, which face_candidates turns into an empty list.
  cv::Mat kept(static_cast<int>(keep.size()), ROW_VALUES, CV_32F);
  for (std::size_t k = 0; k < keep.size(); ++k) {
    std::copy(faces[keep[k]].begin(), faces[keep[k]].end(), kept.ptr<float>(static_cast<int>(k)));
  }
  return kept;
}

// Cuts a box to the image and leaves at least one pixel each way; width and height must be at
// least 1. The right edge comes from the unclamped x, so x = -5 with width 20 becomes 0 to 15, cut
// and not shifted. A box starting at 150 in an image 100 wide becomes the single column 99.
// Clamping to 1e9 before rounding keeps the conversion to int in range.
PixelBox clamp_box(double x, double y, double box_width, double box_height, int width, int height) {
  const int left = std::clamp(rounded(std::clamp(x, -1e9, 1e9)), 0, width - 1);
  const int top = std::clamp(rounded(std::clamp(y, -1e9, 1e9)), 0, height - 1);
  const int right = std::max(std::min(rounded(std::clamp(x + box_width, -1e9, 1e9)), width), left + 1);
  const int bottom = std::max(std::min(rounded(std::clamp(y + box_height, -1e9, 1e9)), height), top + 1);
  return {left, top, right - left, bottom - top};
}

// The scale is the factor the image was shrunk by, so dividing undoes it: 100 at scale 0.5 becomes
// 200. The width and height are those of the original image. Landmarks are not carried into the
// candidates.
std::vector<FaceCandidate> face_candidates(const cv::Mat& rows, double scale, int width, int height) {
  std::vector<FaceCandidate> faces;
  if (rows.empty()) return faces;
  if (rows.type() != CV_32F || rows.cols != ROW_VALUES) {
    throw RuntimeError("The face detector returned outputs of an unexpected shape.");
  }
  for (int r = 0; r < rows.rows; ++r) {
    const float* row = rows.ptr<float>(r);
    if (!std::all_of(row, row + 4, [](float v) { return std::isfinite(v); })) continue;
    const PixelBox box = clamp_box(row[0] / scale, row[1] / scale, row[2] / scale, row[3] / scale, width, height);
    faces.push_back(FaceCandidate{.x = box.left,
                                  .y = box.top,
                                  .width = box.width,
                                  .height = box.height,
                                  .score = core::round_half_even(static_cast<double>(row[ROW_VALUES - 1]), 6)});
  }
  // Orders faces from left to right by centre, then from top to bottom. Dividing by 2.0 keeps half
  // pixels in the comparison, and the stable sort leaves full ties in the detector's order.
  std::stable_sort(faces.begin(), faces.end(), [](const FaceCandidate& a, const FaceCandidate& b) {
    const double ca = a.x + a.width / 2.0;
    const double cb = b.x + b.width / 2.0;
    if (ca != cb) return ca < cb;
    return a.y < b.y;
  });
  return faces;
}

std::vector<FaceCandidate> detect_faces(const cv::Mat& bgr, const FaceDetectionOptions& options) {
  if (bgr.dims != 2 || bgr.type() != CV_8UC3) throw ValueError("Face detection expects a three-channel BGR image");
  const fs::path model = options.model_path.empty() ? MODEL_PATH() : options.model_path;
  std::error_code error;
  // The error_code overload reports a failed lookup without throwing, so an unreadable path ends
  // in the same message as a missing file. This precedes the size test, so even a tiny image
  // reports a missing model.
  if (!fs::is_regular_file(fs::status(model, error))) {
    throw RuntimeError("Bundled YuNet model is missing: " + model.string());
  }
  const int width = bgr.cols;
  const int height = bgr.rows;
  if (width < 2 || height < 2) return {};
  // Capped at 1, so small images are not enlarged.
  const double scale = std::min(1.0, static_cast<double>(MAX_DETECTION_EDGE) / std::max(width, height));
  cv::Mat image = bgr;
  if (scale < 1) {
    const cv::Size size(std::max(2, rounded(width * scale)), std::max(2, rounded(height * scale)));
    cv::resize(bgr, image, size, 0, 0, cv::INTER_AREA);
  }
  const cv::Size padded(padded_edge(image.cols), padded_edge(image.rows));
  cv::Mat input;
  // Padding goes only to the right and bottom, which keeps the origin in place, so no offset has
  // to be removed later. A 1000 x 750 image becomes 1024 x 768.
  cv::copyMakeBorder(image, input, 0, padded.height - image.rows, 0, padded.width - image.cols, cv::BORDER_CONSTANT,
                     cv::Scalar::all(0));
  std::vector<cv::Mat> outputs;
  try {
    // The order of these names is the order decode_yunet_outputs indexes by, so both must change
    // together.
    imaging::run_onnx_network(model.string(), input,
                              std::vector<cv::String>{"cls_8", "cls_16", "cls_32", "obj_8", "obj_16", "obj_32",
                                                      "bbox_8", "bbox_16", "bbox_32", "kps_8", "kps_16", "kps_32"},
                              outputs);
  } catch (const cv::Exception& failure) {
    throw RuntimeError(std::string("The face detector could not run: ") + failure.err);
  }
  // The decoder needs the padded size because the network's grids cover it, while clamping needs
  // the original size.
  return face_candidates(decode_yunet_outputs(outputs, padded, options.score_threshold), scale, width, height);
}

// Scales the box about its centre by the margin, so 1.0 keeps its size. Near an edge the crop is
// moved inside the image, not cut. A 100 x 140 face at (50, 30) with margin 1.5 and keep_square
// gives side 210 in a 400 x 300 image. Centred on (100, 100), it would start at -5 on both axes,
// so it starts at 0.
PixelBox expand_face_box(const FaceCandidate& face, double margin, int image_width, int image_height,
                         bool keep_square) {
  if (image_width < 1 || image_height < 1) throw ValueError("The image must be at least one pixel on each side");
  // NaN is refused because the clamp below would let it through; an infinite margin simply becomes
  // 3.0 or 0.1.
  if (std::isnan(margin)) throw ValueError("The face margin must be a number");
  const double expansion = std::clamp(margin, 0.1, 3.0);
  const double centre_x = face.x + face.width / 2.0;
  const double centre_y = face.y + face.height / 2.0;
  if (keep_square) {
    const int longer = std::max(face.width, face.height);
    // Limiting the side to the shorter image edge keeps the upper bounds of the next two clamps
    // from going negative.
    const int side = std::max(std::min(rounded(longer * expansion), std::min(image_width, image_height)), 1);
    const int left = std::clamp(rounded(centre_x - side / 2.0), 0, image_width - side);
    const int top = std::clamp(rounded(centre_y - side / 2.0), 0, image_height - side);
    return {left, top, side, side};
  }
  // Without the square, each axis grows and is limited on its own, so the face above gives 150 x
  // 210. A limit reached on one axis changes the proportions.
  const int crop_width = std::clamp(rounded(face.width * expansion), 1, image_width);
  const int crop_height = std::clamp(rounded(face.height * expansion), 1, image_height);
  const int left = std::clamp(rounded(centre_x - crop_width / 2.0), 0, image_width - crop_width);
  const int top = std::clamp(rounded(centre_y - crop_height / 2.0), 0, image_height - crop_height);
  return {left, top, crop_width, crop_height};
}

}  // namespace tessary::models
