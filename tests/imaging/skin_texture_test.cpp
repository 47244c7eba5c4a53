// The skin kernels: exact behaviour at amount 0 and on flat grey, the rules
// of the masks and their refinement, determinism and the chroma invariant.
#include "imaging/skin_texture.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "imaging/numeric_rules.hpp"
#include "support/skin_checks.hpp"

namespace tessary::imaging {
namespace {

// Smooth "skin" with soft shading, in a skin tone.
cv::Mat skin_picture(int width = 160, int height = 120) {
  cv::Mat bgr(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The product of sine and cosine stays within -1 and 1, so shade runs from 0.6 to 1.0. No
      // channel can exceed 120, 150 or 205, which keeps the plain casts below from overflowing a
      // byte.
      const double shade = 0.8 + 0.2 * std::sin(x * 0.05) * std::cos(y * 0.07);
      bgr.at<cv::Vec3b>(y, x) =
          cv::Vec3b(static_cast<std::uint8_t>(120 * shade), static_cast<std::uint8_t>(150 * shade),
                    static_cast<std::uint8_t>(205 * shade));
    }
  }
  return bgr;
}

// The 8-bit conversion there and back rounds, so an untouched picture can still come out slightly
// changed. Tests for "no effect" compare with this result and not with the input.
cv::Mat ycrcb_round_trip(const cv::Mat& bgr) {
  cv::Mat ycrcb, back;
  cv::cvtColor(bgr, ycrcb, cv::COLOR_BGR2YCrCb);
  cv::cvtColor(ycrcb, back, cv::COLOR_YCrCb2BGR);
  return back;
}

// Size and type are tested first because comparing unlike matrices would throw. The reshape to one
// channel is needed since countNonZero does not accept colour images.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a.reshape(1) != b.reshape(1)) == 0;
}

TEST(SkinTexture, TheStockCascadeIsInstalled) { EXPECT_TRUE(face_cascade_path().has_value()); }

TEST(SkinTexture, AmountZeroIsOneYCrCbRoundTrip) {
  const cv::Mat image = skin_picture();
  EXPECT_TRUE(same(skin_realism(image, {.amount = 0.0}).result, ycrcb_round_trip(image)));
  // The reference has another size on purpose: at amount 0 it must have no influence at all.
  const cv::Mat reference = skin_picture(90, 70);
  EXPECT_TRUE(same(graft_texture(image, reference, {.amount = 0.0}).result, ycrcb_round_trip(image)));
}

TEST(SkinTexture, FlatGreyHasNoSkinAndStaysGrey) {
  // Grey keys as no skin (Cr = Cb = 128 is outside the fixed range), so the
  // mask is empty and every path returns the round trip.
  const cv::Mat grey(64, 80, CV_8UC3, cv::Scalar(128, 128, 128));
  const auto realism = skin_realism(grey);
  EXPECT_EQ(cv::countNonZero(realism.mask), 0);
  // Here the input itself can serve as the expected value: with Cr and Cb at 128 the conversion
  // gives back exactly 128 in all three channels.
  EXPECT_TRUE(same(realism.result, grey));
  EXPECT_TRUE(same(graft_texture(grey, grey).result, grey));
}

TEST(SkinTexture, ResultsAreDeterministicAndKeepTheChroma) {
  const cv::Mat image = skin_picture();
  // At 200 columns against the image's 160, the expected scale is 0.5 * 160 / 200 = 0.4, which
  // lies inside the limits of 0.2 and 5.0 and so is not clamped.
  const cv::Mat reference = skin_picture(200, 150);
  const auto first = skin_realism(image, {.amount = 1.0, .texture = 1.5});
  const auto second = skin_realism(image, {.amount = 1.0, .texture = 1.5});
  EXPECT_TRUE(same(first.result, second.result));
  // Guards against a trivial pass: two runs that both did nothing would also be equal.
  EXPECT_FALSE(same(first.result, ycrcb_round_trip(image)));
  const auto graft_a = graft_texture(image, reference, {.amount = 1.0, .coverage = SkinCoverage::all});
  const auto graft_b = graft_texture(image, reference, {.amount = 1.0, .coverage = SkinCoverage::all});
  EXPECT_TRUE(same(graft_a.result, graft_b.result));
  for (const cv::Mat& result : {first.result, graft_a.result}) {
    EXPECT_LE(fixtures::largest_chroma_change(image, result), 2.0);
  }
  // Without a face the reference is scaled to half the image width.
  EXPECT_DOUBLE_EQ(graft_a.ref_scale, 0.5 * 160 / 200);
  EXPECT_GE(graft_a.ref_quality, 0.0);
  EXPECT_LE(graft_a.ref_quality, 1.0);
}

