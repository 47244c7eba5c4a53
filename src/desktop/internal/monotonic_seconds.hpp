// monotonic_seconds.hpp — the monotonic clock in seconds, the default clock
// of the desktop's short-lived grants and drop matching.
#pragma once

#include <chrono>

namespace tessary::desktop::internal {

inline double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace tessary::desktop::internal
