#include "engine/engine_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chess/board.h"
#include "chess/board_testing.h"
#include "chess/uciloop/responder.h"
#include "mcts/node_tree.h"
#include "neural/factory.h"
#include "utils/deadline_testing.h"
#include "utils/exception.h"
#include "utils/optionsparser.h"

namespace tamrik {
namespace {

std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

std::vector<std::string> Texts(const MoveVector& moves) {
  std::vector<std::string> texts;
  for (const Move move : moves) texts.push_back(move.ToUci());
  return texts;
}

// "position" texts as the engine core prepares them, parsed and then played by the tree; the
// number of moves played.
size_t PreparedMoves(const std::string& fen, const std::vector<std::string>& texts) {
  NodeTree tree;
  tree.SetPosition(fen, ParseGameMoves(texts));
  return tree.history().Length() - 1;
}

TEST(EngineCore, MalformedHostMovesAreBadMoves) {
  for (const char* text : {"", "e2", "e2e", "e2e4e5", "i2i4", "e0e4", "e2e9", "E2E4", "e2e4k",
                           "e2e4x", "e7e8 ", "9z0a"}) {
    EXPECT_EQ(ErrorOf([&] {
                ParseGameMoves({"e2e4", text});
              }),
              std::string("Bad move: ") + text)
        << text;
    EXPECT_EQ(ErrorOf([&] { ConvertSearchMoves({text}, kInitialBoard); }),
              std::string("Bad move: ") + text)
        << text;
  }
  EXPECT_EQ(Texts(ParseGameMoves({"e7e8q", "e7e8Q", "e7e5"})),
            (std::vector<std::string>{"e7e8q", "e7e8q", "e7e5"}));
}

TEST(EngineCore, IllegalGameMovesAreRefusedWhereTheyStand) {
  const std::string start = kInitialFen;
  struct Case {
    std::string fen;
    std::vector<std::string> texts;
    std::string error;
  };
  const Case cases[] = {
      {start, {"e2e5"}, "Illegal move: e2e5"},
      {start, {"e2e4", "e2e4"}, "Illegal move: e2e4"},
      {start, {"e7e5"}, "Illegal move: e7e5"},  // black's move while white is to move
      {start, {"e2e4", "e7e5", "e1g1"}, "Illegal move: e1g1"},
      {start, {"e2e4", "a1a1"}, "Illegal move: a1a1"},
      // The king may not castle through f1, which the rook on f8 attacks.
      {"4kr2/8/8/8/8/8/8/4K2R w K - 0 1", {"e1g1"}, "Illegal move: e1g1"},
      // A promotion must name its piece, and a pawn short of the last rank may not promote.
      {"8/4P3/8/8/8/8/k7/4K3 w - - 0 1", {"e7e8"}, "Illegal move: e7e8"},
      {start, {"e2e4q"}, "Illegal move: e2e4q"},
      {"8/8/8/8/8/8/8/8 w - - 0 1", {}, "Bad fen string: 8/8/8/8/8/8/8/8 w - - 0 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { PreparedMoves(c.fen, c.texts); }), c.error) << c.texts.size();
  }
  // Both castling spellings of both colours, and en passant, are played.
  const std::string castles = "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1";
  EXPECT_EQ(PreparedMoves(castles, {"e1g1", "e8c8", "a2a4"}), 3u);
  EXPECT_EQ(PreparedMoves(castles, {"e1h1", "e8a8"}), 2u);
  EXPECT_EQ(PreparedMoves(start, {"a2a4", "h7h5", "a4a5", "b7b5", "a5b6"}), 5u);
}

TEST(EngineCore, SearchMovesInTheBoardsFrame) {
  const Board white = FromFen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
  EXPECT_EQ(Texts(ConvertSearchMoves({"e1g1", "e1c1", "a1a8", "e1h1"}, white)),
            (std::vector<std::string>{"e1h1", "e1a1", "a1a8", "e1h1"}));
  const Board black = FromFen("r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1");
  // Black's moves in black's own frame: e8g8 is the king on e1 taking the rook on h1.
  EXPECT_EQ(Texts(ConvertSearchMoves({"e8g8", "e8c8", "a8a1"}, black)),
            (std::vector<std::string>{"e1h1", "e1a1", "a1a8"}));
  // Illegal moves are left for the search to drop; only malformed texts fail.
  EXPECT_EQ(Texts(ConvertSearchMoves({"e2e4"}, white)), (std::vector<std::string>{"e2e4"}));
  EXPECT_EQ(ErrorOf([&] { ConvertSearchMoves({"e1g1", "e9e4"}, white); }), "Bad move: e9e4");
  EXPECT_TRUE(ConvertSearchMoves({}, white).empty());
}

using std::chrono_literals::operator""ms;

const char kMated[] = "7k/6Q1/6K1/8/8/8/8/8 b - - 0 1";
const char kStalemated[] = "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1";

// An engine core on the random backend whose "bestmove" lines arrive late, as a slow pipe
// delivers them: what it has answered, in order, can be read at any time.
class EngineCoreTest : public ::testing::Test {
 protected:
  EngineCoreTest() {
    EngineCore::RegisterOptions(parser_);
    parser_.SetFromUci("Backend", "random", "");
    core_ = std::make_unique<EngineCore>(
        parser_.ValuesFor(""),
        std::make_unique<CallbackUciResponder>(
            [this](const BestMoveInfo& info) {
              std::this_thread::sleep_for(30ms);
              std::lock_guard lock(mutex_);
              best_moves_.push_back(info.bestmove == Move() ? "0000" : info.bestmove.ToUci());
              changed_.notify_all();
            },
            [](const std::vector<ThinkingInfo>&) {}));
  }
  ~EngineCoreTest() override { core_.reset(); }

  void Clear() {
    std::lock_guard lock(mutex_);
    best_moves_.clear();
  }
  size_t Answers() const {
    std::lock_guard lock(mutex_);
    return best_moves_.size();
  }
  std::vector<std::string> BestMoves() const {
    std::lock_guard lock(mutex_);
    return best_moves_;
  }
  bool WaitForAnswers(size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return best_moves_.size() >= count; });
  }