TEST(SkinTexture, TinyAndOddReferencesStillGraft) {
  const cv::Mat image = skin_picture(300, 40);
  // These widths push the scale past both limits. Half of 300 over a width of 1 asks for 150 and
  // over 3 for 50, both held at 5.0, while 2000 asks for 0.075 and is held at 0.2. At that scale 2
  // rows shrink to less than one, yet the graft must still have something to work with.
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(3, 1), cv::Size(2000, 2)}) {
    const cv::Mat reference = skin_picture(size.width, size.height);
    const auto graft = graft_texture(image, reference, {.amount = 1.0, .coverage = SkinCoverage::all});
    EXPECT_EQ(graft.result.size(), image.size()) << size;
    EXPECT_GE(graft.ref_scale, 0.2);
    EXPECT_LE(graft.ref_scale, 5.0);
  }
}

TEST(SkinTexture, AManualMaskReplacesTheAutomaticOne) {
  const cv::Mat image = skin_picture();
  cv::Mat manual = cv::Mat::zeros(image.size(), CV_32F);
  manual(cv::Rect(0, 0, 40, 40)).setTo(1.0f);
  // The painted mask is not used raw but softened with sigma 3, and the automatic key adds nothing
  // to it, or the difference would exceed the tolerance.
  const cv::Mat mask = build_skin_mask(image, manual);
  cv::Mat expected;
  cv::GaussianBlur(manual, expected, cv::Size(0, 0), 3.0);
  EXPECT_LT(fixtures::largest_difference(mask, expected), 1e-6);
  // Outside the painted corner nothing changes.
  const auto result = skin_realism(image, {.amount = 1.0, .manual_mask = manual});
  // The compared block begins 40 columns and 20 rows beyond the painted corner, out of reach of
  // the sigma 3 blur, so even at full amount it must equal the bare round trip.
  const cv::Mat round = ycrcb_round_trip(image);
  EXPECT_TRUE(same(result.result(cv::Rect(80, 60, 80, 60)), round(cv::Rect(80, 60, 80, 60))));
}

TEST(SkinTexture, WithoutAFaceTheKeyUsesTheFixedRange) {
  cv::Mat image(20, 20, CV_8UC3, cv::Scalar(128, 128, 128));
  // The source must match the 10 x 20 region in size and type. Otherwise copyTo would allocate a
  // new matrix for the temporary view and leave image grey.
  skin_picture(10, 20).copyTo(image(cv::Rect(0, 0, 10, 20)));
  const cv::Mat key = skin_color_mask_adaptive(image);
  // The key is a hard 0 or 1, hence the exact comparison; column 3 is in the skin half and column
  // 16 in the grey one.
  EXPECT_EQ(key.at<float>(10, 3), 1.0f);
  EXPECT_EQ(key.at<float>(10, 16), 0.0f);
}

TEST(SkinTexture, FaceMasksAreExpandedEllipses) {
  EXPECT_FALSE(face_mask_of({}, cv::Size(50, 50)).has_value());
  // A 60 x 80 face at (40, 30): centre (70, 70), semi-axes 30 + 19 and
  // 40 + int(25 x 1.3) = 72, blurred with sigma 0.012 x 200.
  const cv::Mat mask = *face_mask_of({cv::Rect(40, 30, 60, 80)}, cv::Size(200, 200));
  EXPECT_NEAR(mask.at<float>(70, 70), 1.0f, 1e-4);
  // A blurred step passes through one half at its edge, here 49 pixels from the centre. At 58 the
  // distance beyond the edge is 9 pixels, almost four times the sigma of 2.4, so next to nothing
  // is left.
  EXPECT_NEAR(mask.at<float>(70, 70 + 49), 0.5f, 0.1f);  // on the edge
  EXPECT_NEAR(mask.at<float>(70, 70 + 58), 0.0f, 1e-3);  // beyond it
  EXPECT_NEAR(mask.at<float>(70 + 72, 70), 0.5f, 0.1f);
  EXPECT_NEAR(mask.at<float>(70 + 80, 70), 0.0f, 1e-3);
}

