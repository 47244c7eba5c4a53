// heap_memory.hpp — keeping the C library's heap from holding on to what the
// service freed.
//
// glibc's allocator gives each thread that meets a busy arena an arena of its
// own (up to eight per core) and keeps what is freed in them for reuse. After
// a burst of parallel work (twenty compositor previews, a large graph) the
// idle service would stay at the burst's peak for good. Two measures keep it
// near its working size:
// - `bound_heap_arenas`, called once at the start of the process before its
//   threads exist, caps the number of arenas (a `MALLOC_ARENA_MAX` the user
//   set in the environment wins);
// - `HeapWork` marks a piece of work (a request, a job); when the last piece
//   of work running ends and one of those since the last return was large,
//   the freed memory of every arena goes back to the system
//   (`malloc_trim`), on that thread. TESSARY_HEAP_RETURN=off in the
//   environment turns this off, for measurements.
// Both may be called from any thread.
#pragma once

#include <cstddef>

namespace tessary::core {

// The arenas the process keeps at most: enough for the item threads and
// request workers that allocate at once, few enough that freed memory is
// found again instead of sitting in arenas no thread returns to.
inline constexpr int HEAP_ARENA_LIMIT = 4;

// Caps the arenas at HEAP_ARENA_LIMIT unless the environment names a cap.
void bound_heap_arenas() noexcept;

// The whole heap's freed memory back to the system now.
void return_freed_heap_memory() noexcept;

// Whether the process's resident memory is at least `bytes` above what it
// was right after the freed memory was last returned (above nothing before
// the first return). Reads /proc/self/statm; false when it cannot.
bool resident_grew_since_return(std::size_t bytes) noexcept;

// One piece of work, from construction to destruction (on one thread).
class HeapWork {
 public:
  HeapWork() noexcept;
  ~HeapWork();
  HeapWork(const HeapWork&) = delete;
  HeapWork& operator=(const HeapWork&) = delete;

  // This work allocated much: its end returns freed memory once no other
  // work runs.
  void mark_large() noexcept { large_ = true; }

 private:
  bool large_ = false;
};

// How many times the freed memory was returned in this process.
std::size_t heap_returns() noexcept;

}  // namespace tessary::core
