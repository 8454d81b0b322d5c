#include "mcts/batch_plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "mcts/search_testing.h"
#include "neural/batch_cost_model_testing.h"

namespace tamrik {
namespace {

using std::chrono::milliseconds;

TEST(PlanBatchTest, SizesFromCostsAndDeadline) {
  // 1 ms per position: a CPU's price, with nothing gained by batching.
  const BatchCosts cpu = CostsOf({{1, 1e-3}, {2, 2e-3}, {4, 4e-3}});
  struct Case {
    const char* name;
    BatchCosts costs;
    std::optional<double> seconds_left;
    bool first_look;
    int gather;
    int prefetch;
  };
  const Case cases[] = {
      {"nothing measured", BatchCosts(), 0.001, false, 256, 32},
      // About 1 us per position, even with a stall among the measurements: the options rule.
      {"cheap", CostsOf({{1, 0.1}, {1, 1e-6}, {2, 2e-6}}), std::nullopt, false, 256, 32},
      // The random backend of the 32-bit build, measured: about 55 us a position, up to twice
      // that under load. Judged costly, its batch sizes would follow the machine's load.
      {"cheap, 32-bit", CostsOf({{1, 110e-6}, {20, 20 * 110e-6}, {32, 32 * 60e-6}}), std::nullopt,
       false, 256, 32},
      {"costly, not yet judged", CostsOf({{1, 1e-3}, {2, 2e-3}}, 1), std::nullopt, false, 256, 32},
      // About 220 us a position, once 140: one fast batch does not make a network cheap.
      {"costly, one fast batch",
       CostsOf({{8, 8 * 220e-6}, {8, 8 * 221e-6}, {8, 8 * 140e-6}, {8, 8 * 222e-6}}, 2),
       std::nullopt, false, 16, 0},
      // The smallest network played on one core: about 400 us a position.
      {"costly, 64x6", CostsOf({{1, 400e-6}, {2, 800e-6}, {4, 1600e-6}}), std::nullopt, false, 1,
       0},
      {"costly", cpu, std::nullopt, false, 1, 0},
      // Larger batches still pay up to the full one: prefetching costs nothing there.
      {"accelerator", CostsOf({{1, 5e-3}, {64, 5e-3}, {200, 5e-3}}), std::nullopt, false, 256, 32},
      // (16.5 ms less the answer's 1 ms) / 1.5 leaves 10.3 ms: ten positions.
      {"deadline", CostsOf({{1, 1e-3}, {2, 2e-3}}, 1), 0.0165, false, 10, 10},
      {"deadline, costly", cpu, 0.0165, false, 1, 0},
      {"no time for one", cpu, 0.002, false, 0, 0},
      {"past the deadline", cpu, -0.5, false, 0, 0},
      {"deadline, cheap", CostsOf({{1, 1e-6}, {2, 2e-6}, {4, 4e-6}}), 0.1, false, 256, 32},
      // Before the stoppers were asked the deadline is unknown: one position, unless cheap.
      {"first look", BatchCosts(), std::nullopt, true, 1, 0},
      {"first look, costly", cpu, std::nullopt, true, 1, 0},
      {"first look, cheap", CostsOf({{1, 1e-6}, {2, 2e-6}, {4, 4e-6}}), std::nullopt, true, 256,
       32},
  };
  for (const Case& c : cases) {
    const BatchPlan plan = PlanBatch(c.costs, 256, 32, c.seconds_left, c.first_look);
    EXPECT_EQ(plan.gather_limit, c.gather) << c.name;
    EXPECT_EQ(plan.prefetch_limit, c.prefetch) << c.name;
  }
}

// The random backend's results at a price: each evaluation first sleeps for itself and its
// positions.
class CostlyNetwork : public Network {
 public:
  struct Batch {
    Search::Clock::time_point start;
    int size;
  };

