#include "selfplay/game.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chess/policy_table.h"
#include "selfplay/tournament.h"
#include "utils/optionsparser.h"

namespace tamrik {
namespace {

// Every position gets the same value and draw share, and one policy slot (or none) stands out,
// so that the searches' evaluations are known in advance.
class FixedNetwork : public Network {
 public:
  FixedNetwork(float q, float d, int focus_slot = -1) : q_(q), d_(d), focus_slot_(focus_slot) {}
  const NetworkIoFormat& IoFormat() const override { return format_; }
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<Computation>(*this);
  }

 private:
  class Computation : public NetworkComputation {
   public:
    explicit Computation(const FixedNetwork& net) : net_(net) {}
    void PushInput(BitPlanes&&) override { ++count_; }
    void Evaluate() override {}
    int32_t InputCount() const override { return count_; }
    float Q(int32_t) const override { return net_.q_; }
    float D(int32_t) const override { return net_.d_; }
    float P(int32_t, int32_t slot) const override { return slot == net_.focus_slot_ ? 8.0f : 0.0f; }
    float M(int32_t) const override { return 0.0f; }

   private:
    const FixedNetwork& net_;
    int32_t count_ = 0;
  };
  const float q_;
  const float d_;
  const int focus_slot_;
  const NetworkIoFormat format_{};
};

// One game's players on the self-play option set, with option values given as UCI texts.
class GameFixture : public ::testing::Test {
 protected:
  GameFixture() {
    Tournament::RegisterOptions(parser_);
    parser_.SetFromUci("Visits", "2", "");
  }

  void Set(const std::string& uci_name, const std::string& value) {
    parser_.SetFromUci(uci_name, value, "");
  }

  PlayerSetup Player(Network& network) {
    PlayerSetup setup;
    setup.network = &network;
    setup.cache = cache_.get();
    setup.options = &parser_.ValuesFor("");
    setup.limits.visits = parser_.ValuesFor("").Read<int>(Tournament::kVisitsOption);
    setup.limits.movetime_ms = parser_.ValuesFor("").Read<int>(Tournament::kMovetimeOption);
    setup.best_move_callback = [this](const BestMoveInfo&) { ++best_moves_; };
    setup.thinking_callback = [this](const std::vector<ThinkingInfo>&) { thinking_ = true; };
    setup.discarded_opening_callback = [this](const Opening& opening) {
      discarded_.push_back(opening);
    };
    return setup;
  }

  // Each game gets a cache of its own: one filled by another network would answer for it.
  std::unique_ptr<TournamentGame> MakeGame(Network& network, const Opening& opening = {},
                                           bool share_trees = true) {
    cache_ = std::make_unique<NNCache>(10000);
    return std::make_unique<TournamentGame>(Player(network), Player(network), share_trees, opening);
  }

  static std::vector<std::string> Texts(const MoveVector& moves) {
    std::vector<std::string> texts;
    for (const Move move : moves) texts.push_back(move.ToUci());
    return texts;
  }

  OptionsParser parser_;
  std::unique_ptr<NNCache> cache_;
  std::atomic<int> best_moves_{0};
  std::atomic<bool> thinking_{false};
  std::vector<Opening> discarded_;
};

TEST(MoveLimits, StopperHoldsOnlyTheLimitsThatAreSet) {
  SearchProgress progress;
  StopEstimates estimates;
  MoveLimits none;
  progress.tree_visits = progress.playouts = 1000000;
  progress.elapsed_ms = 1000000;
  EXPECT_FALSE(none.MakeStopper()->ReachedLimit(progress, &estimates));

  MoveLimits visits;
  visits.visits = 10;
  progress = {};
  progress.tree_visits = 9;
  EXPECT_FALSE(visits.MakeStopper()->ReachedLimit(progress, &estimates));
  progress.tree_visits = 10;
  EXPECT_TRUE(visits.MakeStopper()->ReachedLimit(progress, &estimates));

  MoveLimits time;
  time.movetime_ms = 50;
  progress = {};
  progress.elapsed_ms = 49;
  EXPECT_FALSE(time.MakeStopper()->ReachedLimit(progress, &estimates));
  progress.elapsed_ms = 50;
  EXPECT_TRUE(time.MakeStopper()->ReachedLimit(progress, &estimates));
}

// Says stop from the given round of questions on.
class StopFromRound : public SearchStopper {
 public:
  explicit StopFromRound(int round) : round_(round) {}
  bool ReachedLimit(const SearchProgress&, StopEstimates*) override { return ++asked_ >= round_; }
  int asked() const { return asked_; }

