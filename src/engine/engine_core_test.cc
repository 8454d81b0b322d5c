#include "engine/engine_core.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/board_testing.h"
#include "mcts/node_tree.h"
#include "utils/exception.h"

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

// "position" texts as the engine core prepares them: parsed, then played by the tree.
std::vector<std::string> PreparedMoves(const std::string& fen,
                                       const std::vector<std::string>& texts) {
  NodeTree tree;
  tree.SetPosition(fen, ParseGameMoves(texts));
  std::vector<std::string> moves;
  const GameHistory& history = tree.history();
  for (size_t i = 1; i < history.Length(); ++i) {
    // Each position is the one after the move; its opponent board has the move just played.
    moves.push_back(std::to_string(history.At(i).game_ply));
  }
  return moves;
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
  EXPECT_EQ(PreparedMoves(castles, {"e1g1", "e8c8", "a2a4"}).size(), 3u);
  EXPECT_EQ(PreparedMoves(castles, {"e1h1", "e8a8"}).size(), 2u);
  EXPECT_EQ(PreparedMoves(start, {"a2a4", "h7h5", "a4a5", "b7b5", "a5b6"}).size(), 5u);
}

TEST(EngineCore, SearchMovesInTheBoardsFrame) {
  const Board white = FromFen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
  EXPECT_EQ(Texts(ConvertSearchMoves({"e1g1", "e1c1", "a1a8", "e1h1"}, white)),
            (std::vector<std::string>{"e1h1", "e1a1", "a1a8", "e1h1"}));
  const Board black = FromFen("r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1");
  // Black's moves in black's own frame: e8g8 is the king on e1 taking the rook on h1.
  EXPECT_EQ(Texts(ConvertSearchMoves({"e8g8", "e8c8", "a8a1"}, black)),
            (std::vector<std::string>{"e1h1", "e1a1", "a1a8"}));
  EXPECT_EQ(ErrorOf([&] { ConvertSearchMoves({"e1g1", "e2e4"}, white); }), "Illegal move: e2e4");
  EXPECT_EQ(ErrorOf([&] { ConvertSearchMoves({"e1g1"}, black); }), "Illegal move: e1g1");
  EXPECT_TRUE(ConvertSearchMoves({}, white).empty());
}

}  // namespace
}  // namespace tamrik
