#include "mcts/search.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <thread>

#include "chess/board.h"
#include "mcts/search_testing.h"

namespace tamrik {
namespace {

using std::chrono::milliseconds;

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// Stops once the search has `visits` tree visits and counts how often it was asked.
class CountingStopper : public SearchStopper {
 public:
  explicit CountingStopper(int64_t visits, std::atomic<int>* asked)
      : visits_(visits), asked_(asked) {}
  bool ReachedLimit(const SearchProgress& progress, StopEstimates*) override {
    asked_->fetch_add(1);
    return progress.tree_visits >= visits_;
  }

 private:
  const int64_t visits_;
  std::atomic<int>* asked_;
};

class NeverStopper : public SearchStopper {
 public:
  bool ReachedLimit(const SearchProgress&, StopEstimates*) override { return false; }
};

bool IsLegalAt(const Board& board, Move absolute) {
  const MoveVector legal = board.EnumerateLegalMoves();
  return std::find(legal.begin(), legal.end(), Move::FlipIf(absolute, board.black_to_move)) !=
         legal.end();
}

TEST_F(SearchTest, GrowsStopsOnVisitsAndAnswersOnce) {
  struct Case {
    int threads;
    int minibatch;
    const char* fen;
  };
  const Case cases[] = {
      {1, 256, kInitialFen},
      {2, 32, kInitialFen},
      {8, 16, "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1"},
      {15, 8, "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 b - - 0 1"},
  };
  constexpr int64_t kVisits = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.threads);
    tree_.ReleaseAll();
    SetPosition(c.fen);
    options().Store<int>(SearchSettings::kMinibatchSizeOption, c.minibatch);
    options().Store<int>(SearchSettings::kMaxConcurrentSearchersOption, c.threads > 2 ? 0 : 1);
    Recorder recorder;
    std::atomic<int> asked{0};
    auto search = std::make_unique<Search>(tree_, network_.get(), recorder.MakeResponder(),
                                           MoveVector(), Search::Clock::now(),
                                           std::make_unique<CountingStopper>(kVisits, &asked),
                                           false, parser_.ValuesFor(""), &cache_, nullptr);
    search->LaunchThreads(c.threads);
    search->JoinThreads();
    const int64_t visits = tree_.head()->n;
    EXPECT_GE(visits, kVisits);
    // Every worker may finish the batch it was gathering when the limit was seen.
    EXPECT_LE(visits, kVisits + 2 * c.threads * c.minibatch);
    EXPECT_EQ(search->PlayoutCount(), visits);
    ASSERT_EQ(recorder.BestMoves().size(), 1u);
    EXPECT_TRUE(IsLegalAt(tree_.history().Last().mover, recorder.BestMoves()[0].bestmove));
    EXPECT_TRUE(TreeInvariantsHold(tree_.head()));
    search.reset();
    EXPECT_EQ(recorder.BestMoves().size(), 1u);
    EXPECT_TRUE(TreeInvariantsHold(tree_.head()));
  }
}

TEST_F(SearchTest, ReusedTreeKeepsGrowingAfterMoves) {
  // A joined search leaves nothing in flight, so the tree can move on and be searched again.
  for (int move = 0; move < 6; ++move) {
    options().Store<int>(SearchSettings::kMinibatchSizeOption, 8);
    auto search = MakeSearch(std::make_unique<VisitsStopper>(tree_.head()->n + 400));
    search->LaunchThreads(4);
    search->JoinThreads();
    ASSERT_TRUE(TreeInvariantsHold(tree_.head()));
    const auto [best, ponder] = search->BestAndPonderMove();
    ASSERT_EQ(recorder_.BestMoves().size(), static_cast<size_t>(move + 1));
    EXPECT_EQ(recorder_.BestMoves().back().bestmove, best);
    EXPECT_EQ(recorder_.BestMoves().back().ponder, ponder);
    // Searches of one self-play move outlive the move played.
    tree_.PlayMove(best);
    ASSERT_TRUE(TreeInvariantsHold(tree_.head()));
    search.reset();
  }
}

