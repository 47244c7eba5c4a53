// price_arithmetic.hpp — the exact steps price rules take besides + and x.
//
// Prices are `core::Decimal`s. The rules also need whole-number ceilings of
// exact values, exact quotients (an aspect ratio w / h, pixels per megapixel)
// and nano-dollar conversions; these helpers do them without ever passing
// through a binary float, so 2.5 nano-dollars round up to exactly 3.
//
// Pure functions; any thread may call them.
#pragma once

#include "core/decimal.hpp"

namespace tessary::providers {

// The smallest whole number not below `value`.
core::Decimal ceil_whole(const core::Decimal& value);
// The smallest whole number not below numerator / denominator, computed
// exactly. A zero denominator is a ValueError.
core::Decimal ceil_quotient(const core::Decimal& numerator, const core::Decimal& denominator);
// Whole nano-dollars (10^-9 USD), rounded up, as US dollars.
core::Decimal usd_from_nano(const core::Decimal& nano_usd);
// Whether the value has no fractional part.
bool is_whole(const core::Decimal& value);

}  // namespace tessary::providers
