#include "core/decimal.hpp"

#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>

#include <boost/multiprecision/cpp_int.hpp>
#include <nlohmann/json.hpp>

#include "core/text_rules.hpp"

namespace tessary::core {

using BigInt = boost::multiprecision::cpp_int;

struct Decimal::Impl {
  BigInt coefficient;     // never zero, never a multiple of ten
  std::int32_t exponent;  // value = coefficient * 10^exponent
};

namespace {

constexpr char INVALID_LITERAL[] = "Invalid decimal number";
constexpr char NOT_FINITE[] = "Decimal number is not finite";
constexpr char TOO_LONG[] = "Decimal number is too long";
constexpr char EXPONENT_RANGE[] = "Decimal exponent is out of range";
constexpr char PLACES_RANGE[] = "Decimal places are out of range";

BigInt pow10(std::int64_t n) { return boost::multiprecision::pow(BigInt(10), static_cast<unsigned>(n)); }

// Number of decimal digits of a non-zero magnitude.
std::int64_t digit_count(const BigInt& magnitude) {
  const auto bits = static_cast<std::int64_t>(boost::multiprecision::msb(magnitude)) + 1;
  // 2^(bits-1) <= magnitude < 2^bits, so the count is this estimate or one more.
  const auto estimate = static_cast<std::int64_t>(std::floor(static_cast<double>(bits - 1) * 0.30102999566398120)) + 1;
  return magnitude >= pow10(estimate) ? estimate + 1 : estimate;
}

// num / den rounded to the nearest integer, ties to even; den > 0.
BigInt divide_half_even(const BigInt& num, const BigInt& den) {
  BigInt quotient, remainder;
  boost::multiprecision::divide_qr(boost::multiprecision::abs(num), den, quotient, remainder);
  const BigInt twice = remainder * 2;
  if (twice > den || (twice == den && boost::multiprecision::bit_test(quotient, 0))) ++quotient;
  return num.sign() < 0 ? BigInt(-quotient) : quotient;
}

void check_places(int places) {
  if (places > Decimal::MAX_EXPONENT || places < -Decimal::MAX_EXPONENT) throw ValueError(PLACES_RANGE);
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower_word[i]) return false;
  }
  return true;
}

// "inf", "infinity", "nan" and "snan" (the NaNs optionally with payload digits),
// any letter case: the non-finite spellings of the decimal constructor.
bool is_non_finite_spelling(std::string_view body) {
  if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity")) return true;
  for (std::string_view word : {std::string_view("nan"), std::string_view("snan")}) {
    if (body.size() >= word.size() && equals_ignoring_case(body.substr(0, word.size()), word)) {
      const auto payload = body.substr(word.size());
      bool digits_only = true;
      for (char c : payload) digits_only = digits_only && ascii_digit(c);
      if (digits_only) return true;
    }
  }
  return false;
}

}  // namespace

struct DecimalAccess {
  // The normalised value coefficient * 10^exponent.
  static Decimal make(BigInt coefficient, std::int64_t exponent) {
    if (coefficient.is_zero()) return Decimal();
    BigInt quotient, remainder;
    for (;;) {
      boost::multiprecision::divide_qr(coefficient, BigInt(10), quotient, remainder);
      if (!remainder.is_zero()) break;
      coefficient.swap(quotient);
      ++exponent;
    }
    if (exponent > Decimal::MAX_EXPONENT || exponent < -Decimal::MAX_EXPONENT) {
      throw ValueError(EXPONENT_RANGE);
    }
    return Decimal(std::make_shared<const Decimal::Impl>(
        Decimal::Impl{std::move(coefficient), static_cast<std::int32_t>(exponent)}));
  }

  static const Decimal::Impl* impl(const Decimal& value) noexcept { return value.impl_.get(); }

  // Reads a stripped literal; `limited` applies the caps for outside input.
  static Decimal parse_literal(std::string_view text, bool limited) {
    if (limited && text.size() > Decimal::MAX_LITERAL_LENGTH) throw ValueError(TOO_LONG);
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      negative = text[i] == '-';
      ++i;
    }
    if (is_non_finite_spelling(text.substr(i))) throw NonFiniteDecimalError(NOT_FINITE);

