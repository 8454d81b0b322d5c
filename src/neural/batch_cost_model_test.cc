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
  // Below the smallest size measured: on the line through the two smallest, at most the
  // smallest one's time and at least its price per position.
  const BatchCosts larger = CostsOf({{4, 2e-3}, {16, 5e-3}});
  EXPECT_NEAR(larger.PredictSeconds(1), 1.25e-3, 1e-12);
  EXPECT_NEAR(CostsOf({{4, 2e-3}, {16, 1.5e-3}}).PredictSeconds(1), 2e-3, 1e-12);
  EXPECT_NEAR(CostsOf({{4, 2e-3}, {16, 30e-3}}).PredictSeconds(1), 0.5e-3, 1e-12);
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
      // A CPU: 1.6 ms per batch and 1.6 ms per position. The largest size measured is still the
      // best: try twice as many.
      {"cpu", {{1, 3.2e-3}, {2, 4.8e-3}, {4, 8e-3}, {8, 14.4e-3}, {16, 27.2e-3}}, 256, 32},
      // Almost all of the price per position: from 4 on a position costs within 3% of the best,
      // and only 8 within 1%.
      {"per position", {{1, 1.8e-3}, {2, 3.4e-3}, {4, 6.6e-3}, {8, 13e-3}}, 256, 16},
      {"per position, 4 within 1%", {{1, 1.8e-3}, {2, 3.4e-3}, {4, 6.5e-3}, {8, 13e-3}}, 256, 4},
      // Only the smallest size measured so far, and it is the best: try twice as many.
      {"first batch", {{1, 1e-3}}, 256, 2},
      // An accelerator: the time hardly grows, so larger batches keep paying.
      {"flat", {{1, 5e-3}, {8, 5e-3}, {64, 5.1e-3}}, 256, 128},
      {"flat, capped", {{1, 5e-3}, {8, 5e-3}, {64, 5.1e-3}}, 100, 100},
      // Only sizes of 32 and more measured, all at one price: try half as many.
      {"flat price, young tree", {{32, 32e-3}, {64, 64e-3}}, 256, 16},
      {"flat price, odd size", {{35, 35e-3}, {64, 64e-3}}, 256, 18},
      // Sizes above the cap are not considered.
      {"above cap", {{1, 1e-3}, {256, 1e-3}}, 32, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(CostsOf(c.batches).SizeThatPays(c.cap), c.pays) << c.name;
}

// Steady costs like a 64x6 network's on one core, each range measured a window's worth.
void RecordSteady(BatchCostModel& model) {
  for (int i = 0; i < BatchCostModel::kWindow; ++i) {
    model.Record(1, 0.6e-3);
    model.Record(4, 1.4e-3);
    model.Record(16, 4.2e-3);
  }
}

TEST(BatchCostModelTest, NoSingleBatchMovesThePrediction) {
  struct Case {
    const char* name;
    bool before_steady;  // recorded as the backend's first batch
    int size;
    double seconds;
  };
  const Case cases[] = {
      // The first batch carries the backend's start-up.
      {"first batch, a start-up", true, 1, 0.1},
      {"stall", false, 1, 0.5},
      {"stall in a range not measured before", false, 2, 0.5},
      {"stall in the largest range", false, 16, 0.5},
      {"unusually fast", false, 16, 3.6e-3},
      {"unusually fast, small", false, 1, 0.3e-3},
  };
  const struct {
    int size;
    double seconds;
  } steady[] = {{1, 0.6e-3}, {4, 1.4e-3}, {16, 4.2e-3}, {64, 4 * 4.2e-3}};
  for (const Case& c : cases) {
    BatchCostModel model;
    if (c.before_steady) {
      model.Record(c.size, c.seconds);
      RecordSteady(model);
    } else {
      RecordSteady(model);
      model.Record(c.size, c.seconds);
    }
    const BatchCosts costs = model.Snapshot();
    for (const auto& s : steady) {
      EXPECT_NEAR(costs.PredictSeconds(s.size), s.seconds, 1e-12) << c.name << ", size " << s.size;
    }
    // A size between two measured ones, even the one that stalled, costs no more than the
    // larger one.
    EXPECT_LE(costs.PredictSeconds(2), 1.4e-3) << c.name;
    // 66 ms hold sixty positions and more at these prices.
    EXPECT_GE(costs.LargestSizeWithin(0.066, 256), 60) << c.name;
  }
}

