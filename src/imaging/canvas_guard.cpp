/*
 * Estimates the bytes a canvas needs and throws a ValueError with a smaller suggested size when
 * they exceed the free memory. The free figure comes from the request or else from
 * guard_memory_bytes, which prefers a replacement installed by the calling thread over the
 * system's own figure. That replacement sits in one process-wide MemoryQuerySwap: its mutex is
 * held for the life of a ScopedMemoryQuery, while the atomic owner tells a thread whether the
 * query is its own before it touches the lock.
 */
#include "imaging/canvas_guard.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"

namespace tessary::imaging {

namespace {

constexpr double BYTES_PER_GIGABYTE = 1073741824.0;
constexpr double BYTES_PER_CHANNEL = 4.0;  // one float accumulator per channel

std::optional<std::uint64_t> meminfo_available() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (!line.starts_with("MemAvailable:")) continue;
    // The label is 13 characters long, so parsing starts at the padding before the number. The
    // classic locale keeps a global locale's digit grouping out of it.
    std::istringstream fields(line.substr(13));
    fields.imbue(std::locale::classic());
    std::uint64_t kilobytes = 0;
    if (fields >> kilobytes) return kilobytes * 1024u;
    return std::nullopt;
  }
  return std::nullopt;
}

// The one replacement of the guard's query: `query` is set and read only by
// the thread named in `owner`, which holds `turn` all the while.
struct MemoryQuerySwap {
  std::mutex turn;
  // A default id matches no running thread, so it stands for "no replacement".
  std::atomic<std::thread::id> owner{};
  MemoryQuery query;
};

MemoryQuerySwap& memory_query_swap() {
  static MemoryQuerySwap swap;
  return swap;
}

}  // namespace

// The lock is taken before the query is written, and the owner is published last. A thread must
// not nest two scopes, because the mutex is not recursive.
ScopedMemoryQuery::ScopedMemoryQuery(MemoryQuery query) : turn_(memory_query_swap().turn) {
  MemoryQuerySwap& swap = memory_query_swap();
  swap.query = std::move(query);
  swap.owner.store(std::this_thread::get_id());
}

ScopedMemoryQuery::~ScopedMemoryQuery() {
  MemoryQuerySwap& swap = memory_query_swap();
  // The owner is cleared while the lock is still held; turn_ unlocks after this body, so the next
  // scope finds the slot empty.
  swap.owner.store(std::thread::id{});
  swap.query = nullptr;
}

std::optional<std::uint64_t> guard_memory_bytes() {
  MemoryQuerySwap& swap = memory_query_swap();
  // This test must precede the lock below, since the holding thread would otherwise wait for
  // itself. An empty query yields no figure, and the guard then passes.
  if (swap.owner.load() == std::this_thread::get_id()) return swap.query ? swap.query() : std::nullopt;
  // A check holding the replacement is short: planning here waits it out.
  { const std::lock_guard<std::mutex> wait(swap.turn); }
  return available_memory_bytes();
}

std::optional<std::uint64_t> available_memory_bytes() {
  if (auto available = meminfo_available()) return available;
  const long pages = ::sysconf(_SC_AVPHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

void guard_canvas(const CanvasRequest& request) {
  const double batch = static_cast<double>(std::max<std::int64_t>(1, request.batch));
  const double pixel_bytes = static_cast<double>(request.channels) * BYTES_PER_CHANNEL * batch;
  // Doubles: the product of two pixel counts and the bytes per pixel may pass
  // the int64 range for absurd sizes, and the comparison needs no exactness.
  const double canvas_bytes = static_cast<double>(request.width) * static_cast<double>(request.height) * pixel_bytes;
  const double needed = canvas_bytes * request.headroom;
  const std::optional<std::uint64_t> free_bytes =
      request.available_bytes ? request.available_bytes : guard_memory_bytes();
  if (!free_bytes) return;
  const double available = static_cast<double>(*free_bytes);
  if (needed <= available) return;

  // Solves width x (width x aspect) = budget. For 40000 x 20000 with 4 channels, headroom 1.6 and
  // 5.12e9 bytes free, the budget is 2e8 pixels and the aspect 0.5, which suggests 20000 x 10000.
  const double budget = available / request.headroom / pixel_bytes;
  const double aspect =
      static_cast<double>(request.height) / static_cast<double>(std::max<std::int64_t>(1, request.width));
  const double suggested_width = aspect > 0.0 ? std::sqrt(budget / aspect) : 0.0;
  const double suggested_height = suggested_width * aspect;
  const double gigapixels = static_cast<double>(request.width) * static_cast<double>(request.height) / 1e9;
  throw ValueError(fmt::format(
      "The result would be {}x{} pixels ({:.2f} gigapixels, about {:.1f} GB in memory), but only {:.1f} GB is free. "
      "Lower the scale so the output stays under about {}x{} pixels, or free memory and try again.",
      request.width, request.height, gigapixels, canvas_bytes / BYTES_PER_GIGABYTE, available / BYTES_PER_GIGABYTE,
      static_cast<std::int64_t>(suggested_width), static_cast<std::int64_t>(suggested_height)));
}

}  // namespace tessary::imaging
