/*
 * Keeps a count of the work in progress and gives freed heap memory back when it reaches zero.
 * Constructing and destroying HeapWork moves one mutex-guarded count; the destructor that ends the
 * last piece calls return_freed_heap_memory, which trims, counts the return and records the
 * resident size that resident_grew_since_return later compares against. Those two figures are
 * separate relaxed atomics, so a reader may see one updated before the other.
 */
#include "core/heap_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include <malloc.h>

namespace tessary::core {
namespace {

struct WorkCount {
  std::mutex mutex;
  std::size_t running = 0;
  bool large_since_return = false;
};

// Built on first use, so work that starts during static initialization already finds a constructed
// mutex.
WorkCount& work_count() {
  static WorkCount count;
  return count;
}

std::atomic<std::size_t> returns{0};
std::atomic<std::size_t> resident_after_return{0};

// The resident set of this process: the second figure of /proc/self/statm,
// in pages.
std::optional<std::size_t> resident_bytes() noexcept {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  const char* end = text + got;
  // The second figure follows the first space: "5000 1200 300" gives 1200 pages, which is 4915200
  // bytes with 4096-byte pages.
  const char* at = std::find(static_cast<const char*>(text), end, ' ');
  std::size_t pages = 0;
  if (at == end || std::from_chars(at + 1, end, pages).ec != std::errc()) return std::nullopt;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The environment is read once, at the first call that gets this far; only the exact text "off"
// disables returns.
bool returns_enabled() {
  static const bool enabled = [] {
    const char* setting = std::getenv("TESSARY_HEAP_RETURN");
    return setting == nullptr || std::string_view(setting) != "off";
  }();
  return enabled;
}

}  // namespace

void bound_heap_arenas() noexcept {
  const char* given = std::getenv("MALLOC_ARENA_MAX");
  // A variable that is set but empty counts as unset, so the limit still applies.
  if (given != nullptr && given[0] != '\0') return;
  ::mallopt(M_ARENA_MAX, HEAP_ARENA_LIMIT);
}

void return_freed_heap_memory() noexcept {
  ::malloc_trim(0);
  returns.fetch_add(1, std::memory_order_relaxed);
  // When the size cannot be read, the figure of the previous return stays.
  if (const auto resident = resident_bytes()) resident_after_return.store(*resident, std::memory_order_relaxed);
}

bool resident_grew_since_return(std::size_t bytes) noexcept {
  const auto resident = resident_bytes();
  return resident && *resident >= resident_after_return.load(std::memory_order_relaxed) + bytes;
}

HeapWork::HeapWork() noexcept {
  WorkCount& count = work_count();
  std::lock_guard lock(count.mutex);
  ++count.running;
}

HeapWork::~HeapWork() {
  WorkCount& count = work_count();
  {
    std::lock_guard lock(count.mutex);
    // Large work may end while small work still runs. The flag remembers it, so the small piece
    // that ends last triggers the return.
    count.large_since_return = count.large_since_return || large_;
    // The decrement stands first in the condition because it must happen on every path, also when
    // returns are turned off.
    if (--count.running != 0 || !count.large_since_return || !returns_enabled()) return;
    count.large_since_return = false;
  }
  // Outside the lock: new work may start meanwhile, and the return still
  // gives back what is free at this moment.
  return_freed_heap_memory();
}

std::size_t heap_returns() noexcept { return returns.load(std::memory_order_relaxed); }

}  // namespace tessary::core