 private:
  const int round_;
  int asked_ = 0;
};

TEST(ChildVisitGate, HoldsTheStopUntilAChildHasAVisit) {
  struct Case {
    int stop_round;
    std::vector<uint32_t> child_visits;
    bool stops;
  };
  const Case cases[] = {
      {1, {}, false},         // the root is not expanded yet
      {1, {0, 0, 0}, false},  // the time is up, but no child has a visit
      {1, {0, 1, 0}, true},  {1, {5}, true},
      {2, {3, 1}, false},  // the limit itself has not been reached
  };
  for (const Case& c : cases) {
    auto inner = std::make_unique<StopFromRound>(c.stop_round);
    ChildVisitGate gate(std::move(inner));
    SearchProgress progress;
    progress.root_child_visits = c.child_visits;
    StopEstimates estimates;
    EXPECT_EQ(gate.ReachedLimit(progress, &estimates), c.stops)
        << "round " << c.stop_round << ", " << c.child_visits.size() << " children";
  }

  // A limit once reached holds (and is not asked again) until the first child visit.
  auto owned = std::make_unique<StopFromRound>(1);
  const StopFromRound& inner = *owned;
  ChildVisitGate gate(std::move(owned));
  SearchProgress progress;
  StopEstimates estimates;
  progress.root_child_visits = {0, 0};
  EXPECT_FALSE(gate.ReachedLimit(progress, &estimates));
  EXPECT_FALSE(gate.ReachedLimit(progress, &estimates));
  progress.root_child_visits = {0, 1};
  EXPECT_TRUE(gate.ReachedLimit(progress, &estimates));
  EXPECT_EQ(inner.asked(), 1);

  // The time left reaches the search only once there is a visit: before, it would stop the
  // search by itself when no batch fits into that time.
  ChildVisitGate timed(std::make_unique<TimeLimitStopper>(10));
  progress.elapsed_ms = 4;
  progress.root_child_visits = {0, 0};
  estimates = StopEstimates();
  EXPECT_FALSE(timed.ReachedLimit(progress, &estimates));
  EXPECT_EQ(estimates.remaining_time_ms, StopEstimates::kUnboundedTimeMs);
  progress.root_child_visits = {2, 0};
  EXPECT_FALSE(timed.ReachedLimit(progress, &estimates));
  EXPECT_EQ(estimates.remaining_time_ms, 6);
}

TEST_F(GameFixture, SearchesCutShortStillGiveWholeRecords) {
  // A move time of 0 stops each search at its first question, after the root's evaluation alone.
  FixedNetwork network(0.85f, 0.0f);
  Set("Visits", "-1");
  Set("MoveTime", "0");
  Set("ResignPercentage", "10");
  Set("ResignEarliestMove", "3");
  auto game = MakeGame(network, {kInitialFen, {Move::FromUciLiteral("d2d4")}});
  game->Play(1, 1, /*training=*/true, true);
  EXPECT_NE(game->outcome(), GameOutcome::kUndecided);
  ASSERT_GT(game->move_count(), 0);
  ASSERT_EQ(game->records().size(), static_cast<size_t>(game->move_count()));
  for (const TrainingRecord& record : game->records()) {
    float visited = 0.0f;
    for (const float share : record.policy) visited += share > 0.0f ? share : 0.0f;
    EXPECT_FLOAT_EQ(visited, 1.0f);
  }
}

TEST_F(GameFixture, DecidedStartEndsAtOnce) {
  FixedNetwork network(0.0f, 0.0f);
  auto game = MakeGame(network, {"7k/5Q2/6K1/8/8/8/8/8 b - - 0 1", {}});
  game->Play(1, 1, /*training=*/true, /*resign_allowed=*/true);
  EXPECT_EQ(game->outcome(), GameOutcome::kDraw);
  EXPECT_EQ(game->move_count(), 0);
  EXPECT_TRUE(game->PlayedMoves().empty());
  EXPECT_TRUE(game->records().empty());
}

TEST_F(GameFixture, ResignationByStyleAndEarliestMove) {
  struct Case {
    const char* wdl_style;
    const char* earliest_move;
    float network_q;  // the mover's value is minus this after two-visit searches
    float network_d;
    GameOutcome outcome;
    int move_count;
    float fp_threshold;
  };
  const Case cases[] = {
      // (q + 1) / 2 = 0.075 < 10%: white, the first mover, resigns. The winner never searched,
      // so its worst view is the initial 1.
      {"false", "0", 0.85f, 0.0f, GameOutcome::kBlackWon, 1, 1.0f},
      // Move numbers are positions / 2 + 1: black resigns at its first or second move.
      {"false", "2", 0.85f, 0.0f, GameOutcome::kWhiteWon, 2, 0.075f},
      {"false", "3", 0.85f, 0.0f, GameOutcome::kWhiteWon, 4, 0.075f},
      // Draw share above 90%: a draw; a win chance above 90%: the mover claims the win.
      // The threshold is then the largest chance seen of another result.
      {"true", "0", 0.0f, 0.95f, GameOutcome::kDraw, 1, 0.025f},
      {"true", "0", -0.9f, 0.05f, GameOutcome::kWhiteWon, 1, 0.05f},
      {"true", "0", 0.9f, 0.05f, GameOutcome::kBlackWon, 1, 0.05f},
  };
  Set("ResignPercentage", "10");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.wdl_style << " " << c.earliest_move << " " << c.network_q);
    Set("ResignWDLStyle", c.wdl_style);
    Set("ResignEarliestMove", c.earliest_move);
    FixedNetwork network(c.network_q, c.network_d);
    auto game = MakeGame(network);
    game->Play(1, 1, /*training=*/false, /*resign_allowed=*/true);
    EXPECT_EQ(game->outcome(), c.outcome);
    EXPECT_EQ(game->move_count(), c.move_count);
    EXPECT_EQ(game->PlayedMoves().size(), static_cast<size_t>(c.move_count - 1));
    EXPECT_NEAR(game->FalsePositiveThreshold(), c.fp_threshold, 1e-5);
  }
}

