// assert.hpp — invariants that only a programming error can break.
//
// `TESSARY_ASSERT(condition, "what must hold")` states a rule the code relies
// on (a lock is held, a registry is closed, a planned size matches) where a
// comment used to. Debug builds and the sanitizer preset check it and stop the
// process with the file, line and sentence when it fails; optimised builds
// compile it away, so it may be used on hot paths. It never replaces an error
// for what users or inputs can cause: those throw.
#pragma once

namespace tessary::core {

[[noreturn]] void assertion_failed(const char* condition, const char* message, const char* file, int line) noexcept;

}  // namespace tessary::core

#ifdef NDEBUG
#define TESSARY_ASSERT(condition, message) static_cast<void>(0)
#else
#define TESSARY_ASSERT(condition, message) \
  ((condition) ? static_cast<void>(0) : ::tessary::core::assertion_failed(#condition, message, __FILE__, __LINE__))
#endif
