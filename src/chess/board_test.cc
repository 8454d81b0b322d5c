#include "chess/board.h"

#include <gtest/gtest.h>

#include <string>

#include "chess/board_testing.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

TEST(Board, InitialPosition) {
  int rule50 = -1;
  int moves = -1;
  const Board board = FromFen(kInitialFen, &rule50, &moves);
  EXPECT_EQ(board.own, 0x000000000000FFFFULL);
  EXPECT_EQ(board.enemy, 0xFFFF000000000000ULL);
  EXPECT_EQ(board.orthogonal, 0x8900000000000089ULL);
  EXPECT_EQ(board.diagonal, 0x2C0000000000002CULL);
  EXPECT_EQ(board.pawn_marks, 0x00FF00000000FF00ULL);
  EXPECT_EQ(board.own_king, 4);
  EXPECT_EQ(board.enemy_king, 60);
  EXPECT_EQ(board.castle_rook_files, 0x38);
  EXPECT_EQ(board.castle_rights, 0x0F);
  EXPECT_FALSE(board.black_to_move);
  EXPECT_EQ(rule50, 0);
  EXPECT_EQ(moves, 1);
  EXPECT_EQ(board, kInitialBoard);
  EXPECT_EQ(board.castle_rook_files, kInitialBoard.castle_rook_files);
  EXPECT_EQ(board.Knights(), 0x4200000000000042ULL);
  EXPECT_EQ(board.Queens(), 0x0800000000000008ULL);
  EXPECT_EQ(board.Kings(), 0x1000000000000010ULL);
}

TEST(Board, BlackToMoveIsSeenFromBlack) {
  int rule50 = -1;
  int moves = -1;
  const Board board =
      FromFen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1", &rule50, &moves);
  EXPECT_TRUE(board.black_to_move);
  EXPECT_EQ(board.own, 0xFFFFULL);
  EXPECT_EQ(board.enemy, 0xFFEF001000000000ULL);
  EXPECT_EQ(board.pawn_marks, 0x10EF00100000FF00ULL);  // the mark is bit 56 + 4
  EXPECT_EQ(board.own_king, 4);
  EXPECT_EQ(board.enemy_king, 60);
  EXPECT_EQ(board.castle_rights, 0x0F);
  EXPECT_EQ(moves, 1);
}

