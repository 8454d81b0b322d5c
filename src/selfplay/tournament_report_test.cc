#include "selfplay/tournament_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chess/board.h"

namespace tamrik {
namespace {

// results[result][colour]: result 0 win, 1 draw, 2 loss for player1; colour 0 white, 1 black.
TournamentInfo Standing(std::vector<std::vector<int>> results, int moves, uint64_t nodes,
                        bool finished = false) {
  TournamentInfo info;
  info.finished = finished;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 2; ++c) info.results[r][c] = results[r][c];
  }
  info.move_count = moves;
  info.node_count = nodes;
  return info;
}

// The Elo and LOS figures were computed by a separate script from the same formulas.
TEST(TournamentStatusLine, ScoresEloAndLikelihood) {
  struct Case {
    TournamentInfo info;
    std::string line;
  };
  const Case cases[] = {
      {Standing({{2, 1}, {1, 0}, {0, 0}}, 40, 1000),
       "tournamentstatus P1: +3 -0 =1 Win: 87.50% Elo: 338.04 LOS: 95.84% P1-W: +2 -0 =1 "
       "P1-B: +1 -0 =0 npm 25.000000 nodes 1000 moves 40"},
      // Only draws: the Elo is -400 times ln 1, a negative zero, and there is no LOS.
      {Standing({{0, 0}, {1, 1}, {0, 0}}, 3, 7),
       "tournamentstatus P1: +0 -0 =2 Win: 50.00% Elo: -0.00 P1-W: +0 -0 =1 P1-B: +0 -0 =1 "
       "npm 2.333333 nodes 7 moves 3"},
      // Only losses: no Win and no Elo part; a narrow number is padded to five characters.
      {Standing({{0, 0}, {0, 0}, {1, 2}}, 10, 100),
       "tournamentstatus P1: +0 -3 =0 LOS:  4.16% P1-W: +0 -1 =0 P1-B: +0 -2 =0 "
       "npm 10.000000 nodes 100 moves 10"},
      {Standing({{3, 2}, {1, 2}, {2, 0}}, 100, 123456, true),
       "tournamentstatus final P1: +5 -2 =3 Win: 65.00% Elo: 107.54 LOS: 87.16% P1-W: +3 -2 =1 "
       "P1-B: +2 -0 =2 npm 1234.560000 nodes 123456 moves 100"},
      {Standing({{0, 1}, {0, 0}, {4, 5}}, 1, 1),
       "tournamentstatus P1: +1 -9 =0 Win: 10.00% Elo: -381.70 LOS:  0.57% P1-W: +0 -4 =0 "
       "P1-B: +1 -5 =0 npm 1.000000 nodes 1 moves 1"},
      {Standing({{1, 0}, {0, 0}, {0, 1}}, 2, 2),
       "tournamentstatus P1: +1 -1 =0 Win: 50.00% Elo: -0.00 LOS: 50.00% P1-W: +1 -0 =0 "
       "P1-B: +0 -1 =0 npm 1.000000 nodes 2 moves 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(TournamentStatusLine(c.info), c.line);
}

TEST(TournamentStatusLine, NoGamesGivesZerosAndNotANumber) {
  const std::string line = TournamentStatusLine(Standing({{0, 0}, {0, 0}, {0, 0}}, 0, 0, true));
  // 0/0 prints as "nan" or "-nan" depending on the sign the division produced.
  const std::string head = "tournamentstatus final P1: +0 -0 =0 P1-W: +0 -0 =0 P1-B: +0 -0 =0 npm ";
  ASSERT_EQ(line.substr(0, head.size()), head);
  const std::string rest = line.substr(head.size());
  EXPECT_TRUE(rest == "nan nodes 0 moves 0" || rest == "-nan nodes 0 moves 0") << rest;
}

TEST(GameReadyLines, PartsInOrderAndOnlyWhenSet) {
  GameInfo game;
  game.outcome = GameOutcome::kWhiteWon;
  game.start_fen = kInitialFen;
  game.moves = {Move::FromUciLiteral("e2e4"), Move::FromUciLiteral("e7e5")};
  game.game_id = 3;
  game.player1_is_black = false;
  EXPECT_EQ(GameReadyLines(game),
            std::vector<std::string>{"gameready gameid 3 play_start_ply 0 player1 white result "
                                     "whitewon moves e2e4 e7e5"});

  GameInfo book;
  book.outcome = GameOutcome::kDraw;
  book.training_file = "/tmp/data-abc/game_000012.gz";
  book.start_fen = "8/8/8/8/8/5k2/8/5K2 w - - 0 1";
  book.play_start_ply = 1;
  book.game_id = 12;
  book.player1_is_black = true;
  book.moves = {Move::FromUciLiteral("f1e1")};
  book.fp_threshold = 0.25f;
  EXPECT_EQ(GameReadyLines(book),
            (std::vector<std::string>{
                "resign_report fp_threshold 0.250000",
                "gameready trainingfile /tmp/data-abc/game_000012.gz gameid 12 play_start_ply 1 "
                "player1 black result draw moves f1e1 from_fen 8/8/8/8/8/5k2/8/5K2 w - - 0 1"}));

  // Nothing but the part that is always written.
  GameInfo bare;
  bare.outcome = GameOutcome::kBlackWon;
  EXPECT_EQ(GameReadyLines(bare),
            std::vector<std::string>{"gameready play_start_ply 0 result blackwon"});
}

}  // namespace
}  // namespace tamrik
