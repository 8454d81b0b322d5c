#include "neural/batch_cost_model.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

namespace tamrik {
namespace {

// How far one batch moves the mean of its size range: enough to follow a change of load (more
// threads on the same cores) within a few batches, little enough that one stall does not
// decide a search's batch sizes.
constexpr double kUpdateRate = 0.25;
// A size pays while it costs at most this much per position more than the best size: past it
// a larger batch gains little speed, and a search that gathers more leaves at once chooses
// them with older statistics and collides more often. A smaller margin lets the measurement
// noise of one stale size range decide.
constexpr double kPaysWithin = 1.2;

int RangeOf(int size) {
  return std::min(static_cast<int>(std::bit_width(static_cast<unsigned>(std::max(size, 1)))) - 1,
                  BatchCosts::kRanges - 1);
}

}  // namespace

double BatchCosts::PredictSeconds(int size) const {
  const double n = std::max(size, 1);
  double below_size = 0.0;
  double below_seconds = 0.0;
  bool have_below = false;
  double floor = 0.0;  // the running maximum that makes the times non-decreasing
  for (const Point& point : points) {
    if (point.size == 0.0) continue;
    const double seconds = std::max(point.seconds, floor);
    floor = seconds;
    if (n <= point.size) {
      if (!have_below) return seconds;
      return below_seconds +
             (seconds - below_seconds) * (n - below_size) / (point.size - below_size);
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
  double largest = 0.0;
  double chosen = 0.0;
  for (const Point& point : points) {
    if (point.size == 0.0 || point.size > cap) continue;
    largest = point.size;
    if (chosen == 0.0 && point.seconds / point.size <= kPaysWithin * best) chosen = point.size;
  }
  const double limit = chosen == largest ? 2.0 * chosen : chosen;
  return std::clamp(static_cast<int>(std::ceil(limit)), 1, cap);
}

void BatchCostModel::Record(int size, double seconds) {
  if (size < 1 || !(seconds >= 0.0) || !std::isfinite(seconds)) return;
  const std::lock_guard lock(mutex_);
  BatchCosts::Point& point = costs_.points[RangeOf(size)];
  if (point.size == 0.0) {
    point = {static_cast<double>(size), seconds};
  } else {
    point.size += (size - point.size) * kUpdateRate;
    point.seconds += (seconds - point.seconds) * kUpdateRate;
  }
  const double per_position = seconds / size;
  if (costs_.batches == 0 || per_position < costs_.lowest_position_seconds) {
    costs_.lowest_position_seconds = per_position;
  }
  ++costs_.batches;
}

BatchCosts BatchCostModel::Snapshot() const {
  const std::lock_guard lock(mutex_);
  return costs_;
}

}  // namespace tamrik
