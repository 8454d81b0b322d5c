// Conversions of computed floating-point values to integers that can never be undefined.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>

namespace tamrik {

// `value` cut toward zero; values beyond the range of Int saturate to its ends and NaN gives
// `if_nan`. A plain cast of an out-of-range or NaN value is undefined behaviour.
template <std::integral Int>
Int SaturatingTruncate(double value, Int if_nan = 0) {
  if (std::isnan(value)) return if_nan;
  // 2^digits is the first value above the range and is exact in a double.
  const double limit = std::ldexp(1.0, std::numeric_limits<Int>::digits);
  if (value >= limit) return std::numeric_limits<Int>::max();
  if constexpr (std::numeric_limits<Int>::is_signed) {
    if (value <= -limit) return std::numeric_limits<Int>::min();
  } else {
    if (value <= -1.0) return 0;
  }
  return static_cast<Int>(value);
}

}  // namespace tamrik
