/*
 * Checks the hash combiner against fixed 64-bit results, both at run time and during compilation.
 */
#include "utils/hash.h"

#include <gtest/gtest.h>

#include <vector>

namespace tamrik {
namespace {

TEST(MixHashes, Vectors) {
  // Computed with an independent implementation of the same mixing formula.
  const struct {
    std::vector<uint64_t> values;
    uint64_t hash;
  } kCases[] = {
      {{}, 0},
      {{0}, 0xD2880490DB6B617FULL},
      {{1}, 0xCD58DC83D71BBB70ULL},
      {{0, 0}, 0x7BA32D7B3675F8E1ULL},
      {{1, 2}, 0x9CEFD00E589A5B4DULL},
      {{~0ULL}, 0x74D8CB1ED3C2D84BULL},
      {{1ULL << 31}, 0xCB2EF18E676390C2ULL},
      {{0x123456789ABCDEF0ULL, 42, 7}, 0xA72A3F838965393BULL},
  };
  // The value 1 << 31 is the smallest for which the value >> 31 term is not zero. Folding by hand
  // from 0 must agree with MixHashes, so callers may hash incrementally.
  for (const auto& c : kCases) {
    EXPECT_EQ(MixHashes(c.values), c.hash) << c.values.size();
    uint64_t stepwise = 0;
    for (const uint64_t value : c.values) stepwise = MixHash(stepwise, value);
    EXPECT_EQ(stepwise, c.hash);
  }
}

TEST(MixHashes, UsableAtCompileTime) {
  static_assert(MixHashes({0}) == 0xD2880490DB6B617FULL);
  static_assert(MixHash(MixHash(0, 1), 2) == 0x9CEFD00E589A5B4DULL);
}

}  // namespace
}  // namespace tamrik
