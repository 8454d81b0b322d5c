#include "mcts/thinking_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "chess/board.h"
#include "mcts/child_order.h"
#include "mcts/search_testing.h"

namespace tamrik {
namespace {

TEST(ThinkingInfo, ScoresByType) {
  struct Case {
    const char* type;
    float wl, q;
    std::optional<int32_t> score;
  };
  const Case cases[] = {
      {"centipawn", 0.0f, 0.0f, 0},
      {"centipawn", 1.0f, 0.0f, 12780},
      {"centipawn", 0.5f, 0.0f, 89},
      {"centipawn", -0.5f, 0.0f, -89},
      {"centipawn_2018", 1.0f, 0.0f, 12800},
      {"centipawn_2018", 0.5f, 0.0f, 284},
      {"centipawn_2019", 1.0f, 0.0f, 12800},
      {"centipawn_2019", 0.5f, 0.0f, 147},
      {"centipawn_with_drawscore", 0.9f, 0.5f, 89},
      {"win_percentage", 0.0f, 0.0f, 5000},
      {"win_percentage", -1.0f, 0.0f, 0},
      {"Q", 0.9f, 0.25f, 2500},
      {"W-L", -0.25f, 0.5f, -2500},
      {"centipawns", 0.5f, 0.5f, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScoreForType(c.type, c.wl, c.q), c.score) << c.type << " " << c.wl;
  }
}

TEST(ThinkingInfo, MateScoresAndWdl) {
  EXPECT_EQ(MateScore(1.0f, 0.0f, false), 1);
  EXPECT_EQ(MateScore(1.0f, 0.0f, true), 101);
  EXPECT_EQ(MateScore(-1.0f, 2.0f, false), -2);
  EXPECT_EQ(MateScore(1.0f, 3.0f, false), 2);  // 2.5 cut toward zero

  struct Case {
    float wl, d;
    WdlPermille wdl;
  };
  const Case cases[] = {
      {0.5f, 0.3f, {600, 300, 100}},
      {1.0f, 0.0f, {1000, 0, 0}},
      {-0.2f, 0.5f, {150, 500, 350}},
      {0.0f, 1.0f, {0, 1000, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(WdlFor(c.wl, c.d), c.wdl) << c.wl << " " << c.d;
}

TEST(ThinkingInfo, MoveStatLineColumns) {
  MoveStatFields unspawned;
  unspawned.move = "e2e4";
  unspawned.policy_index = 322;
  unspawned.prior = 0.1234f;
  unspawned.q = -0.443f;
  unspawned.u = 0.12345f;
  unspawned.s = -0.32f;
  EXPECT_EQ(FormatMoveStatLine(unspawned),
            "e2e4  (322 ) N:       0 (+ 0) (P: 12.34%) (WL:  0.00000) (D:  0.000) (M:  0.0) "
            "(Q: -0.44300) (U: 0.12345) (S: -0.32000) (V:  -.----) ");

  MoveStatFields decided;
  decided.move = "a7a8q";
  decided.policy_index = 1855;
  decided.n = 1234567;
  decided.n_in_flight = 3;
  decided.prior = 1.0f;
  decided.wl = 1.0f;
  decided.m = 12.0f;
  decided.q = 1.0f;
  decided.u = 0.0f;
  decided.s = 1.0f;
  decided.v = 1.0f;
  decided.bound_tag = "(T) ";
  EXPECT_EQ(FormatMoveStatLine(decided),
            "a7a8q (1855) N: 1234567 (+ 3) (P: 100.00%) (WL:  1.00000) (D:  0.000) (M: 12.0) "
            "(Q:  1.00000) (U: 0.00000) (S:  1.00000) (V:  1.0000) (T) ");
}

// Children of one node with the given states, for the ordering.
struct ChildState {
  uint32_t n;
  TerminalKind kind;
  float wl, d, m, prior;
};

class ChildOrderTest : public ::testing::Test {
 protected:
  std::vector<ChildView> Make(const std::vector<ChildState>& states) {
    MoveVector moves;
    for (size_t i = 0; i < states.size(); ++i) moves.push_back(Move(static_cast<uint16_t>(i + 1)));
    node_.child.reset();
    node_.TakeEdges(EdgeArray::FromMoves(moves));
    std::vector<ChildView> views;
    for (uint16_t i = 0; i < states.size(); ++i) {
      const ChildState& s = states[i];
      node_.edges[i].StorePrior(s.prior);
      EdgeCursor cursor(&node_);
      while (cursor.position() != i) cursor.Next();
      if (s.n > 0) {
        Node* child = cursor.GetOrSpawnNode(&node_);
        child->n = s.n;
        if (s.kind != TerminalKind::kNone) {
          const GameOutcome result = s.wl > 0   ? GameOutcome::kWhiteWon
                                     : s.wl < 0 ? GameOutcome::kBlackWon
                                                : GameOutcome::kDraw;
          child->SetTerminal(result, s.m, s.kind);
        }
        child->wl = s.wl;
        child->d = s.d;
        child->m = s.m;
      }
    }
    for (EdgeCursor cursor(&node_); !cursor.AtEnd(); cursor.Next()) views.push_back(cursor.View());
    return views;
  }
  Node node_;
};

TEST_F(ChildOrderTest, BetterChildFirst) {
  const auto E = TerminalKind::kEndOfGame;
  const auto T = TerminalKind::kTablebase;
  const auto N = TerminalKind::kNone;
  struct Case {
    const char* label;
    ChildState a, b;
    bool a_first, b_first;
  };
  const Case cases[] = {
      {"a mate beats any visits", {1, E, 1, 0, 0, 0.1f}, {9999, N, 0.9f, 0, 0, 0.9f}, true, false},
      {"the shorter mate first", {1, E, 1, 0, 1, 0.1f}, {1, E, 1, 0, 3, 0.1f}, true, false},
      {"a tablebase win after a rules win",
       {1, T, 1, 0, 1, 0.1f},
       {1, E, 1, 0, 9, 0.1f},
       false,
       true},
      {"a tablebase win before open children",
       {1, T, 1, 0, 1, 0.1f},
       {500, N, 0.5f, 0, 0, 0.5f},
       true,
       false},
      {"the longer loss first", {1, E, -1, 0, 6, 0.1f}, {1, E, -1, 0, 2, 0.1f}, true, false},
      {"losses after open children", {1, E, -1, 0, 6, 0.1f}, {0, N, 0, 0, 0, 0.1f}, false, true},
      {"a tablebase loss before a rules loss",
       {1, T, -1, 0, 1, 0.1f},
       {1, E, -1, 0, 9, 0.1f},
       true,
       false},
      {"the rules draw before the tablebase draw",
       {1, E, 0, 1, 5, 0.1f},
       {1, T, 0, 1, 1, 0.1f},
       true,
       false},
      {"draws of one kind: the shorter first",
       {1, E, 0, 1, 2, 0.1f},
       {1, E, 0, 1, 4, 0.1f},
       true,
       false},
      {"a terminal draw against an open child: by visits",
       {3, E, 0, 1, 0, 0.1f},
       {2, N, 0.9f, 0, 0, 0.1f},
       true,
       false},
      {"more visits first", {10, N, -0.5f, 0, 0, 0.1f}, {9, N, 0.5f, 0, 0, 0.9f}, true, false},
      {"equal visits: the higher value",
       {5, N, 0.2f, 0, 0, 0.1f},
       {5, N, 0.1f, 0, 0, 0.9f},
       true,
       false},
      {"equal values: the higher prior",
       {5, N, 0.2f, 0, 0, 0.3f},
       {5, N, 0.2f, 0, 0, 0.2f},
       true,
       false},
      {"equal in everything", {5, N, 0.2f, 0, 0, 0.3f}, {5, N, 0.2f, 0, 0, 0.3f}, false, false},
      {"unspawned: by prior", {0, N, 0, 0, 0, 0.3f}, {0, N, 0, 0, 0, 0.2f}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<ChildView> views = Make({c.a, c.b});
    EXPECT_EQ(BetterChildFirst(views[0], views[1], 0.0f), c.a_first);
    EXPECT_EQ(BetterChildFirst(views[1], views[0], 0.0f), c.b_first);
  }
}

bool LegalLine(Board board, const std::vector<Move>& line) {
  for (const Move absolute : line) {
    const Move move = Move::FlipIf(absolute, board.black_to_move);
    const MoveVector legal = board.EnumerateLegalMoves();
    if (std::find(legal.begin(), legal.end(), move) == legal.end()) return false;
    board.PlayMove(move);
    board.FlipSides();
  }
  return true;
}

TEST_F(SearchTest, ReportsCarryLegalLinesAndMultiPv) {
  struct Case {
    const char* fen;
    int multipv;
    const char* score_type;
  };
  const Case cases[] = {
      {kInitialFen, 1, "centipawn"},
      {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 3, "W-L"},
      {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 b - - 0 1", 2, "Q"},
      // Mate in one for white: the search proves it and reports a mate score.
      {"7k/8/6K1/8/8/8/8/Q7 w - - 0 1", 1, "centipawn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fen);
    tree_.ReleaseAll();
    SetPosition(c.fen);
    options().Store<int>(SearchSettings::kMultiPvOption, c.multipv);
    options().Store<std::string>(SearchSettings::kScoreTypeOption, c.score_type);
    Recorder recorder;
    auto search = std::make_unique<Search>(
        tree_, network_.get(), recorder.MakeResponder(), MoveVector(), Search::Clock::now(),
        std::make_unique<VisitsStopper>(2000), false, parser_.ValuesFor(""), &cache_, nullptr);
    search->LaunchThreads(2);
    search->JoinThreads();
    const Board& root = tree_.history().Last().mover;
    Board absolute_root = root;
    const std::vector<ThinkingInfo> infos = recorder.Thinking();
    ASSERT_FALSE(infos.empty());
    for (const ThinkingInfo& info : infos) {
      if (!info.info_string.empty()) continue;
      EXPECT_TRUE(LegalLine(absolute_root, info.pv)) << ThinkingLine(info);
      EXPECT_EQ(info.multipv != -1, c.multipv > 1);
      EXPECT_TRUE(info.score_cp.has_value() != info.score_mate.has_value());
      ASSERT_TRUE(info.wdl.has_value());
      EXPECT_EQ(info.wdl->w + info.wdl->d + info.wdl->l, 1000);
    }
    // The last report lists multipv lines numbered from 1 and ends with the best one's PV.
    ASSERT_EQ(recorder.BestMoves().size(), 1u);
    const BestMoveInfo best = recorder.BestMoves()[0];
    std::vector<Move> answer{best.bestmove};
    if (best.ponder != Move()) answer.push_back(best.ponder);
    EXPECT_TRUE(LegalLine(absolute_root, answer));
    const auto last_first = std::find_if(infos.rbegin(), infos.rend(), [&](const ThinkingInfo& i) {
      return i.info_string.empty() && (i.multipv == -1 || i.multipv == 1);
    });
    ASSERT_NE(last_first, infos.rend());
    EXPECT_EQ(last_first->pv.front(), best.bestmove);
    if (std::string(c.fen).starts_with("7k/")) {
      EXPECT_EQ(best.bestmove.ToUci(), "a1a8");
      EXPECT_EQ(last_first->score_mate, 1);
    }
  }
}

// Lines follow visited nodes only: they end at the first child without visits, with or
// without a node (one that a worker is still expanding).
TEST_F(SearchTest, PrincipalVariationsEndAtTheFirstChildWithoutVisits) {
  options().Store<int>(SearchSettings::kMultiPvOption, 3);
  // Moves in the mover's frame: black's a7a6 is stored as a2a3.
  const auto spawn = [](Node* node, const std::vector<std::pair<const char*, float>>& edges) {
    MoveVector moves;
    for (const auto& [move, prior] : edges) moves.push_back(Move::FromUciLiteral(move));
    node->TakeEdges(EdgeArray::FromMoves(moves));
    for (size_t i = 0; i < edges.size(); ++i) node->edges[i].StorePrior(edges[i].second);
  };
  const auto child = [](Node* node, int index) {
    EdgeCursor cursor(node);
    while (cursor.position() != index) cursor.Next();
    return cursor.GetOrSpawnNode(node);
  };
  Node* root = tree_.head();
  spawn(root, {{"a2a3", 0.2f}, {"b2b3", 0.5f}, {"c2c3", 0.3f}});
  root->n = 11;
  Node* a3 = child(root, 0);
  a3->n = 10;
  spawn(a3, {{"a2a3", 0.4f}, {"h2h3", 0.6f}});
  Node* a6 = child(a3, 0);
  a6->n = 9;
  // Its children have no nodes: the best by prior ends the line.
  spawn(a6, {{"g2g3", 0.3f}, {"g1f3", 0.7f}});
  // A node without visits, being expanded, whose child already looks visited.
  Node* b3 = child(root, 1);
  spawn(b3, {{"e2e4", 1.0f}});
  child(b3, 0)->n = 1;

  auto search = MakeSearch(std::make_unique<VisitsStopper>(1));
  SearchTestAccess::ReportInfo(*search);
  const std::vector<ThinkingInfo> infos = recorder_.Thinking();
  ASSERT_EQ(infos.size(), 3u);
  const auto line = [](const ThinkingInfo& info) {
    std::vector<std::string> moves;
    for (const Move move : info.pv) moves.push_back(move.ToUci());
    return moves;
  };
  using Line = std::vector<std::string>;
  EXPECT_EQ(line(infos[0]), (Line{"a2a3", "a7a6", "g1f3"}));
  EXPECT_EQ(line(infos[1]), (Line{"b2b3"}));
  EXPECT_EQ(line(infos[2]), (Line{"c2c3"}));
}

// The root of the start position after `moves` full moves, with children a2a3, b2b3 and c2c3 of
// the given visits and values (c2c3 optionally a win by the rules).
void BuildRoot(NodeTree& tree, int moves, const uint32_t (&visits)[3], const float (&wl)[3],
               bool third_wins) {
  tree.ReleaseAll();
  tree.SetPosition("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 " +
                       std::to_string(moves + 1),
                   {});
  Node* root = tree.head();
  root->TakeEdges(EdgeArray::FromMoves(
      {Move::FromUciLiteral("a2a3"), Move::FromUciLiteral("b2b3"), Move::FromUciLiteral("c2c3")}));
  root->n = 1;
  for (EdgeCursor cursor(root); !cursor.AtEnd(); cursor.Next()) {
    const uint16_t i = cursor.position();
    root->edges[i].StorePrior(0.3f);
    Node* child = cursor.GetOrSpawnNode(root);
    child->n = visits[i];
    child->wl = wl[i];
    root->n += visits[i];
    if (i == 2 && third_wins) child->SetTerminal(GameOutcome::kWhiteWon, 0.0f, TerminalKind::kEndOfGame);
  }
}

// The schedule that self-play uses: the temperature decays linearly after a delay, never below
// the endgame temperature, and from the cutoff move on only the endgame temperature counts. On
// a root where only a2a3 has a weight (offset -800) and the choice without temperature is the
// win c2c3, the move played shows whether a temperature was in force.
TEST_F(SearchTest, TemperatureScheduleOfSelfPlay) {
  struct Case {
    int moves;  // full moves played before the root
    int decay;
    int delay;
    int cutoff;
    float endgame;
    const char* expected;
  };
  const Case cases[] = {
      {10, 0, 0, 0, 0.0f, "a2a3"},    // no schedule: the temperature holds
      {4, 5, 0, 0, 0.0f, "a2a3"},     // decayed to 1/5, still a temperature
      {5, 5, 0, 0, 0.0f, "c2c3"},     // decayed to 0
      {7, 5, 3, 0, 0.0f, "a2a3"},     // 1/5 after the delay of 3
      {8, 5, 3, 0, 0.0f, "c2c3"},     // 0 after delay + decay
      {2, 5, 3, 0, 0.0f, "a2a3"},     // within the delay
      {20, 5, 0, 0, 0.5f, "a2a3"},    // decayed, but not below the endgame temperature
      {3, 0, 0, 5, 0.0f, "a2a3"},     // move 4, before the cutoff at move 5
      {4, 0, 0, 5, 0.0f, "c2c3"},     // move 5: the endgame temperature, 0
      {4, 0, 0, 5, 0.5f, "a2a3"},     // move 5: the endgame temperature, 0.5
      {40, 0, 0, 5, 0.0f, "c2c3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "moves " << c.moves << " decay " << c.decay << " delay "
                                      << c.delay << " cutoff " << c.cutoff << " endgame "
                                      << c.endgame);
    BuildRoot(tree_, c.moves, {1000, 500, 700}, {0.0f, 0.0f, 1.0f}, true);
    options().Store<float>(SearchSettings::kTemperatureOption, 1.0f);
    options().Store<float>(SearchSettings::kTempVisitOffsetOption, -800.0f);
    options().Store<int>(SearchSettings::kTempDecayMovesOption, c.decay);
    options().Store<int>(SearchSettings::kTempDecayDelayMovesOption, c.delay);
    options().Store<int>(SearchSettings::kTempCutoffMoveOption, c.cutoff);
    options().Store<float>(SearchSettings::kTempEndgameOption, c.endgame);
    for (int draw = 0; draw < 5; ++draw) {
      EXPECT_EQ(MakeSearch(std::make_unique<VisitsStopper>(1))->BestAndPonderMove().first.ToUci(),
                c.expected);
    }
  }
}

// Weights grow with the visits plus the offset; the value cutoff leaves out children whose value
// is that many fiftieths below the most visited one's.
TEST_F(SearchTest, TemperatureDrawsByVisitsAndValue) {
  struct Case {
    float offset;
    float value_cutoff;
    std::set<std::string> drawn;
  };
  const Case cases[] = {
      {0.0f, 100.0f, {"a2a3", "b2b3"}},          // c2c3 has no visits and so no weight
      {100.0f, 100.0f, {"a2a3", "b2b3", "c2c3"}},  // the offset weighs it too
      {100.0f, 20.0f, {"a2a3", "c2c3"}},          // b2b3 is 0.5 below a2a3; c2c3 is the FPU
      {-950.0f, 100.0f, {"a2a3"}},                // only a2a3 above the offset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " " << c.value_cutoff);
    BuildRoot(tree_, 0, {1000, 900, 0}, {0.0f, -0.5f, 0.0f}, false);
    options().Store<float>(SearchSettings::kTemperatureOption, 1.0f);
    options().Store<float>(SearchSettings::kTempVisitOffsetOption, c.offset);
    options().Store<float>(SearchSettings::kTempValueCutoffOption, c.value_cutoff);
    std::set<std::string> drawn;
    auto search = MakeSearch(std::make_unique<VisitsStopper>(1));
    for (int draw = 0; draw < 200; ++draw) {
      search->RedoFinalMoveChoice();
      drawn.insert(search->BestAndPonderMove().first.ToUci());
    }
    EXPECT_EQ(drawn, c.drawn);
  }
}

// Self-play reads a search that has answered: its move stays until a fresh draw is asked for,
// and the evaluation is the best child's, one move further from the end.
TEST_F(SearchTest, AnsweredSearchRedrawsOnlyWhenAskedAndEvaluatesTheBestChild) {
  options().Store<float>(SearchSettings::kTemperatureOption, 10.0f);
  options().Store<float>(SearchSettings::kTempVisitOffsetOption, 50.0f);
  auto search = MakeSearch(std::make_unique<VisitsStopper>(300));
  search->LaunchThreads(1);
  search->JoinThreads();
  ASSERT_EQ(recorder_.BestMoves().size(), 1u);
  const Move sent = recorder_.BestMoves()[0].bestmove;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(search->BestAndPonderMove().first, sent);

  std::set<std::string> root_moves;
  for (EdgeCursor cursor(tree_.head()); !cursor.AtEnd(); cursor.Next()) {
    root_moves.insert(cursor.View().MoveFor(false).ToUci());
  }
  std::set<std::string> drawn;
  for (int i = 0; i < 100; ++i) {
    search->RedoFinalMoveChoice();
    const Move move = search->BestAndPonderMove().first;
    EXPECT_EQ(search->BestAndPonderMove().first, move);
    EXPECT_TRUE(root_moves.count(move.ToUci())) << move.ToUci();
    drawn.insert(move.ToUci());
  }
  EXPECT_GT(drawn.size(), 3u);
  EXPECT_EQ(recorder_.BestMoves().size(), 1u);

  ChildView best;
  for (EdgeCursor cursor(tree_.head()); !cursor.AtEnd(); cursor.Next()) {
    if (best.IsEmpty() || BetterChildFirst(cursor.View(), best, 0.0f)) best = cursor.View();
  }
  ASSERT_TRUE(best.HasVisits());
  const Evaluation evaluation = search->BestEvaluation();
  EXPECT_EQ(evaluation.wl, best.node()->wl);
  EXPECT_EQ(evaluation.d, best.node()->d);
  EXPECT_EQ(evaluation.m, best.node()->m + 1.0f);
}

TEST_F(SearchTest, EvaluationOfAnUnexpandedRootIsItsOwnFromTheMoverSide) {
  Node* root = tree_.head();
  root->wl = 0.25f;
  root->d = 0.5f;
  root->m = 3.0f;
  const Evaluation evaluation = MakeSearch(std::make_unique<VisitsStopper>(1))->BestEvaluation();
  EXPECT_EQ(evaluation.wl, -0.25f);
  EXPECT_EQ(evaluation.d, 0.5f);
  EXPECT_EQ(evaluation.m, 3.0f);
}

TEST_F(SearchTest, TemperatureWithVisitOffsetPlaysTheOnlyPositiveChild) {
  // Visit counts 1000, 500 and 700 with offset -800: only the first child has a weight. The
  // third is a win by the rules, which the choice without temperature takes.
  Node* root = tree_.head();
  const MoveVector moves{Move::FromUciLiteral("a2a3"), Move::FromUciLiteral("b2b3"),
                         Move::FromUciLiteral("c2c3")};
  root->TakeEdges(EdgeArray::FromMoves(moves));
  const uint32_t visits[] = {1000, 500, 700};
  for (EdgeCursor cursor(root); !cursor.AtEnd(); cursor.Next()) {
    root->edges[cursor.position()].StorePrior(0.3f);
    Node* child = cursor.GetOrSpawnNode(root);
    child->n = visits[cursor.position()];
    if (cursor.position() == 2)
      child->SetTerminal(GameOutcome::kWhiteWon, 0.0f, TerminalKind::kEndOfGame);
  }
  root->n = 2201;
  EXPECT_EQ(MakeSearch(std::make_unique<VisitsStopper>(1))->BestAndPonderMove().first.ToUci(),
            "c2c3");
  options().Store<float>(SearchSettings::kTemperatureOption, 1.0f);
  options().Store<float>(SearchSettings::kTempVisitOffsetOption, -800.0f);
  for (int draw = 0; draw < 20; ++draw) {
    auto search = MakeSearch(std::make_unique<VisitsStopper>(1));
    EXPECT_EQ(search->BestAndPonderMove().first.ToUci(), "a2a3");
  }
}

TEST_F(SearchTest, FinalMoveIsDrawnExactlyWhenTheChoiceCanChange) {
  struct Case {
    float temperature;
    int cutoff_move;
    int decay_moves;
    float endgame;
    int full_move;  // of the root position
    bool drawn;
  };
  const Case cases[] = {
      {1.0f, 0, 0, 0.0f, 1, true},    {0.0f, 0, 0, 0.0f, 1, false},
      {0.0f, 0, 0, 0.5f, 1, false},    // the endgame temperature needs a cut-off or a decay
      {1.0f, 10, 0, 0.0f, 9, true},    // before the cut-off
      {1.0f, 10, 0, 0.0f, 10, false},  // from the cut-off on, with no endgame temperature
      {1.0f, 10, 0, 0.5f, 10, true},  {0.0f, 10, 0, 0.5f, 10, true},
      {1.0f, 0, 5, 0.0f, 3, true},   // decaying
      {1.0f, 0, 5, 0.0f, 6, false},  // decayed to nothing
      {1.0f, 0, 5, 0.3f, 6, true},   // decayed to the endgame temperature
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "temperature " << c.temperature << " cut-off " << c.cutoff_move << " decay "
                 << c.decay_moves << " endgame " << c.endgame << " move " << c.full_move);
    options().Store<float>(SearchSettings::kTemperatureOption, c.temperature);
    options().Store<int>(SearchSettings::kTempCutoffMoveOption, c.cutoff_move);
    options().Store<int>(SearchSettings::kTempDecayMovesOption, c.decay_moves);
    options().Store<float>(SearchSettings::kTempEndgameOption, c.endgame);
    SetPosition("4k3/8/8/8/8/8/8/R3K3 w - - 0 " + std::to_string(c.full_move));
    // Three root moves with equal visits: a drawn choice soon takes more than one of them.
    Node* root = tree_.head();
    const MoveVector moves{Move::FromUciLiteral("a1a2"), Move::FromUciLiteral("a1a3"),
                           Move::FromUciLiteral("a1a4")};
    root->TakeEdges(EdgeArray::FromMoves(moves));
    for (EdgeCursor cursor(root); !cursor.AtEnd(); cursor.Next()) {
      root->edges[cursor.position()].StorePrior(0.3f);
      cursor.GetOrSpawnNode(root)->n = 100;
    }
    root->n = 301;
    auto search = MakeSearch(std::make_unique<VisitsStopper>(1));
    EXPECT_EQ(search->FinalMoveIsDrawn(), c.drawn);
    std::set<std::string> chosen;
    for (int draw = 0; draw < 40; ++draw) {
      search->RedoFinalMoveChoice();
      chosen.insert(search->BestAndPonderMove().first.ToUci());
    }
    EXPECT_EQ(chosen.size() > 1, c.drawn);
  }
}

}  // namespace
}  // namespace tamrik
