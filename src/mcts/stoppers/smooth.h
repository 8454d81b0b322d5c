// The smooth time manager: budgets each move in nodes from smoothed estimates of the search
// speed, the share of the tree reused at the next move and the share of its time a move uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "mcts/stoppers/timemgr.h"

namespace tamrik {

using MovesLeftEstimator = std::function<float(const TreeSummary&)>;

// Reads "steepness" and "midpoint" from the sub-group "mle-legacy" if there is one, else from
// `parameters` itself.
MovesLeftEstimator MakeLegacyMovesLeftEstimator(const OptionsDict& parameters);

struct SmoothSettings {
  SmoothSettings(const OptionsDict& parameters, int64_t move_overhead_ms);

  int64_t move_overhead_ms;
  float initial_tree_reuse;
  float max_tree_reuse;
  float tree_reuse_update_rate;
  float speed_update_rate;
  float initial_time_use;
  float min_time_use;
  float time_use_update_rate;
  float max_move_budget;
  MovesLeftEstimator moves_left_estimator;
};

class SmoothTimeManager : public TimeManager {
 public:
  SmoothTimeManager(int64_t move_overhead_ms, const OptionsDict& parameters);
  using TimeManager::CreateStopper;
  std::unique_ptr<SearchStopper> CreateStopper(const GoRequest& request,
                                               const TreeSummary& tree) override;

  // A speed measurement of the running search; returns the new estimate.
  float UpdateNps(int64_t time_since_first_batch_ms, int64_t playouts);
  // The end of a search that had this manager's stopper.
  void RecordMoveEnd(int64_t move_time_ms, int64_t tree_visits);

  // The estimates, for tests and diagnostics.
  float speed() const;
  float time_use() const;
  float tree_reuse() const;

 private:
  void RecordTreeReuse(int64_t reused_visits);  // with mutex_ held

  const SmoothSettings settings_;
  mutable std::mutex mutex_;
  float tree_reuse_;               // guarded by mutex_
  float speed_ = 20000.0f;         // nodes per second; guarded by mutex_
  bool move_ended_ = false;        // guarded by mutex_
  float time_use_;                 // guarded by mutex_
  float average_move_time_ = 0;    // ms; guarded by mutex_
  float allocated_move_time_ = 0;  // ms; guarded by mutex_
  int64_t last_move_nodes_ = 0;    // guarded by mutex_
  int64_t last_speed_time_ = 0;    // ms since the first batch; guarded by mutex_
};

// Feeds the speed back to its manager at every question and the time used at the end.
class SmoothStopper : public TimeLimitStopper {
 public:
  SmoothStopper(int64_t deadline_ms, SmoothTimeManager* manager)
      : TimeLimitStopper(deadline_ms), manager_(manager) {}
  bool ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) override;
  void SearchEnded(const SearchProgress& progress) override;

 private:
  SmoothTimeManager* const manager_;  // outlives the search
};

std::unique_ptr<SmoothStopper> MakeSmoothStopper(float allocated_time_ms,
                                                 SmoothTimeManager* manager);

}  // namespace tamrik
