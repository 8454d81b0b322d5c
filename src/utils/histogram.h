// A count of magnitudes in logarithmic buckets, printed as a text chart.
#pragma once

#include <array>
#include <string>

namespace tamrik {

// Five buckets per decade from 1e-15 to 10, below-range values with zero in the first counter
// and above-range (and non-finite) values in the last.
class LogHistogram {
 public:
  static constexpr int kMinExponent = -15;
  static constexpr int kMaxExponent = 1;
  static constexpr int kBucketsPerDecade = 5;
  static constexpr int kDecades = kMaxExponent - kMinExponent + 1;
  static constexpr int kInRangeBuckets = kDecades * kBucketsPerDecade;
  static constexpr int kCounters = kInRangeBuckets + 4;

  // Counts |x|.
  void Count(double x);
  // Writes the chart to standard error.
  void Print() const;

  // The counter that |x| falls in.
  static int BucketOf(double x);
  double counter(int index) const { return counters_[index]; }
  std::string Chart() const;

 private:
  std::array<double, kCounters> counters_{};
  double total_ = 0;
  double largest_ = 0;
};

}  // namespace tamrik
