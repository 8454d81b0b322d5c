// The search's use of the endgame tables: the root ranking and the leaf probes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "chess/bitboard.h"
#include "mcts/search_testing.h"
#include "syzygy/syzygy.h"
#include "syzygy/syzygy_testing.h"

namespace tamrik {
namespace {

namespace fs = std::filesystem;

class SearchTablebaseTest : public SearchTest {
 protected:
  SearchTablebaseTest() { EXPECT_TRUE(tablebase_.LoadPaths(syzygy::testing::TestTablesPath())); }

  // Searches `visits` visits from the position set and returns the answer in the mover's frame.
  Move Run(int threads, int64_t visits, SyzygyTablebase* tablebase,
           const MoveVector& searchmoves = {}) {
    recorder_ = std::make_unique<Recorder>();
    auto search = std::make_unique<Search>(
        tree_, network_.get(), recorder_->MakeResponder(), searchmoves, Search::Clock::now(),
        std::make_unique<VisitsStopper>(visits), false, parser_.ValuesFor(""), &cache_, tablebase);
    search->LaunchThreads(threads);
    search->JoinThreads();
    // Workers may still finish a batch after the last report: the joined count is complete.
    final_tb_hits_ = SearchTestAccess::TbHits(*search);
    search.reset();
    EXPECT_EQ(recorder_->BestMoves().size(), 1u);
    EXPECT_TRUE(TreeInvariantsHold(tree_.head()));
    if (recorder_->BestMoves().empty()) return Move();
    return Move::FlipIf(recorder_->BestMoves()[0].bestmove, Root().mover.black_to_move);
  }

  const Position& Root() const { return tree_.history().Last(); }

  int32_t LastTbHits() const {
    const std::vector<ThinkingInfo> infos = recorder_->Thinking();
    int32_t hits = -1;
    for (const ThinkingInfo& info : infos) hits = std::max(hits, info.tbhits);
    return hits;
  }

  // The outcome for the side to move at the root after `move`, by the tables.
  int WdlAfter(SyzygyTablebase& tablebase, Move move) {
    LookupStatus status = kOk;
    const int wdl = tablebase.LookupWdl(Position::FromParent(Root(), move), &status);
    EXPECT_NE(status, kFailed);
    return -wdl;
  }