    // Coefficient digits, read in chunks of up to 18 so each step is one
    // small multiply-add.
    BigInt coefficient;
    std::uint64_t chunk = 0;
    int chunk_digits = 0;
    std::size_t digit_total = 0;
    std::int64_t fraction_digits = 0;
    auto take_digit = [&](char c) {
      chunk = chunk * 10 + static_cast<std::uint64_t>(c - '0');
      ++digit_total;
      if (++chunk_digits == 18) {
        coefficient = coefficient * 1000000000000000000ull + chunk;
        chunk = 0;
        chunk_digits = 0;
      }
    };
    while (i < text.size() && ascii_digit(text[i])) take_digit(text[i++]);
    if (i < text.size() && text[i] == '.') {
      ++i;
      while (i < text.size() && ascii_digit(text[i])) {
        take_digit(text[i++]);
        ++fraction_digits;
      }
    }
    if (digit_total == 0) throw ValueError(INVALID_LITERAL);
    if (chunk_digits > 0) {
      std::uint64_t scale = 1;
      for (int k = 0; k < chunk_digits; ++k) scale *= 10;
      coefficient = coefficient * scale + chunk;
    }

    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      bool negative_exponent = false;
      if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative_exponent = text[i] == '-';
        ++i;
      }
      if (i == text.size() || !ascii_digit(text[i])) throw ValueError(INVALID_LITERAL);
      constexpr std::int64_t SATURATED = std::int64_t{1} << 40;  // far beyond any accepted exponent
      while (i < text.size() && ascii_digit(text[i])) {
        exponent = std::min(SATURATED, exponent * 10 + (text[i] - '0'));
        ++i;
      }
      if (negative_exponent) exponent = -exponent;
    }
    if (i != text.size()) throw ValueError(INVALID_LITERAL);
    if (coefficient.is_zero()) return Decimal();

    exponent -= fraction_digits;
    if (negative) coefficient = -coefficient;
    Decimal value = make(std::move(coefficient), exponent);
    // Judged on the normalised value, so "1000" and "1e3" agree.
    if (limited && std::abs(value.impl_->exponent) > Decimal::MAX_LITERAL_EXPONENT) {
      throw ValueError(EXPONENT_RANGE);
    }
    return value;
  }
};

void Decimal::assign_signed(std::int64_t value) { *this = DecimalAccess::make(BigInt(value), 0); }

void Decimal::assign_unsigned(std::uint64_t value) { *this = DecimalAccess::make(BigInt(value), 0); }

Decimal Decimal::parse(std::string_view text) {
  const std::string stripped = strip_text(text);
  return DecimalAccess::parse_literal(stripped, true);
}

Decimal Decimal::from_double(double value) {
  if (!std::isfinite(value)) throw NonFiniteDecimalError(NOT_FINITE);
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return DecimalAccess::parse_literal(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)), false);
}

Decimal Decimal::exact_from_double(double value) {
  if (!std::isfinite(value)) throw NonFiniteDecimalError(NOT_FINITE);
  if (value == 0.0) return Decimal();
  int binary_exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &binary_exponent);  // in [0.5, 1)
  // value = mantissa * 2^shift with a 53-bit integer mantissa.
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  const int shift = binary_exponent - 53;
  BigInt coefficient(mantissa);
  std::int64_t exponent = 0;
  if (shift >= 0) {
    coefficient <<= static_cast<unsigned>(shift);
  } else {
    // m * 2^-k = m * 5^k * 10^-k
    coefficient *= boost::multiprecision::pow(BigInt(5), static_cast<unsigned>(-shift));
    exponent = shift;
  }
  if (value < 0) coefficient = -coefficient;
  return DecimalAccess::make(std::move(coefficient), exponent);
}

Decimal Decimal::from_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: return Decimal(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return Decimal(value.get<std::uint64_t>());
    case Json::value_t::number_float: return from_double(value.get<double>());
    case Json::value_t::string: return parse(value.get_ref<const std::string&>());
    default: throw TypeError("Decimal value must be a number or numeric text");
  }
}

int Decimal::sign() const noexcept { return impl_ ? impl_->coefficient.sign() : 0; }

Decimal Decimal::operator-() const {
  if (!impl_) return *this;
  return Decimal(std::make_shared<const Impl>(Impl{-impl_->coefficient, impl_->exponent}));
}

