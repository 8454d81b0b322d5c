/*
 * Compares the fast logarithm and inverse hyperbolic tangent with tables of stored float results.
 * The equality is exact, so a change of coefficient or of evaluation order can fail here even when
 * accuracy stays the same.
 */
#include "utils/fastmath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamrik {
namespace {

// Expected values from tools/search_formulas_reference.py, a float32 re-implementation.
TEST(FastMath, FastLogMatchesReferenceAndStaysNearTheLibraryLog) {
  struct Case {
    float x;
    float expected;
  };
  const Case cases[] = {
      {1.0f, 0.0f},
      {2.0f, 0.6931471824645996f},
      {0.5f, -0.6931471824645996f},
      {1.5f, 0.40662744641304016f},
      {1.76f, 0.5706068277359009f},
      {3.0f, 1.0997745990753174f},
      {10.0f, 2.2977688312530518f},
      {1054.4f, 6.95897102355957f},
      {1e-6f, -13.8181734085083f},
      {12345.678f, 9.42241096496582f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(FastLog(c.x), c.expected);
    // The bound sits just above the fit's largest error of about 0.0053.
    EXPECT_NEAR(FastLog(c.x), std::log(c.x), 0.0054);
  }
}

TEST(FastMath, FastAtanhMatchesReferenceAndClampsDriftedArguments) {
  struct Case {
    float x;
    float expected;
  };
  const float limit = 8.317766189575195f;  // FastAtanh(0.99999988f)
  // The results for 0.5 and -0.5 differ in size because the fit is not antisymmetric: they halve
  // FastLog(3) and FastLog(1/3), and neither argument is a power of two.
  const Case cases[] = {
      {0.0f, 0.0f},
      {0.5f, 0.5498872995376587f},
      {-0.5f, -0.5509317517280579f},
      {0.9f, 1.4695744514465332f},
      {kAtanhLimit, limit},
      {-kAtanhLimit, -limit},
      // Past ±1 the ratio would turn negative or infinite without the clamp.
      {1.0f, limit},
      {-1.0f, -limit},
      {1.0000001f, limit},
      {-1.5f, -limit},
      {std::numeric_limits<float>::infinity(), limit},
      {-std::numeric_limits<float>::infinity(), -limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(FastAtanh(c.x), c.expected);
  }
}

}  // namespace
}  // namespace tamrik
