// The BLAS and LAPACK that OpenCV's core library names, loaded at their
// first call.
//
// libopencv_core needs libblas.so.3 and liblapack.so.3, which Debian
// resolves to OpenBLAS's threaded build: mapping it binds over twelve
// thousand symbols at every start, and its initialiser starts a pool of one
// thread per core that spins for a while, all before main. OpenCV calls
// BLAS and LAPACK only for large products and solvers, which little of the
// program's work reaches. So the programs of this build find this small
// library under both names first (their DT_RPATH names its folder). It
// defines every function the system's libblas.so.3 and liblapack.so.3
// export (the build lists them, lazy_blas.cmake), each a jump through a
// table that the first call of any of them fills from those libraries
// (opened then, by the paths the build found): every caller, OpenCV or
// another library that names libblas.so.3 (libtorch, SuperLU under GDAL),
// reaches the same function as before, with its arguments untouched.

#include <dlfcn.h>
#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace {

struct Forwarded {
  const char* name;
  bool lapack;  // defined by liblapack.so.3 (else by libblas.so.3)
};

// In the order of the jumps below.
constexpr Forwarded FORWARDED[] = {
#define TESSARY_FORWARDED(name, lapack) {#name, lapack},
#include "lazy_blas_symbols.inc"
#undef TESSARY_FORWARDED
};
constexpr std::size_t COUNT = sizeof FORWARDED / sizeof FORWARDED[0];

[[noreturn]] void unavailable(const char* what) {
  const char* reason = ::dlerror();
  std::fprintf(stderr, "The system's BLAS could not be loaded (%s): %s\n", what, reason != nullptr ? reason : "");
  std::abort();
}

// What a function the build listed but the library no longer has jumps to.
[[noreturn]] void missing() {
  std::fputs("A BLAS or LAPACK function is missing from the system's library since this program was built\n", stderr);
  std::abort();
}

}  // namespace

extern "C" {

__attribute__((visibility("hidden"))) void* tessary_lazy_blas_targets[COUNT];

__attribute__((visibility("hidden"))) void tessary_lazy_blas_load() {
  static pthread_once_t loaded = PTHREAD_ONCE_INIT;
  ::pthread_once(&loaded, [] {
    void* blas = ::dlopen(TESSARY_SYSTEM_BLAS, RTLD_NOW | RTLD_LOCAL);
    if (blas == nullptr) unavailable(TESSARY_SYSTEM_BLAS);
    void* lapack = ::dlopen(TESSARY_SYSTEM_LAPACK, RTLD_NOW | RTLD_LOCAL);
    if (lapack == nullptr) unavailable(TESSARY_SYSTEM_LAPACK);
    for (std::size_t i = 0; i < COUNT; ++i) {
      void* target = ::dlsym(FORWARDED[i].lapack ? lapack : blas, FORWARDED[i].name);
      __atomic_store_n(&tessary_lazy_blas_targets[i], target != nullptr ? target : reinterpret_cast<void*>(&missing),
                       __ATOMIC_RELEASE);
    }
  });
}

}  // extern "C"

// Each function jumps to its target once the table holds it; before that it
// hands its index (in %r11, which no call passes anything in) to the first
// call's path, which keeps every argument register (the integer ones, %rax
// for a variadic caller's count, the vector ones for float arguments),
// fills the table, and jumps. The stack pointer is 8 off 16-byte alignment
// there, as at any function's entry; 200 bytes realign it for the call.
asm(R"(
  .text
  .type tessary_lazy_blas_first_call, @function
tessary_lazy_blas_first_call:
  subq $200, %rsp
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
  call tessary_lazy_blas_load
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
  leaq tessary_lazy_blas_targets(%rip), %r10
  jmpq *(%r10,%r11,8)
  .size tessary_lazy_blas_first_call, .-tessary_lazy_blas_first_call

  .macro TESSARY_FORWARD name, index
  .globl \name
  .type \name, @function
\name:
  movq tessary_lazy_blas_targets+8*\index(%rip), %r11
  testq %r11, %r11
  jz 1f
  jmpq *%r11
1:
  movl $\index, %r11d
  jmp tessary_lazy_blas_first_call
  .size \name, .-\name
  .endm
)"
#include "lazy_blas_forwards.inc"
    "  .purgem TESSARY_FORWARD\n");