  CostlyNetwork(std::unique_ptr<Network> inner, milliseconds per_position, milliseconds per_batch)
      : inner_(std::move(inner)), per_position_(per_position), per_batch_(per_batch) {}
  const NetworkIoFormat& IoFormat() const override { return inner_->IoFormat(); }
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<Computation>(this, inner_->CreateComputation());
  }
  std::vector<Batch> Batches() const {
    std::lock_guard lock(mutex_);
    return batches_;
  }
  milliseconds per_position() const { return per_position_; }

 private:
  class Computation : public ForwardingComputation {
   public:
    Computation(CostlyNetwork* network, std::unique_ptr<NetworkComputation> inner)
        : ForwardingComputation(std::move(inner)), network_(network) {}
    void Evaluate() override {
      {
        std::lock_guard lock(network_->mutex_);
        network_->batches_.push_back({Search::Clock::now(), InputCount()});
      }
      std::this_thread::sleep_for(network_->per_batch_ + network_->per_position_ * InputCount());
      ForwardingComputation::Evaluate();
    }

   private:
    CostlyNetwork* const network_;
  };

  const std::unique_ptr<Network> inner_;
  const milliseconds per_position_;
  const milliseconds per_batch_;
  mutable std::mutex mutex_;
  std::vector<Batch> batches_;  // guarded by mutex_
};

class CostlySearchTest : public SearchTest {
 protected:
  CostlyNetwork* UsePrice(milliseconds per_position, milliseconds per_batch = milliseconds(0)) {
    auto costly = std::make_unique<CostlyNetwork>(std::move(network_), per_position, per_batch);
    CostlyNetwork* const result = costly.get();
    network_ = std::move(costly);
    return result;
  }
  void RunToTheEnd(std::unique_ptr<SearchStopper> stopper, int threads) {
    auto search = MakeSearch(std::move(stopper));
    search->LaunchThreads(threads);
    ASSERT_TRUE(recorder_.WaitForBestMove(milliseconds(20000)));
    search->JoinThreads();
  }
};

// The largest batch that a search of 300 visits sends after the backend's price is judged.
int LargestJudgedBatch(const CostlyNetwork& network) {
  const std::vector<CostlyNetwork::Batch> batches = network.Batches();
  // The first batch and those the backend is judged on.
  const size_t judged = BatchCosts::kJudgingBatches + 1;
  EXPECT_GT(batches.size(), judged);
  int largest = 0;
  for (size_t i = judged; i < batches.size(); ++i) {
    largest = std::max(largest, batches[i].size);
  }
  return largest;
}

TEST_F(CostlySearchTest, CheapBackendKeepsFullBatchesAndPrefetch) {
  const CostlyNetwork* network = UsePrice(milliseconds(0));
  RunToTheEnd(std::make_unique<VisitsStopper>(300), 1);
  EXPECT_GE(LargestJudgedBatch(*network), 32);
}

TEST_F(CostlySearchTest, CostlyBackendGathersWhatPaysAndDoesNotPrefetch) {
  // At 1 ms per position little is gained by batching: once the price is known no batch is
  // gathered to the minibatch's 256, and so none is topped up by the prefetch. (A sleep
  // overshoots by a time of its own per batch, longer under the sanitizers, so batches of a
  // few dozen may pay within 1%.)
  const CostlyNetwork* network = UsePrice(milliseconds(1));
  RunToTheEnd(std::make_unique<VisitsStopper>(300), 1);
  EXPECT_LT(LargestJudgedBatch(*network), 128);
  EXPECT_TRUE(TreeInvariantsHold(tree_.head()));
}

TEST_F(CostlySearchTest, NoBatchEndsAfterTheDeadline) {
  const CostlyNetwork* network = UsePrice(milliseconds(2));
  constexpr int64_t kDeadlineMs = 150;
  const Search::Clock::time_point start = Search::Clock::now();
  RunToTheEnd(std::make_unique<TimeLimitStopper>(kDeadlineMs), 2);
  EXPECT_EQ(recorder_.BestMoves().size(), 1u);
  const std::vector<CostlyNetwork::Batch> batches = network->Batches();
  ASSERT_FALSE(batches.empty());
  for (const CostlyNetwork::Batch& batch : batches) {
    // Planned from the measured times, which are never below the price.
    const auto end = batch.start + network->per_position() * batch.size;
    EXPECT_LE(end - start, milliseconds(kDeadlineMs)) << "batch of " << batch.size;
  }
  EXPECT_TRUE(TreeInvariantsHold(tree_.head()));
}

TEST_F(CostlySearchTest, KeptTreeAnswersBeforeAnyBatchWhenTheTimeIsUp) {
  const CostlyNetwork* network = UsePrice(milliseconds(1));
  RunToTheEnd(std::make_unique<VisitsStopper>(40), 1);
  const size_t first_batches = network->Batches().size();
  ASSERT_EQ(recorder_.BestMoves().size(), 1u);
  // The next "go" on the same tree, with no time at all (a clock at the move overhead).
  RunToTheEnd(std::make_unique<TimeLimitStopper>(0), 2);
  EXPECT_EQ(recorder_.BestMoves().size(), 2u);
  EXPECT_EQ(network->Batches().size(), first_batches);
  EXPECT_TRUE(TreeInvariantsHold(tree_.head()));
}

// Gives the search a deadline and never stops it: only the search's own finding that no batch
// fits before the deadline can end it.
class DeadlineOnlyStopper : public SearchStopper {
 public:
  explicit DeadlineOnlyStopper(int64_t deadline_ms) : deadline_ms_(deadline_ms) {}
  bool ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) override {
    estimates->LowerRemainingTime(deadline_ms_ - progress.elapsed_ms);
    return false;
  }