  SyzygyTablebase tablebase_;
  std::unique_ptr<Recorder> recorder_;
  int32_t final_tb_hits_ = 0;
};

bool Contains(const MoveVector& moves, Move move) {
  return std::find(moves.begin(), moves.end(), move) != moves.end();
}

// The network is random, so only the ranking can make these answers keep the value.
TEST_F(SearchTablebaseTest, RootRankingKeepsTheValueAndCountsOncePerWorker) {
  struct Case {
    const char* name;
    const char* fen;
    const char* moves;
    bool fast_play;
    // Whether the search must hurry the win: fast play or a repetition since the last reset.
    bool hurried;
    int threads;
    // Whether a capture or pawn move can lead to a position the tables decide; without one,
    // the root ranking is every hit.
    bool leaf_probes;
  };
  const Case cases[] = {
      {"KQvK win, black to move", "8/8/8/3k4/8/8/2K5/7q b - - 0 1", "", true, true, 1, false},
      {"KRvK win with a rook that hangs", "8/8/8/8/2k5/8/3R4/3K4 w - - 0 1", "", true, true, 2,
       false},
      {"KPvK draw", "8/8/8/8/8/2k5/2P5/2K5 w - - 0 1", "", true, true, 1, true},
      {"KPvK", "8/8/8/1k6/8/8/K1P5/8 w - - 0 1", "", true, true, 3, true},
      {"KPvKP with en passant", "8/8/8/8/1pP5/8/8/K2k4 b - c3 0 1", "", true, true, 1, true},
      {"KBNvK late in the 50 moves", "8/8/8/8/3k4/8/8/KBN5 w - - 80 60", "", false, false, 2,
       false},
      {"KRvK unhurried", "8/8/8/8/2k5/8/3R4/3K4 w - - 0 1", "", false, false, 3, false},
      {"KQvKR after a repetition", "8/8/8/3k4/3r4/8/8/KQ6 w - - 10 30", "b1b2 d4d3 b2b1 d3d4",
       false, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.ReleaseAll();
    SetPosition(c.fen, c.moves);
    options().Store<bool>(SearchSettings::kSyzygyFastPlayOption, c.fast_play);
    const Move best = Run(c.threads, 200, &tablebase_);
    LookupStatus status = kOk;
    const int root_wdl = tablebase_.LookupWdl(Root(), &status);
    ASSERT_NE(status, kFailed);
    EXPECT_EQ(WdlAfter(tablebase_, best), root_wdl) << best.ToUci();
    MoveVector ranked;
    ASSERT_TRUE(tablebase_.RankRootByDtz(Root(), c.hurried, &ranked));
    EXPECT_TRUE(Contains(ranked, best)) << best.ToUci();
    // The ranking counts once for each worker (each does at least one iteration), leaf probes
    // on top.
    if (c.leaf_probes) {
      EXPECT_GE(final_tb_hits_, c.threads);
    } else {
      EXPECT_EQ(final_tb_hits_, c.threads);
    }
    EXPECT_GE(LastTbHits(), 1);
  }
}

TEST_F(SearchTablebaseTest, RankingFallsBackToWdlWithoutDtzFiles) {
  const fs::path dir = fs::temp_directory_path() / ("wdl-only-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(syzygy::testing::TestTablesPath())) {
    if (entry.path().extension() == ".rtbw") {
      fs::create_symlink(fs::absolute(entry.path()), dir / entry.path().filename());
    }
  }
  SyzygyTablebase wdl_only;
  ASSERT_TRUE(wdl_only.LoadPaths(dir.string()));
  SetPosition("8/8/8/8/2k5/8/3R4/3K4 w - - 0 1");
  MoveVector ranked;
  EXPECT_FALSE(wdl_only.RankRootByDtz(Root(), true, &ranked));
  const Move best = Run(2, 200, &wdl_only);
  EXPECT_EQ(WdlAfter(tablebase_, best), kWin) << best.ToUci();
  EXPECT_GE(LastTbHits(), 1);
  fs::remove_all(dir);
}

TEST_F(SearchTablebaseTest, SearchMovesOverrideTheRanking) {
  // Rd2-d3 loses the rook to the king: only the given move is played all the same.
  SetPosition("8/8/8/8/2k5/8/3R4/3K4 w - - 0 1");
  const Move hang = Move::FromUciLiteral("d2d3");
  EXPECT_EQ(Run(1, 100, &tablebase_, {hang}), hang);
  EXPECT_EQ(WdlAfter(tablebase_, hang), kDraw);
}

// Replays every visited node's position and checks that exactly the leaves the tables may
// decide became tablebase results, with the tables' outcome.
TEST_F(SearchTablebaseTest, LeavesAreProbedRightAfterZeroingMovesOnly) {
  struct Case {
    const char* name;
    const char* fen;
  };
  const Case cases[] = {
      // Five pieces at the root: the tables cover only what follows a capture.
      {"captures into four pieces", "8/4k3/8/2n5/8/3Q4/3P4/3K4 w - - 0 1"},
      {"black captures into four pieces", "8/8/8/4k3/8/8/1P3r2/K6R b - - 0 1"},
      // A castling right survives the knight's capture, which rules the probe out.
      {"castling right kept", "4k3/8/8/8/3p4/5N2/8/R3K3 w Q - 0 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.ReleaseAll();
    SetPosition(c.fen);
    ASSERT_GT(CountSquares(Root().mover.Occupied()), tablebase_.MaxPieces());
    Run(2, 2000, &tablebase_);
    int tablebase_leaves = 0;
    struct Item {
      const Node* node;
      Position position;
    };
    std::vector<Item> stack{{tree_.head(), Root()}};
    while (!stack.empty()) {
      const Item item = stack.back();
      stack.pop_back();
      const Node* node = item.node;
      const Position& position = item.position;
      for (const Node* child = node->child.get(); child; child = child->sibling.get()) {
        if (child->n > 0) {
          stack.push_back({child, Position::FromParent(position, node->edges[child->index].move)});
        }
      }
      if (node == tree_.head()) continue;
      const bool probed = position.mover.castle_rights == 0 && position.plies_since_reset == 0 &&
                          CountSquares(position.mover.Occupied()) <= tablebase_.MaxPieces() &&
                          !position.mover.EnumerateLegalMoves().empty() &&
                          position.mover.HasSufficientMaterial() && position.repeat_count < 2;
      // Inner nodes whose children's bounds meet are tablebase results too, with their edges.
      const bool from_tables =
          node->terminal_kind() == TerminalKind::kTablebase && node->num_edges == 0;
      ASSERT_EQ(from_tables, probed)
          << "kind " << int(node->terminal_kind()) << " edges " << node->num_edges << " n "
          << node->n << " r50 " << position.plies_since_reset << " pieces "
          << CountSquares(position.mover.Occupied()) << " parent-is-root "
          << (node->parent == tree_.head());
      if (!from_tables) continue;
      ++tablebase_leaves;
      LookupStatus status = kOk;
      const int wdl = tablebase_.LookupWdl(position, &status);
      const GameOutcome expected = wdl == kWin    ? GameOutcome::kBlackWon
                                   : wdl == kLoss ? GameOutcome::kWhiteWon
                                                  : GameOutcome::kDraw;
      EXPECT_EQ(node->lower_bound(), expected);
    }
    const bool castling = Root().mover.castle_rights != 0;
    if (!castling) {
      EXPECT_GT(tablebase_leaves, 0);
    }
    EXPECT_GE(final_tb_hits_, tablebase_leaves);
    EXPECT_LE(LastTbHits(), final_tb_hits_);
  }
}

TEST_F(SearchTablebaseTest, NoTablesNoHits) {
  SetPosition("8/8/8/8/2k5/8/3R4/3K4 w - - 0 1");
  Run(1, 200, nullptr);
  EXPECT_LE(LastTbHits(), 0);
}

}  // namespace
}  // namespace tamrik
