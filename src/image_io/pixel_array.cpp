#include "image_io/pixel_array.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tessary::image_io {

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;

void check_shape(int height, int width, int bit_depth) {
  if (height < 0 || width < 0) {
    throw ValueError("A pixel array cannot have a negative size.");
  }
  if (bit_depth != 8 && bit_depth != 16) {
    throw ValueError("A pixel array has 8-bit or 16-bit samples, not " + std::to_string(bit_depth) + "-bit.");
  }
}

// Large buffers released a moment ago, kept with their pages for the next
// array of the same size. Taking a fresh large buffer costs a page fault per
// page (every 4 KB wherever huge pages cannot be had, which a busy machine's
// fragmented memory often refuses), more than the decode that fills it; a
// picture worked on again and again (one export after another, a preview
// after an export) reuses what the last one let go. What is kept is bounded
// in bytes and returned to the system after a few idle seconds by a thread
// that lives only while something is kept.
class BufferPool {
 public:
  // An idle buffer of exactly `bytes` (the most recently released), else
  // null; then the idle buffers are freed first, so that memory kept for a
  // size no longer asked for never adds to the memory the new array takes.
  void* take(std::size_t bytes) {
    std::vector<Idle> dropped;
    {
      std::lock_guard lock(mutex_);
      for (auto entry = idle_.rbegin(); entry != idle_.rend(); ++entry) {
        if (entry->bytes != bytes) continue;
        void* buffer = entry->buffer;
        idle_bytes_ -= bytes;
        idle_.erase(std::next(entry).base());
        return buffer;
      }
      dropped.swap(idle_);
      idle_bytes_ = 0;
    }
    for (const Idle& each : dropped) std::free(each.buffer);
    return nullptr;
  }

  // Keeps `buffer` for a later take, making room by freeing the oldest, or
  // frees it when it could not be kept.
  void give(void* buffer, std::size_t bytes) noexcept {
    std::vector<void*> dropped;
    {
      std::lock_guard lock(mutex_);
      if (bytes > MAX_IDLE_BYTES || !ensure_reaper()) {
        dropped.push_back(buffer);
      } else {
        while (idle_bytes_ + bytes > MAX_IDLE_BYTES) {
          dropped.push_back(idle_.front().buffer);
          idle_bytes_ -= idle_.front().bytes;
          idle_.erase(idle_.begin());
        }
        idle_.push_back(Idle{buffer, bytes, std::chrono::steady_clock::now()});
        idle_bytes_ += bytes;
        changed_.notify_all();
      }
    }
    for (void* each : dropped) std::free(each);
  }

 private:
  static constexpr std::size_t MAX_IDLE_BYTES = std::size_t(256) << 20;
  static constexpr std::chrono::seconds KEEP{10};

  struct Idle {
    void* buffer;
    std::size_t bytes;
    std::chrono::steady_clock::time_point since;
  };

  // Called with the lock held; false when no thread could be started.
  bool ensure_reaper() noexcept {
    if (reaping_) return true;
    try {
      std::thread([this] {
        ::pthread_setname_np(::pthread_self(), "kiv-pixel-reap");
        reap();
      }).detach();
    } catch (const std::system_error&) {
      return false;
    }
    reaping_ = true;
    return true;
  }

  // Frees each kept buffer once it has been idle for KEEP; ends when none
  // is left (the next give starts another).
  void reap() {
    std::unique_lock lock(mutex_);
    while (!idle_.empty()) {
      const auto due = idle_.front().since + KEEP;
      if (std::chrono::steady_clock::now() < due) {
        changed_.wait_until(lock, due);
        continue;
      }
      void* buffer = idle_.front().buffer;
      idle_bytes_ -= idle_.front().bytes;
      idle_.erase(idle_.begin());
      lock.unlock();
      std::free(buffer);
      lock.lock();
    }
    reaping_ = false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Idle> idle_;  // oldest first
  std::size_t idle_bytes_ = 0;
  bool reaping_ = false;
};

// Never destroyed: its reaper may still run while the process exits.
BufferPool& buffer_pool() {
  static BufferPool* const pool = new BufferPool;
  return *pool;
}

}  // namespace

PixelArray::PixelArray(int height, int width, int bit_depth) : height_(height), width_(width), bit_depth_(bit_depth) {
  check_shape(height, width, bit_depth);
  const std::size_t bytes = size_bytes();
  if (bytes == 0) return;
  if (bytes < 2 * HUGE_PAGE) {
    auto buffer = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[bytes]);
    data_ = buffer.get();
    owner_ = std::move(buffer);
    return;
  }
  const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
  void* buffer = buffer_pool().take(rounded);
  if (buffer == nullptr) {
    buffer = std::aligned_alloc(HUGE_PAGE, rounded);
    if (buffer == nullptr) throw std::bad_alloc();
    ::madvise(buffer, rounded, MADV_HUGEPAGE);  // a hint: nothing changes where huge pages are off
  }
  // Should the owner fail to be made, it hands the buffer to its deleter.
  owner_ = std::shared_ptr<void>(buffer, [rounded](void* released) { buffer_pool().give(released, rounded); });
  data_ = static_cast<std::uint8_t*>(buffer);
}

PixelArray::PixelArray(int height, int width, int bit_depth, void* data, std::shared_ptr<void> owner)
    : height_(height),
      width_(width),
      bit_depth_(bit_depth),
      data_(static_cast<std::uint8_t*>(data)),
      owner_(std::move(owner)) {
  check_shape(height, width, bit_depth);
  if (data_ == nullptr && size_bytes() > 0) {
    throw ValueError("A pixel array needs memory for its samples.");
  }
}

PixelArray::PixelArray(PixelArray&& other) noexcept
    : height_(std::exchange(other.height_, 0)),
      width_(std::exchange(other.width_, 0)),
      bit_depth_(std::exchange(other.bit_depth_, 8)),
      data_(std::exchange(other.data_, nullptr)),
      owner_(std::move(other.owner_)) {}

PixelArray& PixelArray::operator=(PixelArray&& other) noexcept {
  if (this != &other) {
    height_ = std::exchange(other.height_, 0);
    width_ = std::exchange(other.width_, 0);
    bit_depth_ = std::exchange(other.bit_depth_, 8);
    data_ = std::exchange(other.data_, nullptr);
    owner_ = std::move(other.owner_);
  }
  return *this;
}

PixelArray PixelArray::clone() const {
  PixelArray copy(height_, width_, bit_depth_);
  if (size_bytes() > 0) std::memcpy(copy.data_, data_, size_bytes());
  return copy;
}

}  // namespace tessary::image_io
