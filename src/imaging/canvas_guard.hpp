// canvas_guard.hpp — refusing an image too large for the memory that is free.
//
// Before a kernel allocates a large canvas it asks `guard_canvas` whether the
// canvas fits: the canvas is counted at 4 bytes per channel (the float
// accumulators a stitch or a blend holds), times the batch, times a headroom
// for everything else alive at the same time. When that is more than the
// free memory the guard fails with a sentence that names the size, the
// memory it would take and the largest size of the same shape that would
// fit, so the user can lower the scale. Free memory is the caller's figure
// when one is given (tests, callers that budget themselves), otherwise the
// kernel's estimate of available memory (`MemAvailable` in /proc/meminfo),
// otherwise the free physical pages; with no figure at all the guard passes.
//
// The figure the guard reads when the caller gives none can be replaced for
// a while by a `ScopedMemoryQuery` (a release check plans against a known
// figure and counts the reads). The replacement answers only the thread that
// holds the scope; tile planning on any other thread waits until the scope
// ends and then reads the system's figure, so no other work ever plans
// against the controlled figure. One scope at a time: a second waits.
//
// Pure apart from reading /proc/meminfo; any thread may call it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace tessary::imaging {

// One canvas to be checked.
struct CanvasRequest {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::int64_t channels = 4;
  // Canvases held at once; values below 1 count as 1.
  std::int64_t batch = 1;
  // Multiplies the canvas bytes into the memory needed.
  double headroom = 1.6;
  // The free memory to check against; absent: the system's figure.
  std::optional<std::uint64_t> available_bytes = std::nullopt;
};

// The memory the system reports as available to a new allocation, in bytes:
// `MemAvailable` of /proc/meminfo, else the free physical pages; nothing when
// neither can be read.
std::optional<std::uint64_t> available_memory_bytes();

// What the guard asks for the free memory when the caller gives no figure.
using MemoryQuery = std::function<std::optional<std::uint64_t>()>;

// Replaces the guard's memory query for the holding thread until it goes
// (see above). Not movable: it holds the process-wide turn.
class ScopedMemoryQuery {
 public:
  explicit ScopedMemoryQuery(MemoryQuery query);
  ~ScopedMemoryQuery();
  ScopedMemoryQuery(const ScopedMemoryQuery&) = delete;
  ScopedMemoryQuery& operator=(const ScopedMemoryQuery&) = delete;

 private:
  std::unique_lock<std::mutex> turn_;
};

// The figure the guard uses when the caller gives none: the holding
// thread's replacement, else (after any scope of another thread ended)
// `available_memory_bytes()`.
std::optional<std::uint64_t> guard_memory_bytes();

// Passes when the canvas fits; otherwise ValueError "The result would be
// {width}x{height} pixels ({gigapixels:.2f} gigapixels, about {canvas GB:.1f}
// GB in memory), but only {available GB:.1f} GB is free. Lower the scale so
// the output stays under about {suggested width}x{suggested height} pixels,
// or free memory and try again." (GB of 2^30 bytes; the canvas without the
// headroom; the suggestion keeps the aspect and is the largest that passes).
void guard_canvas(const CanvasRequest& request);

}  // namespace tessary::imaging
