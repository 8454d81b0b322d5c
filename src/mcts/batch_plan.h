// How large a worker's next batch may grow: from what the backend's batches cost and the time
// left before the search's deadline.
#pragma once

#include <optional>

#include "neural/batch_cost_model.h"

namespace tamrik {

struct BatchPlan {
  // Positions for the backend; 0 when not even one can be evaluated before the deadline.
  int gather_limit = 0;
  // The top-up with prefetched positions fills the backend's inputs up to this many.
  int prefetch_limit = 0;
};

// A backend whose price per position, judged once on its first batches, is below this is
// about as fast as the search's own work per visit: large batches and prefetching then cost
// next to nothing, and it is left to the options. The random backend costs a microsecond or
// two a position in both builds (once 55 in the 32-bit one, twice that under load); the
// smallest network we play with (64x6) costs 210-250 on one core, and only load adds to that.
// The threshold lies between the two, so that neither side's noise can cross it.
constexpr double kCheapPositionSeconds = 150e-6;

// The options' sizes, except that a backend whose price grows with the batch gathers only up
// to the size that pays and prefetches only when even the full batch still pays, and that no
// batch is planned whose predicted time (with a margin) does not fit in `seconds_left`. A
// `first_look` batch, gathered before the stoppers could be asked (a fresh tree), holds one
// position unless the backend is known to be cheap: the search learns its deadline only after
// its first visit.
BatchPlan PlanBatch(const BatchCosts& costs, int minibatch_size, int max_prefetch,
                    std::optional<double> seconds_left, bool first_look);

}  // namespace tamrik
