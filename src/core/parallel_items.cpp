/*
 * Threads share one atomic counter, and each takes the next index from it until the count is
 * reached or a failure is flagged. The calling thread works alongside its helpers, joins them, and
 * only then rethrows the failure that was kept.
 */
#include "core/parallel_items.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace tessary::core {

void run_items(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work) {
  // hardware_concurrency may answer 0 when the number is unknown, hence the floor of 1.
  threads = std::min({threads, count, static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()))});
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex lock;
  std::size_t failed_index = count;
  std::exception_ptr failure;
  const auto drain = [&] {
    for (;;) {
      // Checked before an index is taken: a taken index is always run, so every index below a
      // failed one can still record its own exception.
      if (failed.load(std::memory_order_acquire)) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      try {
        work(i);
      } catch (...) {
        const std::lock_guard guard(lock);
        if (i < failed_index) {
          failed_index = i;
          failure = std::current_exception();
        }
        failed.store(true, std::memory_order_release);
      }
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  try {
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(drain);
  } catch (...) {
    // No thread to be had: the caller's thread takes the rest alone.
  }
  drain();
  for (std::thread& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tessary::core