TEST_F(GameFixture, ResignationNeedsPercentageAndPermission) {
  // Two plies before the fifty-move draw, with no mate in reach.
  const Opening opening{"8/8/8/4k3/8/8/8/KR6 w - - 98 80", {}};
  FixedNetwork network(0.85f, 0.0f);
  struct Case {
    const char* percentage;
    bool resign_allowed;
    GameOutcome outcome;
    int move_count;
    float fp_threshold;
  };
  // After a draw the threshold is the worse of both sides' views, (-0.85 + 1) / 2.
  const Case cases[] = {
      {"10", true, GameOutcome::kBlackWon, 1, 1.0f},
      {"10", false, GameOutcome::kDraw, 2, 0.075f},
      {"0", true, GameOutcome::kDraw, 2, 0.075f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.percentage << " " << c.resign_allowed);
    Set("ResignPercentage", c.percentage);
    auto game = MakeGame(network, opening);
    game->Play(1, 1, false, c.resign_allowed);
    EXPECT_EQ(game->outcome(), c.outcome);
    EXPECT_EQ(game->move_count(), c.move_count);
    EXPECT_NEAR(game->FalsePositiveThreshold(), c.fp_threshold, 1e-5);
  }
}

TEST_F(GameFixture, CastlingTextFollowsChess960) {
  FixedNetwork network(0.85f, 0.0f);
  Set("ResignPercentage", "10");
  // Written both ways in the opening; the tree takes either form.
  const Opening opening{"r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1",
                        {Move::FromUciLiteral("e1g1"), Move::FromUciLiteral("e8a8")}};
  for (const auto& [chess960, texts] :
       {std::pair{"false", std::vector<std::string>{"e1g1", "e8c8"}},
        std::pair{"true", std::vector<std::string>{"e1h1", "e8a8"}}}) {
    Set("UCI_Chess960", chess960);
    auto game = MakeGame(network, opening);
    game->Play(1, 1, false, true);
    EXPECT_EQ(Texts(game->PlayedMoves()), texts) << chess960;
    // White resigned after the opening; only its search counts.
    EXPECT_EQ(game->outcome(), GameOutcome::kBlackWon);
    EXPECT_EQ(game->move_count(), 1);
  }
}

