/*
 * Checks the guard that compares the memory a canvas needs with the memory that is free and throws
 * a readable error before anything is allocated. Most cases pass the free bytes in the request,
 * which makes the limits exact on any machine. The last ones leave that figure out, so the guard
 * asks the system or a scoped replacement query.
 */
#include "imaging/canvas_guard.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "support/test_support.hpp"

namespace tessary::imaging {
namespace {

constexpr std::uint64_t EIGHT_GI_B = 8589934592ull;

// Gives the guard's error text; the tests read an empty string as a canvas that was let through.
std::string refusal(const CanvasRequest& request) {
  return test::message_of<ValueError>([&] { guard_canvas(request); });
}

TEST(CanvasGuard, RefusalNamesSizeMemoryAndTheLargestSizeOfTheSameShape) {
  // 480000 x 320000 pixels at 16 bytes, divided by 2^30, give the 2288.8 GB; the headroom is not
  // part of that figure. It does count in the suggestion, where 20066 x 13377 is 268422882 pixels,
  // just under 2^28.
  EXPECT_EQ(refusal({.width = 480000, .height = 320000, .headroom = 2.0, .available_bytes = EIGHT_GI_B}),
            "The result would be 480000x320000 pixels (153.60 gigapixels, about 2288.8 GB in memory), but only 8.0 GB "
            "is free. Lower the scale so the output stays under about 20066x13377 pixels, or free memory and try "
            "again.");
}

TEST(CanvasGuard, TheSuggestedSizePassesAndOnePixelMoreDoesNot) {
  // 8 GiB at headroom 2.0 and 16 bytes per pixel holds 2^28 pixels: a square
  // of 16384 passes exactly, one more row does not.
  EXPECT_EQ(refusal({.width = 16384, .height = 16384, .headroom = 2.0, .available_bytes = EIGHT_GI_B}), "");
  EXPECT_NE(refusal({.width = 16384, .height = 16385, .headroom = 2.0, .available_bytes = EIGHT_GI_B}), "");
  EXPECT_EQ(refusal({.width = 20066, .height = 13377, .headroom = 2.0, .available_bytes = EIGHT_GI_B}), "");
}

TEST(CanvasGuard, BatchAndChannelsMultiplyTheCanvas) {
  // 1000 x 1000 x 4 channels x 4 bytes is exactly the 16000000 available, so an equal need passes.
  // A batch of two doubles it, and one channel needs a quarter.
  const CanvasRequest base{
      .width = 1000, .height = 1000, .channels = 4, .batch = 1, .headroom = 1.0, .available_bytes = 16'000'000};
  EXPECT_EQ(refusal(base), "");
  CanvasRequest batch = base;
  batch.batch = 2;
  EXPECT_NE(refusal(batch), "");
  CanvasRequest no_batch = base;
  no_batch.batch = 0;  // counts as one
  EXPECT_EQ(refusal(no_batch), "");
  CanvasRequest grey = base;
  grey.channels = 1;
  grey.available_bytes = 4'000'000;
  EXPECT_EQ(refusal(grey), "");
}

TEST(CanvasGuard, AbsurdSizesAreRefusedWithoutOverflow) {
  // 9e18 pixels at 16 bytes go beyond 64 bits; a wrapped product could look small and pass.
  const std::string message = refusal({.width = 3'000'000'000, .height = 3'000'000'000, .available_bytes = EIGHT_GI_B});
  EXPECT_NE(message.find("3000000000x3000000000"), std::string::npos) << message;
}

TEST(CanvasGuard, TheSystemFigureIsReadAndATinyCanvasPasses) {
  const auto available = available_memory_bytes();
  ASSERT_TRUE(available.has_value());
  EXPECT_GT(*available, 0u);
  EXPECT_NO_THROW(guard_canvas({.width = 16, .height = 16}));
}

TEST(CanvasGuard, AReplacedQueryAnswersOnlyItsThreadWhileOthersWaitForTheSystemFigure) {
  std::atomic<int> reads{0};
  // 1 KiB free: every canvas but a tiny one is refused while the query holds.
  std::future<std::optional<std::uint64_t>> elsewhere;
  {
    const ScopedMemoryQuery controlled([&reads]() -> std::optional<std::uint64_t> {
      reads.fetch_add(1);
      return 1024;
    });
    // 64 x 64 pixels need 65536 bytes, far above 1024. This is the first read and the next line
    // the second.
    EXPECT_THROW(guard_canvas({.width = 64, .height = 64}), ValueError);
    EXPECT_EQ(guard_memory_bytes(), std::optional<std::uint64_t>(1024));
    elsewhere = std::async(std::launch::async, [] { return guard_memory_bytes(); });
    // The other thread waits out the scope instead of reading 1 KiB.
    EXPECT_EQ(elsewhere.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  }
  const auto figure = elsewhere.get();
  ASSERT_TRUE(figure.has_value());
  EXPECT_GT(*figure, 1024u);
  // Still two: the other thread got its figure without calling the replacement.
  EXPECT_EQ(reads.load(), 2);
  EXPECT_NO_THROW(guard_canvas({.width = 64, .height = 64}));
  EXPECT_EQ(reads.load(), 2);
}

TEST(CanvasGuard, AQueryThatKnowsNothingLetsTheGuardPass) {
  // With no figure there is nothing to compare, so even the size refused above goes through.
  const ScopedMemoryQuery unknown([]() -> std::optional<std::uint64_t> { return std::nullopt; });
  EXPECT_NO_THROW(guard_canvas({.width = 3'000'000'000, .height = 3'000'000'000}));
}

}  // namespace
}  // namespace tessary::imaging
