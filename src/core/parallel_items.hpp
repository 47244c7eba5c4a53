// parallel_items.hpp — running independent items of work on a few threads.
//
// `run_items` calls `work(i)` once for every index below `count`, on up to
// `threads` threads (the caller's among them, never more than the machine's
// cores), and returns when every item
// it started has finished. Items are taken in index order. Once an item
// throws, no further item is started; the ones already running finish, and
// the exception of the lowest failed index is rethrown, as a plain loop over
// the same items would have thrown it first. With one thread or one item the
// work runs on the caller's thread alone, exactly as that loop.
//
// `work` may be called from several threads at once: what the items share
// must be safe for that.
#pragma once

#include <cstddef>
#include <functional>

namespace tessary::core {

void run_items(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work);

}  // namespace tessary::core
