// Single-precision approximations of the logarithm and the inverse hyperbolic tangent for the
// search's per-child formulas, where the library functions cost too much.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

namespace tamrik {

// The largest float below 1 (bit pattern 0x3F7FFFFE): keeps an atanh argument inside (-1, 1).
inline constexpr float kAtanhLimit = 0.99999988f;
static_assert(std::bit_cast<uint32_t>(kAtanhLimit) == 0x3F7FFFFEu);

// ln(x) for x > 0: a quadratic fit of log2 over the mantissa, exact at powers of two (so
// FastLog(1) is exactly 0). The largest absolute error is about 0.0053.
inline float FastLog(float x) {
  const uint32_t bits = std::bit_cast<uint32_t>(x);
  const float exponent = static_cast<float>(bits >> 23);
  const float fraction = std::bit_cast<float>((bits & 0x7FFFFFu) | 0x3F800000u) - 1.0f;
  return ((1.3465552f - 0.34655523f * fraction) * fraction - 127.0f + exponent) * 0.6931472f;
}

// atanh(x) through FastLog. The argument is clamped first: q values are running averages that
// can drift a hair past ±1, and (1 + x) / (1 - x) must stay positive for FastLog to mean anything.
inline float FastAtanh(float x) {
  x = std::clamp(x, -kAtanhLimit, kAtanhLimit);
  return 0.5f * FastLog((1.0f + x) / (1.0f - x));
}

}  // namespace tamrik
