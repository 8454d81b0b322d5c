// Test helper: the measured costs of a list of (size, seconds) batches.
#pragma once

#include <initializer_list>
#include <utility>

#include "neural/batch_cost_model.h"

namespace tamrik {

// A backend's costs after its first batch (a start-up of a second, which the next batch makes
// it forget) and then the list of batches `rounds` times over. By default every range is
// measured often enough to be trusted, and the backend's kind is judged.
inline BatchCosts CostsOf(std::initializer_list<std::pair<int, double>> batches,
                          int rounds = BatchCosts::kJudgingBatches) {
  BatchCostModel model;
  model.Record(1, 1.0);
  for (int round = 0; round < rounds; ++round) {
    for (const auto& [size, seconds] : batches) model.Record(size, seconds);
  }
  return model.Snapshot();
}

}  // namespace tamrik