 private:
  const int64_t deadline_ms_;
};

TEST_F(CostlySearchTest, SearchAnswersWhenNoBatchFitsBeforeTheDeadline) {
  UsePrice(milliseconds(20));
  for (const bool kept_tree : {false, true}) {
    SCOPED_TRACE(kept_tree ? "kept tree" : "fresh tree");
    const size_t answers = recorder_.BestMoves().size();
    auto search = MakeSearch(std::make_unique<DeadlineOnlyStopper>(200));
    search->LaunchThreads(2);
    // The limit turns a search that never ends into a failure.
    for (int i = 0; i < 20000 && recorder_.BestMoves().size() == answers; ++i) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_GT(recorder_.BestMoves().size(), answers);
    search->JoinThreads();
    EXPECT_EQ(recorder_.BestMoves().size(), answers + 1);
    EXPECT_TRUE(TreeInvariantsHold(tree_.head()));
  }
}

TEST_F(CostlySearchTest, FreshTreeLooksFirstWithOnePosition) {
  // A price that larger batches pay for: the search gathers them once it knows its deadline.
  const CostlyNetwork* network = UsePrice(milliseconds(1), milliseconds(20));
  RunToTheEnd(std::make_unique<VisitsStopper>(60), 1);
  // Once the first visit has asked the stoppers, the batches grow.
  int largest = 0;
  for (const CostlyNetwork::Batch& batch : network->Batches()) {
    largest = std::max(largest, batch.size);
  }
  EXPECT_GT(largest, 1);
  // A fresh tree over the same cache: its root and the root's children are cached, so without
  // care the first batch would gather a whole layer before the deadline is known.
  SetPosition("8/8/8/4k3/8/8/3QK3/8 w - - 0 1");
  SetPosition(kInitialFen);
  ASSERT_EQ(tree_.head()->n, 0u);
  const size_t first_batches = network->Batches().size();
  RunToTheEnd(std::make_unique<TimeLimitStopper>(0), 1);
  EXPECT_EQ(recorder_.BestMoves().size(), 2u);
  const std::vector<CostlyNetwork::Batch> batches = network->Batches();
  for (size_t i = first_batches; i < batches.size(); ++i) EXPECT_LE(batches[i].size, 1);
  EXPECT_TRUE(TreeInvariantsHold(tree_.head()));
}

}  // namespace
}  // namespace tamrik
