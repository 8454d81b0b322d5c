#include "neural/batch_cost_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

namespace tamrik {
namespace {

// A size pays while it costs at most this much per position more than the best size: a
// larger batch then gains next to nothing, and a search that gathers more leaves at once
// chooses them with older statistics and collides more often. On a CPU the price falls ever
// more slowly with the size, and a wider margin gives up what a deep network's larger batches
// gain (5-10% for a 256x20 one on one core).
constexpr double kPaysWithin = 1.01;

int RangeOf(int size) {
  return std::min(static_cast<int>(std::bit_width(static_cast<unsigned>(std::max(size, 1)))) - 1,
                  BatchCosts::kRanges - 1);
}

// Ascending; for the few values of a window. (std::sort on them trips a false array-bounds
// warning of the compiler.)
void SortFew(double* values, int count) {
  for (int i = 1; i < count; ++i) {
    for (int j = i; j > 0 && values[j] < values[j - 1]; --j) std::swap(values[j], values[j - 1]);
  }
}

}  // namespace

std::optional<double> BatchCosts::JudgedPositionSeconds() const {
  if (first_prices_count < kJudgingBatches) return std::nullopt;
  std::array<double, kJudgingBatches> sorted = first_prices;
  SortFew(sorted.data(), kJudgingBatches);
  return sorted[kJudgingBatches / 2];
}

double BatchCosts::PredictSeconds(int size) const {
  const double n = std::max(size, 1);
  double below_size = 0.0;
  double below_seconds = 0.0;
  bool have_below = false;
  double floor = 0.0;  // the running maximum that makes the times non-decreasing
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& point = points[i];
    if (point.size == 0.0) continue;
    const double seconds = std::max(point.seconds, floor);
    floor = seconds;
    if (n <= point.size) {
      if (have_below) {
        return below_seconds +
               (seconds - below_seconds) * (n - below_size) / (point.size - below_size);
      }
      // Below the smallest size measured: on the line through it and the next one, which lies
      // above a time that grows ever more slowly with the size; at most its time, and at least
      // the same price per position.
      for (size_t j = i + 1; j < points.size(); ++j) {
        const Point& next = points[j];
        if (next.size == 0.0 || next.size <= point.size) continue;
        const double slope = (std::max(next.seconds, seconds) - seconds) / (next.size - point.size);
        return std::clamp(seconds - slope * (point.size - n), seconds * n / point.size, seconds);
      }
      return seconds;
    }
    below_size = point.size;
    below_seconds = seconds;
    have_below = true;
  }
  return below_seconds * n / below_size;
}

int BatchCosts::LargestSizeWithin(double seconds, int cap) const {
  if (!(seconds > 0.0) || cap < 1 || PredictSeconds(1) > seconds) return 0;
  // The prediction is non-decreasing in the size.
  int low = 1;
  int high = cap;
  while (low < high) {
    const int mid = low + (high - low + 1) / 2;
    if (PredictSeconds(mid) <= seconds) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

int BatchCosts::SizeThatPays(int cap) const {
  double best = INFINITY;
  for (const Point& point : points) {
    if (point.size > 0.0 && point.size <= cap) best = std::min(best, point.seconds / point.size);
  }
  if (!std::isfinite(best)) return cap;
  double smallest = 0.0;
  double largest = 0.0;
  double chosen = 0.0;
  for (const Point& point : points) {
    if (point.size == 0.0 || point.size > cap) continue;
    if (smallest == 0.0) smallest = point.size;
    largest = point.size;
    if (chosen == 0.0 && point.seconds / point.size <= kPaysWithin * best) chosen = point.size;
  }
  // At either end of what was measured the search keeps finding out: whether larger batches
  // pay, and whether smaller ones (which a young tree's first batches may never have formed)
  // cost no more.
  const double limit = chosen == largest ? 2.0 * chosen : chosen == smallest ? chosen / 2 : chosen;
  return std::clamp(static_cast<int>(std::ceil(limit)), 1, cap);
}

void BatchCostModel::Record(int size, double seconds) {
  if (size < 1 || !(seconds >= 0.0) || !std::isfinite(seconds)) return;
  const std::lock_guard lock(mutex_);
  ++costs_.batches;
  if (costs_.batches == 1) {
    first_ = Sample{static_cast<double>(size), seconds, 0};
  } else {
    first_.reset();
    ++measured_;
    Window& window = windows_[RangeOf(size)];
    window.samples[window.next] = {static_cast<double>(size), seconds, measured_};
    window.next = (window.next + 1) % kWindow;
    window.count = std::min(window.count + 1, kWindow);
    if (costs_.first_prices_count < BatchCosts::kJudgingBatches) {
      costs_.first_prices[costs_.first_prices_count++] = seconds / size;
    }
  }
  UpdatePoints();
}

void BatchCostModel::UpdatePoints() {
  struct Estimate {
    BatchCosts::Point point;
    bool trusted = false;
    bool stale = false;
  };
  std::array<Estimate, BatchCosts::kRanges> estimates{};
  if (first_) {
    estimates[RangeOf(static_cast<int>(first_->size))] = {{first_->size, first_->seconds}};
  }
  for (int r = 0; r < BatchCosts::kRanges; ++r) {
    const Window& window = windows_[r];
    std::array<double, kWindow> prices{};
    double size_sum = 0.0;
    int64_t newest = 0;
    int n = 0;
    for (int i = 0; i < window.count; ++i) {
      const Sample& sample = window.samples[i];
      if (sample.batch <= measured_ - kForgetBatches) continue;
      prices[n++] = sample.seconds / sample.size;
      size_sum += sample.size;
      newest = std::max(newest, sample.batch);
    }
    if (n == 0) continue;
    SortFew(prices.data(), n);
    // The upper quartile: one stall among the last batches is passed over, while a core shared
    // with another program, which slows every other batch or so, still shows.
    const double size = size_sum / n;
    const bool fresh = newest > measured_ - kFreshBatches;
    estimates[r] = {{size, prices[(3 * (n - 1)) / 4] * size}, n >= 2 && fresh, !fresh};
  }
  // Made non-decreasing in the size. The ranges measured more than once and lately set the
  // floor; any other lies between its neighbours that are, so that a lone stall cannot make
  // every larger batch look too slow, nor an old measurement a batch look faster than a larger
  // one costs now.
  std::array<double, BatchCosts::kRanges> ceiling{};
  double above = INFINITY;
  for (int r = BatchCosts::kRanges - 1; r >= 0; --r) {
    ceiling[r] = above;
    if (estimates[r].trusted) above = estimates[r].point.seconds;
  }
  double floor = 0.0;
  for (int r = 0; r < BatchCosts::kRanges; ++r) {
    Estimate& estimate = estimates[r];
    if (estimate.point.size == 0.0) continue;
    // Above every range measured lately, the time proportional to the size is the bound.
    if (estimate.stale && ceiling[r] == INFINITY) {
      estimate.point = {};
      continue;
    }
    double& seconds = estimate.point.seconds;
    seconds = estimate.trusted ? std::max(seconds, floor)
                               : std::clamp(seconds, floor, std::max(floor, ceiling[r]));
    floor = seconds;
  }
  for (int r = 0; r < BatchCosts::kRanges; ++r) costs_.points[r] = estimates[r].point;
}

BatchCosts BatchCostModel::Snapshot() const {
  const std::lock_guard lock(mutex_);
  return costs_;
}

}  // namespace tamrik
