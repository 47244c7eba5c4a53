// A system library (or a few) stood in for by a small one whose functions
// load the real ones at their first call.
//
// Mapping a large library with its dependency tree at every start (OpenBLAS
// with its spinning thread pool, libcurl with GnuTLS and Kerberos, libheif
// with its video codecs, the cairo and Pango stack with X11) costs every
// program of the build milliseconds of loader work before main, even when
// the run never calls them. So a program links this library in their place
// (lazy_library.cmake generates one per library group). It defines every
// function the real libraries export (the build lists them), each a jump
// through a table that the first call of any of them fills from those
// libraries, opened then by the paths the build found: every caller reaches
// the same function as before, with its arguments untouched. The stand-in is
// first in the program's lookup order, so the libraries opened later that
// call these functions too (GTK in the window module, GDAL under OpenCV's
// codecs) bind to it as well and are forwarded the same way; by then the
// real library, one of their own dependencies, is already mapped.
//
// When the real libraries cannot be opened, or a function the build listed
// is gone from them, the first call answers the way a missing program
// module does: the program's `tessary_lazy_library_unavailable` throws a
// `RuntimeError` naming the library and the reason, through this library's
// frames (they carry unwind tables) into the caller, and every later call
// answers the same. A stand-in built to end the process instead (one whose
// callers are in code that cannot take an exception) prints its message
// and aborts.

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

extern "C" {

// The program's answer to a library it cannot have; it throws. Absent (a
// program without the project's core library), the process ends instead.
void tessary_lazy_library_unavailable(const char* unavailable, const char* library, const char* reason)
    __attribute__((weak));

}  // extern "C"

