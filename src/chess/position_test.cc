#include "chess/position.h"

#include <gtest/gtest.h>

#include "chess/board_testing.h"
#include "utils/strings.h"

namespace tamrik {
namespace {

constexpr const char* kKnightDance = " g1f3 g8f6 f3g1 f6g8";

struct OutcomeCase {
  const char* name;
  std::string fen;
  const char* moves;
  int repeat_count;
  GameOutcome outcome;
};

TEST(GameHistory, RepetitionsRulesAndOutcomes) {
  const std::string start = kInitialFen;
  const std::string after_e4 = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1";
  const std::string after_e4_no_mark = "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1";
  const std::string kings_and_rooks = "4k3/8/8/8/8/8/8/R3K2R w KQ - ";
  const std::vector<OutcomeCase> cases = {
      {"start", kInitialFen, "", 0, GameOutcome::kUndecided},
      {"one repetition", kInitialFen, kKnightDance, 1, GameOutcome::kUndecided},
      {"third occurrence", kInitialFen, " g1f3 g8f6 f3g1 f6g8 g1f3 g8f6 f3g1 f6g8", 2,
       GameOutcome::kDraw},
      // Only boards with the same side to move repeat; this one has black to move.
      {"opposite side to move", kInitialFen, " g1f3 g8f6 f3g1 f6g8 g1f3", 1,
       GameOutcome::kUndecided},
      {"pawn move resets", kInitialFen, " g1f3 g8f6 f3g1 f6g8 e2e3 e7e6", 0,
       GameOutcome::kUndecided},
      {"en-passant mark blocks", after_e4, " g8f6 g1f3 f6g8 f3g1", 0, GameOutcome::kUndecided},
      {"same without the mark", after_e4_no_mark, " g8f6 g1f3 f6g8 f3g1", 1,
       GameOutcome::kUndecided},
      {"50-move count 99", kings_and_rooks + "99 80", "", 0, GameOutcome::kUndecided},
      {"50-move count 100", kings_and_rooks + "100 80", "", 0, GameOutcome::kDraw},
      {"50-move count reached by play", kings_and_rooks + "99 80", " a1a2", 0, GameOutcome::kDraw},
      {"ply 449", "4k3/8/8/8/8/8/8/R3K2R b - - 0 225", "", 0, GameOutcome::kUndecided},
      {"ply 450", "4k3/8/8/8/8/8/8/R3K2R w - - 0 226", "", 0, GameOutcome::kDraw},
      {"mated with white to move", "rnb1kbnr/pppp1ppp/8/4p3/6Pq/5P2/PPPPP2P/RNBQKBNR w KQkq - 1 3",
       "", 0, GameOutcome::kBlackWon},
      {"mated with black to move", "k7/1Q6/1K6/8/8/8/8/8 b - - 0 1", "", 0, GameOutcome::kWhiteWon},
      // Mate comes before the 50-move rule and the ply cap.
      {"mate past every cap", "k7/1Q6/1K6/8/8/8/8/8 b - - 150 300", "", 0, GameOutcome::kWhiteWon},
      {"stalemate", "k7/8/1Q6/8/8/8/8/7K b - - 0 1", "", 0, GameOutcome::kDraw},
      // Stalemate comes before material: a draw either way, but no crash on a bare board.
      {"bare kings", "8/8/8/8/8/8/8/K6k w - - 0 1", "", 0, GameOutcome::kDraw},
      {"capture leaves bare kings", "8/8/8/8/8/8/8/Kn5k w - - 0 1", " a1b1", 0, GameOutcome::kDraw},
  };
  for (const auto& c : cases) {
    const GameHistory history = PlayGame(c.fen, c.moves);
    EXPECT_EQ(history.Last().repeat_count, c.repeat_count) << c.name;
    EXPECT_EQ(history.Outcome(), c.outcome) << c.name;
  }
}

TEST(GameHistory, PliesAndFrames) {
  const GameHistory history = PlayGame(kInitialFen, "e2e4 g8f6 g1f3");
  ASSERT_EQ(history.Length(), 4u);
  const Position& last = history.Last();
  EXPECT_EQ(last.game_ply, 3);
  EXPECT_EQ(last.plies_since_reset, 2);
  EXPECT_TRUE(last.mover.black_to_move);
  EXPECT_FALSE(last.opponent.black_to_move);
  Board flipped = last.opponent;
  flipped.FlipSides();
  EXPECT_TRUE(flipped == last.mover);
  EXPECT_EQ(history.At(1).plies_since_reset, 0);  // The pawn move reset the count.
}

struct MaterialCase {
  const char* fen;
  bool sufficient;
};

TEST(Board, HasSufficientMaterial) {
  const std::vector<MaterialCase> cases = {
      {"8/8/8/8/8/8/8/K6k w - - 0 1", false},     {"8/8/8/8/8/8/8/KN5k w - - 0 1", false},
      {"8/8/8/8/8/8/8/KB5k w - - 0 1", false},    {"8/8/8/8/8/8/8/KNN4k w - - 0 1", true},
      {"8/8/8/8/8/8/8/KN4bk w - - 0 1", true},    {"8/8/8/8/8/8/8/KN4nk w - - 0 1", true},
      {"8/8/8/8/8/4B3/8/K1B4k w - - 0 1", false},  // Both bishops on dark squares.
      {"8/8/8/8/8/8/8/K1B2B1k w - - 0 1", true},   // Dark and light.
      {"8/8/8/8/8/4b3/8/K1B4k w - - 0 1", false},  // One bishop each, same colour.
      {"8/8/8/8/8/8/8/K1B2b1k w - - 0 1", true},  {"8/8/8/8/8/8/P7/K6k w - - 0 1", true},
      {"8/8/8/8/8/8/8/KR5k w - - 0 1", true},     {"8/8/8/8/8/8/8/K5qk w - - 0 1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromFen(c.fen).HasSufficientMaterial(), c.sufficient) << c.fen;
  }
  // An en-passant mark alone is not a pawn.
  Board marked = FromFen("8/8/8/8/8/8/8/K6k w - - 0 1");
  marked.pawn_marks = SquareBit(60);
  EXPECT_FALSE(marked.HasSufficientMaterial());
}

TEST(GameOutcome, Flip) {
  EXPECT_EQ(FlipOutcome(GameOutcome::kWhiteWon), GameOutcome::kBlackWon);
  EXPECT_EQ(FlipOutcome(GameOutcome::kBlackWon), GameOutcome::kWhiteWon);
  EXPECT_EQ(FlipOutcome(GameOutcome::kDraw), GameOutcome::kDraw);
  EXPECT_EQ(FlipOutcome(GameOutcome::kUndecided), GameOutcome::kUndecided);
}

TEST(GameHistory, HashRecent) {
  // Two move orders to one position: the last position hashes alike, the two before differ.
  const GameHistory a = PlayGame(kInitialFen, "g1f3 g8f6 b1c3");
  const GameHistory b = PlayGame(kInitialFen, "b1c3 g8f6 g1f3");
  EXPECT_EQ(a.HashRecent(1), b.HashRecent(1));
  EXPECT_NE(a.HashRecent(2), b.HashRecent(2));
  EXPECT_NE(a.HashRecent(1), a.HashRecent(2));
  // More positions asked for than the history holds: all of them are used.
  EXPECT_EQ(a.HashRecent(8), PlayGame(kInitialFen, "g1f3 g8f6 b1c3").HashRecent(8));
  EXPECT_NE(a.HashRecent(8), a.HashRecent(7));  // The count itself is mixed in.

  // The 50-move count changes the key; the castling rook files do not.
  GameHistory counted;
  counted.Reset(Position::FromBoard(kInitialBoard, 5, 0));
  GameHistory fresh;
  fresh.Reset(Position::FromBoard(kInitialBoard, 0, 0));
  EXPECT_NE(counted.HashRecent(1), fresh.HashRecent(1));
  Board other_files = kInitialBoard;
  other_files.castle_rook_files = 0x31;
  GameHistory moved_files;
  moved_files.Reset(Position::FromBoard(other_files, 0, 0));
  EXPECT_EQ(moved_files.HashRecent(1), fresh.HashRecent(1));

  // The repetition count enters the digest.
  const GameHistory repeated = PlayGame(kInitialFen, kKnightDance);
  GameHistory same_board;
  same_board.Reset(Position::FromBoard(kInitialBoard, 4, 4));
  ASSERT_EQ(repeated.Last().repeat_count, 1);
  EXPECT_NE(repeated.Last().Digest(), same_board.Last().Digest());
  EXPECT_EQ(repeated.Last().Digest(), [] {
    Position p = Position::FromBoard(kInitialBoard, 4, 4);
    p.repeat_count = 1;
    return p.Digest();
  }());
}

}  // namespace
}  // namespace tamrik
