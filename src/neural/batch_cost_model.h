// What a backend's batch evaluations cost, learnt from the batches it evaluated.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "utils/spinning_mutex.h"

namespace tamrik {

// A snapshot of the measured costs, plain data: for each size range (ranges [1, 2), [2, 4), ...
// [1024, 2048)) what a batch of the range's mean size costs, from the recent batches.
struct BatchCosts {
  struct Point {
    double size = 0.0;  // 0: no recent batch of this range
    double seconds = 0.0;
  };
  static constexpr int kRanges = 11;
  // Batches, after the first, on which the backend's kind is judged.
  static constexpr int kJudgingBatches = 8;

  // Non-decreasing in the size: a range measured only once never raises the time of one that
  // was measured more often.
  std::array<Point, kRanges> points;
  // Every batch recorded, the first included.
  int64_t batches = 0;
  // The price per position of the batches after the first, in the order measured, up to
  // kJudgingBatches of them; fixed once all are there.
  std::array<double, kJudgingBatches> first_prices{};
  int first_prices_count = 0;

  bool Known() const { return batches > 0; }
  // Once kJudgingBatches batches after the first are measured: their median price per position,
  // which one unusual batch moves by no more than one rank and which never changes afterwards.
  std::optional<double> JudgedPositionSeconds() const;
  // An upper bound on the time of a batch of `size` (at least 1) positions, with Known(): the
  // points joined by straight lines and continued below the smallest size measured (never
  // above its time), above the largest one proportional to the size.
  double PredictSeconds(int size) const;
  // The largest size up to `cap` whose predicted time is within `seconds`; 0 when not even one
  // position fits. Known() only.
  int LargestSizeWithin(double seconds, int cap) const;
  // The smallest measured size whose time per position is within 1% of the best measured one,
  // at most `cap`. While the largest size measured is that size, a batch of twice
  // the size is allowed, so that the search keeps finding out whether larger batches pay;
  // while it is only the smallest, half the size, so that it finds out whether smaller ones
  // cost no more. Known() only.
  int SizeThatPays(int cap) const;
};

// From any thread. The first batch of a backend carries its start-up (memory, library
// threads, code generation), so it stands for the backend only until a second one is measured.
// Each range keeps its last few batches and takes a high quantile of their prices, so that a
// stall or an unusually fast batch moves it by one rank while a slower machine shows within a
// few batches. A range that no batch of the last kFreshBatches fell into no longer bounds the
// others, only they it, and after kForgetBatches it is forgotten: no old measurement outlives a
// change of the machine's load.
class BatchCostModel {
 public:
  static constexpr int kWindow = 8;
  static constexpr int64_t kFreshBatches = 64;
  static constexpr int64_t kForgetBatches = 256;

  // One evaluation of `size` positions that took `seconds`.
  void Record(int size, double seconds);
  BatchCosts Snapshot() const;

 private:
  struct Sample {
    double size = 0.0;
    double seconds = 0.0;
    int64_t batch = 0;  // the batch's number, counted from 1 after the first
  };
  struct Window {
    std::array<Sample, kWindow> samples;
    int count = 0;
    int next = 0;
  };

  void UpdatePoints();

  mutable SpinningMutex mutex_;
  // All guarded by mutex_.
  BatchCosts costs_;
  std::optional<Sample> first_;
  std::array<Window, BatchCosts::kRanges> windows_;
  int64_t measured_ = 0;  // batches after the first
};

}  // namespace tamrik
