#include "core/heap_memory.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <malloc.h>

namespace tessary::core {
namespace {

// The arenas of a process whose sixteen threads all allocate at once, counted
// in glibc's own report, in a child forked while this program has only its
// main thread and main arena (this test runs first in a program of its own).
int arenas_with_sixteen_threads(const char* arena_max) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    if (arena_max != nullptr) ::setenv("MALLOC_ARENA_MAX", arena_max, 1);
    bound_heap_arenas();
    // Every thread holds its block until all have one, so none can take over
    // the arena of one that ended.
    std::latch all_allocated(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&all_allocated] {
        void* block = std::malloc(4096);
        all_allocated.arrive_and_wait();
        std::free(block);
      });
    }
    for (auto& thread : threads) thread.join();
    char* report = nullptr;
    std::size_t size = 0;
    FILE* out = ::open_memstream(&report, &size);
    ::malloc_info(0, out);
    std::fclose(out);
    int heaps = 0;
    for (const char* at = report; (at = std::strstr(at, "<heap nr=")) != nullptr; ++at) ++heaps;
    const std::string text = std::to_string(heaps);
    (void)!::write(pipe_ends[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  char buffer[16] = {};
  const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer - 1);
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return got > 0 ? std::atoi(buffer) : -1;
}

TEST(HeapArenas, TheCapHoldsUnlessTheEnvironmentNamesOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator replaces glibc's, whose arenas this counts";
#endif
  const int capped = arenas_with_sixteen_threads(nullptr);
  EXPECT_GE(capped, 1);
  EXPECT_LE(capped, HEAP_ARENA_LIMIT);
  // The environment's cap is glibc's to apply (read when the program
  // started); the call then leaves the default in place.
  EXPECT_GT(arenas_with_sixteen_threads("64"), HEAP_ARENA_LIMIT);
}

// Freed memory goes back once the last work running ends, and only when
// some work since the last return was large.
TEST(HeapWork, ReturnsFreedMemoryWhenTheLastWorkEndsAfterLargeWork) {
  const std::size_t start = heap_returns();
  { HeapWork small; }
  EXPECT_EQ(heap_returns(), start);
  {
    HeapWork large;
    large.mark_large();
  }
  EXPECT_EQ(heap_returns(), start + 1);

  // A large piece that ends while another runs leaves the return to the last.
  std::optional<HeapWork> first(std::in_place);
  std::optional<HeapWork> second(std::in_place);
  first->mark_large();
  first.reset();
  EXPECT_EQ(heap_returns(), start + 1);
  second.reset();
  EXPECT_EQ(heap_returns(), start + 2);
  { HeapWork small_after; }
  EXPECT_EQ(heap_returns(), start + 2);

  // Many threads at once: at least one return, at most one per piece.
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 50; ++i) {
        HeapWork work;
        std::vector<char> scratch(1 << 16, 'x');
        if (i % 5 == 0) work.mark_large();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(heap_returns(), start + 2);
  EXPECT_LE(heap_returns(), start + 2 + 16 * 10);
}

// Resident growth is measured from the last return: memory touched since
// counts, memory given back to the system no longer does.
TEST(HeapWork, ResidentGrowthCountsFromTheLastReturn) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  return_freed_heap_memory();
  EXPECT_FALSE(resident_grew_since_return(32 * MiB));
  auto block = std::make_unique<char[]>(64 * MiB);  // beyond the mmap threshold: unmapped when freed
  std::memset(block.get(), 1, 64 * MiB);
  EXPECT_TRUE(resident_grew_since_return(32 * MiB));
  block.reset();
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator keeps a freed block resident (quarantined and
  // filled); glibc's unmaps it.
  EXPECT_FALSE(resident_grew_since_return(32 * MiB));
#endif
}

}  // namespace
}  // namespace tessary::core
