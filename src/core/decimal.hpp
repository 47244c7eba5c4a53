// decimal.hpp — `Decimal`, the one exact number type for money.
//
// A Decimal is an arbitrary-precision integer coefficient times a power of ten.
// Addition, subtraction, multiplication, negation and comparison are exact;
// the only rounding happens where a caller asks for it (`quantize`,
// `to_fixed`, `divide_to_places`), always to the nearest value with ties to
// the even digit. Values are kept normalised (no trailing zeros in the
// coefficient, zero has exponent 0), so equality is numeric: 1.0 == 1.00, and
// there is no negative zero.
//
// Reading:
// - `parse` takes a decimal literal: optional sign, digits with an optional
//   point, optional exponent ("12", "-0.5", ".5", "1e-3", "1.25E+2"). White
//   space around the literal is ignored (the full Unicode set of
//   `strip_text`), as the dynamic language's decimal constructor does. Only
//   ASCII digits are accepted; digit-group underscores are not. Outside input
//   is capped: at most `MAX_LITERAL_LENGTH` characters and a value exponent
//   within +/-`MAX_LITERAL_EXPONENT`.
// - `from_double` reads a double through its shortest round-trip text, so 0.1
//   becomes exactly 0.1; `exact_from_double` gives the double's exact binary
//   value instead (0.1 becomes 0.1000000000000000055511151231257827...).
// - `from_json` takes an integer exactly, a float as `from_double` does and a
//   text as `parse` does.
// Failures are ValueErrors with fixed messages that never echo the input;
// non-finite input ("NaN", "Infinity", a non-finite double) raises
// `NonFiniteDecimalError`, a ValueError that callers may tell apart from a
// malformed number. Other JSON kinds (booleans included) are TypeErrors.
//
// The coefficient lives behind a shared immutable block so that this header
// stays free of the multiprecision headers; copies are cheap. A Decimal is an
// immutable value: any thread may use any Decimal.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/error.hpp"
#include "core/json_text.hpp"

namespace tessary::core {

// A ValueError raised for NaN and infinities; its kind stays "ValueError".
class NonFiniteDecimalError : public ValueError {
 public:
  using ValueError::ValueError;
};

class Decimal {
 public:
  // Caps on literals read from outside input (text and JSON).
  static constexpr std::size_t MAX_LITERAL_LENGTH = 1000;
  static constexpr int MAX_LITERAL_EXPONENT = 1000;
  // Range of the exponent of any value; results beyond it raise ValueError
  // "Decimal exponent is out of range" instead of growing without bound.
  static constexpr int MAX_EXPONENT = 100000;

  // Zero.
  Decimal() noexcept = default;
  // An integer, exactly. Booleans and floating types are not integers here.
  template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
  explicit Decimal(I value) {
    if constexpr (std::is_signed_v<I>) {
      assign_signed(static_cast<std::int64_t>(value));
    } else {
      assign_unsigned(static_cast<std::uint64_t>(value));
    }
  }

  static Decimal parse(std::string_view text);
  static Decimal from_double(double value);
  static Decimal exact_from_double(double value);
  static Decimal from_json(const Json& value);

  bool is_zero() const noexcept { return impl_ == nullptr; }
  // -1, 0 or 1.
  int sign() const noexcept;

  Decimal operator-() const;
  friend Decimal operator+(const Decimal& a, const Decimal& b);
  friend Decimal operator-(const Decimal& a, const Decimal& b);
  friend Decimal operator*(const Decimal& a, const Decimal& b);
  Decimal& operator+=(const Decimal& other) { return *this = *this + other; }
  Decimal& operator-=(const Decimal& other) { return *this = *this - other; }
  Decimal& operator*=(const Decimal& other) { return *this = *this * other; }

  friend bool operator==(const Decimal& a, const Decimal& b) noexcept;
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);

  // The value rounded to `places` digits after the point (negative places
  // round to tens, hundreds, ...), ties to even.
  Decimal quantize(int places) const;
  // This value divided by `divisor`, rounded to `places` digits after the
  // point, ties to even. A zero divisor raises ValueError.
  Decimal divide_to_places(const Decimal& divisor, int places) const;

  // Fixed-point text with exactly `places` digits after the point (none and no
  // point for 0 places), rounded with ties to even: to_fixed(6) of -1.5 is
  // "-1.500000". A value that rounds to zero prints without a sign.
  // Negative places raise ValueError.
  std::string to_fixed(int places) const;
  // The exact value in plain notation with no exponent and no trailing zeros:
  // "0.1", "12", "-3.25", "1000".
  std::string to_string() const;
  // The nearest double (ties to even); beyond the double range an infinity
  // or a zero of the value's sign.
  double to_double() const;

 private:
  struct Impl;
  explicit Decimal(std::shared_ptr<const Impl> impl) noexcept : impl_(std::move(impl)) {}
  void assign_signed(std::int64_t value);
  void assign_unsigned(std::uint64_t value);
  friend struct DecimalAccess;

  std::shared_ptr<const Impl> impl_;  // null means zero
};

// The nearest integral double, ties to even; the sign of zero is kept and
// non-finite values are returned unchanged.
double round_half_even(double value) noexcept;
// The double nearest to the exact value of `value` rounded to `places`
// decimals (negative places round to tens, hundreds, ...), ties to even.
// Non-finite values come back unchanged, as does any value for places above
// 323 (finer than any double); a zero keeps the sign of `value`; a result
// beyond the double range raises ValueError "Rounded value is too large to
// represent".
double round_half_even(double value, int places);

}  // namespace tessary::core