TEST(Board, FieldsAndDefaults) {
  struct Case {
    const char* fen;
    uint8_t rights;
    uint8_t rook_files;
    SquareSet marks;  // pawn_marks outside the pawn ranks
    int rule50;
    int moves;
  };
  const Case cases[] = {
      // Only the placement: white to move, nothing else.
      {"4k3/8/8/8/8/8/8/4K3", 0, 0, 0, 0, 1},
      {"4k3/8/8/8/8/8/8/4K3 w", 0, 0, 0, 0, 1},
      {"4k3/8/8/8/8/8/8/4K3 w - - 17 42  \t ", 0, 0, 0, 17, 42},
      // Letters beyond the sixth field are ignored.
      {"4k3/8/8/8/8/8/8/4K3 w - - 3 9 whatever", 0, 0, 0, 3, 9},
      // Shredder letters and X-FEN letters.
      {"r3k2r/8/8/8/8/8/8/R3K2R w HAha - 0 1", 0x0F, 0x38, 0, 0, 1},
      {"r3k2r/8/8/8/8/8/8/R3K2R w Kq - 0 1", 0x09, 0x38, 0, 0, 1},
      {"1r1k2r1/8/8/8/8/8/8/1R1K2R1 w GBgb - 0 1", 0x0F, 6 << 3 | 1, 0, 0, 1},
      {"1r1k2r1/8/8/8/8/8/8/1R1K2R1 w KQkq - 0 1", 0x0F, 6 << 3 | 1, 0, 0, 1},
      // X-FEN takes the outermost rook.
      {"4k3/8/8/8/8/8/8/4KRR1 w K - 0 1", 0x01, 6 << 3, 0, 0, 1},
      // An en-passant square behind a pawn that has just double-stepped.
      {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 2", 0, 0, SquareBit(59), 0, 2},
      // Halfmove clock and move number at their limits.
      {"4k3/8/8/8/8/8/8/4K3 w - - 1073741824 536870912", 0, 0, 0, 1073741824, 536870912},
      {"4k3/8/8/8/8/8/8/4K3 b - - -1073741824 -536870911", 0, 0, 0, -1073741824, -536870911},
  };
  for (const Case& c : cases) {
    int rule50 = -1;
    int moves = -1;
    const Board board = FromFen(c.fen, &rule50, &moves);
    EXPECT_EQ(board.castle_rights, c.rights) << c.fen;
    EXPECT_EQ(board.castle_rook_files, c.rook_files) << c.fen;
    EXPECT_EQ(board.pawn_marks & ~kPawnRanks, c.marks) << c.fen;
    EXPECT_EQ(rule50, c.rule50) << c.fen;
    EXPECT_EQ(moves, c.moves) << c.fen;
  }
}

// An en-passant field sets a mark only where a pawn has really just made its double step, so
// no capture of a missing pawn can follow.
TEST(Board, EnPassantFieldWithoutItsPawnIsIgnored) {
  const char* ignored[] = {
      "4k3/8/8/3Pb3/8/8/8/4K3 w - e6 0 1",    // a bishop, not a pawn, in front of e6
      "4k3/8/8/3P4/8/8/8/4K3 w - e6 0 1",     // nothing in front of e6
      "4k3/4r3/8/3Pp3/8/8/8/4K3 w - e6 0 1",  // e7 occupied: the pawn cannot have come from there
      "4k3/8/4n3/3Pp3/8/8/8/4K3 w - e6 0 1",  // e6 itself occupied
      "4k3/8/8/8/3pP3/8/8/4K3 w - e3 0 1",    // rank 3 with white to move
      "4k3/8/8/3pP3/8/8/8/4K3 b - d6 0 1",    // rank 6 with black to move
      "4k3/8/8/8/3pP3/8/8/4K3 b - d3 0 1",    // the pawn on d4 is black's own
  };
  for (const char* fen : ignored) {
    const Board board = FromFen(fen);
    EXPECT_EQ(board.pawn_marks & ~kPawnRanks, 0u) << fen;
  }
  // The bogus capture d5xe6 is not generated: 6 moves, as stockfish counts them.
  EXPECT_EQ(FromFen(ignored[0]).EnumerateLegalMoves().size(), 6u);
  // The same position with a real double step behind it has the mark.
  EXPECT_EQ(FromFen("4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1").pawn_marks & ~kPawnRanks,
            SquareBit(56 + 4));
}

TEST(Board, BadFenStrings) {
  struct Case {
    std::string fen;
    std::string message;  // the text after "Bad fen string"
  };
  const std::string k = "4k3/8/8/8/8/8/8/4K3";
  const Case cases[] = {
      {"", ": "},
      {"   ", ": "},
      {k + " w - - x 1", ": " + k + " w - - x 1"},
      {k + " w - - 0 y", ": " + k + " w - - 0 y"},
      {k + " w - - 99999999999 1", ": " + k + " w - - 99999999999 1"},
      {"  4k3/8/8/8/8/8/8/4K3 w - - x  ", ":   4k3/8/8/8/8/8/8/4K3 w - - x"},
      {"4k3/8/8/8/8/8/8/8/4K3 w - - 0 1", " (too many rows): 4k3/8/8/8/8/8/8/8/4K3 w - - 0 1"},
      {"4k3/8/8/8/8/8/8/4K3p w - - 0 1", " (too many columns): 4k3/8/8/8/8/8/8/4K3p w - - 0 1"},
      {"4k3/8/8/8/8/8/8/4K2x w - - 0 1", ": 4k3/8/8/8/8/8/8/4K2x w - - 0 1"},
      // Exactly one king a side, and no pawn on the first or last rank.
      {"8/8/8/8/8/8/8/4K3 w - - 0 1", ": 8/8/8/8/8/8/8/4K3 w - - 0 1"},
      {"4k3/8/8/8/8/8/8/4K2K w - - 0 1", ": 4k3/8/8/8/8/8/8/4K2K w - - 0 1"},
      {"4k2k/8/8/8/8/8/8/4K3 w - - 0 1", ": 4k2k/8/8/8/8/8/8/4K3 w - - 0 1"},
      {"4k3/8/8/8/8/8/8/4K2P w - - 0 1", ": 4k3/8/8/8/8/8/8/4K2P w - - 0 1"},
      {"p3k3/8/8/8/8/8/8/4K3 w - - 0 1", ": p3k3/8/8/8/8/8/8/4K3 w - - 0 1"},
      // Castling rights need the king on its back rank and the rook on that side of it.
      {"4k3/8/8/8/8/8/8/7K w K - 0 1", " (no kingside rook): 4k3/8/8/8/8/8/8/7K w K - 0 1"},
      {"4k3/8/8/8/8/8/8/4K2Q w K - 0 1", " (no kingside rook): 4k3/8/8/8/8/8/8/4K2Q w K - 0 1"},
      {"r3k2r/8/8/8/8/8/8/R3K2Q w KQkq - 0 1",
       " (no kingside rook): r3k2r/8/8/8/8/8/8/R3K2Q w KQkq - 0 1"},
      {"4k3/8/8/8/8/8/8/4K2R w Q - 0 1", " (no queenside rook): 4k3/8/8/8/8/8/8/4K2R w Q - 0 1"},
      {"4k3/8/8/8/8/8/8/4K3 w q - 0 1", " (no queenside rook): 4k3/8/8/8/8/8/8/4K3 w q - 0 1"},
      {"4k3/8/8/8/4K3/8/8/7R w K - 0 1", ": 4k3/8/8/8/4K3/8/8/7R w K - 0 1"},
      {"4k3/8/8/8/8/8/8/4K3 w H - 0 1", " (no kingside rook): 4k3/8/8/8/8/8/8/4K3 w H - 0 1"},
      {"4k3/8/8/8/8/8/8/R3K3 w B - 0 1", " (no queenside rook): 4k3/8/8/8/8/8/8/R3K3 w B - 0 1"},
      {"4k3/8/8/8/8/8/8/4K3 w E - 0 1", " (no kingside rook): 4k3/8/8/8/8/8/8/4K3 w E - 0 1"},
      // The wing files are shared: black's "k" would move white's kingside rook file to g.
      {"4k1r1/8/8/8/8/8/8/4K2R w Kk - 0 1", ": 4k1r1/8/8/8/8/8/8/4K2R w Kk - 0 1"},
      {"r3k2r/8/8/8/8/8/8/R3K2R w KX - 0 1",
       " (unexpected casting symbol): r3k2r/8/8/8/8/8/8/R3K2R w KX - 0 1"},
      // Castling is checked before the side to move.
      {"4k3/8/8/8/8/8/8/4K3 white K - 0 1",
       " (no kingside rook): 4k3/8/8/8/8/8/8/4K3 white K - 0 1"},
      {k + " w - e4 0 1", ": " + k + " w - e4 0 1 wrong en passant rank"},
      {k + " w - e1 0 1", ": " + k + " w - e1 0 1 wrong en passant rank"},
      {k + " w - i6 0 1", ": " + k + " w - i6 0 1"},
      {k + " w - z3 0 1", ": " + k + " w - z3 0 1"},
      {k + " w - E6 0 1", ": " + k + " w - E6 0 1"},
      {k + " w - e 0 1", ": " + k + " w - e 0 1"},
      {k + " w - e33 0 1", ": " + k + " w - e33 0 1"},
      {k + " w - e9 0 1", ": " + k + " w - e9 0 1"},
      {k + " white - - 0 1", " (side to move): " + k + " white - - 0 1"},
      {k + " x", " (side to move): " + k + " x"},
      // Counters so large that a game would overflow its ply arithmetic.
      {k + " w - - 0 536870913", ": " + k + " w - - 0 536870913"},
      {k + " b - - 0 -536870912", ": " + k + " b - - 0 -536870912"},
      {k + " w - - 1073741825 1", ": " + k + " w - - 1073741825 1"},
      {k + " w - - -1073741825 1", ": " + k + " w - - -1073741825 1"},
      {k + " w - - 2147483648 1", ": " + k + " w - - 2147483648 1"},
  };
  for (const Case& c : cases) {
    Board board;
    try {
      board.ParseFen(c.fen);
      ADD_FAILURE() << "no exception for '" << c.fen << "'";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), "Bad fen string" + c.message) << c.fen;
    }
  }
}

