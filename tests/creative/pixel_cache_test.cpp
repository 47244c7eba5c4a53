#include "creative/pixel_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "support/test_support.hpp"

namespace tessary::creative {
namespace {

std::shared_ptr<cv::Mat> bytes_array(int bytes, unsigned char fill = 0) {
  return std::make_shared<cv::Mat>(1, bytes, CV_8UC1, cv::Scalar(fill));
}

TEST(CompositorPixelCache, EvictsLeastRecentlyUsedWithinTheBudget) {
  {
    CompositorPixelCache cache(100);
    cache.put("first", bytes_array(60));
    cache.put("second", bytes_array(50));
    EXPECT_EQ(cache.get("first"), nullptr);
    EXPECT_NE(cache.get("second"), nullptr);
    EXPECT_EQ(cache.byte_count(), 50u);
  }
  {
    CompositorPixelCache cache(100);
    cache.put("a", bytes_array(40));
    cache.put("b", bytes_array(40));
    ASSERT_NE(cache.get("a"), nullptr);
    cache.put("c", bytes_array(40));
    EXPECT_NE(cache.get("a"), nullptr);
    EXPECT_EQ(cache.get("b"), nullptr);
    EXPECT_NE(cache.get("c"), nullptr);
    EXPECT_EQ(cache.byte_count(), 80u);
  }
  {
    // Exactly the budget fits; the byte count is the sum of array sizes.
    CompositorPixelCache cache(100);
    const auto bgra = std::make_shared<cv::Mat>(5, 5, CV_8UC4);
    cache.put("bgra", bgra);
    EXPECT_EQ(cache.byte_count(), 100u);
    EXPECT_EQ(cache.size(), 1u);
  }
}

TEST(CompositorPixelCache, OversizedArraysComeBackUnstored) {
  CompositorPixelCache cache(100);
  cache.put("kept", bytes_array(40));
  const auto big = bytes_array(101, 7);
  const auto returned = cache.put("big", big);
  EXPECT_EQ(returned.get(), big.get());
  big->at<unsigned char>(0, 0) = 9;  // the caller's array stays its own to change
  EXPECT_EQ(cache.get("big"), nullptr);
  EXPECT_NE(cache.get("kept"), nullptr);
  EXPECT_EQ(cache.byte_count(), 40u);
}

TEST(CompositorPixelCache, ReplacingAKeyKeepsTheByteCountExact) {
  CompositorPixelCache cache(100);
  cache.put("other", bytes_array(30));
  const auto before = cache.put("key", bytes_array(60, 1));
  const auto after = cache.put("key", bytes_array(20, 2));
  EXPECT_EQ(cache.byte_count(), 50u);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.get("key"), after);
  // A replaced or evicted array stays valid for whoever still holds it.
  EXPECT_EQ(before->at<unsigned char>(0, 59), 1);
  cache.put("key", bytes_array(100, 3));
  EXPECT_EQ(cache.get("other"), nullptr);
  EXPECT_EQ(cache.byte_count(), 100u);
  EXPECT_EQ(after->total(), 20u);
}

TEST(CompositorPixelCache, EightThreadsMissingOneKeyLeaveOneEntry) {
  CompositorPixelCache cache(1000);
  std::atomic<int> computed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2000; ++round) {
        auto hit = cache.get("shared");
        if (!hit) {
          ++computed;
          hit = cache.put("shared", bytes_array(100, static_cast<unsigned char>(t)));
        }
        ASSERT_EQ(hit->total(), 100u);
        if (round % 50 == 0) cache.put("own" + std::to_string(t), bytes_array(90));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GE(computed.load(), 1);
  EXPECT_LE(cache.byte_count(), 1000u);
  std::size_t expected = cache.get("shared") ? 100 : 0;
  for (int t = 0; t < 8; ++t) expected += cache.get("own" + std::to_string(t)) ? 90 : 0;
  EXPECT_EQ(cache.byte_count(), expected);
}

TEST(CompositorSourceStamp, ChangesWhenTheFileIsRewrittenOrReplaced) {
  const test::TempDir folder;
  const std::string path = (folder / "source.png").string();
  test::spit(path, "first");
  const SourceStamp first = compositor_source_stamp(path);
  EXPECT_EQ(first, compositor_source_stamp(path));
  EXPECT_EQ(first.path, path);
  EXPECT_EQ(first.size, 5);

  // Same size and modification time: the status-change time still moves.
  ::usleep(20000);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  const SourceStamp touched = compositor_source_stamp(path);
  EXPECT_NE(touched, first);
  EXPECT_EQ(touched.inode, first.inode);

  test::spit(path, "second!");
  const SourceStamp rewritten = compositor_source_stamp(path);
  EXPECT_NE(rewritten, touched);
  EXPECT_EQ(rewritten.inode, first.inode);

  const std::string other = (folder / "other.png").string();
  test::spit(other, "second!");
  std::filesystem::rename(other, path);
  const SourceStamp replaced = compositor_source_stamp(path);
  EXPECT_NE(replaced.inode, rewritten.inode);
  EXPECT_NE(replaced.key(), rewritten.key());

  EXPECT_EQ(test::outcome_of([&] { compositor_source_stamp((folder / "missing.png").string()); }).kind,
            "FileNotFoundError");
}

}  // namespace
}  // namespace tessary::creative
