/*
 * Checks the steps that cut a face out of a picture, bring it to a working size and paste an
 * edited version back. prep_crop returns its crop together with a box and a size, the same kinds
 * of value that reinsert_face asks for, but here each step gets its own made-up input. The
 * pictures are flat, drawn or seeded noise, so the expected pixels can be worked out exactly or
 * within a small tolerance.
 */
#include "imaging/face_crop.hpp"

#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"
#include "support/synthetic_images.hpp"

namespace tessary::imaging {
namespace {

using fixtures::draw_face;
using fixtures::softened;

TEST(FaceBox, LargestFaceGrownAndClippedElseTheWholeImage) {
  // A picture without a face gives a box over all of it. cv::Mat takes rows first, so 300 rows by
  // 400 columns must come back as width 400 and height 300.
  EXPECT_EQ(face_bbox(cv::Mat(300, 400, CV_8UC3, cv::Scalar(90, 120, 200))), (FaceBox{0, 0, 400, 300}));

  // Two faces: the larger one is taken, grown by 55% of its size per side.
  cv::Mat two(600, 800, CV_8UC3, cv::Scalar(200, 200, 200));
  draw_face(two, {180, 300}, 120);
  draw_face(two, {550, 300}, 200);
  const FaceBox larger = face_bbox(softened(two, 2.0));
  EXPECT_TRUE(cv::Rect(larger.x, larger.y, larger.width, larger.height).contains({550, 300}));
  EXPECT_FALSE(cv::Rect(larger.x, larger.y, larger.width, larger.height).contains({180, 300}));
  EXPECT_GT(larger.width, 300);
  // A margin of 0.0 gives the bare detection, against which the default growth is checked: a bare
  // width of 200 would grow to 200 + 2 * 110 = 420.
  const FaceBox tight = face_bbox(softened(two, 2.0), 0.0);
  EXPECT_NEAR(larger.width, tight.width + 2 * int(tight.width * 0.55), 1);

  // A face by the top-left corner: the growth is clipped at 0.
  cv::Mat corner(400, 500, CV_8UC3, cv::Scalar(200, 200, 200));
  draw_face(corner, {95, 100}, 120);
  const FaceBox clipped = face_bbox(softened(corner, 1.5));
  EXPECT_EQ(clipped.x, 0);
  EXPECT_EQ(clipped.y, 0);
  // A box as wide as the picture would mean the face was missed and the whole-image answer
  // returned, which also starts at 0, 0.
  EXPECT_LT(clipped.width, 500);
  EXPECT_LE(clipped.x + clipped.width, 500);
  EXPECT_LE(clipped.y + clipped.height, 400);
}

// The long edge becomes 1024 and the short one follows, cut to a multiple of 8: 600 x 400 gives
// 400 * 1024 / 600 = 682.7, hence 680. The minimum wins over the proportions: 300 x 1000 would
// give 307 across, which is raised to 512.
TEST(PrepCrop, ResizesToTheTargetInMultiplesOfEightAndAtLeast512) {
  const struct {
    cv::Size image;
    cv::Size crop;
  } cases[] = {{{2000, 2000}, {1024, 1024}},
               {{1000, 610}, {1024, 624}},
               {{600, 400}, {1024, 680}},
               {{100, 100}, {1024, 1024}},
               {{300, 1000}, {512, 1024}}};
  for (const auto& c : cases) {
    const CropRecord record = prep_crop(cv::Mat(c.image, CV_8UC3, cv::Scalar(30, 60, 90)));
    EXPECT_EQ(record.crop.size(), c.crop) << c.image;
    EXPECT_EQ(record.box, (FaceBox{0, 0, c.image.width, c.image.height}));
    EXPECT_EQ(record.size, c.image);
  }
}

// The upper bound of a uniform fill is exclusive, so 256 yields levels 0 to 255. Equal seeds give
// equal pictures.
cv::Mat noise_image(cv::Size size, int seed) {
  cv::Mat image(size, CV_8UC3);
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

TEST(Reinsert, ChangesOnlyTheBoxAndFeathersItsEdges) {
  cv::Mat full = noise_image({300, 200}, 1);
  full.at<cv::Vec3b>(41, 61) = cv::Vec3b(0, 0, 0);  // a known level by the box's corner
  const FaceBox box{60, 40, 120, 100};
  const cv::Rect area(60, 40, 120, 100);
  // Half the box's size each way, so it must be enlarged to 120 x 100 before pasting. Being flat,
  // it keeps its exact colour through that resize.
  const cv::Mat edited(50, 60, CV_8UC3, cv::Scalar(10, 200, 30));
  // Nonzero marks the pixels that cv::norm compares, so clearing the box leaves just its
  // surroundings.
  cv::Mat outside = cv::Mat::ones(full.size(), CV_8U);
  outside(area).setTo(0);

  const cv::Mat hard = reinsert_face(full, edited, box, area.size(),
                                 {.mask = {}, .match_color = false, .blend_radius = 30, .soft_mask = false});
  EXPECT_EQ(cv::norm(hard(area), cv::Mat(area.size(), CV_8UC3, cv::Scalar(10, 200, 30)), cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(hard, full, cv::NORM_INF, outside), 0.0);

  // The soft mask leaves every pixel outside the box exactly as it was
  // (noise makes a one-level slip visible), keeps the centre edited and
  // mixes near the box's border.
  const cv::Mat soft = reinsert_face(full, edited, box, area.size(),
                                 {.mask = {}, .match_color = false, .blend_radius = 30, .soft_mask = true});
  EXPECT_EQ(cv::norm(soft, full, cv::NORM_INF, outside), 0.0);
  // at takes row, then column: this is x = 60 + 60, y = 40 + 50, the middle of the box.
  const cv::Vec3b centre = soft.at<cv::Vec3b>(90, 120);
  EXPECT_NEAR(centre[1], 200, 2);
  const cv::Mat narrow = reinsert_face(full, edited, box, area.size(),
                                   {.mask = {}, .match_color = false, .blend_radius = 10, .soft_mask = true});
  EXPECT_EQ(cv::norm(narrow, full, cv::NORM_INF, outside), 0.0);
  const cv::Vec3b corner = narrow.at<cv::Vec3b>(41, 61);
  const cv::Vec3b before = full.at<cv::Vec3b>(41, 61);
  // How much of the edited green got into the mix. The pixel was set to black above, so this is
  // corner[1] / 200 and the divisor cannot be zero.
  const double share = (double(corner[1]) - before[1]) / (200.0 - before[1]);
  EXPECT_GT(share, 0.05);
  EXPECT_LT(share, 0.95);

  EXPECT_THROW(reinsert_face(full, edited, box, {10, 10}), ValueError);
  // The size agrees with the box here, so what is refused is the box itself: 250 + 100 runs past
  // the width of 300.
  EXPECT_THROW(reinsert_face(full, edited, FaceBox{250, 150, 100, 100}, {100, 100}), ValueError);
}

TEST(ColorTransfer, MovesMeanAndSpreadAndKeepsAlpha) {
  // A flat result channel takes the source's mean everywhere.
  const cv::Mat full = noise_image({64, 48}, 2);
  // The box spans the whole picture, so the mean of full is exactly the mean of the area being
  // replaced.
  const FaceBox box{0, 0, 64, 48};
  const cv::Mat flat(48, 64, CV_8UC3, cv::Scalar(5, 5, 5));
  const cv::Mat matched =
      reinsert_face(full, flat, box, {64, 48}, {.mask = {}, .match_color = true, .blend_radius = 30, .soft_mask = false});
  const cv::Scalar source_mean = cv::mean(full);
  for (int c = 0; c < 3; ++c) {
    double low = 0, high = 0;
    cv::Mat plane;
    cv::extractChannel(matched, plane, c);
    cv::minMaxLoc(plane, &low, &high);
    EXPECT_EQ(low, high);
    // A mean of 127.6 must give 127; rounding to the nearest level would give 128.
    EXPECT_EQ(low, std::floor(source_mean[c])) << "dropping the fraction";
  }

  cv::Mat result(40, 50, CV_8UC4);
  cv::RNG(3).fill(result, cv::RNG::UNIFORM, 100, 140);
  const cv::Mat reference = noise_image({200, 160}, 4);
  const cv::Mat out = match_global_color(result, reference);
  ASSERT_EQ(out.type(), CV_8UC4);
  cv::Mat alpha_in, alpha_out;
  cv::extractChannel(result, alpha_in, 3);
  cv::extractChannel(out, alpha_out, 3);
  EXPECT_EQ(cv::norm(alpha_in, alpha_out, cv::NORM_INF), 0.0);
  cv::Mat fitted;
  // The target statistics are those of the reference reduced to the result's size. Averaging 4 x 4
  // noise pixels cuts a spread of about 74 to about 18, so measuring the full-size reference would
  // miss the limit below by far.
  cv::resize(reference, fitted, result.size(), 0, 0, cv::INTER_AREA);
  cv::Scalar want_mean, want_spread, got_mean, got_spread;
  cv::meanStdDev(fitted, want_mean, want_spread);
  cv::Mat colour;
  cv::cvtColor(out, colour, cv::COLOR_BGRA2BGR);
  cv::meanStdDev(colour, got_mean, got_spread);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(got_mean[c], want_mean[c], 1.0);
    EXPECT_NEAR(got_spread[c], want_spread[c], 1.5);
  }
}

}  // namespace
}  // namespace tessary::imaging
