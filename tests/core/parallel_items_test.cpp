/*
 * Runs numbered items through run_items and checks that each runs once, that a single thread
 * behaves as a plain loop, and that the caller catches the failure of the lowest item. Runs are
 * counted in atomics where the items may be spread over several threads.
 */
#include "core/parallel_items.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::core {
namespace {

TEST(ParallelItems, EveryItemRunsOnceWhateverTheThreadCount) {
  // A thread count of 0 is accepted too and still has to run the 1000 items.
  for (const std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
    SCOPED_TRACE(threads);
    std::vector<std::atomic<int>> runs(1000);
    run_items(runs.size(), threads, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
  }
  run_items(0, 4, [](std::size_t) { ADD_FAILURE() << "there is no item to run"; });
}

TEST(ParallelItems, OneThreadIsThePlainLoopOnTheCallersThread) {
  const auto caller = std::this_thread::get_id();
  std::vector<std::size_t> order;
  try {
    run_items(5, 1, [&](std::size_t i) {
      EXPECT_EQ(std::this_thread::get_id(), caller);
      order.push_back(i);
      if (i == 2) throw std::runtime_error("two");
    });
    ADD_FAILURE() << "the failure of item 2 was not rethrown";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "two");
  }
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2}));
}

// Item 3 fails first, item 1 later: the caller sees item 1's failure, as a
// plain loop would have stopped there; every item runs at most once and
// every started item has finished when run_items returns.
TEST(ParallelItems, TheLowestFailedItemIsRethrownAfterTheOthersFinish) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "needs two cores";
  std::atomic<bool> three_failed{false};
  std::vector<std::atomic<int>> runs(200);
  std::atomic<int> running{0};
  try {
    run_items(runs.size(), 4, [&](std::size_t i) {
      running.fetch_add(1);
      runs[i].fetch_add(1);
      const auto leave = [&] { running.fetch_sub(1); };
      if (i == 3) {
        three_failed.store(true);
        leave();
        throw std::runtime_error("three");
      }
      if (i == 1) {
        // The deadline keeps the test from hanging should item 3 never get to run beside this one.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!three_failed.load() && std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Item 3 sets its flag before it throws, so the pause gives that failure time to reach
        // run_items first.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        leave();
        throw std::runtime_error("one");
      }
      leave();
    });
    ADD_FAILURE() << "no failure was rethrown";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "one");
  }
  // The items call leave() by hand before either throw, so a count above zero would mean run_items
  // returned while an item was still in its body.
  EXPECT_EQ(running.load(), 0);
  for (const auto& count : runs) EXPECT_LE(count.load(), 1);
  // Items after a failure may be skipped, but 0 to 3 must have run: item 3 did fail, and one below
  // it could hold a lower failure.
  EXPECT_EQ(runs[0].load() + runs[1].load() + runs[2].load() + runs[3].load(), 4);
}

}  // namespace
}  // namespace tessary::core
