#include "imaging/grabcut_subject.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/error.hpp"

namespace tessary::imaging {
namespace {

// A warm disc on a cool, noisy background.
cv::Mat subject_picture(cv::Size size) {
  cv::Mat image(size, CV_8UC3);
  cv::RNG rng(17);
  rng.fill(image, cv::RNG::UNIFORM, cv::Scalar(120, 60, 20), cv::Scalar(180, 100, 60));
  cv::circle(image, {size.width / 2, size.height / 2}, std::min(size.width, size.height) / 3, cv::Scalar(40, 120, 230),
             cv::FILLED);
  return image;
}

TEST(GrabCutSubject, FindsTheSubjectAtTheImagesSize) {
  const cv::Mat image = subject_picture({300, 240});
  const cv::Mat mask = grabcut_subject(image);
  ASSERT_EQ(mask.type(), CV_32FC1);
  ASSERT_EQ(mask.size(), image.size());
  EXPECT_GT(mask.at<float>(120, 150), 0.99f);
  EXPECT_LT(mask.at<float>(120, 20), 0.01f);
  double low = 0, high = 0;
  cv::minMaxLoc(mask, &low, &high);
  EXPECT_GE(low, 0.0);
  EXPECT_LE(high, 1.0);
}

TEST(GrabCutSubject, WorksOnAReducedCopyFromTheCentralRectangle) {
  // 1200 x 900 runs at 600 x 450 with the rectangle (96, 22, 408, 418). With
  // no iterations the cut is the rectangle itself, doubled back.
  const cv::Mat image = subject_picture({1200, 900});
  const cv::Mat mask = grabcut_subject(image, {.iterations = 0});
  ASSERT_EQ(mask.size(), cv::Size(1200, 900));
  EXPECT_GT(mask.at<float>(450, 2 * 96 + 12), 0.99f);
  EXPECT_LT(mask.at<float>(450, 2 * 96 - 12), 0.01f);
  EXPECT_GT(mask.at<float>(450, 2 * (96 + 408) - 12), 0.99f);
  EXPECT_LT(mask.at<float>(450, 2 * (96 + 408) + 12), 0.01f);
  EXPECT_GT(mask.at<float>(2 * 22 + 12, 600), 0.99f);
  EXPECT_LT(mask.at<float>(2 * 22 - 12, 600), 0.01f);
}

TEST(GrabCutSubject, EqualImagesGiveEqualMasksOnAnyThread) {
  // Pure noise around a disc: here GrabCut's clustering depends on the state
  // of the generator it draws from (tens of pixels differ between states).
  cv::Mat image(200, 320, CV_8UC3);
  cv::RNG(2).fill(image, cv::RNG::UNIFORM, 0, 256);
  cv::circle(image, {160, 100}, 60, cv::Scalar(40, 120, 230), cv::FILLED);
  const cv::Mat first = grabcut_subject(image);
  cv::Mat other_thread;
  std::thread worker([&] {
    cv::theRNG().state = 987654321u;  // a generator another task has drawn from
    other_thread = grabcut_subject(image);
  });
  worker.join();
  cv::theRNG().state = 987654321u;
  const cv::Mat again = grabcut_subject(image);
  EXPECT_EQ(cv::norm(first, other_thread, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(first, again, cv::NORM_INF), 0.0);
}

TEST(GrabCutSubject, DegenerateImagesFallBackToTheRectangle) {
  for (const cv::Size tiny : {cv::Size(1, 1), cv::Size(3, 2), cv::Size(2, 40)}) {
    const cv::Mat mask = grabcut_subject(cv::Mat(tiny, CV_8UC3, cv::Scalar(1, 2, 3)));
    EXPECT_EQ(mask.size(), tiny);
    EXPECT_EQ(mask.type(), CV_32FC1);
  }
  EXPECT_TRUE(grabcut_subject(cv::Mat(0, 0, CV_8UC3)).empty());
  cv::Mat real;
  subject_picture({60, 50}).convertTo(real, CV_32F);
  EXPECT_EQ(grabcut_subject(real).size(), cv::Size(60, 50));
  EXPECT_THROW(grabcut_subject(cv::Mat(4, 4, CV_8UC4)), ValueError);
}

}  // namespace
}  // namespace tessary::imaging
