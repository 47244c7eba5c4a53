// preview_render_gate.hpp — the memory that full-size previews may take at
// once.
//
// A compositor draft preview or a custom-size image preview holds large
// arrays while it renders (a 4096-square draft several GB). Each render
// enters the process-wide gate with an estimate of the bytes it will hold
// and leaves when done; it enters as soon as its bytes fit beside those of
// the renders inside, and any render enters an empty gate, so a render
// larger than the whole budget still runs, alone. A small draft therefore
// never waits behind a long one, while two large ones take turns.
//
// A render waiting to enter asks its stop check every few tens of
// milliseconds (its client left, a newer draft replaced it, the service is
// stopping) and leaves the queue with whatever that check throws.
//
// Any thread may call these.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tessary::server {

// The bytes renders may reserve together: room for one render at the
// general 4096 x 4096 preview limit beside the drafts of other editors.
inline constexpr std::uint64_t PREVIEW_RENDER_BUDGET_BYTES = 4ULL << 30;

class PreviewRenderGate {
 public:
  explicit PreviewRenderGate(std::uint64_t budget_bytes) noexcept : budget_(budget_bytes) {}

  // A render inside the gate; leaving gives its bytes back.
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept;
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { release(); }
    void release() noexcept;
    bool held() const noexcept { return gate_ != nullptr; }

   private:
    friend class PreviewRenderGate;
    Pass(PreviewRenderGate* gate, std::uint64_t bytes) noexcept : gate_(gate), bytes_(bytes) {}
    PreviewRenderGate* gate_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Waits until `bytes` (at most the budget) fit beside the renders inside,
  // or the gate is empty, calling `check_stop` (when given) while it waits.
  Pass enter(std::uint64_t bytes, const std::function<void()>& check_stop);

  // How many renders are inside now.
  std::size_t inside() const;

 private:
  void leave(std::uint64_t bytes) noexcept;

  const std::uint64_t budget_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t reserved_ = 0;
  std::size_t inside_ = 0;
};

// The gate the compositor's draft previews and the proxy's custom-size
// previews share.
PreviewRenderGate& compositor_preview_render_gate() noexcept;

}  // namespace tessary::server