TEST(SkinTexture, MaskRefinement) {
  cv::Mat mask = cv::Mat::zeros(40, 40, CV_32F);
  mask(cv::Rect(10, 10, 20, 20)).setTo(1.0f);
  // A negative amount shrinks and a positive one grows. Shrinking by 4 uses a square of 2 * 4 + 1
  // = 9 and takes 4 pixels off each side, 20 - 8 = 12; growing by 3 gives 20 + 6 = 26. The full
  // square count also shows that the corners are not rounded.
  const cv::Mat shrunk = refine_mask(mask, -4, 0.0);
  cv::Mat expected;
  cv::erode(mask, expected, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9)));
  EXPECT_EQ(cv::countNonZero(shrunk != expected), 0);
  EXPECT_EQ(cv::countNonZero(shrunk), 12 * 12);
  EXPECT_EQ(cv::countNonZero(refine_mask(mask, 3, 0.0)), 26 * 26);
  // The third argument is used directly as the sigma of the blur.
  const cv::Mat feathered = refine_mask(mask, 0, 8.0);
  cv::GaussianBlur(mask, expected, cv::Size(0, 0), 8.0);
  EXPECT_LT(fixtures::largest_difference(feathered, expected), 1e-5);
}

TEST(SkinTexture, ItemThreadsDetectAndTextureAtOnce) {
  // Each thread loads its own cascade; concurrent calls agree with one call.
  const cv::Mat image = skin_picture(200, 150);
  const cv::Mat alone = skin_realism(image, {.amount = 1.0}).result;
  // The vector gets its full size before any thread starts, so each thread writes only to its own
  // element and no lock is needed.
  std::vector<cv::Mat> results(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // is shared by reference and outlives them.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(detect_faces(image).empty());
        results[i] = skin_realism(image, {.amount = 1.0}).result;
      }
    });
  }
  // Joining must come before the results are read, and a std::thread destroyed while still
  // joinable would end the program.
  for (auto& thread : threads) thread.join();
  for (const cv::Mat& result : results) EXPECT_TRUE(same(result, alone));
}

TEST(SkinTexture, BandPreviewSize) {
  const cv::Mat preview = texture_band_preview(skin_picture(2000, 1000));
  // The width is capped at 420 and the height follows: 1000 * 420 / 2000 = 210. A picture already
  // narrower than that keeps its size, as the 100 x 50 case shows.
  EXPECT_EQ(preview.size(), cv::Size(420, 210));
  EXPECT_EQ(preview.type(), CV_8UC3);
  EXPECT_EQ(texture_band_preview(skin_picture(100, 50)).size(), cv::Size(100, 50));
}

TEST(SkinTexture, PoreFieldIsNormalisedAndSeeded) {
  // The last argument is the seed: equal seeds must agree bit for bit, and a different one must
  // change the field.
  const cv::Mat a = pore_field(64, 48, 1.0, 7);
  const cv::Mat b = pore_field(64, 48, 1.0, 7);
  const cv::Mat c = pore_field(64, 48, 1.0, 8);
  EXPECT_EQ(cv::countNonZero(a != b), 0);
  EXPECT_GT(cv::countNonZero(a != c), 0);
  cv::Scalar mean, deviation;
  cv::meanStdDev(a, mean, deviation);
  EXPECT_NEAR(deviation[0], 1.0, 1e-3);
  // The size is passed as rows, then columns, so 30 and 50 come back as cv::Size(50, 30). The last
  // argument becomes the standard deviation of the field, around a mean of 0.
  const cv::Mat field = synthesize_texture_fft(a, 30, 50, 7, 0.5);
  EXPECT_EQ(field.size(), cv::Size(50, 30));
  cv::meanStdDev(field, mean, deviation);
  EXPECT_NEAR(mean[0], 0.0, 1e-4);
  EXPECT_NEAR(deviation[0], 0.5, 1e-3);
}

}  // namespace
}  // namespace tessary::imaging
