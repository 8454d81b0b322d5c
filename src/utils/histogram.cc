/*
 * Sorts magnitudes into logarithmic counters and draws their shares as a text chart. Count
 * maintains the total and the largest counter, from which Chart scales the columns and leaves out
 * the rows above the tallest one.
 */
#include "utils/histogram.h"

#include <cmath>
#include <cstdio>
#include <iostream>

namespace tamrik {

int LogHistogram::BucketOf(double x) {
  const double v = std::fabs(x);
  // NaN and infinity would make the index below undefined; they are as far off as it gets.
  if (!std::isfinite(v)) return kCounters - 1;
  if (v <= 0) return 0;
  // For 1.0 this is floor((0 + 15) * 5 + 2.5) = 77, which lands in counter 79 after the shift by 2
  // below.
  const int k =
      static_cast<int>(std::floor((std::log10(v) - kMinExponent) * kBucketsPerDecade + 2.5));
  if (k < 0) return 0;
  if (k < kInRangeBuckets) return k + 2;
  return kCounters - 1;
}

void LogHistogram::Count(double x) {
  double& counter = counters_[BucketOf(x)];
  counter += 1;
  total_ += 1;
  if (counter > largest_) largest_ = counter;
}

std::string LogHistogram::Chart() const {
  std::string chart;
  const double top = largest_ / total_ + 0.02;
  for (int a = 0; a < 100; ++a) {
    const double level = 1 - a * 0.01;
    const double threshold = (99 - a) * 0.01;
    // With nothing counted, top is 0 / 0, a NaN. The negated comparison then skips each row,
    // leaving just the axis.
    if (!(level <= top)) continue;
    const bool labelled = a % 5 == 0;
    if (labelled) {
      char label[16];
      std::snprintf(label, sizeof(label), "%5.2g +", level);
      chart += label;
    } else {
      chart += "      |";
    }
    for (const double count : counters_) chart += count / total_ > threshold ? '#' : ' ';
    chart += labelled ? "+\n" : "|\n";
  }
  chart += "      +";
  for (int i = 0; i < kDecades + 1; ++i) chart += "----+";
  chart += "\n   -inf";
  for (int exponent = kMinExponent; exponent <= kMaxExponent; ++exponent) {
    char label[16];
    std::snprintf(label, sizeof(label), " %4d", exponent);
    chart += label;
  }
  chart += "  +inf \n";
  return chart;
}

void LogHistogram::Print() const { std::cerr << Chart() << std::flush; }

}  // namespace tamrik
