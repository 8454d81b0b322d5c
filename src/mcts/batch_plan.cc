#include "mcts/batch_plan.h"

#include <algorithm>

namespace tamrik {
namespace {

// Batch times vary by half again when several threads share a core complex; the last
// milliseconds before the deadline are the answer's.
constexpr double kPredictionMargin = 1.5;
constexpr double kAnswerSeconds = 0.001;

}  // namespace

BatchPlan PlanBatch(const BatchCosts& costs, int minibatch_size, int max_prefetch,
                    std::optional<double> seconds_left, bool first_look) {
  BatchPlan plan{minibatch_size, max_prefetch};
  // Judged once for the backend's life: the search's shape does not change with one batch.
  const std::optional<double> price = costs.JudgedPositionSeconds();
  const bool judged = price.has_value();
  if (judged && *price < kCheapPositionSeconds) {
    // Left to the options; only the deadline below applies.
  } else if (first_look) {
    plan = {1, 0};
  } else if (judged) {
    plan.gather_limit = costs.SizeThatPays(minibatch_size);
    // Prefetched positions cost as much as the search's own and most are never visited; they
    // pay only where a fuller batch costs no more.
    if (plan.gather_limit < minibatch_size) plan.prefetch_limit = 0;
  }
  // Until something is measured, nothing can be predicted.
  if (!costs.Known()) return plan;
  if (seconds_left) {
    const int fits = costs.LargestSizeWithin((*seconds_left - kAnswerSeconds) / kPredictionMargin,
                                             std::max(minibatch_size, max_prefetch));
    plan.gather_limit = std::min(plan.gather_limit, fits);
    plan.prefetch_limit = std::min(plan.prefetch_limit, fits);
  }
  return plan;
}

}  // namespace tamrik
