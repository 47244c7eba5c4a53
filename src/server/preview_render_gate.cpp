/*
 * Admits renders by a running sum of reserved bytes and a count of renders inside, both changed
 * only under one mutex. A render gets its Pass from enter, and the Pass hands the bytes back
 * through leave when it is released, destroyed or assigned over. Leaving wakes every waiter, since
 * the freed bytes may fit several.
 */
#include "server/preview_render_gate.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tessary::server {

namespace {

// How often a waiting render asks whether it should stop waiting.
constexpr std::chrono::milliseconds STOP_CHECK_INTERVAL{40};

}  // namespace

PreviewRenderGate::Pass::Pass(Pass&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

PreviewRenderGate::Pass& PreviewRenderGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = std::exchange(other.gate_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void PreviewRenderGate::Pass::release() noexcept {
  if (gate_ != nullptr) std::exchange(gate_, nullptr)->leave(bytes_);
}

PreviewRenderGate::Pass PreviewRenderGate::enter(std::uint64_t bytes, const std::function<void()>& check_stop) {
  const std::uint64_t need = std::min(bytes, budget_);
  std::unique_lock lock(mutex_);
  while (inside_ != 0 && reserved_ + need > budget_) {
    changed_.wait_for(lock, STOP_CHECK_INTERVAL);
    if (check_stop) {
      // The check runs without the mutex, so a slow one does not hold up leave. If it throws,
      // nothing has been reserved yet; otherwise the loop tests the room again.
      lock.unlock();
      check_stop();
      lock.lock();
    }
  }
  reserved_ += need;
  ++inside_;
  return Pass(this, need);
}

std::size_t PreviewRenderGate::inside() const {
  std::lock_guard lock(mutex_);
  return inside_;
}

void PreviewRenderGate::leave(std::uint64_t bytes) noexcept {
  {
    std::lock_guard lock(mutex_);
    reserved_ -= bytes;
    --inside_;
  }
  changed_.notify_all();
}

PreviewRenderGate& compositor_preview_render_gate() noexcept {
  static PreviewRenderGate gate(PREVIEW_RENDER_BUDGET_BYTES);
  return gate;
}

}  // namespace tessary::server
