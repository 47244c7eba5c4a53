#include "core/heap_memory.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include <malloc.h>

namespace tessary::core {
namespace {

struct WorkCount {
  std::mutex mutex;
  std::size_t running = 0;
  bool large_since_return = false;
};

WorkCount& work_count() {
  static WorkCount count;
  return count;
}

std::atomic<std::size_t> returns{0};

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
  if (given != nullptr && given[0] != '\0') return;
  ::mallopt(M_ARENA_MAX, HEAP_ARENA_LIMIT);
}

void return_freed_heap_memory() noexcept {
  ::malloc_trim(0);
  returns.fetch_add(1, std::memory_order_relaxed);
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
    count.large_since_return = count.large_since_return || large_;
    if (--count.running != 0 || !count.large_since_return || !returns_enabled()) return;
    count.large_since_return = false;
  }
  // Outside the lock: new work may start meanwhile, and the return still
  // gives back what is free at this moment.
  return_freed_heap_memory();
}

std::size_t heap_returns() noexcept { return returns.load(std::memory_order_relaxed); }

}  // namespace tessary::core
