// The preview render gate: renders enter while their bytes fit beside those
// inside, any render enters an empty gate, a waiting render enters once
// room is given back, and one whose stop check throws leaves the queue.
#include "server/preview_render_gate.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace tessary::server {
namespace {

TEST(PreviewRenderGate, AdmitsByBytesAndLetsWaitersGoOrStop) {
  PreviewRenderGate gate(100);
  PreviewRenderGate::Pass large = gate.enter(70, {});
  PreviewRenderGate::Pass small = gate.enter(30, {});  // exactly the budget
  EXPECT_EQ(gate.inside(), 2u);

  // A second large render waits, asking its check, until room is given back.
  std::atomic<int> asked{0};
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    PreviewRenderGate::Pass pass = gate.enter(70, [&] { ++asked; });
    entered = true;
  });
  while (asked.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(entered.load());
  large.release();
  waiter.join();
  EXPECT_TRUE(entered.load());

  // A waiter whose check throws leaves without entering.
  PreviewRenderGate::Pass again = gate.enter(70, {});
  EXPECT_THROW(gate.enter(71, [] { throw std::runtime_error("client left"); }), std::runtime_error);
  EXPECT_EQ(gate.inside(), 2u);
  again.release();
  small.release();
  EXPECT_EQ(gate.inside(), 0u);

  // More than the whole budget still enters an empty gate, alone.
  PreviewRenderGate::Pass huge = gate.enter(1000, {});
  EXPECT_THROW(gate.enter(1, [] { throw std::runtime_error("stopped"); }), std::runtime_error);
  PreviewRenderGate::Pass moved = std::move(huge);
  EXPECT_EQ(gate.inside(), 1u);
  moved = PreviewRenderGate::Pass();
  EXPECT_EQ(gate.inside(), 0u);
}

}  // namespace
}  // namespace tessary::server
