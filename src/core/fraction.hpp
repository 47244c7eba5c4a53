// fraction.hpp — exact rational numbers inside `Value`.
//
// Fractions are `cpp_rational`, always normalised (lowest terms, positive
// denominator). They are kept out of value.hpp so that only the code that does
// exact arithmetic pays for the multiprecision headers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/multiprecision/cpp_int.hpp>

#include "core/value.hpp"

namespace tessary::core {

using Rational = boost::multiprecision::cpp_rational;
using BigInt = boost::multiprecision::cpp_int;

class FractionBox {
 public:
  explicit FractionBox(Rational value) : value_(std::move(value)) {}
  const Rational& value() const noexcept { return value_; }

 private:
  Rational value_;
};

// A fraction value; `denominator` must not be zero (ValueError otherwise).
Value make_fraction(const Rational& value);
Value make_fraction(std::int64_t numerator, std::int64_t denominator);

// The rational held by a fraction value (TypeError for other kinds).
const Rational& fraction_of(const Value& value);

// A fraction whose numerator and denominator fit in 64 bits, in lowest terms
// with a positive denominator. Timing code adds and multiplies thousands of
// such times; `Rational` pays for arbitrary precision and a normalisation in
// every step, this pays a few machine multiplications. Every operation is
// exact and says when its result would not fit (nothing); the caller then
// works on `Rational`, so results never depend on the path taken.
struct SmallFraction {
  std::int64_t numerator = 0;
  std::int64_t denominator = 1;

  // The parts of `value` when both fit.
  static std::optional<SmallFraction> of(const Rational& value) noexcept;
  Rational rational() const;
  bool operator==(const SmallFraction&) const = default;
};

std::optional<SmallFraction> add(const SmallFraction& a, const SmallFraction& b) noexcept;
std::optional<SmallFraction> multiply(const SmallFraction& a, const SmallFraction& b) noexcept;
// a x n for a whole number n.
std::optional<SmallFraction> multiply(const SmallFraction& a, std::int64_t n) noexcept;
// value x n, when value and the product fit (a count of ticks of a time base).
std::optional<SmallFraction> small_multiple(const Rational& value, std::int64_t n) noexcept;

// a == b, by their parts (both are in lowest terms): the library's own
// comparison of rationals divides.
bool same_fraction(const Rational& a, const Rational& b) noexcept;

// "<numerator>" when the denominator is 1, else "<numerator>/<denominator>".
std::string fraction_text(const Rational& value);
std::string fraction_text(const SmallFraction& value);

}  // namespace tessary::core
