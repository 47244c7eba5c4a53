/*
 * Shrinks a buffer to the whole two-megabyte pages inside it and advises the kernel on those; a
 * refusal is ignored, as the buffer works either way.
 */
#include "core/internal/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace tessary::core::internal {

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
  if (data == nullptr || bytes < HUGE_PAGE_ADVICE_BYTES) return;
  constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // A 6 MiB buffer at 3 MiB gives the range 4 to 8 MiB.
  const std::uintptr_t first = (begin + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
  const std::uintptr_t last = (begin + bytes) & ~(HUGE_PAGE - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace tessary::core::internal
