// Linked into every benchmark built for a compile check only (unoptimised):
// such a program stops before measuring anything, so no figure is ever taken
// from a build that was never meant to be timed.
#include <cstdio>
#include <cstdlib>

namespace {

struct RefuseToMeasure {
  RefuseToMeasure() {
    std::fputs("This benchmark was built for a compile check only (TESSARY_BENCH_COMPILE_CHECK): "
               "reconfigure with -DTESSARY_BENCH_COMPILE_CHECK=OFF and build it again to measure.\n",
               stderr);
    std::exit(2);
  }
};

const RefuseToMeasure refuse;

}  // namespace
