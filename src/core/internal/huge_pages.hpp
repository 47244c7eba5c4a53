// huge_pages.hpp — asking the kernel to back a large, fresh buffer with huge
// pages.
//
// Filling a fresh buffer of tens of megabytes faults its pages in one by one,
// and each fault costs far more than writing the page: under a loaded machine
// or a virtual one, thousands of microseconds per megabyte. Where transparent
// huge pages are enabled on request (Linux "madvise" mode, or always), asking
// for them before the first write makes one fault serve two megabytes. It is
// advice only: contents and ownership do not change, the buffer is still freed
// by whoever allocated it, and without kernel support nothing happens.
//
// Any thread may call it, for memory it owns and has not written yet.
#pragma once

#include <cstddef>

namespace tessary::core::internal {

// Buffers below this many bytes are left alone: they would not fill one huge
// page past their alignment.
inline constexpr std::size_t HUGE_PAGE_ADVICE_BYTES = std::size_t{4} << 20;

// Advises huge pages for the whole two-megabyte pages inside
// [data, data + bytes), when `bytes` is at least HUGE_PAGE_ADVICE_BYTES.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

}  // namespace tessary::core::internal
