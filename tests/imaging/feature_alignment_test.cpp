/*
 * Runs the feature matcher on pairs of pictures whose true transform is known and measures how far
 * the found matrix puts the clean image's corners from their true places. match_features is seen
 * to take three paths: a shortcut for pairs that share framing, SIFT matching, and a structural
 * fallback when that matching fails. If the fallback fails too, both messages are joined into one
 * error, while wrong arguments are refused outright. Later tests call smaller steps directly, such
 * as the work scale, the matrix check and the joining of failures.
 */
#include "imaging/feature_alignment.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "imaging/internal/alignment_steps.hpp"
#include "imaging/internal/structural_alignment.hpp"
#include "support/alignment_fixtures.hpp"

namespace tessary::imaging {
namespace {

using fixtures::mean_corner_error;

// A textured 1200 x 900 wide image and a 1000 x 750 clean view of it through
// a mild homography, all sizes and corners multiplied by `scale`.
fixtures::ViewPair scaled_perspective_pair(float scale) {
  // Corners are pixel centres, so the last column of a 1000 wide image is 999, and at half scale
  // 499.
  const float right = 1000 * scale - 1;
  const float bottom = 750 * scale - 1;
  const std::vector<cv::Point2f> from{{0, 0}, {right, 0}, {right, bottom}, {0, bottom}};
  std::vector<cv::Point2f> to{{110, 60}, {1090, 95}, {1060, 830}, {140, 800}};
  for (cv::Point2f& corner : to) corner *= scale;
  const auto size = [scale](int width, int height) {
    return cv::Size(cvRound(width * scale), cvRound(height * scale));
  };
  // The homography runs from clean to wide pixels, the same direction as the matrix that
  // match_features returns, so the pair's truth can be compared with it directly.
  return fixtures::view_pair(size(1200, 900), 7, cv::Matx33d(cv::getPerspectiveTransform(from, to)), size(1000, 750));
}

// The full-size pair, shared by the tests that need a well-matched pair.
const fixtures::ViewPair& perspective_pair() {
  // Built on the first call and kept for the whole process. Copies of a cv::Mat share their
  // pixels, so a test that wrote into one would change the input of the tests after it.
  static const fixtures::ViewPair pair = scaled_perspective_pair(1.0f);
  return pair;
}

// The same at half the size (600 x 450 wide, 500 x 375 clean), for the tests
// whose behaviour does not depend on the image size.
const fixtures::ViewPair& small_perspective_pair() {
  static const fixtures::ViewPair pair = scaled_perspective_pair(0.5f);
  return pair;
}

// Compares the whole text, so any change of wording in the library shows up here. A call that
// returns normally is reported as a failure, and an exception that is not an Error leaves the
// helper and fails the running test.
void expect_kind_and_message(const std::function<void()>& call, const std::string& kind, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "expected " << kind;
  } catch (const Error& error) {
    EXPECT_EQ(error.kind(), kind);
    EXPECT_EQ(error.message(), message);
  }
}

TEST(FeatureAlignment, SimilarityWithDifferentWorkScalesLandsWithinHalfAPixel) {
  // The clean image keeps its full size (1200 <= 1600) while the wide one is
  // searched at 1600 / 4096, so both work scales must be undone exactly.
  const cv::Size clean_size(1200, 900);
  // The similarity scales by 2.5 and turns by 3 about the middle of the wide image: (4096 - 1) / 2
  // = 2047.5 and (3072 - 1) / 2 = 1535.5. The clean view then covers about 3000 of the 4096
  // columns.
  const auto [wide, clean, truth] = fixtures::view_pair(
      {4096, 3072}, 11, fixtures::similarity(2.5, 3.0, clean_size, {2047.5, 1535.5}), clean_size, 1.1);

  const AlignmentResult result = match_features(clean, wide, {.model = TransformModel::affine});
  EXPECT_EQ(result.info.mode, AlignmentMode::affine);
  EXPECT_EQ(result.info.alignment_method, AlignmentMethod::sift_features);
  EXPECT_LE(mean_corner_error(result.matrix, truth, clean_size), 0.5);
  EXPECT_EQ(result.info.cs.size(), clean_size);
  // The wide working copy is 4096 * 1600 / 4096 = 1600 by 3072 * 1600 / 4096 = 1200, while the
  // matrix checked above is in full-size pixels.
  EXPECT_EQ(result.info.ws.size(), cv::Size(1600, 1200));
}

TEST(FeatureAlignment, KeypointPositionsArePixelCentred) {
  // A clean view reduced about three times: any constant offset of the
  // keypoints in both images would survive the fit multiplied by (scale - 1).
  const cv::Size clean_size(200, 150);
  const auto [wide, clean, truth] =
      fixtures::view_pair({600, 450}, 19, fixtures::similarity(2.8, 2.0, clean_size, {300.0, 225.0}), clean_size, 1.3);
  for (const TransformModel model : {TransformModel::affine, TransformModel::perspective}) {
    const AlignmentResult result = match_features(clean, wide, {.model = model});
    EXPECT_EQ(result.info.alignment_method, AlignmentMethod::sift_features);
    // With a scale of 2.8, an offset of a quarter pixel in both images would move the result by
    // 0.25 * 1.8 = 0.45 along that axis, which is over this limit.
    EXPECT_LE(mean_corner_error(result.matrix, truth, clean_size), 0.25);
  }
  // The same through the fallback.
  const AlignmentResult fallback = internal::structural_feature_fallback(clean, wide, {});
  // Called directly, because match_features goes to the fallback only after its own matching has
  // failed, which it does not do on this pair.
  EXPECT_LE(mean_corner_error(fallback.matrix, truth, clean_size), 0.25);
}

TEST(FeatureAlignment, HomographyLandsWithinAPixelAndAHalf) {
  const fixtures::ViewPair& pair = perspective_pair();
  const AlignmentResult result = match_features(pair.clean, pair.wide);
  EXPECT_EQ(result.info.mode, AlignmentMode::perspective);
  EXPECT_LE(mean_corner_error(result.matrix, pair.truth, pair.clean.size()), 1.5);
  // A homography is defined up to a factor; the returned one is fixed by making its last element
  // 1.
  EXPECT_DOUBLE_EQ(result.matrix(2, 2), 1.0);
  EXPECT_GE(result.info.inliers, 8);
  // inl_mask has one entry for each good match, kept or not, whereas the two point arrays below
  // hold a row for each inlier alone.
  EXPECT_EQ(result.info.inl_mask.size(), result.info.good.size());
  EXPECT_EQ(result.info.src_inliers.rows, result.info.inliers);
  EXPECT_EQ(result.info.dst_inliers.rows, result.info.inliers);
  ASSERT_TRUE(result.info.alignment_confidence.has_value());
  // Confidence is the share of good matches that the fitted transform explains: 80 inliers out of
  // 100 would give 0.8.
  EXPECT_DOUBLE_EQ(*result.info.alignment_confidence,
                   static_cast<double>(result.info.inliers) / static_cast<double>(result.info.good_matches));
}

TEST(FeatureAlignment, SameFramingAtHalfSizeTakesTheRegisteredShortcutExactly) {
  const cv::Mat wide = fixtures::textured_scene({1200, 900}, 3);
  cv::Mat clean;
  cv::resize(wide, clean, cv::Size(600, 450), 0.0, 0.0, cv::INTER_AREA);

  const AlignmentResult result = match_features(clean, wide);
  // Clean pixel x covers wide pixels 2x and 2x + 1, whose middle is 2x + 0.5. That is where the
  // shift of 0.5 comes from; a matrix without it would be half a wide pixel off everywhere.
  EXPECT_EQ(result.matrix, cv::Matx33d(2.0, 0.0, 0.5, 0.0, 2.0, 0.5, 0.0, 0.0, 1.0));
  const AlignmentInfo& info = result.info;
  EXPECT_EQ(info.mode, AlignmentMode::registered);
  // The shortcut matches no features: the four corners of the frame stand in as its matches, and
  // all four count as inliers.
  EXPECT_EQ(info.good_matches, 4);
  EXPECT_EQ(info.inliers, 4);
  ASSERT_TRUE(info.alignment_confidence && info.registered);
  EXPECT_GE(*info.alignment_confidence, 0.94);
  EXPECT_GE(info.registered->phase_response, 0.15);
  // The same pixel buffer, not a copy, so writing to registered_wide would also change the
  // caller's image. The clean image, in contrast, is enlarged to the wide size.
  EXPECT_EQ(info.registered_wide.data, wide.data);
  EXPECT_EQ(info.registered_clean.size(), wide.size());
  // Clean pixel centres land between the two wide pixels each one covers.
  ASSERT_EQ(info.dst_inliers.rows, 4);
  // Row 2 is the bottom right corner: clean (599, 449) becomes 2 * 599 + 0.5 = 1198.5 and 2 * 449
  // + 0.5 = 898.5.
  EXPECT_FLOAT_EQ(info.dst_inliers.at<float>(2, 0), 1198.5f);
  EXPECT_FLOAT_EQ(info.dst_inliers.at<float>(2, 1), 898.5f);

  const nlohmann::ordered_json json = alignment_info_json(info);
  std::vector<std::string> keys;
  for (const auto& item : json.items()) keys.push_back(item.key());
  // ordered_json keeps the order of insertion, so this pins the order of the keys as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"keypoints_clean", "keypoints_wide", "masked_keypoints_clean",
                                            "good_matches", "inliers", "mode", "alignment_method",
                                            "alignment_confidence", "phase_response", "phase_shift"}));
  EXPECT_EQ(json["mode"], "registered");
  EXPECT_EQ(json["alignment_method"], "registered frame");
  // No mask was given, so the key is still written but holds null rather than a count.
  EXPECT_TRUE(json["masked_keypoints_clean"].is_null());
}