TEST(Board, FlipAndEquality) {
  const Board kiwipete =
      FromFen("r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQk - 0 1");
  Board flipped = kiwipete;
  flipped.FlipSides();
  EXPECT_FALSE(flipped == kiwipete);
  EXPECT_TRUE(flipped.black_to_move);
  EXPECT_EQ(flipped.castle_rights, 0x0D);  // own K, enemy K and Q
  EXPECT_EQ(flipped.own_king, 4);
  EXPECT_EQ(flipped.enemy_king, 60);
  flipped.FlipSides();
  EXPECT_EQ(flipped, kiwipete);

  // The rook files do not take part; an en-passant mark does.
  Board other_files = kiwipete;
  other_files.castle_rook_files = 0x2A;
  EXPECT_EQ(other_files, kiwipete);
  Board marked = kiwipete;
  marked.pawn_marks |= SquareBit(60);
  EXPECT_FALSE(marked == kiwipete);

  // A mark on the mover's first rank stands on the far rank after the flip.
  Board rank1_mark = FromFen("4k3/8/8/8/8/8/8/4K3 w - - 0 1");
  rank1_mark.pawn_marks = SquareBit(3);
  rank1_mark.FlipSides();
  EXPECT_EQ(rank1_mark.pawn_marks, SquareBit(59));
}

}  // namespace
}  // namespace tamrik