TEST_F(GameFixture, AbortDuringTheFirstSearch) {
  Set("Visits", "-1");
  Set("MoveTime", "100000");
  FixedNetwork network(0.0f, 0.0f);
  auto game = MakeGame(network);
  std::thread aborter([&] {
    for (int waited = 0; !thinking_ && waited < 2000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    game->Abort();
  });
  const auto start = std::chrono::steady_clock::now();
  game->Play(1, 1, true, true);
  aborter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
  EXPECT_EQ(game->outcome(), GameOutcome::kUndecided);
  EXPECT_EQ(game->move_count(), 1);
  EXPECT_TRUE(game->PlayedMoves().empty());
  EXPECT_TRUE(game->records().empty());
  EXPECT_EQ(best_moves_, 0);

  // Aborted before it began: no search at all.
  auto early = MakeGame(network);
  early->Abort();
  early->Play(1, 1, true, true);
  EXPECT_EQ(early->move_count(), 0);
}

TEST_F(GameFixture, SharedTreeReusesTheOpponentsSubtree) {
  // Nearly every visit of white's search goes to e2e4, and black's search continues there.
  const int focus = kPolicyIndexByKey[Move::FromUciLiteral("e2e4").PolicyKey()];
  // A draw share that deep searches cannot dilute ends the game: black claims the draw.
  FixedNetwork network(0.0f, 0.95f, focus);
  Set("Visits", "200");
  Set("Temperature", "0");
  Set("DirichletNoiseEpsilon", "0");
  Set("ResignWDLStyle", "true");
  Set("ResignPercentage", "10");
  Set("ResignEarliestMove", "2");
  for (const bool reuse : {false, true}) {
    for (const bool share : {false, true}) {
      SCOPED_TRACE(testing::Message() << "reuse " << reuse << " share " << share);
      Set("ReuseTree", reuse ? "true" : "false");
      auto game = MakeGame(network, {}, share);
      game->Play(1, 1, false, true);
      ASSERT_EQ(game->move_count(), 2);
      EXPECT_EQ(Texts(game->PlayedMoves()), std::vector<std::string>{"e2e4"});
      EXPECT_EQ(game->outcome(), GameOutcome::kDraw);
      if (reuse && share) {
        EXPECT_LT(game->node_count(), 300u);
      } else {
        EXPECT_GE(game->node_count(), 400u);
      }
    }
  }
}

TEST_F(GameFixture, TrainingRecordPerSearchedMove) {
  FixedNetwork network(0.85f, 0.0f);
  Set("ResignPercentage", "10");
  Set("ResignEarliestMove", "3");
  auto game = MakeGame(network, {kInitialFen, {Move::FromUciLiteral("d2d4")}});
  game->Play(1, 1, /*training=*/true, true);
  // Two-visit searches see the network's value exactly. Black searches first (after the
  // opening move), at 2, 3 and 4 positions, and resigns at move number 3.
  EXPECT_EQ(game->move_count(), 3);
  EXPECT_EQ(game->outcome(), GameOutcome::kWhiteWon);
  ASSERT_EQ(game->records().size(), 3u);
  EXPECT_EQ(game->PlayedMoves().size(), 3u);
  EXPECT_EQ(game->PlayedMoves()[0].ToUci(), "d2d4");
  // Black to move in the first and third record.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(game->records()[i].mover_or_en_passant, i % 2 == 0 ? 1 : 0) << i;
  }
}

TEST_F(GameFixture, MoveWithTooFewVisitsIsReportedAndDrawnAgainAtMost64Times) {
  // 139 legal moves, none of which ends the game. Two visits give the king's move, which the
  // network favours, the only visit; a flat temperature draws it once in 139 tries, so an
  // unbounded re-draw would mostly run far past 65 draws.
  const std::string fen = "6rk/6pp/8/1Q2Q3/3Q2Q1/Q4Q2/2Q5/K7 w - - 0 1";
  FixedNetwork network(0.0f, 0.0f, kPolicyIndexByKey[Move::FromUciLiteral("a1b1").PolicyKey()]);
  Set("MinimumAllowedVisits", "1000");
  Set("Temperature", "100");
  Set("TempVisitOffset", "1000");
  Set("ResignPercentage", "60");  // (0 + 1) / 2 < 60%: the second search resigns
  Set("ResignEarliestMove", "2");
  for (int round = 0; round < 6; ++round) {
    discarded_.clear();
    auto game = MakeGame(network, {fen, {}});
    game->Play(1, 1, false, true);
    ASSERT_EQ(game->move_count(), 2);
    // Whatever was drawn, the most visited move is played.
    EXPECT_EQ(Texts(game->PlayedMoves()), std::vector<std::string>{"a1b1"});
    // The first draw and at most 64 re-draws, each rejected one reported.
    EXPECT_LE(discarded_.size(), 65u) << round;
    for (const Opening& opening : discarded_) {
      EXPECT_EQ(opening.start_fen, fen);
      ASSERT_EQ(opening.moves.size(), 1u);
      EXPECT_NE(opening.moves[0].ToUci(), "a1b1");
    }
  }

  // Without temperature the choice cannot change: the most visited move is played at once.
  discarded_.clear();
  Set("Temperature", "0");
  auto game = MakeGame(network, {fen, {}});
  game->Play(1, 1, false, true);
  EXPECT_EQ(game->move_count(), 2);
  EXPECT_TRUE(discarded_.empty());
}

}  // namespace
}  // namespace tamrik
