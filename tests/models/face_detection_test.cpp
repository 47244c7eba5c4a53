#include "models/face_detection.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::models {
namespace {

namespace fs = std::filesystem;

TEST(FaceBoxes, ClampingKeepsAtLeastOnePixelInside) {
  const struct {
    double x, y, w, h;
    int width, height;
    PixelBox box;
  } cases[] = {
      {10, 20, 30, 40, 100, 100, {10, 20, 30, 40}},
      {90, 20, 30, 40, 100, 100, {90, 20, 10, 40}},  // past the right edge: cut there
      {500, 20, 30, 40, 100, 100, {99, 20, 1, 40}},  // wholly outside: one pixel at the edge
      {-20, -30, 10, 10, 100, 100, {0, 0, 1, 1}},    // wholly before the corner
      {2.5, 3.5, 10, 10, 100, 100, {2, 4, 10, 10}},  // ties to even: 2.5 → 2, 3.5 → 4, 12.5 → 12, 13.5 → 14
      {0.5, 0.5, 0.0, 0.0, 100, 100, {0, 0, 1, 1}},  // empty box
      {1e300, -1e300, 1e300, 1e300, 10, 10, {9, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_box(c.x, c.y, c.w, c.h, c.width, c.height), c.box) << c.x << "," << c.y;
  }
}

TEST(FaceBoxes, CropsAroundAFace) {
  const FaceCandidate face{.x = 100, .y = 80, .width = 40, .height = 60, .score = 0.9};
  const struct {
    FaceCandidate face;
    double margin;
    int width, height;
    bool square;
    PixelBox crop;
  } cases[] = {
      {face, 1.5, 400, 300, true, {75, 65, 90, 90}},
      {face, 5.0, 400, 300, true, {30, 20, 180, 180}},  // margin limited to 3
      {face, 0.0, 400, 300, true, {117, 107, 6, 6}},    // and to 0.1
      {face, 1.5, 400, 300, false, {90, 65, 60, 90}},
      // Near a corner the crop is shifted inside, not cut.
      {{.x = 0, .y = 0, .width = 40, .height = 40, .score = 1}, 3.0, 400, 300, true, {0, 0, 120, 120}},
      {{.x = 380, .y = 280, .width = 20, .height = 20, .score = 1}, 3.0, 400, 300, true, {340, 240, 60, 60}},
      // Never larger than the shorter side.
      {{.x = 0, .y = 0, .width = 200, .height = 90, .score = 1}, 3.0, 400, 100, true, {50, 0, 100, 100}},
      {{.x = 0, .y = 0, .width = 200, .height = 90, .score = 1}, 3.0, 400, 100, false, {0, 0, 400, 100}},
      // Ties to even: side 5 about centre 2.5 starts at round(0) = 0; 2.5 → 2.
      {{.x = 2, .y = 2, .width = 1, .height = 1, .score = 1}, 3.0, 50, 50, true, {1, 1, 3, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_face_box(c.face, c.margin, c.width, c.height, c.square), c.crop);
  EXPECT_EQ(test::outcome_of([&] { expand_face_box(face, std::nan(""), 400, 300); }).kind, "ValueError");
  EXPECT_EQ(expand_face_box(face, std::numeric_limits<double>::infinity(), 400, 300), (PixelBox{30, 20, 180, 180}));
}

cv::Mat rows_of(const std::vector<std::vector<float>>& rows) {
  cv::Mat out(static_cast<int>(rows.size()), 15, CV_32F, cv::Scalar(0));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t i = 0; i < rows[r].size(); ++i)
      out.at<float>(static_cast<int>(r), static_cast<int>(i)) = rows[r][i];
  }
  return out;
}

TEST(FaceCandidates, ScaledBackClampedAndSortedLeftToRight) {
  // A 4000 × 3000 image is detected at 1600 × 1200: boxes × 2.5.
  const double scale = std::min(1.0, 1600.0 / 4000.0);
  std::vector<float> right{1000, 100, 80, 100};
  right.resize(14, 0);
  right.push_back(0.87654349F);
  std::vector<float> left{100, 500, 40, 40};
  left.resize(14, 0);
  left.push_back(0.6F);
  std::vector<float> left_top{110, 50, 20, 40};  // same centre as `left`, higher up
  left_top.resize(14, 0);
  left_top.push_back(0.7F);
  std::vector<float> past_edge{1580, 1190, 60, 60};
  past_edge.resize(14, 0);
  past_edge.push_back(0.99F);
  const auto faces = face_candidates(rows_of({right, left, left_top, past_edge}), scale, 4000, 3000);
  ASSERT_EQ(faces.size(), 4U);
  EXPECT_EQ(faces[0], (FaceCandidate{275, 125, 50, 100, 0.7}));
  EXPECT_EQ(faces[1], (FaceCandidate{250, 1250, 100, 100, 0.6}));
  EXPECT_EQ(faces[2], (FaceCandidate{2500, 250, 200, 250, 0.876543}));
  EXPECT_EQ(faces[3], (FaceCandidate{3950, 2975, 50, 25, 0.99}));
  EXPECT_TRUE(face_candidates(cv::Mat(), 1.0, 10, 10).empty());
}

// Twelve synthetic outputs for a 64 × 32 input: one face at stride 8, an
// overlapping weaker copy at stride 16, and a cell under the threshold.
std::vector<cv::Mat> synthetic_outputs() {
  std::vector<cv::Mat> outputs;
  const int cells[3] = {8 * 4, 4 * 2, 2 * 1};
  for (int kind = 0; kind < 4; ++kind) {
    const int width = kind == 2 ? 4 : kind == 3 ? 10 : 1;
    for (int s = 0; s < 3; ++s) outputs.emplace_back(std::vector<int>{1, cells[s], width}, CV_32F, cv::Scalar(0));
  }
  const auto at = [&](int kind, int s, int cell, int i) -> float& {
    return outputs[kind * 3 + s].ptr<float>()[cell * (kind == 2 ? 4 : kind == 3 ? 10 : 1) + i];
  };
  // Stride 8, row 1, column 2: centre (20, 12), 16 × 24.
  at(0, 0, 10, 0) = 0.81F;
  at(1, 0, 10, 0) = 1.0F;
  at(2, 0, 10, 0) = 0.5F;
  at(2, 0, 10, 1) = 0.5F;
  at(2, 0, 10, 2) = std::log(2.0F);
  at(2, 0, 10, 3) = std::log(3.0F);
  at(3, 0, 10, 0) = 0.25F;  // first landmark x: (0.25 + 2) × 8
  // Stride 16, row 0, column 1: centre (24, 8), 16 × 24 — overlaps, weaker.
  at(0, 1, 1, 0) = 0.64F;
  at(1, 1, 1, 0) = 1.0F;
  at(2, 1, 1, 0) = 0.5F;
  at(2, 1, 1, 1) = 0.5F;
  at(2, 1, 1, 2) = std::log(1.0F);
  at(2, 1, 1, 3) = std::log(1.5F);
  // Stride 32: under the threshold.
  at(0, 2, 1, 0) = 0.25F;
  at(1, 2, 1, 0) = 1.0F;
  return outputs;
}

TEST(FaceDecoder, ScoresDecodesAndSuppresses) {
  const cv::Mat rows = decode_yunet_outputs(synthetic_outputs(), cv::Size(64, 32), 0.55F);
  ASSERT_EQ(rows.rows, 1);
  EXPECT_NEAR(rows.at<float>(0, 0), 12.0F, 1e-4);
  EXPECT_NEAR(rows.at<float>(0, 1), 0.0F, 1e-4);
  EXPECT_NEAR(rows.at<float>(0, 2), 16.0F, 1e-4);
  EXPECT_NEAR(rows.at<float>(0, 3), 24.0F, 1e-4);
  EXPECT_NEAR(rows.at<float>(0, 4), 18.0F, 1e-4);
  EXPECT_NEAR(rows.at<float>(0, 14), 0.9F, 1e-6);
  // A lower threshold keeps the weak cell too (it overlaps nothing).
  EXPECT_EQ(decode_yunet_outputs(synthetic_outputs(), cv::Size(64, 32), 0.4F).rows, 2);
  // Outputs of the wrong shape are refused, never read past their end.
  std::vector<cv::Mat> wrong = synthetic_outputs();
  wrong[7] = cv::Mat(1, 3, CV_32F, cv::Scalar(0));
  EXPECT_EQ(test::outcome_of([&] { decode_yunet_outputs(wrong, cv::Size(64, 32), 0.5F); }).kind, "RuntimeError");
  wrong.pop_back();
  EXPECT_EQ(test::outcome_of([&] { decode_yunet_outputs(wrong, cv::Size(64, 32), 0.5F); }).kind, "RuntimeError");
}

TEST(FaceDetection, ChecksTheImageThenTheModelThenTheSize) {
  test::TempDir dir;
  const fs::path missing = dir.path() / "absent.onnx";
  EXPECT_EQ(test::outcome_of([&] { detect_faces(cv::Mat(10, 10, CV_8UC4), {.model_path = missing}); }),
            (test::Outcome{"ValueError", "Face detection expects a three-channel BGR image"}));
  EXPECT_EQ(test::outcome_of([&] { detect_faces(cv::Mat(500, 1, CV_8UC3), {.model_path = missing}); }),
            (test::Outcome{"RuntimeError", "Bundled YuNet model is missing: " + missing.string()}));
  const fs::path present = dir.path() / "present.onnx";
  test::spit(present, "not read for an image this small");
  EXPECT_TRUE(detect_faces(cv::Mat(500, 1, CV_8UC3), {.model_path = present}).empty());
  EXPECT_EQ(MODEL_PATH().filename(), "face_detection_yunet_2023mar.onnx");
  // A file that is no network is an error of the detector, not a crash.
  EXPECT_EQ(test::outcome_of([&] { detect_faces(cv::Mat(40, 40, CV_8UC3), {.model_path = present}); }).kind,
            "RuntimeError");
}

}  // namespace
}  // namespace tessary::models
