// A small shared library whose functions a test reaches through a stand-in
// that loads it at the first call (cmake/lazy_library): every kind of
// argument a call passes in registers and on the stack, and a variadic one.
#include <cstdarg>

extern "C" {

// Each argument weighed differently, so a lost or swapped register shows.
__attribute__((visibility("default"))) long fixture_weigh(long a, long b, long c, long d, long e, long f, double x0,
                                                          double x1, double x2, double x3, double x4, double x5,
                                                          double x6, double x7, long g, double y) {
  const double doubles = 7 * x0 + 11 * x1 + 13 * x2 + 17 * x3 + 19 * x4 + 23 * x5 + 29 * x6 + 31 * x7 + 37 * y;
  return a + 2 * b + 3 * c + 5 * d + 41 * e + 43 * f + 47 * g + static_cast<long>(doubles);
}

// The weighted sum of `count` doubles passed after it.
__attribute__((visibility("default"))) double fixture_weigh_doubles(int count, ...) {
  va_list arguments;
  va_start(arguments, count);
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += (i + 1) * va_arg(arguments, double);
  va_end(arguments);
  return sum;
}

}  // extern "C"