namespace {

struct Forwarded {
  const char* name;
  std::size_t library;  // index into LIBRARIES of the library that defines it
};

// The real libraries, in the order their functions are looked up.
constexpr const char* LIBRARIES[] = {
#define TESSARY_LIBRARY(path) path,
#include "lazy_library_paths.inc"
#undef TESSARY_LIBRARY
};
constexpr std::size_t LIBRARY_COUNT = sizeof LIBRARIES / sizeof LIBRARIES[0];

// In the order of the jumps below.
constexpr Forwarded FORWARDED[] = {
#define TESSARY_FORWARDED(name, library) {#name, library},
#include "lazy_library_symbols.inc"
#undef TESSARY_FORWARDED
};
constexpr std::size_t COUNT = sizeof FORWARDED / sizeof FORWARDED[0];

// Why the real libraries could not be had (empty once they were): the
// library's path and the loader's reason. Plain buffers: this library
// defines no function but its own and the forwarded ones.
const char* failed_library = nullptr;
char failure[1024];

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void* tessary_lazy_library_targets[COUNT];
void* tessary_lazy_library_targets[COUNT];

namespace {

void open_libraries() {
  void* handles[LIBRARY_COUNT];
  for (std::size_t i = 0; i < LIBRARY_COUNT; ++i) {
    // Local: the real functions are reached through the table alone, never
    // in the place of another library's. Lazy: their own calls bind as they
    // did when the program mapped them at its start, at their first call,
    // so a first use pays only for what it calls.
    handles[i] = ::dlopen(LIBRARIES[i], RTLD_LAZY | RTLD_LOCAL);
    if (handles[i] == nullptr) {
      const char* reason = ::dlerror();
      failed_library = LIBRARIES[i];
      std::snprintf(failure, sizeof failure, "%s", reason != nullptr ? reason : "unknown reason");
      return;
    }
  }
  for (std::size_t i = 0; i < COUNT; ++i) {
    // A function gone since the build stays empty: its calls answer that.
    __atomic_store_n(&tessary_lazy_library_targets[i], ::dlsym(handles[FORWARDED[i].library], FORWARDED[i].name),
                     __ATOMIC_RELEASE);
  }
}

[[noreturn]] void refuse(const char* library, const char* reason) {
#if TESSARY_LAZY_LIBRARY_THROWS
  if (tessary_lazy_library_unavailable != nullptr) {
    tessary_lazy_library_unavailable(TESSARY_LAZY_LIBRARY_UNAVAILABLE, library, reason);
  }
#endif
  std::fprintf(stderr, "%s (%s): %s\n", TESSARY_LAZY_LIBRARY_UNAVAILABLE, library, reason);
  std::abort();
}

}  // namespace

// The first call's path: opens the libraries once for the process, and
// returns only when function `index` has its target.
extern "C" __attribute__((visibility("hidden"))) void tessary_lazy_library_load(std::size_t index) {
  static pthread_once_t opened = PTHREAD_ONCE_INIT;
  ::pthread_once(&opened, open_libraries);
  if (failed_library != nullptr) refuse(failed_library, failure);
  if (__atomic_load_n(&tessary_lazy_library_targets[index], __ATOMIC_ACQUIRE) == nullptr) {
    char gone[512];
    std::snprintf(gone, sizeof gone, "it has no %s", FORWARDED[index].name);
    refuse(LIBRARIES[FORWARDED[index].library], gone);
  }
}

// Each function jumps to its target once the table holds it; before that it
// hands its index (in %r11, which no call passes anything in) to the first
// call's path, which keeps every argument register (the integer ones, %rax
// for a variadic caller's count, the vector ones for float arguments), has
// the table filled, and jumps. The stack pointer is 8 off 16-byte alignment
// there, as at any function's entry; 200 bytes realign it for the call. The
// call frame information lets an exception from the loading pass through to
// the caller of the function (the jump left its return address in place).
asm(R"(
  .text
  .type tessary_lazy_library_first_call, @function
tessary_lazy_library_first_call:
  .cfi_startproc
  subq $200, %rsp
  .cfi_adjust_cfa_offset 200
  movq %rdi, 0(%rsp)
  movq %rsi, 8(%rsp)
  movq %rdx, 16(%rsp)
  movq %rcx, 24(%rsp)
  movq %r8, 32(%rsp)
  movq %r9, 40(%rsp)
  movq %rax, 48(%rsp)
  movdqu %xmm0, 56(%rsp)
  movdqu %xmm1, 72(%rsp)
  movdqu %xmm2, 88(%rsp)
  movdqu %xmm3, 104(%rsp)
  movdqu %xmm4, 120(%rsp)
  movdqu %xmm5, 136(%rsp)
  movdqu %xmm6, 152(%rsp)
  movdqu %xmm7, 168(%rsp)
  movq %r11, 184(%rsp)
  movq %r11, %rdi
  call tessary_lazy_library_load
  movq 0(%rsp), %rdi
  movq 8(%rsp), %rsi
  movq 16(%rsp), %rdx
  movq 24(%rsp), %rcx
  movq 32(%rsp), %r8
  movq 40(%rsp), %r9
  movq 48(%rsp), %rax
  movdqu 56(%rsp), %xmm0
  movdqu 72(%rsp), %xmm1
  movdqu 88(%rsp), %xmm2
  movdqu 104(%rsp), %xmm3
  movdqu 120(%rsp), %xmm4
  movdqu 136(%rsp), %xmm5
  movdqu 152(%rsp), %xmm6
  movdqu 168(%rsp), %xmm7
  movq 184(%rsp), %r11
  addq $200, %rsp
  .cfi_adjust_cfa_offset -200
  leaq tessary_lazy_library_targets(%rip), %r10
  jmpq *(%r10,%r11,8)
  .cfi_endproc
  .size tessary_lazy_library_first_call, .-tessary_lazy_library_first_call

  .macro TESSARY_FORWARD name, index
  .globl \name
  .type \name, @function
\name:
  movq tessary_lazy_library_targets+8*\index(%rip), %r11
  testq %r11, %r11
  jz 1f
  jmpq *%r11
1:
  movl $\index, %r11d
  jmp tessary_lazy_library_first_call
  .size \name, .-\name
  .endm
)"
#include "lazy_library_forwards.inc"
    "  .purgem TESSARY_FORWARD\n");
