// The process-wide random source: one Mersenne Twister behind a mutex.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>

namespace tamrik {

class RandomSource {
 public:
  // Seeded once from the system's random device, so every run draws a different sequence.
  static RandomSource& Instance();

  // A source of its own with a fixed seed, for reproducible draws.
  explicit RandomSource(uint32_t seed) : generator_(seed) {}
  RandomSource(const RandomSource&) = delete;
  RandomSource& operator=(const RandomSource&) = delete;

  // Uniform in [min, max]; needs min <= max.
  int IntInRange(int min, int max);
  bool CoinFlip();
  // In [0, max]; max itself can come out.
  double UniformDouble(double max);
  float UniformFloat(float max);
  // Shape alpha, scale beta; 0 for a shape that is not positive.
  double Gamma(double alpha, double beta);
  // Twelve letters from a to z.
  std::string LowercaseLetters();

  template <typename Iterator>
  void Permute(Iterator begin, Iterator end) {
    std::lock_guard lock(mutex_);
    std::shuffle(begin, end, generator_);
  }

 private:
  int IntInRangeLocked(int min, int max);
  double UnitLocked();

  std::mutex mutex_;
  std::mt19937 generator_;
};

}  // namespace tamrik
