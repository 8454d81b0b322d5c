/*
 * Checks SaturatingTruncate with a table of doubles for int64_t, then at the edges of the 32-bit
 * types, where a double can still hold fractions next to the limits.
 */
#include "utils/numeric.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tamrik {
namespace {

TEST(SaturatingTruncate, CutsTowardZeroAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const int64_t max64 = std::numeric_limits<int64_t>::max();
  const int64_t min64 = std::numeric_limits<int64_t>::min();
  struct Case {
    double value;
    int64_t expected;
  };
  // 2^63 - 1 has no exact double. The table therefore tests 2^63, which saturates, and 2^63 -
  // 1024, the largest double below it, which must convert exactly.
  const Case cases64[] = {
      {0.0, 0},
      {1161.99, 1161},
      {-100.7, -100},
      {-0.5, 0},
      {inf, max64},
      {-inf, min64},
      {1e30, max64},
      {-1e30, min64},
      {9223372036854775808.0, max64},
      {-9223372036854775808.0, min64},
      {9223372036854774784.0, 9223372036854774784},
      {nan, 0},
  };
  for (const Case& c : cases64)
    EXPECT_EQ(SaturatingTruncate<int64_t>(c.value), c.expected) << c.value;
  EXPECT_EQ(SaturatingTruncate<int64_t>(nan, -1), -1);

  EXPECT_EQ(SaturatingTruncate<int32_t>(2147483647.5), 2147483647);
  EXPECT_EQ(SaturatingTruncate<int32_t>(2147483648.0), 2147483647);
  // Already beyond -2^31, so the lower clamp answers and the cast is not reached.
  EXPECT_EQ(SaturatingTruncate<int32_t>(-2147483648.9), -2147483647 - 1);
  EXPECT_EQ(SaturatingTruncate<int32_t>(-3e9), -2147483647 - 1);
  // The unsigned clamp starts at -1.0: -0.5 gets past it and the cast cuts it to 0, while -7.0 is
  // clamped.
  EXPECT_EQ(SaturatingTruncate<uint32_t>(-0.5), 0u);
  EXPECT_EQ(SaturatingTruncate<uint32_t>(-7.0), 0u);
  EXPECT_EQ(SaturatingTruncate<uint32_t>(5e9), 4294967295u);
}

}  // namespace
}  // namespace tamrik
