/*
 * Replays the random source against a std::mt19937 of the same seed, which pins how integers, coin
 * flips and fractions are made from raw draws. Gamma values, letters and shuffles are checked by
 * moments, coverage or content instead. Where a call must consume no randomness, a second source
 * with the same seed stays untouched and the next raw draws of both must agree. The last test has
 * eight threads share the process-wide source.
 */
#include "utils/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace tamrik {
namespace {

// The generator's draws, g, straight from the source: the full int range takes g unchanged.
uint32_t RawDraw(RandomSource& source) {
  // The source returns INT_MIN + g, so flipping the top bit removes the offset: g = 5 arrives as
  // 0x80000005 and leaves as 5.
  return static_cast<uint32_t>(source.IntInRange(INT_MIN, INT_MAX)) ^ 0x80000000u;
}

TEST(RandomSource, GeneratorIsTheStandardMersenneTwister) {
  // The standard fixes the 10000th output of mt19937 with its default seed.
  RandomSource source(5489);
  uint32_t g = 0;
  for (int i = 0; i < 10000; ++i) g = RawDraw(source);
  EXPECT_EQ(g, 4123659995u);
}

TEST(RandomSource, IntInRangeRejectsTheIncompleteLastBlock) {
  // Two values divide the 2^32 draws evenly, so nothing is rejected. Six values leave four over,
  // and draws from 4294967292 up are repeated. The last range has 2147483649 values, so almost
  // half of the draws are rejected and the retry loop is certain to be exercised.
  const struct {
    int min;
    int max;
  } kRanges[] = {{0, 1}, {0, 5}, {-3, 3}, {0, 25}, {7, 7}, {-(1 << 30), 1 << 30}};
  for (const auto& range : kRanges) {
    RandomSource source(12345);
    std::mt19937 reference(12345);
    // Widened before subtracting, because the last range spans 2^31, which overflows an int.
    const uint64_t n = static_cast<uint64_t>(int64_t{range.max} - range.min) + 1;
    const uint64_t limit = n == 1 ? 0 : (0xFFFFFFFFull / n) * n;
    const bool complete = 0xFFFFFFFFull % n == n - 1;
    for (int i = 0; i < 1000; ++i) {
      int64_t expected = range.min;
      if (n > 1) {
        uint64_t g = reference();
        while (!complete && g >= limit) g = reference();
        expected += static_cast<int64_t>(g % n);
      }
      ASSERT_EQ(source.IntInRange(range.min, range.max), expected)
          << range.min << ".." << range.max;
    }
  }
}

TEST(RandomSource, SingleValueRangeDrawsNothing) {
  RandomSource source(99);
  RandomSource fresh(99);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(source.IntInRange(0, 0), 0);
  EXPECT_EQ(source.IntInRange(-5, -5), -5);
  EXPECT_EQ(RawDraw(source), RawDraw(fresh));
}

TEST(RandomSource, CoinFlipIsTheLowBit) {
  RandomSource source(7);
  std::mt19937 reference(7);
  // With n = 2 no draw is rejected, and g % 2 is the lowest bit.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(source.CoinFlip(), (reference() & 1) != 0);
}

TEST(RandomSource, UniformValuesUseTwoDrawsLowWordFirst) {
  RandomSource source(2024);
  std::mt19937 reference(2024);
  for (int i = 0; i < 100; ++i) {
    // Separate statements fix the order of the two draws. The high word weighs 2^32: low = 0 and
    // high = 2^31 give r = 0.5.
    const double low = reference();
    const double high = reference();
    const double r = (low + high * 4294967296.0) / 18446744073709551616.0;
    EXPECT_EQ(source.UniformDouble(3.0), r * 3.0);
  }
  // Continues with the same two generators, so it also fails if the loop above consumed a
  // different number of draws than the reference.
  for (int i = 0; i < 100; ++i) {
    const double low = reference();
    const double high = reference();
    const double r = (low + high * 4294967296.0) / 18446744073709551616.0;
    EXPECT_EQ(source.UniformFloat(100.0f), static_cast<float>(r * 100.0));
  }
}

TEST(RandomSource, UniformValuesStayInRange) {
  RandomSource source(1);
  for (int i = 0; i < 100000; ++i) {
    const double d = source.UniformDouble(1.0);
    ASSERT_GE(d, 0.0);
    ASSERT_LE(d, 1.0);
    const float f = source.UniformFloat(100.0f);
    ASSERT_GE(f, 0.0f);
    ASSERT_LE(f, 100.0f);
  }
}

TEST(RandomSource, GammaMoments) {
  RandomSource source(31337);
  for (const double alpha : {0.3, 1.0, 4.5}) {
    const double beta = 2.0;
    const int n = 100000;
    double sum = 0;
    double sum_squares = 0;
    for (int i = 0; i < n; ++i) {
      const double x = source.Gamma(alpha, beta);
      ASSERT_GE(x, 0.0);
      sum += x;
      sum_squares += x * x;
    }
    const double mean = sum / n;
    const double variance = sum_squares / n - mean * mean;
    // A gamma distribution has mean alpha * beta and variance alpha * beta^2: for 4.5 and 2 that
    // is 9 and 18, with tolerances of 0.45 and 1.8.
    EXPECT_NEAR(mean, alpha * beta, 0.05 * alpha * beta) << alpha;
    EXPECT_NEAR(variance, alpha * beta * beta, 0.1 * alpha * beta * beta) << alpha;
  }
}

TEST(RandomSource, GammaOfNonPositiveShapeIsZero) {
  RandomSource source(5);
  RandomSource fresh(5);
  EXPECT_EQ(source.Gamma(0.0, 1.0), 0.0);
  EXPECT_EQ(source.Gamma(-1.0, 1.0), 0.0);
  // NaN compares false with everything, so it is caught only because the guard is written as
  // !(alpha > 0.0).
  EXPECT_EQ(source.Gamma(std::nan(""), 1.0), 0.0);
  EXPECT_EQ(RawDraw(source), RawDraw(fresh));
}

TEST(RandomSource, LowercaseLetters) {
  RandomSource source(77);
  std::set<char> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string letters = source.LowercaseLetters();
    ASSERT_EQ(letters.size(), 12u);
    for (const char c : letters) {
      ASSERT_GE(c, 'a');
      ASSERT_LE(c, 'z');
      seen.insert(c);
    }
  }
  EXPECT_EQ(seen.size(), 26u);
}

TEST(RandomSource, PermuteShuffles) {
  RandomSource source(3);
  std::vector<int> values(50);
  std::iota(values.begin(), values.end(), 0);
  std::vector<int> shuffled = values;
  source.Permute(shuffled.begin(), shuffled.end());
  EXPECT_NE(shuffled, values);
  // Sorting restores the original only if no value was lost or duplicated.
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, values);
}

TEST(RandomSource, ProcessWideSourceIsSharedAcrossThreads) {
  RandomSource& source = RandomSource::Instance();
  EXPECT_EQ(&source, &RandomSource::Instance());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&source] {
      for (int i = 0; i < 2000; ++i) {
        const int v = source.IntInRange(0, 9);
        ASSERT_TRUE(v >= 0 && v <= 9);
        source.UniformDouble(1.0);
        if (i % 100 == 0) source.LowercaseLetters();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
}  // namespace tamrik
