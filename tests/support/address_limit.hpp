// address_limit.hpp — runs one operation in a forked child whose address space
// is limited, and reports how it ended and the largest allocation it asked for.
//
// A reader that trusts a length declared by a hostile file allocates
// gigabytes before it fails. Run in the test process itself, such a
// regression would take the machine's memory; run here, the child cannot map
// more than a fixed headroom above what it inherits, so the allocation fails
// at once. A failed allocation does not always change the error the reader
// ends with (libpng, for one, skips a chunk it has no memory for and then
// reports the file truncated, as a correct reader does), so the child also
// records the largest single allocation requested, failed or not: this header
// replaces the C allocation entry points of the test program with ones that
// note the size and hand the request to the C library's own allocator. Every
// library in the program (libpng, libtiff, libheif, the C++ runtime) reaches
// them. Under AddressSanitizer, which owns the entry points, nothing is
// recorded (the size reads 0) and a refused allocation aborts the child
// instead, which shows as a signal.
//
// Include this header from exactly one source file of a test program. The
// child leaves with _exit, so nothing of the test framework runs twice.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include "core/error.hpp"

namespace fixtures {

// The largest single allocation requested since it was last reset.
inline constinit std::atomic<std::size_t> largest_allocation_request{0};

inline void note_allocation_request(std::size_t size) noexcept {
  std::size_t seen = largest_allocation_request.load(std::memory_order_relaxed);
  while (size > seen && !largest_allocation_request.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
}

}  // namespace fixtures

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* block, std::size_t size) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;

void* malloc(std::size_t size) noexcept {
  fixtures::note_allocation_request(size);
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) noexcept {
  std::size_t total = 0;
  fixtures::note_allocation_request(__builtin_mul_overflow(count, size, &total) ? SIZE_MAX : total);
  return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) noexcept {
  fixtures::note_allocation_request(size);
  return __libc_realloc(block, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  fixtures::note_allocation_request(size);
  return __libc_memalign(alignment, size);
}
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  fixtures::note_allocation_request(size);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  fixtures::note_allocation_request(size);
  void* block = __libc_memalign(alignment, size);
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}
}
#endif

namespace fixtures {

// How the operation ended: "ok", "<kind>: <message>" for an error of ours,
// "std::bad_alloc", "exception: <what>" for a foreign exception, or
// "signal <n>" / "exit <n>" when the child did not report.
struct LimitedOutcome {
  std::string text;
  std::size_t largest_request = 0;  // bytes, in the operation
};

// The address space this process has mapped now, in bytes.
inline std::size_t mapped_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `operation` in a child allowed `headroom` bytes of address space above
// what it inherits: room for a few threads and the caps of the readers, far
// below the gigabytes a hostile file declares.
inline LimitedOutcome run_with_address_limit(const std::function<void()>& operation,
                                             std::size_t headroom = std::size_t(512) << 20) {
  int channel[2];
  if (::pipe(channel) != 0) return {"pipe failed"};
  std::fflush(nullptr);  // nothing buffered is written twice
  const pid_t child = ::fork();
  if (child < 0) return {"fork failed"};
  if (child == 0) {
    ::close(channel[0]);
    const rlim_t limit = mapped_bytes() + headroom;
    const rlimit address_space{limit, limit};
    std::string text;
    largest_allocation_request.store(0);
    if (::setrlimit(RLIMIT_AS, &address_space) != 0) {
      text = "setrlimit failed";
    } else {
      try {
        operation();
        text = "ok";
      } catch (const tessary::Error& error) {
        text = std::string(error.kind()) + ": " + error.what();
      } catch (const std::bad_alloc&) {
        text = "std::bad_alloc";
      } catch (const std::exception& error) {
        text = std::string("exception: ") + error.what();
      }
    }
    const std::size_t largest = largest_allocation_request.load();
    std::string report(sizeof largest, '\0');
    std::memcpy(report.data(), &largest, sizeof largest);
    report += text;
    std::size_t written = 0;
    while (written < report.size()) {
      const ssize_t n = ::write(channel[1], report.data() + written, report.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string report;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  LimitedOutcome outcome;
  if (report.size() >= sizeof outcome.largest_request) {
    std::memcpy(&outcome.largest_request, report.data(), sizeof outcome.largest_request);
    outcome.text = report.substr(sizeof outcome.largest_request);
  }
  if (WIFSIGNALED(status)) {
    outcome.text = "signal " + std::to_string(WTERMSIG(status));
  } else if (report.size() < sizeof outcome.largest_request) {
    outcome.text = "exit " + std::to_string(WEXITSTATUS(status));
  }
  return outcome;
}

}  // namespace fixtures
