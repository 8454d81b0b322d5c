#include "utils/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace tamrik {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

TEST(LogHistogram, BucketOf) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    int bucket;
  } kCases[] = {
      {0.0, 0},
      {1e-20, 0},
      {3.15e-16, 0},  // just below 10^-15.5
      {3.17e-16, 2},
      {1e-15, 4},
      {1e-14, 9},
      {1.0, 79},
      {-1.0, 79},
      {10.0, 84},
      {31.5, 86},
      {31.7, 88},  // just above 10^1.5
      {1e5, 88},
      // Not finite: as far off as a value can be, not a perfect match in counter 0.
      {std::nan(""), 88},
      {kInf, 88},
      {-kInf, 88},
  };
  for (const auto& c : kCases) EXPECT_EQ(LogHistogram::BucketOf(c.value), c.bucket) << c.value;
}

TEST(LogHistogram, CountersOneAndEightySevenStayEmpty) {
  LogHistogram histogram;
  for (double v = 1e-25; v < 1e10; v *= 1.01) histogram.Count(v);
  EXPECT_EQ(histogram.counter(1), 0);
  EXPECT_EQ(histogram.counter(87), 0);
  EXPECT_GT(histogram.counter(0), 0);
  EXPECT_GT(histogram.counter(2), 0);
  EXPECT_GT(histogram.counter(86), 0);
  EXPECT_GT(histogram.counter(88), 0);
}

TEST(LogHistogram, ChartOfTenOnes) {
  LogHistogram histogram;
  for (int i = 0; i < 10; ++i) histogram.Count(1.0);
  // Rendered by an independent implementation of the chart layout.
  const std::string golden =
      ReadFile(VARDEL_SOURCE_DIR "/src/utils/testdata/histogram_ten_ones.txt");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(histogram.Chart(), golden);

  ::testing::internal::CaptureStderr();
  histogram.Print();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), golden);
}

TEST(LogHistogram, ChartStartsJustAboveTheLargestShare) {
  LogHistogram histogram;
  histogram.Count(1.0);
  histogram.Count(1e-3);
  const std::string chart = histogram.Chart();
  // Largest share 0.5: the first row is the one of level 0.52, then 0.51 and 0.50 (labelled);
  // a row is 7 + 89 + 1 characters and a line feed.
  EXPECT_EQ(chart.substr(0, 7), "      |");
  EXPECT_EQ(chart.substr(2 * 98, 7), "  0.5 +");
  EXPECT_EQ(std::count(chart.begin(), chart.end(), '\n'), 52 + 2);
}

TEST(LogHistogram, EmptyHistogramPrintsOnlyTheAxis) {
  const std::string chart = LogHistogram().Chart();
  EXPECT_EQ(std::count(chart.begin(), chart.end(), '\n'), 2);
}

}  // namespace
}  // namespace tamrik
