#include "mcts/playout_worker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "chess/board.h"
#include "mcts/search_testing.h"
#include "neural/loader.h"
#include "testlib/weights_writer.h"

namespace tamrik {
namespace {

class NeverStop : public SearchStopper {
 public:
  bool ReachedLimit(const SearchProgress&, StopEstimates*) override { return false; }
};

// Never stops, and estimates the playouts that are left as told.
class EstimatingStopper : public SearchStopper {
 public:
  explicit EstimatingStopper(const int64_t* remaining) : remaining_(remaining) {}
  bool ReachedLimit(const SearchProgress&, StopEstimates* estimates) override {
    estimates->remaining_playouts = *remaining_;
    return false;
  }

 private:
  const int64_t* remaining_;
};

// A search that is never started, and one worker driven step by step on a hand-built tree.
class WorkerTest : public SearchTest {
 protected:
  void Start(std::unique_ptr<SearchStopper> stopper = std::make_unique<NeverStop>()) {
    search_ = MakeSearch(std::move(stopper));
    worker_ = std::make_unique<PlayoutWorker>(search_.get());
    worker_->BeginIteration(network_->CreateComputation());
  }
  // Gives the head the listed moves (UCI, absolute frame) with the priors.
  void ExpandHead(const std::vector<std::pair<const char*, float>>& moves) {
    MoveVector list;
    const bool black = tree_.history().Last().mover.black_to_move;
    for (const auto& [text, prior] : moves) list.push_back(Move::FromUci(text, black));
    Node* head = tree_.head();
    head->TakeEdges(EdgeArray::FromMoves(list));
    for (size_t i = 0; i < moves.size(); ++i) head->edges[i].StorePrior(moves[i].second);
    head->n = 1;
  }
  Node* SpawnChild(Node* node, uint16_t index) {
    EdgeCursor cursor(node);
    while (cursor.position() != index) cursor.Next();
    return cursor.GetOrSpawnNode(node);
  }