TEST_F(SearchTest, HeldSearchWaitsQuietlyUntilStop) {
  std::atomic<int> asked{0};
  auto search = MakeSearch(std::make_unique<CountingStopper>(500, &asked), /*infinite=*/true);
  search->LaunchThreads(2);
  ASSERT_TRUE(recorder_.WaitForInfoString(
      "WARNING: Search has reached limit and does not make any progress.", milliseconds(10000)));
  EXPECT_TRUE(recorder_.BestMoves().empty());
  // The workers have ended; the watchdog waits on its condition variable.
  std::this_thread::sleep_for(milliseconds(200));
  const int asked_before = asked.load();
  const double cpu_before = ProcessCpuSeconds();
  std::this_thread::sleep_for(milliseconds(1000));
  const double cpu_used = ProcessCpuSeconds() - cpu_before;
  EXPECT_LT(cpu_used, 0.3);
  EXPECT_EQ(asked.load(), asked_before);
  EXPECT_TRUE(recorder_.BestMoves().empty());

  search->RequestStop();
  EXPECT_TRUE(recorder_.WaitForBestMove(milliseconds(2000)));
  search->JoinThreads();
  EXPECT_EQ(recorder_.BestMoves().size(), 1u);
  EXPECT_TRUE(TreeInvariantsHold(tree_.head()));
}

TEST_F(SearchTest, StopAndCancelInEveryState) {
  enum class Action { kStopRunning, kCancelRunning, kStopThenCancel, kCancelHeld, kStopHeld };
  struct Case {
    Action action;
    bool infinite;
    size_t best_moves;
  };
  const Case cases[] = {
      {Action::kStopRunning, false, 1},    {Action::kCancelRunning, false, 0},
      {Action::kStopThenCancel, false, 1}, {Action::kCancelHeld, true, 0},
      {Action::kStopHeld, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.action));
    tree_.ReleaseAll();
    SetPosition(kInitialFen);
    Recorder recorder;
    std::unique_ptr<SearchStopper> stopper;
    if (c.infinite) {
      stopper = std::make_unique<VisitsStopper>(200);
    } else {
      stopper = std::make_unique<NeverStopper>();
    }
    auto search = std::make_unique<Search>(tree_, network_.get(), recorder.MakeResponder(),
                                           MoveVector(), Search::Clock::now(), std::move(stopper),
                                           c.infinite, parser_.ValuesFor(""), &cache_, nullptr);
    search->LaunchThreads(3);
    // Let it get going (and, when held, reach its limit).
    for (int i = 0; i < 1000 && search->PlayoutCount() < 150; ++i) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    switch (c.action) {
      case Action::kStopRunning:
      case Action::kStopHeld:
        search->RequestStop();
        break;
      case Action::kCancelRunning:
      case Action::kCancelHeld:
        search->Cancel();
        break;
      case Action::kStopThenCancel:
        search->RequestStop();
        search->Cancel();
        break;
    }
    search->JoinThreads();
    search.reset();
    EXPECT_EQ(recorder.BestMoves().size(), c.best_moves);
    EXPECT_TRUE(TreeInvariantsHold(tree_.head()));
  }
}

// Delegates to another network; while `hold` is set, each evaluation first waits until its
// cancel flag is raised, as a long batch of a large network would run on.
class HoldingNetwork : public Network {
 public:
  explicit HoldingNetwork(Network& inner) : inner_(inner) {}
  const NetworkIoFormat& IoFormat() const override { return inner_.IoFormat(); }
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<Computation>(*this, inner_.CreateComputation());
  }

  std::atomic<bool> hold{false};
  std::atomic<int> held{0};       // evaluations waiting now
  std::atomic<int> timed_out{0};  // waits that no cancel ended

 private:
  class Computation : public ForwardingComputation {
   public:
    Computation(HoldingNetwork& network, std::unique_ptr<NetworkComputation> inner)
        : ForwardingComputation(std::move(inner)), network_(network) {}
    void SetCancelFlag(const std::atomic<bool>* cancel) override { cancel_ = cancel; }
    void Evaluate() override {
      if (network_.hold.load()) {
        ++network_.held;
        const auto deadline = Search::Clock::now() + std::chrono::seconds(20);
        while (!(cancel_ && cancel_->load())) {
          if (Search::Clock::now() > deadline) {
            ++network_.timed_out;
            break;
          }
          std::this_thread::sleep_for(milliseconds(1));
        }
        --network_.held;
      }
      ForwardingComputation::Evaluate();
    }

   private:
    HoldingNetwork& network_;
    const std::atomic<bool>* cancel_ = nullptr;
  };

  Network& inner_;
};

// Non-terminal nodes without a completed visit hold no edges: an expansion whose priors never
// came was taken back.
::testing::AssertionResult NoEdgesWithoutVisits(const Node* root) {
  std::vector<const Node*> stack{root};
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    if (node->n == 0 && !node->IsTerminal() && node->num_edges != 0) {
      return ::testing::AssertionFailure()
             << "an unvisited node kept " << node->num_edges << " edges";
    }
    for (const Node* c = node->child.get(); c; c = c->sibling.get()) stack.push_back(c);
  }
  return ::testing::AssertionSuccess();
}

