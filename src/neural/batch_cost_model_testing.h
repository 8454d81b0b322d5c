// Test helper: the measured costs of a list of (size, seconds) batches.
#pragma once

#include <initializer_list>
#include <utility>

#include "neural/batch_cost_model.h"

namespace tamrik {

inline BatchCosts CostsOf(std::initializer_list<std::pair<int, double>> batches) {
  BatchCostModel model;
  for (const auto& [size, seconds] : batches) model.Record(size, seconds);
  return model.Snapshot();
}

}  // namespace tamrik