  std::unique_ptr<Search> search_;
  std::unique_ptr<PlayoutWorker> worker_;
};

TEST_F(WorkerTest, FirstDescentsOfAFreshRoot) {
  Start();
  const BatchItem first = worker_->SelectLeaf(50);
  EXPECT_EQ(first.node, tree_.head());
  EXPECT_EQ(first.plies, 0);
  EXPECT_EQ(first.multivisit, 1);
  EXPECT_FALSE(first.collision);
  // The root is being evaluated: a second descent is a collision with the whole budget, and
  // there is nothing above the root to charge or to give back.
  const BatchItem second = worker_->SelectLeaf(50);
  EXPECT_TRUE(second.collision);
  EXPECT_EQ(second.node, tree_.head());
  EXPECT_EQ(second.multivisit, 50);
  EXPECT_EQ(tree_.head()->n_in_flight, 1);
  worker_->batch() = {second};
  worker_->PublishCollisions();
  worker_->batch() = {first};
  worker_->BackpropagateBatch();
  EXPECT_EQ(tree_.head()->n_in_flight, 0);
  EXPECT_EQ(tree_.head()->n, 1u);
}

TEST_F(WorkerTest, ScoresCachesTheChoiceAndBoundsCollisionsByIt) {
  ExpandHead({{"e2e4", 0.9f}, {"d2d4", 0.1f}});
  Start();
  Node* root = tree_.head();
  const double p1 = root->edges[0].Prior();
  const double p2 = root->edges[1].Prior();
  // Unvisited children have the first-play value 0 here (root values 0, nothing visited), so
  // the scores are the exploration terms and k depends on the priors alone.
  const BatchItem first = worker_->SelectLeaf(100);
  ASSERT_FALSE(first.collision);
  EXPECT_EQ(first.plies, 1);
  EXPECT_EQ(first.node->index, 0);
  EXPECT_EQ(root->best_child_cache, nullptr);  // the chosen child has no visit yet
  const int k1 = static_cast<int>(std::floor(p1 / p2 - 1.0)) + 1;
  EXPECT_EQ(root->best_child_cache_in_flight_limit, 1 + std::max(k1 - 2, 0));

  const BatchItem second = worker_->SelectLeaf(100);
  ASSERT_TRUE(second.collision);
  EXPECT_EQ(second.node, first.node);
  const int k2 = static_cast<int>(std::floor(p1 / p2 - 2.0)) + 1;
  EXPECT_EQ(second.multivisit, k2);
  // The root carries the first descent's visit and every visit of the collision.
  EXPECT_EQ(root->n_in_flight, 1 + k2);
  EXPECT_EQ(first.node->n_in_flight, 1);

  // A budget below k limits the collision instead.
  const BatchItem third = worker_->SelectLeaf(3);
  EXPECT_TRUE(third.collision);
  EXPECT_EQ(third.multivisit, 3);

  worker_->batch() = {second, third};
  worker_->PublishCollisions();
  SearchTestAccess::UndoPendingCollisions(*search_);
  EXPECT_EQ(root->n_in_flight, 1);
}

// Whether the NN cache holds the position after the head's move at `index`.
bool ChildCached(const NodeTree& tree, const NNCache& cache, int cache_history, int index) {
  GameHistory history = tree.history();
  history.Push(tree.head()->edges[index].move);
  return cache.Contains(history.HashRecent(cache_history + 1));
}

// A batch that leaves room fills it with the positions the next descents would reach, best
// first; "max-prefetch" bounds the batch, and 0 turns prefetching off.
TEST_F(WorkerTest, PrefetchTopsUpTheBatchWithTheNextBestChildren) {
  struct Case {
    int max_prefetch;
    std::vector<bool> cached;  // per root child, by falling prior
  };
  const Case cases[] = {
      {0, {true, false, false, false, false}},
      {1, {true, false, false, false, false}},
      {3, {true, true, true, false, false}},
      {10, {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_prefetch);
    tree_.ReleaseAll();
    tree_.SetPosition(kInitialFen, {});
    cache_.Clear();
    ExpandHead({{"e2e4", 0.4f}, {"d2d4", 0.25f}, {"g1f3", 0.15f}, {"c2c4", 0.12f}, {"b2b3", 0.08f}});
    options().Store<int>(SearchSettings::kMinibatchSizeOption, 1);
    options().Store<int>(SearchSettings::kMaxPrefetchOption, c.max_prefetch);
    Start();
    worker_->CollectBatch();
    ASSERT_EQ(worker_->batch().size(), 1u);
    worker_->TopUpWithPrefetch();
    // Evaluating stores every queued position in the cache.
    worker_->computation().Evaluate();
    worker_->ReadBatchResults();
    worker_->BackpropagateBatch();
    // One visit went to the best child; the prefetched ones got none.
    EXPECT_EQ(tree_.head()->n, 2u);
    const int history = options().Read<int>(SearchSettings::kCacheHistoryLengthOption);
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(ChildCached(tree_, cache_, history, i), c.cached[i]) << i;
    }
    EXPECT_EQ(cache_.Count(), std::count(c.cached.begin(), c.cached.end(), true));
    worker_.reset();
    search_.reset();
  }
}

// A leaf that the cache answers is backed up during gathering with out-of-order evaluation;
// without it, it waits in the batch for the others.
TEST_F(WorkerTest, CachedLeavesAreBackedUpAtOnceOnlyOutOfOrder) {
  for (const bool out_of_order : {true, false}) {
    SCOPED_TRACE(out_of_order);
    tree_.ReleaseAll();
    tree_.SetPosition(kInitialFen, {});
    cache_.Clear();
    ExpandHead({{"e2e4", 0.6f}, {"d2d4", 0.4f}});
    options().Store<int>(SearchSettings::kMinibatchSizeOption, 1);
    options().Store<int>(SearchSettings::kMaxPrefetchOption, 2);
    options().Store<bool>(SearchSettings::kOutOfOrderEvalOption, out_of_order);
    // The first batch evaluates e2e4 and prefetches d2d4 into the cache.
    Start();
    worker_->CollectBatch();
    worker_->TopUpWithPrefetch();
    worker_->computation().Evaluate();
    worker_->ReadBatchResults();
    worker_->BackpropagateBatch();
    ASSERT_EQ(tree_.head()->n, 2u);
    // The next descent reaches d2d4, which the cache answers.
    worker_->BeginIteration(network_->CreateComputation());
    worker_->CollectBatch();
    if (out_of_order) {
      EXPECT_EQ(tree_.head()->n, 3u);
      EXPECT_EQ(SpawnChild(tree_.head(), 1)->n, 1u);
      EXPECT_TRUE(worker_->batch().empty());
    } else {
      EXPECT_EQ(tree_.head()->n, 2u);
      ASSERT_EQ(worker_->batch().size(), 1u);
      EXPECT_EQ(worker_->batch()[0].node, SpawnChild(tree_.head(), 1));
      EXPECT_TRUE(worker_->batch()[0].cache_hit);
    }
    worker_->BackpropagateBatch();
    worker_.reset();
    search_.reset();
  }
}

// Two visited root children X and Y (edge order) with the given values, priors and visits.
void BuildTwoChildren(NodeTree& tree, uint32_t root_visits, float root_wl, float root_m,
                      const float (&wl)[2], const float (&prior)[2], const float (&m)[2]) {
  tree.ReleaseAll();
  tree.SetPosition(kInitialFen, {});
  Node* root = tree.head();
  root->TakeEdges(
      EdgeArray::FromMoves({Move::FromUciLiteral("e2e4"), Move::FromUciLiteral("d2d4")}));
  root->n = root_visits;
  root->wl = root_wl;
  root->m = root_m;
  for (EdgeCursor cursor(root); !cursor.AtEnd(); cursor.Next()) {
    const uint16_t i = cursor.position();
    root->edges[i].StorePrior(prior[i]);
    Node* child = cursor.GetOrSpawnNode(root);
    child->n = 10;
    child->wl = wl[i];
    child->m = m[i];
  }
}

// With a fixed cpuct of 1 and 101 root visits, U = 10 / 11 * prior. Plain values: X scores
// 0.5 + 0.909 * 0.85 = 1.27 and Y 0.9 + 0.909 * 0.12 = 1.01; through atanh X scores
// 0.549 + 0.773 = 1.32 and Y 1.472 + 0.109 = 1.58.
TEST_F(WorkerTest, LogitQWidensTheGapBetweenHighValues) {
  for (const bool logit : {false, true}) {
    SCOPED_TRACE(logit);
    BuildTwoChildren(tree_, 101, 0.0f, 0.0f, {0.5f, 0.9f}, {0.85f, 0.12f}, {0.0f, 0.0f});
    for (const OptionDescriptor* cpuct : {&SearchSettings::kCpuctOption,
                                          &SearchSettings::kCpuctAtRootOption}) {
      options().Store<float>(*cpuct, 1.0f);
    }
    options().Store<float>(SearchSettings::kCpuctFactorOption, 0.0f);
    options().Store<float>(SearchSettings::kCpuctFactorAtRootOption, 0.0f);
    options().Store<bool>(SearchSettings::kLogitQOption, logit);
    Start();
    EXPECT_EQ(worker_->SelectLeaf(1).node, SpawnChild(tree_.head(), logit ? 1 : 0));
    worker_.reset();
    search_.reset();
  }
}

// The "S" column of a root move's statistics line.
float StatScore(Search& search, const std::string& move) {
  for (const std::string& line : SearchTestAccess::RootMoveStatLines(search)) {
    if (line.rfind(move + " ", 0) == 0) {
      const size_t at = line.find("(S: ");
      return std::stof(line.substr(at + 4));
    }
  }
  ADD_FAILURE() << "no line for " << move;
  return 0.0f;
}

// The moves-left term needs a network with a moves-left head: a small generated one through
// the "blas" backend. X and Y tie on value and exploration, so the term alone decides, and
// without the head the first child wins the tie. With slope 0.01 and the root at 20 moves
// left, a child at 30 shifts by +0.1 and one at 10 by -0.1; the term is -shift for a win and
// +shift for a loss: the shorter win and the longer loss score 0.2 more.
TEST_F(WorkerTest, MovesLeftTermPrefersShortWinsAndLongLosses) {
  netgen::NetShape shape;
  shape.moves_left = true;
  const pbtamrik::Net weights = DecodeWeights(netgen::Encode(netgen::RandomNet(shape, 3)));
  OptionsDict backend_options;
  std::unique_ptr<Network> moves_left_network =
      BackendRegistry::Instance().Make("blas", weights, backend_options);
  ASSERT_NE(moves_left_network->IoFormat().moves_left_format, 0);
  std::unique_ptr<Network> plain_network = std::move(network_);

  struct Case {
    const char* name;
    float root_wl;
    float child_wl;
    float m[2];
    int with_head;  // the child chosen with the moves-left head
  };
  const Case cases[] = {
      {"win: the shorter", 0.8f, 0.5f, {30.0f, 10.0f}, 1},
      {"win: the shorter first", 0.8f, 0.5f, {10.0f, 30.0f}, 0},
      {"loss: the longer", -0.8f, -0.5f, {10.0f, 30.0f}, 1},
      {"root value within the threshold", 0.3f, 0.5f, {30.0f, 10.0f}, 0},
  };
  for (const Case& c : cases) {
    float plain_scores[2] = {0.0f, 0.0f};
    for (const bool head : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.name << (head ? ", with the head" : ""));
      network_ = std::move(head ? moves_left_network : plain_network);
      BuildTwoChildren(tree_, 21, c.root_wl, 20.0f, {c.child_wl, c.child_wl}, {0.5f, 0.5f},
                       {c.m[0], c.m[1]});
      options().Store<float>(SearchSettings::kMovesLeftMaxEffectOption, 0.2f);
      options().Store<float>(SearchSettings::kMovesLeftThresholdOption, 0.5f);
      options().Store<float>(SearchSettings::kMovesLeftSlopeOption, 0.01f);
      Start();
      // The statistics lines show the term too, from the child's own moves left: clamped to
      // 0.2 for 30 and 0.1 for 10, against the sign of the value.
      const float active = std::abs(c.root_wl) > 0.5f ? 1.0f : 0.0f;
      const float sign = c.child_wl > 0.0f ? -1.0f : 1.0f;
      for (int i = 0; i < 2; ++i) {
        const float score = StatScore(*search_, i == 0 ? "e2e4" : "d2d4");
        if (!head) {
          plain_scores[i] = score;
        } else {
          EXPECT_NEAR(score - plain_scores[i], active * sign * std::min(c.m[i] * 0.01f, 0.2f),
                      1e-4f)
              << i;
        }
      }
      EXPECT_EQ(worker_->SelectLeaf(1).node, SpawnChild(tree_.head(), head ? c.with_head : 0));
      worker_.reset();
      search_.reset();
      (head ? moves_left_network : plain_network) = std::move(network_);
    }
  }
  network_ = std::move(plain_network);
}

// The first-play value of unvisited children: the "-at-root" options at the root, the others
// below it. X (visited, value 0) and Y (unvisited) at the root; below X, X1 (visited, value 0)
// and X2 (unvisited). An unvisited child's exploration term is far larger, so a first-play
// value of 0 takes it and one of -10 leaves it.
TEST_F(WorkerTest, FirstPlayValueAtTheRootAndBelowIt) {
  struct Case {
    const char* root_strategy;
    float root_value;
    float value;
    std::vector<uint16_t> path;  // edge indices from the root to the leaf
  };
  const Case cases[] = {
      {"absolute", -10.0f, 0.0f, {0, 1}},
      {"absolute", -10.0f, -10.0f, {0, 0}},
      {"absolute", 0.0f, -10.0f, {1}},
      {"same", 1.0f, -10.0f, {0, 0}},
      {"same", -10.0f, 0.0f, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.root_strategy << " " << c.root_value << " " << c.value);
    BuildTwoChildren(tree_, 11, 0.0f, 0.0f, {0.0f, 0.0f}, {0.5f, 0.5f}, {0.0f, 0.0f});
    Node* root = tree_.head();
    // Y has no visits; X has its own two children.
    SpawnChild(root, 1)->n = 0;
    Node* x = SpawnChild(root, 0);
    x->TakeEdges(
        EdgeArray::FromMoves({Move::FromUciLiteral("e2e4"), Move::FromUciLiteral("d2d4")}));
    x->edges[0].StorePrior(0.5f);
    x->edges[1].StorePrior(0.5f);
    SpawnChild(x, 0)->n = 9;
    options().Store<std::string>(SearchSettings::kFpuStrategyAtRootOption, c.root_strategy);
    options().Store<float>(SearchSettings::kFpuValueAtRootOption, c.root_value);
    options().Store<std::string>(SearchSettings::kFpuStrategyOption, "absolute");
    options().Store<float>(SearchSettings::kFpuValueOption, c.value);
    Start();
    const Node* leaf = worker_->SelectLeaf(1).node;
    std::vector<uint16_t> path;
    for (const Node* n = leaf; n != root; n = n->parent) path.insert(path.begin(), n->index);
    EXPECT_EQ(path, c.path);
    worker_.reset();
    search_.reset();
  }
}

// The best child is being evaluated by another worker: every descent collides there, each
// time with a few visits, and "max-collision-events" ends the gathering after that many.
TEST_F(WorkerTest, GatheringEndsAfterTheAllowedCollisionEvents) {
  for (const int events : {1, 3}) {
    SCOPED_TRACE(events);
    tree_.ReleaseAll();
    tree_.SetPosition(kInitialFen, {});
    ExpandHead({{"e2e4", 0.9f}, {"d2d4", 0.1f}});
    Node* reserved = SpawnChild(tree_.head(), 0);
    reserved->n_in_flight = 1;
    options().Store<int>(SearchSettings::kMinibatchSizeOption, 8);
    options().Store<int>(SearchSettings::kMaxCollisionEventsOption, events);
    Start();
    worker_->CollectBatch();
    ASSERT_EQ(worker_->batch().size(), static_cast<size_t>(events));
    int32_t visits = 0;
    for (const BatchItem& item : worker_->batch()) {
      EXPECT_TRUE(item.collision);
      EXPECT_EQ(item.node, reserved);
      EXPECT_GT(item.multivisit, 0);
      visits += item.multivisit;
    }
    // The collided visits stay in flight above the reserved child until they are given back.
    EXPECT_EQ(tree_.head()->n_in_flight, visits);
    worker_->PublishCollisions();
    SearchTestAccess::UndoPendingCollisions(*search_);
    EXPECT_EQ(tree_.head()->n_in_flight, 0);
    reserved->n_in_flight = 0;
    worker_.reset();
    search_.reset();
  }
}

TEST_F(WorkerTest, RootChoiceCachedUnderOldEstimatesIsScoredAgain) {
  // The second move has the larger prior and is chosen and cached while the search expects to
  // go on; once it expects only 5 more playouts, that move (90 visits behind the best) is out
  // of reach and the next descent must take the best one.
  ExpandHead({{"e2e4", 0.1f}, {"d2d4", 0.9f}});
  Node* root = tree_.head();
  root->n = 111;
  Node* best = SpawnChild(root, 0);
  best->n = 100;
  Node* behind = SpawnChild(root, 1);
  behind->n = 10;
  int64_t remaining = 4000000000;
  Start(std::make_unique<EstimatingStopper>(&remaining));
  SearchTestAccess::SetCurrentBest(*search_, ChildView(&root->edges[0], best));

  EXPECT_EQ(worker_->SelectLeaf(1).node, behind);
  ASSERT_EQ(root->best_child_cache, behind);
  remaining = 5;
  worker_->FinishIteration();
  EXPECT_EQ(worker_->SelectLeaf(1).node, best);
}

TEST_F(WorkerTest, PrefetchQueuesThePositionsAtTheEndsOfItsPaths) {
  // A visited e2e4 with two unvisited replies and an unvisited d2d4: the prefetch takes e2e4's
  // replies first, then d2d4, each position played from the root along its own path.
  ExpandHead({{"e2e4", 0.9f}, {"d2d4", 0.1f}});
  Node* root = tree_.head();
  root->n = 2;
  root->visited_policy = root->edges[0].Prior();
  Node* e4 = SpawnChild(root, 0);
  e4->n = 1;
  e4->TakeEdges(EdgeArray::FromMoves({Move::FromUci("e7e5", true), Move::FromUci("c7c5", true)}));
  e4->edges[0].StorePrior(0.6f);
  e4->edges[1].StorePrior(0.4f);
  Start();
  // The prefetch only tops up a batch that holds something: the root position.
  ASSERT_FALSE(worker_->QueueEvaluation(nullptr, false, nullptr));
  worker_->TopUpWithPrefetch();
  // Evaluating stores every queued position in the cache.
  worker_->computation().Evaluate();
  const auto hash_after = [&](const std::vector<const char*>& moves) {
    GameHistory history = tree_.history();
    bool black = history.Last().mover.black_to_move;
    for (const char* move : moves) {
      history.Push(Move::FromUci(move, black));
      black = !black;
    }
    return history.HashRecent(1);
  };
  EXPECT_EQ(cache_.Count(), 4);
  for (const auto& path :
       std::vector<std::vector<const char*>>{{}, {"e2e4", "e7e5"}, {"e2e4", "c7c5"}, {"d2d4"}}) {
    EXPECT_TRUE(cache_.Contains(hash_after(path))) << path.size() << " moves";
  }
}

TEST_F(WorkerTest, SingleEligibleChildNeverSetsTheCache) {
  ExpandHead({{"e2e4", 1.0f}});
  Start();
  Node* root = tree_.head();
  root->best_child_cache_in_flight_limit = 12345;
  const BatchItem item = worker_->SelectLeaf(10);
  EXPECT_FALSE(item.collision);
  EXPECT_EQ(root->best_child_cache, nullptr);
  EXPECT_EQ(root->best_child_cache_in_flight_limit, 12345);
}

TEST_F(WorkerTest, BackupFlipsSignsCountsPliesAndDiscounts) {
  struct Case {
    float short_sightedness;
  };
  for (const Case c : {Case{0.0f}, Case{0.5f}}) {
    SCOPED_TRACE(c.short_sightedness);
    tree_.ReleaseAll();
    tree_.SetPosition(kInitialFen, {});
    options().Store<float>(SearchSettings::kShortSightednessOption, c.short_sightedness);
    ExpandHead({{"e2e4", 0.5f}, {"d2d4", 0.5f}});
    Node* root = tree_.head();
    Node* child = SpawnChild(root, 0);
    child->TakeEdges(EdgeArray::FromMoves({Move::FromUci("e7e5", true)}));
    child->edges[0].StorePrior(1.0f);
    child->n = 1;
    child->wl = 0.2f;
    Node* leaf = SpawnChild(child, 0);
    root->wl = 0.1f;
    root->n_in_flight = child->n_in_flight = leaf->n_in_flight = 1;
    Start();
    BatchItem item;
    item.node = leaf;
    item.v = 0.6f;
    item.d = 0.3f;
    item.m = 5.0f;
    item.multivisit = 1;
    item.plies = 2;
    worker_->BackpropagateLeaf(item);  // one thread: no lock needed
    const float s = c.short_sightedness;
    // The leaf's first visit takes the values exactly.
    EXPECT_FLOAT_EQ(leaf->wl, 0.6f);
    EXPECT_FLOAT_EQ(leaf->m, 5.0f);
    EXPECT_FLOAT_EQ(child->wl, (0.2f + -0.6f / (1 + s)) / 2);
    EXPECT_FLOAT_EQ(child->d, 0.15f);
    EXPECT_FLOAT_EQ(child->m, 3.0f);
    EXPECT_FLOAT_EQ(root->wl, (0.1f + 0.6f / (1 + 2 * s)) / 2);
    EXPECT_FLOAT_EQ(root->m, 3.5f);
    EXPECT_EQ(root->n, 2u);
    EXPECT_EQ(leaf->n, 1u);
    EXPECT_EQ(root->n_in_flight + child->n_in_flight + leaf->n_in_flight, 0);
    // First visits add their prior to the parent's visited policy.
    EXPECT_FLOAT_EQ(child->visited_policy, 1.0f);
    EXPECT_EQ(search_->PlayoutCount(), 1);
    EXPECT_EQ(SearchTestAccess::CurrentBest(*search_).node(), child);
    search_.reset();
  }
}

TEST_F(WorkerTest, ProvenNodesKeepExactValuesUnderShortSightedness) {
  // Root, then A (one visit, expanded), then the mating leaf below A: the leaf's first visit
  // proves A lost, and A keeps exactly -1 although it is one ply above the leaf.
  options().Store<float>(SearchSettings::kShortSightednessOption, 0.5f);
  SetPosition("7k/8/6K1/8/8/8/8/Q7 w - - 0 1");
  ExpandHead({{"a1b1", 0.5f}, {"g6f6", 0.5f}});
  Node* root = tree_.head();
  Node* a = SpawnChild(root, 0);
  a->TakeEdges(EdgeArray::FromMoves({Move(1), Move(2)}));
  a->edges[0].StorePrior(0.5f);
  a->edges[1].StorePrior(0.5f);
  a->n = 1;
  a->wl = 0.3f;
  Node* leaf = SpawnChild(a, 1);
  leaf->SetTerminal(GameOutcome::kWhiteWon, 0.0f, TerminalKind::kEndOfGame);
  root->n_in_flight = a->n_in_flight = leaf->n_in_flight = 1;
  Start();
  BatchItem item;
  item.node = leaf;
  item.multivisit = 1;
  item.plies = 2;
  worker_->BackpropagateLeaf(item);
  EXPECT_TRUE(a->IsTerminal());
  EXPECT_EQ(a->wl, -1.0f);
  EXPECT_EQ(a->d, 0.0f);
  EXPECT_EQ(a->m, 1.0f);
  EXPECT_EQ(a->n, 2u);
  EXPECT_EQ(leaf->wl, 1.0f);
  // The root, two plies up, averages the discounted win in.
  EXPECT_FLOAT_EQ(root->wl, 0.5f * (1.0f / (1.0f + 2 * 0.5f)));
}

TEST(MergeChildBounds, Table) {
  using O = GameOutcome;
  struct Child {
    O lower, upper;
    TerminalKind kind;
    float m;
  };
  struct Case {
    const char* label;
    std::vector<Child> children;
    bool narrowed;
    O lower, upper;
    TerminalKind kind;
    float m;
  };
  const Child open{O::kBlackWon, O::kWhiteWon, TerminalKind::kNone, 0};
  const Case cases[] = {
      {"nothing known", {open, open}, false, O::kBlackWon, O::kWhiteWon, TerminalKind::kNone, 0},
      {"mate in one",
       {open, {O::kWhiteWon, O::kWhiteWon, TerminalKind::kEndOfGame, 0}},
       true,
       O::kBlackWon,
       O::kBlackWon,
       TerminalKind::kEndOfGame,
       3},
      {"every child lost: the longest loss",
       {{O::kBlackWon, O::kBlackWon, TerminalKind::kEndOfGame, 4},
        {O::kBlackWon, O::kBlackWon, TerminalKind::kEndOfGame, 8}},
       true,
       O::kWhiteWon,
       O::kWhiteWon,
       TerminalKind::kEndOfGame,
       9},
      {"a tablebase win does not stop the scan",
       {{O::kWhiteWon, O::kWhiteWon, TerminalKind::kTablebase, 3}, open},
       true,
       O::kBlackWon,
       O::kBlackWon,
       TerminalKind::kTablebase,
       3},
      {"a draw at best",
       {{O::kDraw, O::kDraw, TerminalKind::kEndOfGame, 0},
        {O::kBlackWon, O::kBlackWon, TerminalKind::kTablebase, 0}},
       true,
       O::kDraw,
       O::kDraw,
       TerminalKind::kTablebase,
       3},
      {"a draw or better",
       {{O::kDraw, O::kDraw, TerminalKind::kEndOfGame, 0}, open},
       true,
       O::kBlackWon,
       O::kDraw,
       TerminalKind::kNone,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Node node;
    MoveVector moves;
    for (size_t i = 0; i < c.children.size(); ++i)
      moves.push_back(Move(static_cast<uint16_t>(i + 1)));
    node.TakeEdges(EdgeArray::FromMoves(moves));
    for (uint16_t i = 0; i < c.children.size(); ++i) {
      EdgeCursor cursor(&node);
      while (cursor.position() != i) cursor.Next();
      Node* child = cursor.GetOrSpawnNode(&node);
      const Child& state = c.children[i];
      child->n = 1;
      if (state.kind != TerminalKind::kNone) {
        child->SetTerminal(state.lower, state.m, state.kind);
      } else {
        child->SetBounds(state.lower, state.upper);
      }
    }
    // The backed-up child's plies are 2 in every row: a proven node gets one more.
    EXPECT_EQ(MergeChildBounds(&node, 2.0f), c.narrowed);
    EXPECT_EQ(node.lower_bound(), c.lower);
    EXPECT_EQ(node.upper_bound(), c.upper);
    EXPECT_EQ(node.terminal_kind(), c.kind);
    if (c.kind != TerminalKind::kNone) {
      EXPECT_FLOAT_EQ(node.m, c.m);
    }
  }
}

TEST_F(WorkerTest, ExpansionByTheRulesOfChess) {
  struct Case {
    const char* fen;
    const char* moves;  // played before the search
    const char* leaf;   // the move from the root into the leaf
    bool terminal;
    float wl, d;
  };
  const Case cases[] = {
      {"7k/8/6K1/8/8/8/8/Q7 w - - 0 1", "", "a1a8", true, 1, 0},       // mate
      {"7k/8/5K2/8/8/8/8/6Q1 w - - 0 1", "", "g1g6", true, 0, 1},      // stalemate
      {"7k/8/6K1/8/8/8/8/Q7 w - - 99 80", "", "a1b1", true, 0, 1},     // 50 moves
      {"7k/8/6K1/8/8/8/8/Q7 w - - 98 80", "", "a1b1", false, 0, 0},    // 99 plies: open
      {"7k/8/6K1/8/8/8/1p6/2N5 b - - 0 1", "", "b2b1q", false, 0, 0},  // promotion: open
      {"7k/8/6K1/8/8/8/1p6/2N5 w - - 0 1", "", "c1b3", false, 0, 0},
      {"8/8/6K1/8/8/2k5/1N6/8 b - - 0 1", "", "c3b2", true, 0, 1},  // bare kings
      // The third occurrence of the start position's knight dance.
      {kInitialFen, "g1f3 g8f6 f3g1 f6g8 g1f3 g8f6 f3g1", "f6g8", true, 0, 1},
      {kInitialFen, "g1f3 g8f6 f3g1", "f6g8", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fen) + " " + c.moves + " / " + c.leaf);
    tree_.ReleaseAll();
    SetPosition(c.fen, c.moves);
    const Board& board = tree_.history().Last().mover;
    tree_.head()->TakeEdges(EdgeArray::FromMoves(board.EnumerateLegalMoves()));
    tree_.head()->n = 1;
    const Move leaf_move = Move::FromUci(c.leaf, board.black_to_move);
    uint16_t index = 0;
    while (index < tree_.head()->num_edges &&
           tree_.head()->edges[index].move != board.ToKingTakesRook(leaf_move)) {
      ++index;
    }
    ASSERT_LT(index, tree_.head()->num_edges) << "not legal there";
    Node* leaf = SpawnChild(tree_.head(), index);
    Start();
    worker_->ExpandLeaf(leaf);
    EXPECT_EQ(leaf->IsTerminal(), c.terminal);
    if (c.terminal) {
      EXPECT_EQ(leaf->wl, c.wl);
      EXPECT_EQ(leaf->d, c.d);
      EXPECT_EQ(leaf->m, 0.0f);
      EXPECT_EQ(leaf->num_edges, 0);
    } else {
      EXPECT_GT(leaf->num_edges, 0);
    }
    search_.reset();
  }
}

TEST_F(WorkerTest, DrawnRootIsStillSearched) {
  for (const char* fen : {"7k/8/6K1/8/8/8/8/Q7 w - - 100 80", "8/8/6k1/8/8/8/1K6/8 w - - 0 1"}) {
    tree_.ReleaseAll();
    SetPosition(fen);
    Start();
    worker_->ExpandLeaf(tree_.head());
    EXPECT_FALSE(tree_.head()->IsTerminal()) << fen;
    EXPECT_GT(tree_.head()->num_edges, 0) << fen;
    search_.reset();
  }
}

TEST(StorePriorsFromRaw, Softmax) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* label;
    std::vector<float> raw;
    float temperature;
    std::vector<float> expected;  // decoded priors, within the packing's precision
  };
  const Case cases[] = {
      {"equal values, equal priors", {0.3f, 0.3f, 0.3f, 0.3f}, 1.0f, {0.25f, 0.25f, 0.25f, 0.25f}},
      {"exp of the differences",
       {1.0f, 0.0f},
       1.0f,
       {static_cast<float>(1 / (1 + std::exp(-1.0))), static_cast<float>(1 / (1 + std::exp(1.0)))}},
      {"the temperature flattens",
       {1.0f, 0.0f},
       2.0f,
       {static_cast<float>(1 / (1 + std::exp(-0.5))), static_cast<float>(1 / (1 + std::exp(0.5)))}},
      // Far below the best: packed 0, which reads back as 2^-31.
      {"far below", {0.0f, -40.0f}, 1.0f, {1.0f, 4.6566128730773926e-10f}},
      {"not finite counts as nothing",
       {nan, 2.0f, inf, -inf},
       1.0f,
       {4.6566128730773926e-10f, 1.0f, 4.6566128730773926e-10f, 4.6566128730773926e-10f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Edge> edges(c.raw.size());
    StorePriorsFromRaw(edges.data(), static_cast<int>(edges.size()), c.raw.data(), c.temperature);
    for (size_t i = 0; i < edges.size(); ++i) {
      EXPECT_NEAR(edges[i].Prior(), c.expected[i], 2e-3f * c.expected[i] + 1e-9f) << i;
    }
  }
}

TEST(DirichletNoise, MixesIntoThePriors) {
  Node node;
  MoveVector moves;
  for (uint16_t i = 1; i <= 20; ++i) moves.push_back(Move(i));
  node.TakeEdges(EdgeArray::FromMoves(moves));
  for (uint16_t i = 0; i < 20; ++i) node.edges[i].StorePrior(0.05f);
  node.ApplyDirichletNoise(0.25f, 0.3f);
  float sum = 0.0f;
  int changed = 0;
  for (uint16_t i = 0; i < 20; ++i) {
    sum += node.edges[i].Prior();
    changed += std::abs(node.edges[i].Prior() - 0.05f) > 1e-4f;
    // At least the (1 - epsilon) share of the old prior stays.
    EXPECT_GE(node.edges[i].Prior(), 0.75f * 0.05f - 1e-4f);
  }
  EXPECT_NEAR(sum, 1.0f, 0.01f);
  EXPECT_GT(changed, 10);
}

}  // namespace
}  // namespace tamrik
