// The legacy time manager: a budget per move from the clock and the expected moves left, and a
// pool of the time that earlier moves left over.
#pragma once

#include <cstdint>
#include <memory>

#include "mcts/stoppers/timemgr.h"

namespace tamrik {

class LegacyTimeManager : public TimeManager {
 public:
  LegacyTimeManager(int64_t move_overhead_ms, const OptionsDict& parameters);
  using TimeManager::CreateStopper;
  std::unique_ptr<SearchStopper> CreateStopper(const GoRequest& request,
                                               const TreeSummary& tree) override;

  int64_t spare_time_pool_ms() const { return spare_time_pool_ms_; }

 private:
  const int64_t move_overhead_ms_;
  const float slowmover_;
  const float midpoint_move_;
  const float steepness_;
  const float immediate_use_;
  // Used by one search at a time: the engine makes no new stopper before the last search ended.
  int64_t spare_time_pool_ms_ = 0;
};

// A time limit that gives what is left of its deadline back to the pool when the search ends
// (or takes the overrun from it).
class LegacyStopper : public TimeLimitStopper {
 public:
  LegacyStopper(int64_t deadline_ms, int64_t* spare_time_pool_ms)
      : TimeLimitStopper(deadline_ms), spare_time_pool_ms_(spare_time_pool_ms) {}
  void SearchEnded(const SearchProgress& progress) override;

 private:
  int64_t* const spare_time_pool_ms_;  // the manager's, which outlives the search
};

std::unique_ptr<LegacyStopper> MakeLegacyStopper(int64_t deadline_ms, int64_t* spare_time_pool_ms);

}  // namespace tamrik
