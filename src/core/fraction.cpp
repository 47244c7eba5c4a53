/*
 * Does fraction arithmetic in 128-bit integers for parts that fit in 64 bits and answers nothing
 * when a result does not fit. Values enter through SmallFraction::of, and each sum or product
 * passes through reduced, which cancels common factors before checking the range. That order lets
 * a large intermediate product still give an answer when it cancels down. The operations rely on
 * positive denominators and keep them positive.
 */
#include "core/fraction.hpp"

#include <charconv>
#include <limits>
#include <numeric>

namespace tessary::core {

namespace {

using Wide = __int128;
using UnsignedWide = unsigned __int128;

// The value of a cpp_int that fits in 64 bits.
std::optional<std::int64_t> fitting_int64(const BigInt& n) noexcept {
  // The backend stores a sign and an unsigned magnitude in limbs, so a second limb already means
  // the value is too large. A magnitude of 2^63 is refused even when negative, which keeps the
  // range symmetric and the negation below free of overflow.
  const auto& backend = n.backend();
  if (backend.size() != 1) return std::nullopt;
  const auto limb = backend.limbs()[0];
  if (limb > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  const auto magnitude = static_cast<std::int64_t>(limb);
  return backend.sign() ? -magnitude : magnitude;
}

UnsignedWide gcd(UnsignedWide a, UnsignedWide b) noexcept {
  constexpr UnsignedWide narrow = std::numeric_limits<std::uint64_t>::max();
  // When both values fit in 64 bits, std::gcd avoids the slower 128-bit divisions of the loop
  // below.
  if (a <= narrow && b <= narrow) return std::gcd(static_cast<std::uint64_t>(a), static_cast<std::uint64_t>(b));
  while (b != 0) {
    const UnsignedWide r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// Negating in unsigned arithmetic is defined even for the smallest Wide, whose positive
// counterpart Wide cannot hold.
UnsignedWide magnitude(Wide value) noexcept {
  return value < 0 ? UnsignedWide(0) - static_cast<UnsignedWide>(value) : static_cast<UnsignedWide>(value);
}

// numerator / denominator (denominator > 0) reduced, when it fits.
std::optional<SmallFraction> reduced(Wide numerator, Wide denominator) noexcept {
  // A zero numerator gives the denominator itself as divisor, so 0/6 becomes 0/1. The divisor is
  // at most the denominator, so casting it back to Wide is lossless.
  const UnsignedWide divisor = gcd(magnitude(numerator), static_cast<UnsignedWide>(denominator));
  if (divisor > 1) {
    numerator /= static_cast<Wide>(divisor);
    denominator /= static_cast<Wide>(divisor);
  }
  constexpr Wide most = std::numeric_limits<std::int64_t>::max();
  // The lower bound is -most, not the smallest int64, matching the range fitting_int64 accepts.
  if (numerator > most || numerator < -most || denominator > most) return std::nullopt;
  return SmallFraction{static_cast<std::int64_t>(numerator), static_cast<std::int64_t>(denominator)};
}

}  // namespace

std::optional<SmallFraction> SmallFraction::of(const Rational& value) noexcept {
  const auto& parts = value.backend().data();
  const auto numerator = fitting_int64(parts.numerator());
  const auto denominator = fitting_int64(parts.denominator());
  if (!numerator || !denominator || *numerator == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return SmallFraction{*numerator, *denominator};
}

Rational SmallFraction::rational() const { return Rational(BigInt(numerator), BigInt(denominator)); }

std::optional<SmallFraction> add(const SmallFraction& a, const SmallFraction& b) noexcept {
  // Equal denominators need no cross products: 1/6 + 1/6 gives 2/6, reduced to 1/3. Otherwise 1/4
  // + 1/6 gives (6 + 4)/24, reduced to 5/12.
  if (a.denominator == b.denominator) return reduced(Wide(a.numerator) + b.numerator, a.denominator);
  // Each product of two 64-bit parts fits in 127 bits; their sum in 128.
  const Wide left = Wide(a.numerator) * b.denominator;
  const Wide right = Wide(b.numerator) * a.denominator;
  Wide sum = 0;
  if (__builtin_add_overflow(left, right, &sum)) return std::nullopt;
  return reduced(sum, Wide(a.denominator) * b.denominator);
}

std::optional<SmallFraction> multiply(const SmallFraction& a, const SmallFraction& b) noexcept {
  return reduced(Wide(a.numerator) * b.numerator, Wide(a.denominator) * b.denominator);
}

std::optional<SmallFraction> multiply(const SmallFraction& a, std::int64_t n) noexcept {
  return reduced(Wide(a.numerator) * n, a.denominator);
}

std::optional<SmallFraction> small_multiple(const Rational& value, std::int64_t n) noexcept {
  const auto small = SmallFraction::of(value);
  return small ? multiply(*small, n) : std::nullopt;
}

bool same_fraction(const Rational& a, const Rational& b) noexcept {
  const auto& left = a.backend().data();
  const auto& right = b.backend().data();
  return left.numerator() == right.numerator() && left.denominator() == right.denominator();
}

std::string fraction_text(const SmallFraction& value) {
  char buffer[48];
  // Twenty characters hold the longest int64, a sign and 19 digits. With the slash and the
  // denominator the text stays within 48, and it needs no terminator because the string is built
  // from the two pointers.
  char* end = std::to_chars(buffer, buffer + 20, value.numerator).ptr;
  if (value.denominator != 1) {
    *end++ = '/';
    end = std::to_chars(end, buffer + sizeof buffer, value.denominator).ptr;
  }
  return std::string(buffer, end);
}

std::string fraction_text(const Rational& value) {
  if (const auto small = SmallFraction::of(value)) return fraction_text(*small);
  const auto& parts = value.backend().data();
  // Reached only when a part exceeds the 64-bit range; the text has the same form as the small
  // path's, so callers cannot tell which one ran.
  return parts.denominator() == 1 ? parts.numerator().str() : parts.numerator().str() + "/" + parts.denominator().str();
}

}  // namespace tessary::core
