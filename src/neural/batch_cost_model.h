// What a backend's batch evaluations cost, learnt from the batches it evaluated.
#pragma once

#include <array>
#include <cstdint>

#include "utils/spinning_mutex.h"

namespace tamrik {

// A snapshot of the measured costs, plain data: the mean size and time of the recent batches in
// each size range (ranges [1, 2), [2, 4), ... [1024, 2048)).
struct BatchCosts {
  struct Point {
    double size = 0.0;  // 0: no batch of this range was seen
    double seconds = 0.0;
  };
  static constexpr int kRanges = 11;

  std::array<Point, kRanges> points;
  int64_t batches = 0;
  // The cheapest position ever seen; preemption and contention only ever add time, so this
  // tells a backend's own price apart from a stall.
  double lowest_position_seconds = 0.0;

  bool Known() const { return batches > 0; }
  // An upper bound on the time of a batch of `size` (at least 1) positions, with Known(): the
  // measured times made non-decreasing in the size, joined by straight lines; below the
  // smallest size measured its time, above the largest one proportional to the size.
  double PredictSeconds(int size) const;
  // The largest size up to `cap` whose predicted time is within `seconds`; 0 when not even one
  // position fits. Known() only.
  int LargestSizeWithin(double seconds, int cap) const;
  // The smallest measured size whose time per position is within 20% of the best measured one,
  // at most `cap`. While the largest size measured is that size, a batch of twice the size is
  // allowed, so that the search keeps finding out whether larger batches pay. Known() only.
  int SizeThatPays(int cap) const;
};

class BatchCostModel {
 public:
  // One evaluation of `size` positions that took `seconds`; from any thread.
  void Record(int size, double seconds);
  BatchCosts Snapshot() const;

 private:
  mutable SpinningMutex mutex_;
  BatchCosts costs_;  // guarded by mutex_
};

}  // namespace tamrik
