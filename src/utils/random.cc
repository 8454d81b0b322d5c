#include "utils/random.h"

#include <cassert>

namespace tamrik {

RandomSource& RandomSource::Instance() {
  static RandomSource source(std::random_device{}());
  return source;
}

int RandomSource::IntInRange(int min, int max) {
  std::lock_guard lock(mutex_);
  return IntInRangeLocked(min, max);
}

int RandomSource::IntInRangeLocked(int min, int max) {
  assert(min <= max);
  const uint64_t n = static_cast<uint64_t>(int64_t{max} - min) + 1;
  if (n == 1) return min;
  // Drawing again on the last, incomplete block of n values keeps every result equally likely.
  constexpr uint64_t kLargest = 0xFFFFFFFF;
  const uint64_t blocks = kLargest / n;
  const bool complete = kLargest % n == n - 1;
  uint64_t g = generator_();
  while (!complete && g >= blocks * n) g = generator_();
  return static_cast<int>(int64_t{min} + static_cast<int64_t>(g % n));
}

bool RandomSource::CoinFlip() { return IntInRange(0, 1) != 0; }

double RandomSource::UnitLocked() {
  const double low = static_cast<double>(generator_());
  const double high = static_cast<double>(generator_());
  // The sum rounds, so the result can be exactly 1.
  return (low + high * 4294967296.0) / 18446744073709551616.0;
}

double RandomSource::UniformDouble(double max) {
  std::lock_guard lock(mutex_);
  return UnitLocked() * max;
}

float RandomSource::UniformFloat(float max) {
  std::lock_guard lock(mutex_);
  return static_cast<float>(UnitLocked() * static_cast<double>(max));
}

double RandomSource::Gamma(double alpha, double beta) {
  // The distribution needs a positive shape; the noise option allows 0, meaning no noise.
  if (!(alpha > 0.0)) return 0.0;
  std::lock_guard lock(mutex_);
  return std::gamma_distribution<double>(alpha, beta)(generator_);
}

std::string RandomSource::LowercaseLetters() {
  std::lock_guard lock(mutex_);
  std::string letters;
  for (int i = 0; i < 12; ++i) letters += static_cast<char>('a' + IntInRangeLocked(0, 25));
  return letters;
}

}  // namespace tamrik