TEST(FeatureAlignment, TheShortcutDeclinesOtherFramings) {
  const cv::Mat wide = fixtures::textured_scene({1200, 900}, 3);
  cv::Mat half;
  cv::resize(wide, half, cv::Size(600, 450), 0.0, 0.0, cv::INTER_AREA);
  cv::Mat squeezed;
  // 600 / 454 is 1.3216 against 1.3333 for the wide image, a difference of about 0.9 percent.
  cv::resize(wide, squeezed, cv::Size(600, 454), 0.0, 0.0, cv::INTER_AREA);
  // The same framing moved by 3 clean pixels (6 wide, about 5 analysis pixels).
  cv::Mat moved;
  // Three columns are dropped on the left and three mirrored ones added on the right. The size
  // stays 600 x 450, so the aspect still fits and the refusal has to come from comparing the
  // content.
  cv::copyMakeBorder(half(cv::Rect(3, 0, 597, 450)), moved, 0, 0, 0, 3, cv::BORDER_REFLECT_101);
  struct Case {
    const char* name;
    cv::Mat clean;
  };
  const Case cases[] = {
      {"aspect off by more than half a percent", squeezed},
      {"shifted", moved},
      {"another scene", fixtures::textured_scene({600, 450}, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(internal::registered_frame_transform(c.clean, wide).has_value());
  }
  // The unchanged half-size copy is accepted, which shows that the refusals above come from the
  // changes made to it.
  EXPECT_TRUE(internal::registered_frame_transform(half, wide).has_value());
}

TEST(FeatureAlignment, AnAlignmentMaskSkipsTheShortcut) {
  // The same pair that takes the shortcut when there is no mask, so the perspective mode below can
  // only be due to the mask.
  const cv::Mat wide = fixtures::textured_scene({1200, 900}, 3);
  cv::Mat clean;
  cv::resize(wide, clean, cv::Size(600, 450), 0.0, 0.0, cv::INTER_AREA);
  // A mask of another size than the clean image, open everywhere.
  const cv::Mat mask(45, 60, CV_32F, cv::Scalar(1.0));

  const AlignmentResult result = match_features(clean, wide, {.align_mask = mask});
  EXPECT_EQ(result.info.mode, AlignmentMode::perspective);
  // The open mask has to be stretched from 60 x 45 to the clean image's 600 x 450 without losing a
  // keypoint, borders included.
  EXPECT_EQ(result.info.masked_keypoints_clean, result.info.keypoints_clean);
  EXPECT_LE(mean_corner_error(result.matrix, cv::Matx33d(2.0, 0.0, 0.5, 0.0, 2.0, 0.5, 0.0, 0.0, 1.0), clean.size()),
            1.5);
}

// OpenCV keeps one random generator per thread. The three runs start from different states of it,
// after 1000 draws, none and 77, and must still agree exactly, so the matcher's result may not
// depend on the state it finds.
TEST(FeatureAlignment, EqualInputsAlignIdenticallyOnAnyThread) {
  const fixtures::ViewPair& pair = small_perspective_pair();
  // This thread's generator has been used before; another thread's is fresh.
  for (int i = 0; i < 1000; ++i) cv::theRNG().next();
  const AlignmentResult here = match_features(pair.clean, pair.wide);
  // Each thread writes its own element, and both are joined before the results are read, so no
  // lock is needed.
  AlignmentResult there[2];
  std::thread first([&] { there[0] = match_features(pair.clean, pair.wide); });
  std::thread second([&] {
    for (int i = 0; i < 77; ++i) cv::theRNG().next();
    there[1] = match_features(pair.clean, pair.wide);
  });
  first.join();
  second.join();
  for (const AlignmentResult& other : there) {
    EXPECT_EQ(other.matrix, here.matrix);
    EXPECT_EQ(other.info.good_matches, here.info.good_matches);
    EXPECT_EQ(other.info.inliers, here.info.inliers);
    EXPECT_EQ(other.info.inl_mask, here.info.inl_mask);
  }
}

TEST(FeatureAlignment, AFlatWideImageFailsWithBothMessages) {
  const cv::Mat clean = fixtures::textured_scene({600, 450}, 5);
  // A single colour gives the detector nothing to find, so the primary matcher and the fallback
  // both fail, and the error carries the two messages in that order.
  const cv::Mat wide(450, 600, CV_8UC3, cv::Scalar(128, 128, 128));
  expect_kind_and_message([&] { match_features(clean, wide); }, "RuntimeError",
                          "Not enough features detected to align the images. Structural fallback: Structural "
                          "alignment found no geometrically distributed candidate across the bounded resolution "
                          "ladder [1600]. Use Alignment Rescue or Alignment Anchors.");
}

TEST(FeatureAlignment, AMaskLeavingFewKeypointsFailsWithItsCount) {
  const fixtures::ViewPair& pair = small_perspective_pair();
  // Open only over a small patch of the clean image.
  cv::Mat mask(375, 500, CV_32F, cv::Scalar(0.0));
  // 49 open pixels out of 375 x 500, placed where the picture has texture but too small to hold
  // many keypoints.
  mask(cv::Rect(250, 200, 7, 7)).setTo(1.0);
  // The expected count is worked out with the library's own steps, so the test does not depend on
  // how many keypoints a given detector finds. This holds as long as the detection limit and the
  // mask handling here match those inside match_features.
  const internal::DetectedFeatures all = internal::detect_sift_features(pair.clean, 16000);
  const std::size_t kept = internal::keep_masked_features(all, mask, pair.clean.size()).keypoints.size();
  // The premise of the test: a patch that kept 8 or more keypoints would not be the case meant
  // here, so the test stops rather than compare the wrong message.
  ASSERT_LT(kept, 8u);
  const std::string ladder = "[1600]";
  expect_kind_and_message(
      [&] { match_features(pair.clean, pair.wide, {.align_mask = mask}); }, "RuntimeError",
      "Alignment mask left only " + std::to_string(kept) +
          " usable keypoints. Try Whole image, Subject only, or a clean source with more visible environment. "
          "Structural fallback: Structural alignment found no geometrically distributed candidate across the "
          "bounded resolution ladder [1600]. Use Alignment Rescue or Alignment Anchors.");
}

TEST(FeatureAlignment, TheFallbackRescuesAPrimaryFailure) {
  // So strict a ratio leaves the primary matcher too few matches; the
  // fallback matches at 0.5 and finds the similarity.
  const cv::Size clean_size(350, 260);
  const auto [wide, clean, truth] =
      fixtures::view_pair({500, 375}, 21, fixtures::similarity(1.1, -6.0, clean_size, {252.5, 185.0}), clean_size);

  // A match passes the ratio test when its best distance is under ratio times the second best. At
  // 0.02 the best would have to be fifty times closer, which hardly any match is.
  const AlignmentResult result = match_features(clean, wide, {.ratio = 0.02});
  const AlignmentInfo& info = result.info;
  // A successful rescue still records why the primary matcher gave up, so a caller can tell it
  // from a plain success.
  EXPECT_EQ(info.alignment_primary_failure, AlignmentFailureKind::insufficient_features);
  EXPECT_EQ(info.alignment_method, AlignmentMethod::structural_consensus);
  EXPECT_EQ(info.mode, AlignmentMode::affine);
  // The fallback reports no confidence, even though it did align the pair. Code that reads the
  // field must allow for an empty value, which becomes null in the JSON.
  EXPECT_FALSE(info.alignment_confidence.has_value());
  ASSERT_TRUE(info.fallback.has_value());
  EXPECT_DOUBLE_EQ(info.fallback->fallback_ratio, 0.5);
  EXPECT_LE(mean_corner_error(result.matrix, truth, clean_size), 1.5);

  const nlohmann::ordered_json json = alignment_info_json(info);
  EXPECT_EQ(json["alignment_primary_failure"], "insufficient_features");
  EXPECT_EQ(json["alignment_method"], "SIFT structural consensus");
  EXPECT_TRUE(json["alignment_confidence"].is_null());
  EXPECT_EQ(json["alignment_fallback"], true);
  // back() is the value inserted last, so this pins the failure kind as the final key.
  EXPECT_EQ(json.back(), "insufficient_features");
}

// A wrong argument must surface as a ValueError. Were it treated like a failed match, the fallback
// would run and the caller would get a message about the images instead.
TEST(FeatureAlignment, WrongArraysAreValueErrorsWithoutFallback) {
  const cv::Mat good = fixtures::textured_scene({64, 48}, 1);
  const cv::Mat grey(48, 64, CV_8UC1, cv::Scalar(0));
  const cv::Mat deep(48, 64, CV_16UC3, cv::Scalar(0));
  const cv::Mat empty;
  const cv::Mat colour_mask(48, 64, CV_32FC3, cv::Scalar(1, 1, 1));
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  // The lambdas hold references to the arrays above and run while those are still in scope. NaN
  // has its own row because every ordered comparison with it is false, so a plain test for ratio
  // <= 0 would let it through.
  const Case cases[] = {
      {"grey clean", [&] { match_features(grey, good); }},
      {"16-bit wide", [&] { match_features(good, deep); }},
      {"empty clean", [&] { match_features(empty, good); }},
      {"empty wide", [&] { match_features(good, empty); }},
      {"three-channel mask", [&] { match_features(good, good, {.align_mask = colour_mask}); }},
      {"zero ratio", [&] { match_features(good, good, {.ratio = 0.0}); }},
      {"NaN ratio", [&] { match_features(good, good, {.ratio = std::nan("")}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.call(), ValueError);
  }
}

TEST(FeatureAlignment, TinyImagesFailWithAUserMessage) {
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(3, 2), cv::Size(16, 16)}) {
    SCOPED_TRACE(size.width);
    const cv::Mat clean = fixtures::textured_scene(size, 2);
    // Adding a cv::Size to itself doubles both sides, so the aspect fits, but the other seed gives
    // another scene.
    const cv::Mat wide = fixtures::textured_scene(size + size, 4);
    // Images this small must still end in the library's own error; a cv::Exception from inside
    // OpenCV is another type and would fail the check.
    EXPECT_THROW(match_features(clean, wide, {.model = TransformModel::affine}), RuntimeError);
  }
}

TEST(FeatureAlignment, ProgressLinesAreWrittenWhole) {
  const cv::Mat clean = fixtures::textured_scene({300, 225}, 5);
  const cv::Mat wide(225, 300, CV_8UC3, cv::Scalar(128, 128, 128));
  testing::internal::CaptureStdout();
  EXPECT_THROW(match_features(clean, wide), RuntimeError);
  // The second call shows which lines belong to each run: the sizes must appear again, the build
  // line must not.
  EXPECT_THROW(match_features(clean, wide), RuntimeError);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string build_line = "[restore_core] loaded build: 2026-09-03-structural-consensus-v5.0\n";
  // Announced at most once per process (earlier tests in this process may
  // have used the matcher already).
  const std::size_t announced = out.find(build_line);
  if (announced != std::string::npos) {
    EXPECT_EQ(out.find(build_line, announced + 1), std::string::npos);
  }
  const std::string sizes = "  [match_features] clean 300x225 -> 300x225  |  wide 300x225 -> 300x225\n";
  const std::size_t first = out.find(sizes);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(sizes, first + 1), std::string::npos);
  // The raw string cannot hold an escaped newline, so it is added as an ordinary literal that the
  // compiler joins on. The flat wide image makes its count exactly 0, while the clean count and
  // the time are left open.
  EXPECT_THAT(out, ::testing::ContainsRegex(R"(  \[match_features\] keypoints: clean=[0-9]+ wide=0  \([0-9]+\.[0-9]s\))"
                                            "\n"));
}

// The scale is the limit divided by the longer side, capped at 1. A limit below 1 acts as 1, so
// 800 x 600 with 0 or -5 gives 1 / 800 and not zero or a negative scale, and an empty size gives 1
// instead of a division by zero.
TEST(MatchingWorkScale, BringsTheLongEdgeDownAndNeverEnlarges) {
  struct Case {
    cv::Size size;
    int max_work_dim;
    double scale;
  };
  const Case cases[] = {
      {{4096, 3072}, 1600, 1600.0 / 4096.0},
      {{3072, 4096}, 1600, 1600.0 / 4096.0},
      {{1200, 900}, 1600, 1.0},
      {{1600, 10}, 1600, 1.0},
      {{0, 0}, 1600, 1.0},
      {{800, 600}, 0, 1.0 / 800.0},
      {{800, 600}, -5, 1.0 / 800.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size.width);
    EXPECT_DOUBLE_EQ(matching_work_scale(c.size, c.max_work_dim), c.scale);
  }
}

TEST(ValidateAutomaticTransform, RefusesUnusableGeometryWithItsMessage) {
  // 129 is chosen so that the last column is 128. In the row with corners at infinity the divisor
  // there is 1 - 128 / 128, exactly 0 because 1 / 128 has an exact binary form.
  const cv::Size clean(129, 80);
  const cv::Size wide(400, 300);
  const std::string invalid = "Automatic alignment produced an invalid transform. Use Alignment Anchors for this pair.";
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    cv::Mat matrix;
    int inliers;
    int matches;
    std::string message;
  };
  // Each row breaks one rule and keeps its counts out of the way: 12 of 40 is 0.3, well above the
  // confidence limit, so the collapsed row (129 pixels shrunk to about 1.3) and the expanded row
  // (128 * 200 = 25600) fail on geometry. The identity with 3 of 40, or 0.075, fails on confidence
  // alone.
  const Case cases[] = {
      {"two by three", cv::Mat::eye(2, 3, CV_64F), 10, 10, invalid},
      {"not finite", (cv::Mat_<double>(3, 3) << 1, 0, nan, 0, 1, 0, 0, 0, 1), 10, 10, invalid},
      {"infinite", (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, inf, 0, 0, 0, 1), 10, 10, invalid},
      {"tiny corner", (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 1, 0, 0, 0, 1e-13), 10, 10, invalid},
      {"corners at infinity", (cv::Mat_<double>(3, 3) << 1, 0, 0, 0, 1, 0, -1.0 / 128, 0, 1), 10, 10, invalid},
      {"collapsed", (cv::Mat_<double>(3, 3) << 0.01, 0, 5, 0, 0.01, 5, 0, 0, 1), 12, 40,
       "Automatic alignment collapsed the source geometry (12 inliers from 40 matches). The images may already "
       "share framing; otherwise use Alignment Anchors."},
      {"expanded", (cv::Mat_<double>(3, 3) << 200, 0, 0, 0, 200, 0, 0, 0, 1), 12, 40,
       "Automatic alignment expanded the source beyond a usable range. Use Alignment Anchors for this pair."},
      {"low confidence", cv::Mat::eye(3, 3, CV_64F), 3, 40,
       "Automatic alignment confidence is too low (3 inliers from 40 matches). Use Alignment Anchors for this "
       "pair."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_kind_and_message([&] { validate_automatic_transform(c.matrix, clean, wide, c.inliers, c.matches); },
                            "RuntimeError", c.message);
  }
}

TEST(ValidateAutomaticTransform, NormalisesAUsableMatrix) {
  const cv::Mat scaled = (cv::Mat_<float>(3, 3) << 4, 0, 2, 0, 4, 6, 0, 0, 2);
  const cv::Matx33d m = validate_automatic_transform(scaled, {100, 80}, {400, 300}, 4, 40);
  // Every element is divided by the last one, here 2, and the float input comes back as double.
  EXPECT_EQ(m, cv::Matx33d(2, 0, 1, 0, 2, 3, 0, 0, 1));
  // Without matches the confidence is not judged.
  EXPECT_NO_THROW(validate_automatic_transform(cv::Mat::eye(3, 3, CV_64F), {100, 80}, {400, 300}, 0, 0));
  // Exactly at the confidence limit passes.
  EXPECT_NO_THROW(validate_automatic_transform(cv::Mat::eye(3, 3, CV_64F), {100, 80}, {400, 300}, 4, 40));
}

// The kind is read from the message text, so rewording an error can change its kind. Letter case
// does not matter, and the first message must count as collapsed although it also mentions
// matches. Text that fits no kind, even an empty one, gives unsolved.
TEST(AlignmentFailureKind, ReadsTheMessageInOrder) {
  struct Case {
    const char* message;
    AlignmentFailureKind kind;
  };
  const Case cases[] = {
      {"Automatic alignment collapsed the source geometry (3 inliers from 9 matches).",
       AlignmentFailureKind::collapsed_geometry},
      {"Automatic alignment EXPANDED the source", AlignmentFailureKind::expanded_geometry},
      {"Automatic alignment confidence is too low (3 inliers from 40 matches).", AlignmentFailureKind::low_confidence},
      {"Only 3 reliable matches.", AlignmentFailureKind::insufficient_features},
      {"Not enough features detected to align the images.", AlignmentFailureKind::insufficient_features},
      {"Could not solve a perspective transform.", AlignmentFailureKind::unsolved},
      {"", AlignmentFailureKind::unsolved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(alignment_failure_kind(c.message), c.kind);
  }
}

TEST(CombinedAlignmentFailure, JoinsTheMessagesAndKeepsTheBestRescueSet) {
  // One pair here and two in the fallback's set, so the result shows which set was kept.
  const std::vector<RescuePair> primary_pairs{{{0.1, 0.2}, {0.3, 0.4}}};
  const std::vector<RescuePair> fallback_pairs{{{0.5, 0.6}, {0.7, 0.8}}, {{0.9, 1.0}, {0.0, 0.1}}};
  const RuntimeError plain_primary("Only 3 reliable matches.");
  const AlignmentRescueError rescue_primary("Automatic alignment collapsed.", primary_pairs);
  const RuntimeError plain_fallback("Structural alignment found nothing.");
  const AlignmentRescueError rescue_fallback("Structural alignment did not repeat.", fallback_pairs);
  struct Case {
    // Pointers to the base class keep the real type of each exception; a copy held as
    // std::exception would lose the message and the pairs.
    const std::exception* primary;
    const std::exception* fallback;
    std::string message;
    std::optional<std::vector<RescuePair>> pairs;
  };
  const Case cases[] = {
      {&plain_primary, &plain_fallback,
       "Only 3 reliable matches. Structural fallback: Structural alignment found nothing.", std::nullopt},
      {&rescue_primary, &plain_fallback,
       "Automatic alignment collapsed. Structural fallback: Structural alignment found nothing.", primary_pairs},
      {&plain_primary, &rescue_fallback,
       "Only 3 reliable matches. Structural fallback: Structural alignment did not repeat.", fallback_pairs},
      {&rescue_primary, &rescue_fallback,
       "Automatic alignment collapsed. Structural fallback: Structural alignment did not repeat.", fallback_pairs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      // The combined failure comes back as an exception pointer, so it has to be thrown again
      // before its type and contents can be looked at.
      std::rethrow_exception(internal::combined_alignment_failure(*c.primary, *c.fallback));
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.message(), c.message);
      // The rescue type is used just when there are pairs to pass on. It is caught above as a
      // RuntimeError, so callers that know only that type still handle it.
      EXPECT_STREQ(error.kind(), c.pairs ? "AlignmentRescueError" : "RuntimeError");
      EXPECT_EQ(alignment_rescue_payload(error), c.pairs);
    }
  }
}

}  // namespace
}  // namespace tessary::imaging