Decimal operator+(const Decimal& a, const Decimal& b) {
  const auto* x = DecimalAccess::impl(a);
  const auto* y = DecimalAccess::impl(b);
  if (!x) return b;
  if (!y) return a;
  if (x->exponent >= y->exponent) {
    return DecimalAccess::make(x->coefficient * pow10(x->exponent - y->exponent) + y->coefficient, y->exponent);
  }
  return DecimalAccess::make(x->coefficient + y->coefficient * pow10(y->exponent - x->exponent), x->exponent);
}

Decimal operator-(const Decimal& a, const Decimal& b) { return a + (-b); }

Decimal operator*(const Decimal& a, const Decimal& b) {
  const auto* x = DecimalAccess::impl(a);
  const auto* y = DecimalAccess::impl(b);
  if (!x || !y) return Decimal();
  return DecimalAccess::make(x->coefficient * y->coefficient, std::int64_t{x->exponent} + std::int64_t{y->exponent});
}

bool operator==(const Decimal& a, const Decimal& b) noexcept {
  const auto* x = DecimalAccess::impl(a);
  const auto* y = DecimalAccess::impl(b);
  if (!x || !y) return x == y;
  return x->exponent == y->exponent && x->coefficient == y->coefficient;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  const int sa = a.sign();
  const int sb = b.sign();
  if (sa != sb || sa == 0) return sa <=> sb;
  const auto* x = DecimalAccess::impl(a);
  const auto* y = DecimalAccess::impl(b);
  const BigInt mx = boost::multiprecision::abs(x->coefficient);
  const BigInt my = boost::multiprecision::abs(y->coefficient);
  // Compare magnitudes by their leading digit's position first, so values far
  // apart never need a huge power of ten.
  const std::int64_t dx = digit_count(mx);
  const std::int64_t dy = digit_count(my);
  std::strong_ordering magnitude = (x->exponent + dx) <=> (y->exponent + dy);
  if (magnitude == 0) {
    if (x->exponent >= y->exponent) {
      const BigInt scaled = mx * pow10(x->exponent - y->exponent);
      magnitude = scaled == my ? std::strong_ordering::equal
                               : (scaled < my ? std::strong_ordering::less : std::strong_ordering::greater);
    } else {
      const BigInt scaled = my * pow10(y->exponent - x->exponent);
      magnitude = mx == scaled ? std::strong_ordering::equal
                               : (mx < scaled ? std::strong_ordering::less : std::strong_ordering::greater);
    }
  }
  return sa > 0 ? magnitude : 0 <=> magnitude;
}

Decimal Decimal::quantize(int places) const {
  check_places(places);
  if (!impl_) return *this;
  const std::int64_t target = -static_cast<std::int64_t>(places);
  if (impl_->exponent >= target) return *this;
  const std::int64_t shift = target - impl_->exponent;
  // Below half a unit of the target place: the result is zero whatever the
  // digits, and the power of ten need not be built.
  if (shift > digit_count(boost::multiprecision::abs(impl_->coefficient)) + 1) return Decimal();
  return DecimalAccess::make(divide_half_even(impl_->coefficient, pow10(shift)), target);
}

Decimal Decimal::divide_to_places(const Decimal& divisor, int places) const {
  check_places(places);
  if (!divisor.impl_) throw ValueError("Decimal division by zero");
  if (!impl_) return *this;
  // (a * 10^ea) / (b * 10^eb) * 10^places = a * 10^k / b
  const std::int64_t k = std::int64_t{impl_->exponent} - divisor.impl_->exponent + places;
  BigInt numerator = impl_->coefficient;
  BigInt denominator = boost::multiprecision::abs(divisor.impl_->coefficient);
  if (divisor.impl_->coefficient.sign() < 0) numerator = -numerator;
  if (k >= 0) {
    numerator *= pow10(k);
  } else {
    denominator *= pow10(-k);
  }
  return DecimalAccess::make(divide_half_even(numerator, denominator), -static_cast<std::int64_t>(places));
}