// Dropping a search whose workers are inside their evaluations returns without waiting them
// out, in every state a host command can find it in; the batches leave the tree as they found
// it and store nothing in the cache, and the next search goes on from the same tree.
TEST_F(SearchTest, CancelGivesUpRunningEvaluations) {
  // A cancel that does not end the evaluations would hang the suite; the deadline fails it.
  RunWithDeadline(std::chrono::seconds(120), [&] {
    HoldingNetwork network(*network_);
    struct Case {
      const char* name;
      bool fresh_tree;  // the held batch is the root's own
      bool answer_first;
    };
    const Case cases[] = {
        {"answered, tree reused", false, true},
        {"running, tree reused", false, false},
        {"running, fresh root", true, false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      tree_.ReleaseAll();
      SetPosition(kInitialFen);
      cache_.Clear();
      if (!c.fresh_tree) {
        auto warm = std::make_unique<Search>(
            tree_, &network, recorder_.MakeResponder(), MoveVector(), Search::Clock::now(),
            std::make_unique<VisitsStopper>(300), false, parser_.ValuesFor(""), &cache_, nullptr);
        warm->LaunchThreads(2);
        warm->JoinThreads();
        // No leaf is then answered from the cache: every batch waits for the backend.
        cache_.Clear();
      }
      const uint32_t visits_before = tree_.head()->n;
      network.hold = true;
      Recorder recorder;
      auto search = std::make_unique<Search>(
          tree_, &network, recorder.MakeResponder(), MoveVector(), Search::Clock::now(),
          std::make_unique<NeverStopper>(), false, parser_.ValuesFor(""), &cache_, nullptr);
      search->LaunchThreads(2);
      // On a fresh root the second worker finds only the first one's leaf, a collision. On a
      // reused tree it may too, when the first worker's batch holds the leaves it would choose;
      // then it waits for a backup that never comes, and only one evaluation is held.
      const int batches = c.fresh_tree ? 1 : 2;
      for (int i = 0; i < 10000 && network.held.load() < 1; ++i) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      for (int i = 0; i < 2000 && network.held.load() < batches; ++i) {
        std::this_thread::sleep_for(milliseconds(1));
      }
      ASSERT_GE(network.held.load(), 1);
      ASSERT_LE(network.held.load(), batches);
      if (c.answer_first) {
        search->RequestStop();
        ASSERT_TRUE(recorder.WaitForBestMove(std::chrono::seconds(20)));
      }
      search.reset();
      network.hold = false;
      EXPECT_EQ(network.timed_out.load(), 0);
      EXPECT_EQ(recorder.BestMoves().size(), c.answer_first ? 1u : 0u);
      EXPECT_EQ(cache_.Count(), 0);
      EXPECT_EQ(tree_.head()->n, visits_before);
      EXPECT_TRUE(TreeInvariantsHold(tree_.head()));
      EXPECT_TRUE(NoEdgesWithoutVisits(tree_.head()));

      auto next = MakeSearch(std::make_unique<VisitsStopper>(visits_before + 200));
      next->LaunchThreads(2);
      next->JoinThreads();
      next.reset();
      EXPECT_GE(tree_.head()->n, visits_before + 200);
      EXPECT_TRUE(TreeInvariantsHold(tree_.head()));
    }
  });
}

TEST_F(SearchTest, StopsBeforeTheFirstVisitAreStillAnswered) {
  // A search that cannot end would hang the suite; the deadline fails it instead.
  RunWithDeadline(std::chrono::seconds(60), [&] {
    // Never started nor stopped: destruction returns at once without an answer.
    MakeSearch(std::make_unique<NeverStopper>()).reset();
    EXPECT_TRUE(recorder_.BestMoves().empty());
    // No worker, so nothing is ever visited: a stopped search that is replaced answers with a
    // move it may choose, when it has one.
    struct Case {
      const char* fen;
      const char* searchmoves;
      const char* answer;  // empty: any legal move
    };
    const Case cases[] = {
        {kInitialFen, "", ""},
        {kInitialFen, "e2e5 g1f3", "g1f3"},
        {"r3k2r/8/8/8/8/8/8/4K3 b kq - 0 1", "e8g8", "e8h8"},  // black's, in the absolute frame
        {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", "", "0000"},        // mated
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.fen);
      tree_.ReleaseAll();
      SetPosition(c.fen);
      const Board& board = tree_.history().Last().mover;
      MoveVector searchmoves;
      for (const std::string& text : SplitWords(c.searchmoves)) {
        searchmoves.push_back(
            board.ToKingTakesRook(Move::FlipIf(Move::FromUciLiteral(text), board.black_to_move)));
      }
      Recorder recorder;
      auto search =
          std::make_unique<Search>(tree_, network_.get(), recorder.MakeResponder(), searchmoves,
                                   Search::Clock::now(), std::make_unique<NeverStopper>(),
                                   /*infinite=*/true, parser_.ValuesFor(""), &cache_, nullptr);
      search->LaunchThreads(0);
      search->RequestStop();
      std::this_thread::sleep_for(milliseconds(20));
      EXPECT_TRUE(recorder.BestMoves().empty());
      search.reset();
      ASSERT_EQ(recorder.BestMoves().size(), 1u);
      const BestMoveInfo answer = recorder.BestMoves()[0];
      if (*c.answer) {
        EXPECT_EQ(BestMoveLine(answer), std::string("bestmove ") + c.answer);
      } else {
        EXPECT_TRUE(IsLegalAt(board, answer.bestmove));
      }
      EXPECT_EQ(answer.ponder, Move());
    }
  });
}

TEST_F(SearchTest, MateLimitStopsAtTheFirstProvenMate) {
  // White mates in two (Ra6 bxa6 b7#), not in one.
  constexpr int64_t kBackstop = 40000;
  for (const int mate : {2, 1}) {
    SCOPED_TRACE(mate);
    tree_.ReleaseAll();
    SetPosition("kbK5/pp6/1P6/8/8/8/8/R7 w - - 0 1");
    auto chain = MakeChainedSearchStopper();
    chain->Append(std::make_unique<MateStopper>(mate));
    chain->Append(std::make_unique<VisitsStopper>(kBackstop));
    Recorder recorder;
    auto search = std::make_unique<Search>(tree_, network_.get(), recorder.MakeResponder(),
                                           MoveVector(), Search::Clock::now(), std::move(chain),
                                           false, parser_.ValuesFor(""), &cache_, nullptr);
    // One worker: which mating line is proven first, and so its length, follows the order of
    // the visits.
    search->LaunchThreads(1);
    ASSERT_TRUE(recorder.WaitForBestMove(milliseconds(120000)));
    search->JoinThreads();
    // Either way the mate is proven, and the search stops there: a limit of 1 would otherwise
    // keep the host waiting for a mate that no search proves.
    EXPECT_EQ(recorder.BestMoves()[0].bestmove.ToUci(), "a1a6");
    EXPECT_EQ(recorder.Thinking().back().score_mate, 2);
    EXPECT_LT(tree_.head()->n, kBackstop);
  }
}

TEST_F(SearchTest, SearchMovesLimitTheRootAndIllegalOnesAreIgnored) {
  struct Case {
    const char* moves;
    const char* expected;  // empty: any legal move
  };
  const Case cases[] = {{"a2a3", "a2a3"}, {"h2h4 e2e5", "h2h4"}, {"e2e5", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moves);
    tree_.ReleaseAll();
    tree_.SetPosition(kInitialFen, {});
    MoveVector searchmoves;
    for (const std::string& text : SplitWords(c.moves)) {
      searchmoves.push_back(Move::FromUciLiteral(text));
    }
    Recorder recorder;
    auto search = std::make_unique<Search>(
        tree_, network_.get(), recorder.MakeResponder(), searchmoves, Search::Clock::now(),
        std::make_unique<VisitsStopper>(300), false, parser_.ValuesFor(""), &cache_, nullptr);
    search->LaunchThreads(2);
    search->JoinThreads();
    ASSERT_EQ(recorder.BestMoves().size(), 1u);
    const Move best = recorder.BestMoves()[0].bestmove;
    if (*c.expected) {
      EXPECT_EQ(best.ToUci(), c.expected);
      // Only that root child was searched.
      int searched = 0;
      for (const Node* child = tree_.head()->child.get(); child; child = child->sibling.get()) {
        searched += child->n > 0;
      }
      EXPECT_EQ(searched, 1);
    } else {
      EXPECT_TRUE(IsLegalAt(tree_.history().Last().mover, best));
    }
    EXPECT_TRUE(TreeInvariantsHold(tree_.head()));
  }
}

TEST_F(SearchTest, MatedAndStalematedRootsAnswerNoMove) {
  for (const char* fen : {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"}) {
    SCOPED_TRACE(fen);
    SetPosition(fen);
    Recorder recorder;
    auto search = std::make_unique<Search>(
        tree_, network_.get(), recorder.MakeResponder(), MoveVector(), Search::Clock::now(),
        std::make_unique<VisitsStopper>(10), false, parser_.ValuesFor(""), &cache_, nullptr);
    search->LaunchThreads(1);
    search->JoinThreads();
    ASSERT_EQ(recorder.BestMoves().size(), 1u);
    EXPECT_EQ(recorder.BestMoves()[0].bestmove, Move());
    EXPECT_EQ(recorder.BestMoves()[0].ponder, Move());
  }
}

}  // namespace
}  // namespace tamrik
