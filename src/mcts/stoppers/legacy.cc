/*
 * Turns the clock of a go request into a deadline for one move by spreading the usable time over
 * the moves expected to remain. CreateStopper also draws on a pool of saved time, and the stopper
 * it returns settles that same pool when the search ends. Each plan therefore depends on how
 * earlier searches ended, and SearchEnded has to run before the next plan is made.
 */
#include "mcts/stoppers/legacy.h"

#include <algorithm>

#include "utils/logging.h"
#include "utils/numeric.h"

namespace tamrik {

LegacyTimeManager::LegacyTimeManager(int64_t move_overhead_ms, const OptionsDict& parameters)
    : move_overhead_ms_(move_overhead_ms),
      slowmover_(ReadTimeParameter(parameters, "slowmover", 1.0f, ParameterBound::kFinite)),
      midpoint_move_(
          ReadTimeParameter(parameters, "midpoint-move", 51.5f, ParameterBound::kPositive)),
      steepness_(ReadTimeParameter(parameters, "steepness", 7.0f, ParameterBound::kPositive)),
      immediate_use_(
          ReadTimeParameter(parameters, "immediate-use", 1.0f, ParameterBound::kFinite)) {}

std::unique_ptr<SearchStopper> LegacyTimeManager::CreateStopper(const GoRequest& request,
                                                                const TreeSummary& tree) {
  if (request.infinite || request.ponder) return nullptr;
  const std::optional<OwnClock> clock = OwnClockOf(request, tree.black_to_move);
  if (!clock) return nullptr;

  float moves = EstimateMovesLeft(tree.game_ply, midpoint_move_, steepness_);
  if (request.movestogo && *request.movestogo > 0) {
    moves = std::min(moves, static_cast<float>(*request.movestogo));
  }
  // The increment counts for all moves but one. With 30 moves, 60000 ms left, a 1000 ms increment
  // and 200 ms overhead, the total is 29000 + 60000 - 200 = 88800 ms.
  float total = (moves - 1.0f) * static_cast<float>(clock->increment_ms) +
                static_cast<float>(clock->time_ms) - static_cast<float>(move_overhead_ms_);
  if (!(total > 0.0f)) total = 0.0f;

  int32_t squander = 0;
  // The part spent now leaves both the pool and the total, so it is not also spread over later
  // moves. A pool in debt is left alone here.
  if (spare_time_pool_ms_ > 0) {
    squander =
        SaturatingTruncate<int32_t>(static_cast<float>(spare_time_pool_ms_) * immediate_use_);
    spare_time_pool_ms_ -= squander;
    total -= static_cast<float>(squander);
  }
  float budget = total / moves;
  // With slowmover 0.8 and a budget of 2000 ms, the scaled budget is 1600 and the pool gains 0.2 *
  // 1600 = 320. A factor above 1 draws from the pool instead, and applies only if the scaled
  // budget exceeds 200 ms.
  if (slowmover_ < 1.0f || slowmover_ * budget > 200.0f) {
    spare_time_pool_ms_ = SaturatingTruncate<int64_t>(
        static_cast<float>(spare_time_pool_ms_) - (slowmover_ - 1.0f) * (slowmover_ * budget),
        spare_time_pool_ms_);
    budget *= slowmover_;
  }
  LogMessage(__FILE__, 138) << "Budgeted time for the move: " << budget << "ms(+" << squander
                            << "ms to squander). Remaining time " << clock->time_ms << "ms(-"
                            << move_overhead_ms_ << "ms overhead)";
  // Never past the clock; a budget that is not a number (unreachable with checked parameters)
  // moves at once.
  const int64_t deadline =
      std::min(clock->time_ms - move_overhead_ms_,
               SaturatingTruncate<int64_t>(static_cast<float>(squander) + budget, 0));
  return MakeLegacyStopper(deadline, &spare_time_pool_ms_);
}

// With a deadline of 3000 ms, stopping at 2200 adds 800 to the pool and stopping at 3500 takes 500
// out.
void LegacyStopper::SearchEnded(const SearchProgress& progress) {
  *spare_time_pool_ms_ += deadline_ms() - progress.elapsed_ms;
}

std::unique_ptr<LegacyStopper> MakeLegacyStopper(int64_t deadline_ms, int64_t* spare_time_pool_ms) {
  return std::make_unique<LegacyStopper>(deadline_ms, spare_time_pool_ms);
}

}  // namespace tamrik