std::string Decimal::to_fixed(int places) const {
  if (places < 0) throw ValueError("Decimal places must not be negative");
  check_places(places);
  const Decimal rounded = quantize(places);
  const auto upl = static_cast<std::size_t>(places);
  if (!rounded.impl_) {
    std::string out = "0";
    if (places > 0) {
      out += '.';
      out.append(upl, '0');
    }
    return out;
  }
  // After rounding the exponent is at least -places: write the coefficient
  // scaled to exactly `places` fraction digits.
  std::string digits = BigInt(boost::multiprecision::abs(rounded.impl_->coefficient)).str();
  digits.append(static_cast<std::size_t>(rounded.impl_->exponent + places), '0');
  if (digits.size() <= upl) digits.insert(0, upl + 1 - digits.size(), '0');
  std::string out = rounded.sign() < 0 ? "-" : "";
  out.append(digits, 0, digits.size() - upl);
  if (places > 0) {
    out += '.';
    out.append(digits, digits.size() - upl, upl);
  }
  return out;
}

std::string Decimal::to_string() const {
  if (!impl_) return "0";
  std::string digits = BigInt(boost::multiprecision::abs(impl_->coefficient)).str();
  std::string out = impl_->coefficient.sign() < 0 ? "-" : "";
  if (impl_->exponent >= 0) {
    out += digits;
    out.append(static_cast<std::size_t>(impl_->exponent), '0');
    return out;
  }
  const auto fraction = static_cast<std::size_t>(-impl_->exponent);
  if (digits.size() <= fraction) {
    out += "0.";
    out.append(fraction - digits.size(), '0');
    out += digits;
  } else {
    out.append(digits, 0, digits.size() - fraction);
    out += '.';
    out.append(digits, digits.size() - fraction, fraction);
  }
  return out;
}

double Decimal::to_double() const {
  if (!impl_) return 0.0;
  // "<coefficient>e<exponent>" has no decimal point, and from_chars rounds
  // correctly whatever the length.
  std::string text = impl_->coefficient.str();
  text += 'e';
  text += std::to_string(impl_->exponent);
  double result = 0.0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), result);
  if (parsed.ec == std::errc::result_out_of_range) {
    const bool large = impl_->exponent + digit_count(boost::multiprecision::abs(impl_->coefficient)) > 0;
    const double magnitude = large ? std::numeric_limits<double>::infinity() : 0.0;
    return sign() < 0 ? -magnitude : magnitude;
  }
  return result;
}

namespace {

// The powers of ten a double holds exactly.
constexpr double EXACT_POWERS_OF_TEN[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                          1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

double round_half_even(double value) noexcept {
  if (!std::isfinite(value)) return value;
  double rounded = std::round(value);  // halves away from zero
  // |value| < 2^52 whenever a half is possible, so the difference is exact.
  if (std::fabs(value - rounded) == 0.5) rounded = 2.0 * std::round(value / 2.0);
  return std::copysign(rounded, value);
}

double round_half_even(double value, int places) {
  // Beyond these bounds every double is already exact, or rounds to zero.
  constexpr int FINEST_PLACES = 323;
  constexpr int COARSEST_PLACES = -308;
  if (!std::isfinite(value) || places > FINEST_PLACES) return value;
  if (places < COARSEST_PLACES) return std::copysign(0.0, value);
  if (places >= 0 && places < static_cast<int>(std::size(EXACT_POWERS_OF_TEN))) {
    // Rounding is monotonic and every half-way point below 2^52 is a double,
    // so the scaled double lies on the same side of the half-way point as
    // the exact product, or on it: then the decimal route decides the tie.
    // Dividing the integer back is one correctly rounded operation, as exact
    // as that route.
    const double scale = EXACT_POWERS_OF_TEN[places];
    const double scaled = value * scale;
    if (std::fabs(scaled) < 0x1p52) {
      const double whole = std::floor(scaled);
      // Rounded, if at all, monotonically too: never across one half.
      const double fraction = scaled - whole;
      if (fraction != 0.5) return std::copysign((fraction < 0.5 ? whole : whole + 1.0) / scale, value);
    }
  }
  const double rounded = Decimal::exact_from_double(value).quantize(places).to_double();
  if (std::isinf(rounded)) throw ValueError("Rounded value is too large to represent");
  return std::copysign(rounded, value);
}

}  // namespace tessary::core
