// short_decimal.hpp — the quick way to write the usual float parameters.
//
// `put_short_decimal` writes a double whose magnitude is below 1e9 and which
// is exactly some decimal with at most four fraction digits (1.5, 0.25,
// 100.0): below 1e9 two such decimals never round to the same double, so that
// decimal is the shortest text that reads back as the same double, and it is
// written positionally with at least one fraction digit, as the general float
// writer (write_json_float) would. Any other value returns nullptr without
// writing anything that counts. `out` has room for MAX_JSON_FLOAT_CHARS bytes.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace tessary::core::internal {

inline char* put_short_decimal(char* out, double value) noexcept {
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-4 && magnitude < 1e9)) return nullptr;
  // The nearest integer to value * 1e4, ties to even, as nearbyint gives in
  // the default rounding mode: adding and taking away 1.5 * 2^52 leaves no
  // fraction bits for magnitudes below 2^51. Any other integer would fail the
  // exactness test below and take the general path.
  constexpr double ROUNDING_BIAS = 6755399441055744.0;
  const double whole = (value * 1e4 + ROUNDING_BIAS) - ROUNDING_BIAS;
  const auto units = static_cast<std::int64_t>(whole);
  if (static_cast<double>(units) / 1e4 != value) return nullptr;
  const auto u = static_cast<std::uint64_t>(units < 0 ? -units : units);
  if (units < 0) *out++ = '-';
  const std::uint64_t integer = u / 10000;
  if (integer < 10) {
    *out++ = static_cast<char>('0' + integer);
  } else {
    out = std::to_chars(out, out + 20, integer).ptr;
  }
  // Four fraction digits, of which trailing zeros are dropped (keeping one).
  const auto fraction = static_cast<unsigned>(u % 10000);
  out[0] = '.';
  out[1] = static_cast<char>('0' + fraction / 1000);
  out[2] = static_cast<char>('0' + fraction / 100 % 10);
  out[3] = static_cast<char>('0' + fraction / 10 % 10);
  out[4] = static_cast<char>('0' + fraction % 10);
  const std::size_t kept = fraction % 1000 == 0 ? 1 : fraction % 100 == 0 ? 2 : fraction % 10 == 0 ? 3 : 4;
  return out + 1 + kept;
}

}  // namespace tessary::core::internal
