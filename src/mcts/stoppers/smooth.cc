/*
 * Plans each move in nodes and converts the plan to milliseconds with a measured search speed. The
 * work forms a loop: CreateStopper makes a time limit, its stopper reports speed during the search
 * through UpdateNps and the end through RecordMoveEnd, and the next CreateStopper first learns how
 * much of the tree survived. These calls share the manager's estimates under one mutex, and they
 * rely on this order, because each reads values that the previous one left.
 */
#include "mcts/stoppers/smooth.h"

#include <algorithm>
#include <cmath>
#include <iomanip>

#include "utils/logging.h"
#include "utils/numeric.h"

namespace tamrik {
namespace {

// The estimate moved toward the observation `x`; `weight` is the observation's duration in
// units of the update rate (0 keeps the estimate, a large weight takes `x`). A result that is
// not finite keeps the estimate: one bad observation must not poison the rest of the game.
float ExponentialUpdate(float estimate, float x, float weight) {
  // The distance to the observation halves for each unit of weight: from 20000 toward 30000,
  // weight 1 gives 25000 and weight 2 gives 27500.
  const float updated = x - (x - estimate) * std::pow(0.5f, weight);
  return std::isfinite(updated) ? updated : estimate;
}

// Every number of these log lines in fixed notation with six decimals.
class SmoothLog : public LogMessage {
 public:
  explicit SmoothLog(int line) : LogMessage(__FILE__, line) {
    *this << std::fixed << std::setprecision(6);
  }
};

}  // namespace

MovesLeftEstimator MakeLegacyMovesLeftEstimator(const OptionsDict& parameters) {
  const OptionsDict& group = parameters.ContainsSubdictionary("mle-legacy")
                                 ? parameters.FindSubdictionary("mle-legacy")
                                 : parameters;
  const float steepness = ReadTimeParameter(group, "steepness", 7.0f, ParameterBound::kPositive);
  const float midpoint = ReadTimeParameter(group, "midpoint", 51.5f, ParameterBound::kPositive);
  // Captures the two numbers by value, so the estimator does not depend on the options after this
  // function returns.
  return [midpoint, steepness](const TreeSummary& tree) {
    return EstimateMovesLeft(tree.game_ply, midpoint, steepness);
  };
}

// The bounds protect later divisions: a reuse below one keeps 1 - tree_reuse_ above zero, and
// positive rates and time use serve as divisors.
SmoothSettings::SmoothSettings(const OptionsDict& parameters, int64_t move_overhead_ms)
    : move_overhead_ms(move_overhead_ms),
      initial_tree_reuse(
          ReadTimeParameter(parameters, "init-tree-reuse", 0.5f, ParameterBound::kBelowOne)),
      max_tree_reuse(
          ReadTimeParameter(parameters, "max-tree-reuse", 0.8f, ParameterBound::kBelowOne)),
      tree_reuse_update_rate(
          ReadTimeParameter(parameters, "tree-reuse-update-rate", 3.0f, ParameterBound::kPositive)),
      speed_update_rate(
          ReadTimeParameter(parameters, "nps-update-rate", 5.0f, ParameterBound::kPositive)),
      initial_time_use(
          ReadTimeParameter(parameters, "init-timeuse", 0.5f, ParameterBound::kPositive)),
      min_time_use(ReadTimeParameter(parameters, "min-timeuse", 0.2f, ParameterBound::kPositive)),
      time_use_update_rate(
          ReadTimeParameter(parameters, "timeuse-update-rate", 3.0f, ParameterBound::kPositive)),
      max_move_budget(
          ReadTimeParameter(parameters, "max-move-budget", 0.3f, ParameterBound::kFinite)),
      moves_left_estimator(MakeLegacyMovesLeftEstimator(parameters)) {}

// The estimates start from settings_, which works because settings_ is declared before them and so
// is initialized first.
SmoothTimeManager::SmoothTimeManager(int64_t move_overhead_ms, const OptionsDict& parameters)
    : settings_(parameters, move_overhead_ms),
      tree_reuse_(settings_.initial_tree_reuse),
      time_use_(settings_.initial_time_use) {}

std::unique_ptr<SearchStopper> SmoothTimeManager::CreateStopper(const GoRequest& request,
                                                                const TreeSummary& tree) {
  if (request.infinite || request.ponder) return nullptr;
  const std::optional<OwnClock> clock = OwnClockOf(request, tree.black_to_move);
  if (!clock) return nullptr;

  const std::lock_guard lock(mutex_);
  const int64_t reused = tree.head_visits;
  // Must run before the lines below overwrite the average move time and the last speed time, which
  // still describe the previous move. The test for nonzero nodes also protects the division in
  // RecordTreeReuse.
  if (last_move_nodes_ != 0 && last_speed_time_ != 0 && average_move_time_ >= 0.0f) {
    RecordTreeReuse(reused);
  }
  // The new search measures time from its own first batch, so the old mark would distort the first
  // interval. Zero also keeps a second call without a search in between from recording the reuse
  // twice.
  last_speed_time_ = 0;

  float moves = settings_.moves_left_estimator(tree);
  if (request.movestogo && *request.movestogo > 0) {
    moves = std::min(moves, static_cast<float>(*request.movestogo));
  }
  float total = (moves - 1.0f) * static_cast<float>(clock->increment_ms) +
                static_cast<float>(clock->time_ms) - static_cast<float>(settings_.move_overhead_ms);
  if (!(total > 0.0f)) total = 0.0f;

  // For example, 88800 ms at 20000 nodes per second is 1776000 nodes, or 59200 fresh ones for each
  // of 30 moves. At a reuse of 0.5 the tree should reach 118400 nodes; if 50000 are already there,
  // 68400 are new and take 3420 ms.
  const float remaining_game_nodes = total * speed_ / 1000.0f;
  const float fresh_nodes = remaining_game_nodes / moves;
  average_move_time_ = total / moves;
  const float expected_total_nodes = fresh_nodes / (1.0f - tree_reuse_);
  const float new_nodes = expected_total_nodes - static_cast<float>(reused);
  const float expected_move_time = new_nodes / speed_ * 1000.0f;

  // Searches tend to use just a share of their allocation, so the expected time is divided by that
  // share: 3420 ms at a time use of 0.5 allocates 6840 ms.
  allocated_move_time_ = expected_move_time / time_use_;
  // Unreachable with checked parameters; were it NaN, moving at once is the safe answer.
  if (std::isnan(allocated_move_time_)) allocated_move_time_ = 0.0f;
  // This cap is a share of the whole clock, overhead included: 60000 ms at 0.3 allows at most
  // 18000 ms.
  const float budget_cap = static_cast<float>(clock->time_ms) * settings_.max_move_budget;
  if (allocated_move_time_ > budget_cap) allocated_move_time_ = budget_cap;
  // Like the legacy manager, never plan past the clock less the overhead.
  const float clock_cap = static_cast<float>(clock->time_ms - settings_.move_overhead_ms);
  if (allocated_move_time_ > clock_cap) allocated_move_time_ = clock_cap;

  SmoothLog(256) << "allocated_move_time=" << allocated_move_time_
                 << "ms, expected_move_time=" << expected_move_time << "ms, timeuse=" << time_use_
                 << ", expected_total_nodes=" << expected_total_nodes << "(new=" << new_nodes
                 << " + reused=" << reused << "), avg_total_nodes_per_move=" << expected_total_nodes
                 << "(fresh=" << fresh_nodes << ", reuse_rate=" << tree_reuse_
                 << "), remaining_game_nodes=" << remaining_game_nodes
                 << ", remaining_moves=" << moves << ", total_remaining_ms=" << total
                 << ", nps=" << speed_;
  return MakeSmoothStopper(allocated_move_time_, this);
}

float SmoothTimeManager::UpdateNps(int64_t time_since_first_batch_ms, int64_t playouts) {
  const std::lock_guard lock(mutex_);
  const int64_t t = time_since_first_batch_ms;
  // Before the first batch there is no interval to divide by, so the old estimate stands.
  if (t <= 0) return speed_;
  const float x = static_cast<float>(playouts) * 1000.0f / static_cast<float>(t);
  float updated = x;
  // Until a first move has ended, the search's own average replaces the default speed outright.
  // Later measurements are blended by the time since the last one: 2500 ms at an update rate of 5
  // is weight 0.5, which moves the estimate about 29% of the way. Asking again at the same
  // millisecond has weight 0 and changes nothing.
  if (move_ended_ && t >= last_speed_time_) {
    updated = ExponentialUpdate(
        speed_, x,
        static_cast<float>(t - last_speed_time_) / 1000.0f / settings_.speed_update_rate);
  }
  // The speed divides the budget: a measurement without playouts must not make it 0.
  if (updated > 0.0f && std::isfinite(updated)) speed_ = updated;
  // Serves as the start of the next interval and, after the search, as the move's duration in
  // RecordTreeReuse.
  last_speed_time_ = t;
  return speed_;
}

void SmoothTimeManager::RecordMoveEnd(int64_t move_time_ms, int64_t tree_visits) {
  const std::lock_guard lock(mutex_);
  move_ended_ = true;
  const float m = static_cast<float>(move_time_ms);
  // A move as long as the average has weight 1 and one twice as long has weight 2, so long
  // searches teach more than short ones. With a time use update rate of 3, weight 1 moves the
  // estimate about 21% toward the ratio.
  const float weight = average_move_time_ > 0.0f ? m / average_move_time_ : 0.0f;
  // With no time allocated (a clock at or below the overhead) there is no ratio to learn from:
  // it would be infinite or NaN and poison the time use for the rest of the game.
  const bool allocated = allocated_move_time_ > 0.0f;
  const float ratio = allocated ? m / allocated_move_time_ : 0.0f;
  // Computed before time_use_ changes, so the log shows the expectation under which the move was
  // planned.
  const float expected = time_use_ * allocated_move_time_;
  if (allocated && std::isfinite(ratio)) {
    time_use_ = ExponentialUpdate(time_use_, ratio, weight / settings_.time_use_update_rate);
    // The floor limits the next division by time_use_: at 0.2 an allocation is at most five times
    // the expected move time.
    if (time_use_ < settings_.min_time_use) time_use_ = settings_.min_time_use;
  }
  last_move_nodes_ = tree_visits;
  SmoothLog(184) << "Updating endmove stats. actual_move_time=" << move_time_ms
                 << "ms, allocated_move_time=" << allocated_move_time_ << "ms (ratio=" << ratio
                 << "), expected_move_time=" << expected << "ms. New time_use=" << time_use_
                 << ", update_rate=" << weight << " (avg_move_time=" << average_move_time_
                 << "ms).";
}

// The observation is the share of the last tree still present: 40000 visits left of 100000 gives
// 0.4. The ceiling limits the plan that follows, since a reuse of 0.8 already expects a tree of
// five times the fresh nodes.
void SmoothTimeManager::RecordTreeReuse(int64_t reused_visits) {
  const float weight =
      average_move_time_ > 0.0f ? static_cast<float>(last_speed_time_) / average_move_time_ : 0.0f;
  const float x = static_cast<float>(reused_visits) / static_cast<float>(last_move_nodes_);
  tree_reuse_ = ExponentialUpdate(tree_reuse_, x, weight / settings_.tree_reuse_update_rate);
  if (tree_reuse_ > settings_.max_tree_reuse) tree_reuse_ = settings_.max_tree_reuse;
  SmoothLog(284) << "Updating tree reuse. last_move_nodes=" << last_move_nodes_
                 << ", this_move_nodes=" << reused_visits << " (tree_reuse=" << x
                 << "). avg_tree_reuse=" << tree_reuse_ << ", update_rate=" << weight
                 << " (avg_move_time=" << average_move_time_
                 << "ms, actual_move_time=" << last_speed_time_ << "ms)";
}

float SmoothTimeManager::speed() const {
  const std::lock_guard lock(mutex_);
  return speed_;
}
float SmoothTimeManager::time_use() const {
  const std::lock_guard lock(mutex_);
  return time_use_;
}
float SmoothTimeManager::tree_reuse() const {
  const std::lock_guard lock(mutex_);
  return tree_reuse_;
}

// Reports the speed before asking about the time, so the estimates carry a fresh value even when
// the limit is reached. The new speed affects the next plan and not the deadline of this search.
bool SmoothStopper::ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) {
  estimates->speed = manager_->UpdateNps(progress.time_since_first_batch_ms, progress.playouts);
  return TimeLimitStopper::ReachedLimit(progress, estimates);
}

// Passes the full elapsed time, not the time since the first batch, because it is compared with
// the allocation.
void SmoothStopper::SearchEnded(const SearchProgress& progress) {
  manager_->RecordMoveEnd(progress.elapsed_ms, progress.tree_visits);
}

// The deadline drops the fraction of a millisecond, while the manager keeps the unrounded
// allocation for its ratio.
std::unique_ptr<SmoothStopper> MakeSmoothStopper(float allocated_time_ms,
                                                 SmoothTimeManager* manager) {
  // The allocation is capped by the clock, so only a clock beyond 64 bits could saturate.
  return std::make_unique<SmoothStopper>(SaturatingTruncate<int64_t>(allocated_time_ms), manager);
}

}  // namespace tamrik