TEST(BatchCostModelTest, BackendIsJudgedOnceOnItsFirstBatches) {
  BatchCostModel model;
  model.Record(1, 0.2);  // the start-up: no evidence of the price
  // 220 us a position, once 150: the median stays at the usual price.
  const double prices[] = {220e-6, 225e-6, 150e-6, 221e-6, 219e-6, 230e-6, 222e-6};
  for (const double price : prices) {
    EXPECT_FALSE(model.Snapshot().JudgedPositionSeconds().has_value());
    model.Record(10, 10 * price);
  }
  EXPECT_FALSE(model.Snapshot().JudgedPositionSeconds().has_value());
  model.Record(10, 10 * 218e-6);
  ASSERT_TRUE(model.Snapshot().JudgedPositionSeconds().has_value());
  EXPECT_NEAR(*model.Snapshot().JudgedPositionSeconds(), 221e-6, 1e-12);
  // Later batches, however fast, do not judge again.
  for (int i = 0; i < 100; ++i) model.Record(10, 10 * 1e-6);
  EXPECT_NEAR(*model.Snapshot().JudgedPositionSeconds(), 221e-6, 1e-12);
}

TEST(BatchCostModelTest, PredictionsFollowTheMachineAndForgetWhatIsNoLongerMeasured) {
  BatchCostModel model;
  RecordSteady(model);
  // The machine slows to half its speed: three batches show it.
  for (int i = 0; i < 3; ++i) model.Record(4, 2.8e-3);
  EXPECT_NEAR(model.Snapshot().PredictSeconds(4), 2.8e-3, 1e-12);
  // Only the middle range is measured from now on. A larger size is then predicted from it,
  // in proportion to the size; a smaller one keeps its last time while that is below the
  // middle range's, and is forgotten in the end.
  for (int64_t i = 0; i < BatchCostModel::kFreshBatches; ++i) model.Record(4, 2.8e-3);
  BatchCosts costs = model.Snapshot();
  EXPECT_NEAR(costs.PredictSeconds(1), 0.6e-3, 1e-12);
  EXPECT_NEAR(costs.PredictSeconds(16), 4 * 2.8e-3, 1e-12);
  for (int64_t i = 0; i < BatchCostModel::kForgetBatches; ++i) model.Record(4, 2.8e-3);
  costs = model.Snapshot();
  EXPECT_EQ(costs.points[0].size, 0.0);
  EXPECT_EQ(costs.points[4].size, 0.0);
  EXPECT_NEAR(costs.PredictSeconds(1), 2.8e-3, 1e-12);
}

TEST(BatchCostModelTest, WhatIsRecorded) {
  BatchCostModel model;
  // Ignored: nothing was evaluated, or the time is not a time.
  model.Record(0, 1.0);
  model.Record(3, -1.0);
  model.Record(3, 1.0 / 0.0);
  EXPECT_FALSE(model.Snapshot().Known());
  // The first batch alone is all there is to go by.
  model.Record(3, 0.5);
  EXPECT_TRUE(model.Snapshot().Known());
  EXPECT_NEAR(model.Snapshot().PredictSeconds(3), 0.5, 1e-12);
  // Sizes of one range share a point at their mean size.
  model.Record(5, 5e-6);
  model.Record(7, 7e-6);
  const BatchCosts costs = model.Snapshot();
  EXPECT_EQ(costs.batches, 3);
  EXPECT_EQ(costs.points[1].size, 0.0);
  EXPECT_NEAR(costs.points[2].size, 6.0, 1e-12);
  EXPECT_NEAR(costs.points[2].seconds, 6e-6, 1e-15);
  // Sizes past the last range share it.
  model.Record(5000, 1.0);
  EXPECT_EQ(model.Snapshot().points[BatchCosts::kRanges - 1].size, 5000.0);
}

}  // namespace
}  // namespace tamrik
