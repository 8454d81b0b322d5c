#include "neural/batch_cost_model.h"

#include <gtest/gtest.h>

#include "neural/batch_cost_model_testing.h"

namespace tamrik {
namespace {

TEST(BatchCostModelTest, PredictionIsAnUpperBoundOfTheMeasuredTimes) {
  // Measured: 1 -> 1 ms, 4 -> 2 ms, 16 -> 1.5 ms (a noisy dip below the smaller size).
  const BatchCosts costs = CostsOf({{1, 1e-3}, {4, 2e-3}, {16, 1.5e-3}});
  ASSERT_TRUE(costs.Known());
  const struct {
    int size;
    double seconds;
  } cases[] = {
      {0, 1e-3},             // sizes below 1 count as 1
      {1, 1e-3},             //
      {2, 1e-3 + 1e-3 / 3},  // between two sizes: on the line joining them
      {4, 2e-3},             //
      {10, 2e-3},            // the dip does not lower a larger size's time below a smaller one's
      {32, 4e-3},            // past the largest size: proportional to it
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(costs.PredictSeconds(c.size), c.seconds, 1e-12) << "size " << c.size;
  }
  EXPECT_FALSE(BatchCosts().Known());
}

TEST(BatchCostModelTest, LargestSizeWithinATime) {
  const BatchCosts costs = CostsOf({{1, 1e-3}, {8, 8e-3}});
  EXPECT_EQ(costs.LargestSizeWithin(5e-3, 256), 5);
  EXPECT_EQ(costs.LargestSizeWithin(1.0, 256), 256);
  EXPECT_EQ(costs.LargestSizeWithin(1.0, 10), 10);
  EXPECT_EQ(costs.LargestSizeWithin(0.9e-3, 256), 0);
  EXPECT_EQ(costs.LargestSizeWithin(-1.0, 256), 0);
}

TEST(BatchCostModelTest, SizeThatPaysFollowsThePricePerPosition) {
  struct Case {
    const char* name;
    std::initializer_list<std::pair<int, double>> batches;
    int cap;
    int pays;
  };
  const Case cases[] = {
      // A CPU: 1.6 ms per batch and 1.6 ms per position; from 4 on a position costs within 20%
      // of the best.
      {"cpu", {{1, 3.2e-3}, {2, 4.8e-3}, {4, 8e-3}, {8, 14.4e-3}, {16, 27.2e-3}}, 256, 4},
      // Almost all of the price per position: batching gains too little to wait for.
      {"per position", {{1, 1.8e-3}, {2, 3.4e-3}, {4, 6.6e-3}, {8, 13e-3}}, 256, 1},
      // Only the smallest size measured so far, and it is the best: try twice as many.
      {"first batch", {{1, 1e-3}}, 256, 2},
      // An accelerator: the time hardly grows, so larger batches keep paying.
      {"flat", {{1, 5e-3}, {8, 5e-3}, {64, 5.1e-3}}, 256, 128},
      {"flat, capped", {{1, 5e-3}, {8, 5e-3}, {64, 5.1e-3}}, 100, 100},
      // Sizes above the cap are not considered.
      {"above cap", {{1, 1e-3}, {256, 1e-3}}, 32, 2},
  };
  for (const Case& c : cases) {
    BatchCostModel model;
    for (const auto& [size, seconds] : c.batches) model.Record(size, seconds);
    EXPECT_EQ(model.Snapshot().SizeThatPays(c.cap), c.pays) << c.name;
  }
}

TEST(BatchCostModelTest, RecentBatchesMoveTheMeansAndStallsDoNotHideThePrice) {
  BatchCostModel model;
  model.Record(1, 0.1);  // a stall
  model.Record(1, 1e-6);
  model.Record(5, 5e-6);  // same range as 4..7
  model.Record(7, 7e-6);
  // Ignored: nothing was evaluated, or the time is not a time.
  model.Record(0, 1.0);
  model.Record(3, -1.0);
  model.Record(3, 1.0 / 0.0);
  const BatchCosts costs = model.Snapshot();
  EXPECT_EQ(costs.batches, 4);
  EXPECT_NEAR(costs.lowest_position_seconds, 1e-6, 1e-15);
  // Each batch moves its range's mean a quarter of the way.
  EXPECT_NEAR(costs.points[0].seconds, 0.1 + (1e-6 - 0.1) * 0.25, 1e-12);
  EXPECT_NEAR(costs.points[2].size, 5.5, 1e-12);
  EXPECT_NEAR(costs.points[2].seconds, 5.5e-6, 1e-15);
  // Sizes past the last range share it.
  model.Record(5000, 1.0);
  EXPECT_EQ(model.Snapshot().points[BatchCosts::kRanges - 1].size, 5000.0);
}

}  // namespace
}  // namespace tamrik
