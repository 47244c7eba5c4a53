/*
 * Rounds prices up to whole numbers by turning decimals into rationals, taking the ceiling on big
 * integers and turning the result back into a decimal. The public functions are thin layers over
 * that one path.
 */
#include "providers/price_arithmetic.hpp"

#include <string>

#include "core/error.hpp"
#include "core/fraction.hpp"

namespace tessary::providers {
namespace {

using core::BigInt;
using core::Decimal;
using core::Rational;

// The exact rational of a decimal, read from its plain notation.
Rational rational_of(const Decimal& value) {
  std::string text = value.to_string();
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.erase(0, 1);
  const auto point = text.find('.');
  BigInt numerator(point == std::string::npos ? text : text.substr(0, point) + text.substr(point + 1));
  BigInt denominator = 1;
  if (point != std::string::npos) {
    for (std::size_t i = point + 1; i < text.size(); ++i) denominator *= 10;
  }
  Rational out(numerator, denominator);
  return negative ? Rational(-out) : out;
}

// Passes the digits as text, so no 64-bit integer stands in between.
Decimal decimal_of(const BigInt& whole) { return Decimal::parse(whole.str()); }

BigInt ceil_of(const Rational& value) {
  const BigInt& num = boost::multiprecision::numerator(value);
  const BigInt& den = boost::multiprecision::denominator(value);  // always positive
  BigInt quotient = num / den;                                    // truncates toward zero
  // Truncation already rounds a negative value up, so only positive ones need the step: 7/2 gives
  // 3, then 4, while -7/2 stays at -3.
  if (num % den != 0 && num > 0) quotient += 1;
  return quotient;
}

}  // namespace

Decimal ceil_whole(const Decimal& value) { return decimal_of(ceil_of(rational_of(value))); }

Decimal ceil_quotient(const Decimal& numerator, const Decimal& denominator) {
  // Checked first so the caller gets a ValueError and not the rational type's own division error.
  if (denominator.is_zero()) throw ValueError("Price quotient has a zero divisor");
  return decimal_of(ceil_of(rational_of(numerator) / rational_of(denominator)));
}

// Rounds before scaling: 2500.2 becomes 2501, then 0.000002501 dollars.
Decimal usd_from_nano(const Decimal& nano_usd) { return ceil_whole(nano_usd) * Decimal::parse("1e-9"); }

// Any point in the text counts as a fraction, so this relies on `to_string` writing whole values
// without one.
bool is_whole(const Decimal& value) {
  const std::string text = value.to_string();
  return text.find('.') == std::string::npos;
}

}  // namespace tessary::providers
