// fraction.hpp — exact rational numbers inside `Value`.
//
// Fractions are `cpp_rational`, always normalised (lowest terms, positive
// denominator). They are kept out of value.hpp so that only the code that does
// exact arithmetic pays for the multiprecision headers.
#pragma once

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

}  // namespace tessary::core