  OptionsParser parser_;
  std::unique_ptr<EngineCore> core_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> best_moves_;
};

// Whatever the host sends after "stop" is answered after the stopped search's "bestmove": the
// command that follows only runs once "stop" returns.
TEST_F(EngineCoreTest, StopReturnsOnceTheStoppedSearchHasAnswered) {
  RunWithDeadline(std::chrono::seconds(120), [&] {
    GoRequest infinite;
    infinite.infinite = true;
    GoRequest ponder;
    ponder.ponder = true;
    const struct {
      const char* what;
      std::vector<std::string> moves;
      GoRequest request;
      std::chrono::milliseconds searching;
    } cases[] = {
        {"infinite, stopped at once", {}, infinite, 0ms},
        {"infinite, stopped after a while", {}, infinite, 60ms},
        {"ponder miss", {"e2e4", "e7e5", "g1f3"}, ponder, 60ms},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      Clear();
      core_->StorePosition(kInitialFen, c.moves);
      core_->StartSearch(c.request);
      std::this_thread::sleep_for(c.searching);
      EXPECT_EQ(Answers(), 0u);
      core_->StopSearch();
      EXPECT_EQ(Answers(), 1u);
      // A second "stop", and "isready", find nothing more to answer.
      core_->StopSearch();
      core_->GetReady();
      EXPECT_EQ(Answers(), 1u);
    }
    // A search that reached its limit already answered: "stop" only waits for its threads.
    Clear();
    GoRequest nodes;
    nodes.nodes = 50;
    core_->StartSearch(nodes);
    ASSERT_TRUE(WaitForAnswers(1, 30000ms));
    core_->StopSearch();
    EXPECT_EQ(Answers(), 1u);
  });
}

// A position without a legal move is answered at its first visit whatever the limit; only a
// search held for "stop" waits for it.
TEST_F(EngineCoreTest, FinishedPositionsAreAnsweredAtOnce) {
  RunWithDeadline(std::chrono::seconds(120), [&] {
    const auto request = [](auto set) {
      GoRequest go;
      set(go);
      return go;
    };
    const GoRequest limits[] = {
        request([](GoRequest& go) { go.depth = 5; }),
        request([](GoRequest& go) { go.mate = 3; }),
        request([](GoRequest& go) { go.nodes = 2000000000; }),
        request([](GoRequest& go) { go.movetime = 1000000; }),
        request([](GoRequest& go) {
          go.wtime = go.btime = 1000000;
          go.winc = go.binc = 1000;
        }),
        GoRequest(),
    };
    for (const char* fen : {kMated, kStalemated}) {
      for (const GoRequest& go : limits) {
        Clear();
        core_->StorePosition(fen, {});
        core_->StartSearch(go);
        ASSERT_TRUE(WaitForAnswers(1, 20000ms)) << fen;
        EXPECT_EQ(BestMoves(), std::vector<std::string>{"0000"});
      }
      for (const bool ponder : {false, true}) {
        Clear();
        core_->StorePosition(fen, {});
        GoRequest held;
        held.infinite = !ponder;
        held.ponder = ponder;
        core_->StartSearch(held);
        EXPECT_FALSE(WaitForAnswers(1, 200ms));
        core_->StopSearch();
        EXPECT_EQ(BestMoves(), std::vector<std::string>{"0000"});
      }
    }
  });
}

// "isready" applies changed options, and reports a failure, only when no search runs for the
// host; a failure is reported again at the next set-up.
TEST_F(EngineCoreTest, IsReadyAppliesOptionsUnlessASearchRuns) {
  RunWithDeadline(std::chrono::seconds(120), [&] {
    core_->GetReady();
    const std::string missing = "/nonexistent/vardel-weights.pb.gz";
    const std::string error = "Cannot read weights from " + missing;
    GoRequest infinite;
    infinite.infinite = true;
    core_->StorePosition(kInitialFen, {});
    core_->StartSearch(infinite);
    parser_.SetFromUci("WeightsFile", missing, "");
    EXPECT_EQ(ErrorOf([&] { core_->GetReady(); }), "");
    EXPECT_EQ(Answers(), 0u);
    core_->StopSearch();
    EXPECT_EQ(Answers(), 1u);
    EXPECT_EQ(ErrorOf([&] { core_->GetReady(); }), error);
    EXPECT_EQ(ErrorOf([&] { core_->StartSearch(GoRequest()); }), error);
    parser_.SetFromUci("WeightsFile", "<autodiscover>", "");
    EXPECT_EQ(ErrorOf([&] { core_->GetReady(); }), "");
    // A search that answered by its limit is done with: "isready" sets up in its place.
    GoRequest nodes;
    nodes.nodes = 50;
    core_->StartSearch(nodes);
    ASSERT_TRUE(WaitForAnswers(2, 30000ms));
    parser_.SetFromUci("WeightsFile", missing, "");
    EXPECT_EQ(ErrorOf([&] { core_->GetReady(); }), error);
    parser_.SetFromUci("WeightsFile", "<autodiscover>", "");
  });
}

}  // namespace
}  // namespace tamrik
