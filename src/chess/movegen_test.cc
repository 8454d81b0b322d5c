#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/board_testing.h"
#include "chess/perft.h"
#include "chess/policy_table.h"

namespace tamrik {
namespace {

Square Sq(const char* name) { return ParseSquare(name, false); }

std::vector<std::string> UciTexts(const Board& board, const MoveVector& moves,
                                  bool chess960 = true) {
  std::vector<std::string> texts;
  for (const Move move : moves) texts.push_back(AbsoluteUci(board, move, chess960));
  return texts;
}

bool HasMove(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Plays an absolute UCI move, which must be legal, and turns the board to the other side.
bool Play(Board& board, const std::string& text) {
  const Move move = board.ToKingTakesRook(Move::FromUci(text, board.black_to_move));
  const MoveVector legal = board.EnumerateLegalMoves();
  EXPECT_TRUE(std::find(legal.begin(), legal.end(), move) != legal.end()) << text;
  const bool resets = board.PlayMove(move);
  board.FlipSides();
  return resets;
}

struct PerftCase {
  const char* fen;
  std::vector<uint64_t> counts;  // depth 1, 2, ...
};

// Counts re-measured with stockfish's "go perft".
const PerftCase kPerftCases[] = {
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", {20, 400, 8902, 197281, 4865609}},
    {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
     {48, 2039, 97862, 4085603}},
    {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", {14, 191, 2812, 43238, 674624}},
    {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", {6, 264, 9467, 422333}},
    {"r2q1rk1/pP1p2pp/Q4n2/bbp1p3/Np6/1B3NBn/pPPP1PPP/R3K2R b KQ - 0 1", {6, 264, 9467, 422333}},
    {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", {44, 1486, 62379, 2103487}},
    {"r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10",
     {46, 2079, 89890, 3894594}},
    {"R6R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w - - 0 1", {218, 99}},
    // Chess960.
    {"bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9", {21, 528, 12189, 326672}},
    {"2nnrbkr/p1qppppp/8/1ppb4/6PP/3PP3/PPP2P2/BQNNRBKR w HEhe - 1 9", {21, 807, 18002, 667366}},
    {"b1q1rrkb/pppppppp/3nn3/8/P7/1PPP4/4PPPP/BQNNRKRB w GE - 1 9", {20, 479, 10471, 273318}},
    {"qbbnnrkr/2pp2pp/p7/1p2pp2/8/P3PP2/1PPP1KPP/QBBNNR1R w hf - 0 9", {22, 593, 13440, 382958}},
    {"1nbbnrkr/p1p1ppp1/3p4/1p3P1p/3Pq2P/8/PPP1P1P1/QNBBNRKR w HFhf - 0 9",
     {28, 1120, 31058, 1171749}},
    // Small traps: castling through a rook that shields the king's destination, en passant
    // that takes the checker, by a pinned pawn, or uncovering the king on the fifth rank,
    // queenside castling with b1 attacked, partial rights with black to move.
    {"4k3/8/8/8/8/8/8/rRK5 w B - 0 1", {5, 57, 821}},
    {"4k3/8/8/8/8/8/8/5KRr w G - 0 1", {5, 57, 821}},
    {"8/8/8/2k5/3Pp3/8/8/4K3 b - d3 0 1", {9, 50, 379}},
    {"8/1k6/8/8/3Pp3/8/8/4K2B b - d3 0 1", {8, 72, 449}},
    {"8/8/8/K2pP2r/8/8/8/7k w - d6 0 1", {6, 78, 528}},
    {"1r2k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", {26, 357, 9198}},
    {"r3k2r/8/8/8/8/8/8/1R2K2R b Kkq - 0 1", {26, 583, 14252}},
};

TEST(Perft, PublishedAndTrapPositions) {
  for (const PerftCase& c : kPerftCases) {
    const Board board = FromFen(c.fen);
    for (size_t depth = 1; depth <= c.counts.size(); ++depth) {
      EXPECT_EQ(Perft(board, static_cast<int>(depth)), c.counts[depth - 1])
          << c.fen << " depth " << depth;
    }
  }
}

// The check and pin walk exactly as the rules describe it, one ray at a time.
CheckPinInfo ReferenceCheckPinInfo(const Board& board) {
  CheckPinInfo info;
  const Square king = board.own_king;
  int checkers = 0;
  const auto walk = [&](std::span<const Direction> directions, SquareSet rays, SquareSet kind) {
    if (!(rays & board.enemy & kind)) return;
    for (const Direction& d : directions) {
      SquareSet ray = 0;
      int candidate = -1;
      for (int i = 1;; ++i) {
        const int file = FileOf(king) + i * d.file_step;
        const int rank = RankOf(king) + i * d.rank_step;
        if (file < 0 || file > 7 || rank < 0 || rank > 7) break;
        const Square square = MakeSquare(file, rank);
        if (Contains(board.own, square)) {
          if (candidate >= 0) break;
          candidate = square;
        } else if (candidate < 0) {
          ray |= SquareBit(square);
        }
        if (!Contains(board.enemy, square)) continue;
        if (Contains(kind, square)) {
          if (candidate >= 0) {
            info.pinned |= SquareBit(static_cast<Square>(candidate));
          } else {
            info.check_mask |= ray;
            ++checkers;
          }
        }
        break;
      }
    }
  };
  walk(kRookDirections, kRookRays[king], board.orthogonal);
  walk(kBishopDirections, kBishopRays[king], board.diagonal);
  const SquareSet pawns = kPawnAttacks[king] & board.pawn_marks & board.enemy;
  info.check_mask |= pawns;
  checkers += pawns != 0;
  const SquareSet knights = kKnightAttacks[king] & board.Knights() & board.enemy;
  info.check_mask |= knights;
  checkers += knights != 0;
  info.double_check = checkers >= 2;
  return info;
}

Move WithoutKnightPromotion(Move move) {
  return move.promotion() == PromotionPiece::kKnight ? Move(move.from(), move.to()) : move;
}

// At every node of the tree: the legal generator gives exactly the pseudo-legal moves that
// MoveKeepsKingSafe keeps, in their order, and the captures generator exactly their captures;
// the fast check and pin summary equals the ray walk; and every legal move finds its own policy
// slot, under every transform that keeps it in the table, so the fallback to slot 0 never
// hides a fault.
void CheckTree(const Board& board, int depth, uint64_t& nodes) {
  ++nodes;
  const CheckPinInfo info = board.ComputeCheckPinInfo();
  const CheckPinInfo reference = ReferenceCheckPinInfo(board);
  ASSERT_EQ(info.double_check, reference.double_check);
  ASSERT_EQ(info.pinned, reference.pinned);
  ASSERT_EQ(info.check_mask, reference.check_mask);

  MoveVector filtered;
  for (const Move move : board.EnumerateMoves()) {
    if (board.MoveKeepsKingSafe(move, info)) filtered.push_back(move);
  }
  const MoveVector legal = board.EnumerateLegalMoves();
  ASSERT_EQ(legal, filtered);

  // The captures: onto an enemy piece, or a pawn's diagonal step onto an empty square.
  MoveVector captures;
  for (const Move move : board.EnumerateMoves()) {
    const bool pawn = Contains(board.Pawns() & board.own, move.from());
    if (Contains(board.enemy, move.to()) || (pawn && FileOf(move.from()) != FileOf(move.to()))) {
      captures.push_back(move);
    }
  }
  ASSERT_EQ(board.EnumerateCaptures(), captures);

  for (const Move move : legal) {
    ASSERT_EQ(kPolicyMoveTable[move.PolicyIndex(0)], WithoutKnightPromotion(move)) << move.ToUci();
    ASSERT_EQ(board.ToKingTakesRook(board.ToKingTwoSquares(move)), move) << move.ToUci();
    const bool promotion = move.promotion() != PromotionPiece::kNone;
    for (int transform = 1; transform < (promotion ? 2 : 8); ++transform) {
      const Move image =
          WithoutKnightPromotion(Move(TransformSquare(move.from(), transform),
                                      TransformSquare(move.to(), transform), move.promotion()));
      ASSERT_EQ(kPolicyMoveTable[move.PolicyIndex(transform)], image)
          << move.ToUci() << " " << transform;
    }
  }
  if (depth == 0) return;
  for (const Move move : legal) {
    Board next = board;
    next.PlayMove(move);
    next.FlipSides();
    CheckTree(next, depth - 1, nodes);
    if (::testing::Test::HasFatalFailure()) {
      ADD_FAILURE() << "below " << move.ToUci();
      return;
    }
  }
}

TEST(Perft, GeneratorsAgreeAndEveryMoveHasItsSlot) {
  for (const PerftCase& c : kPerftCases) {
    // Two full plies below the root, three for the small positions.
    const int depth = c.counts.size() > 1 && c.counts[1] > 1000 ? 2 : 3;
    uint64_t nodes = 0;
    CheckTree(FromFen(c.fen), depth, nodes);
    ASSERT_FALSE(HasFatalFailure()) << c.fen;
    EXPECT_GT(nodes, c.counts[0]);
  }
}

TEST(MoveGen, StartPositionOrder) {
  const std::vector<std::string> expected = {"b1a3", "b1c3", "g1f3", "g1h3", "a2a3", "a2a4", "b2b3",
                                             "b2b4", "c2c3", "c2c4", "d2d3", "d2d4", "e2e3", "e2e4",
                                             "f2f3", "f2f4", "g2g3", "g2g4", "h2h3", "h2h4"};
  EXPECT_EQ(UciTexts(kInitialBoard, kInitialBoard.EnumerateLegalMoves()), expected);
  EXPECT_EQ(UciTexts(kInitialBoard, kInitialBoard.EnumerateMoves()), expected);
}

TEST(MoveGen, GenerationOrderOfEachPieceKind) {
  // Queen: rook targets then bishop targets; pawn: push, double step, captures left then
  // right, promotions Q R B N; king: steps in direction order, then queenside, kingside.
  const Board board = FromFen("r3k3/1P6/8/8/8/3Q4/3P4/R3K2R w KQq - 0 1");
  const std::vector<std::string> expected = {
      "a1b1",  "a1c1",  "a1d1",  "a1a2",  "a1a3",  "a1a4", "a1a5", "a1a6", "a1a7",  "a1a8",
      "e1d1",  "e1f1",  "e1e2",  "e1f2",  "e1a1",  "e1h1", "h1f1", "h1g1", "h1h2",  "h1h3",
      "h1h4",  "h1h5",  "h1h6",  "h1h7",  "h1h8",  "d3a3", "d3b3", "d3c3", "d3e3",  "d3f3",
      "d3g3",  "d3h3",  "d3d4",  "d3d5",  "d3d6",  "d3d7", "d3d8", "d3b1", "d3f1",  "d3c2",
      "d3e2",  "d3c4",  "d3e4",  "d3b5",  "d3f5",  "d3a6", "d3g6", "d3h7", "b7b8q", "b7b8r",
      "b7b8b", "b7b8n", "b7a8q", "b7a8r", "b7a8b", "b7a8n"};
  EXPECT_EQ(UciTexts(board, board.EnumerateLegalMoves()), expected);
}

TEST(MoveGen, CastlingForms) {
  Board board = FromFen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
  const auto internal = UciTexts(board, board.EnumerateLegalMoves(), true);
  EXPECT_TRUE(HasMove(internal, "e1h1") && HasMove(internal, "e1a1"));
  EXPECT_TRUE(HasMove(internal, "e1d1") && HasMove(internal, "e1f1"));
  const auto standard = UciTexts(board, board.EnumerateLegalMoves(), false);
  EXPECT_TRUE(HasMove(standard, "e1g1") && HasMove(standard, "e1c1"));
  EXPECT_FALSE(HasMove(standard, "e1h1"));
  EXPECT_EQ(board.ToKingTakesRook(Move::FromUciLiteral("e1g1")), Move::FromUciLiteral("e1h1"));
  EXPECT_EQ(board.ToKingTakesRook(Move::FromUciLiteral("e1c1")), Move::FromUciLiteral("e1a1"));
  EXPECT_EQ(board.ToKingTakesRook(Move::FromUciLiteral("e1f1")), Move::FromUciLiteral("e1f1"));
  // Black castles in its own frame and prints in the absolute one.
  Play(board, "a1b1");
  EXPECT_TRUE(HasMove(UciTexts(board, board.EnumerateLegalMoves(), false), "e8g8"));
  EXPECT_TRUE(HasMove(UciTexts(board, board.EnumerateLegalMoves(), true), "e8h8"));
  Play(board, "e8g8");
  EXPECT_EQ(board, FromFen("r4rk1/8/8/8/8/8/8/1R2K2R w K - 0 1"));

  // A rook on g1 makes e1g1 the king taking it: no conversion either way.
  const Board g_rook = FromFen("4k3/8/8/8/8/8/8/4K1R1 w G - 0 1");
  EXPECT_EQ(g_rook.ToKingTakesRook(Move::FromUciLiteral("e1g1")), Move::FromUciLiteral("e1g1"));
  EXPECT_TRUE(HasMove(UciTexts(g_rook, g_rook.EnumerateLegalMoves(), false), "e1g1"));
  // Chess960 castling from another square keeps the king-takes-rook form.
  const Board b_king = FromFen("4k3/8/8/8/8/8/8/RK6 w A - 0 1");
  EXPECT_TRUE(HasMove(UciTexts(b_king, b_king.EnumerateLegalMoves(), false), "b1a1"));
}

TEST(MoveGen, Chess960QueensideFromB1) {
  struct Case {
    const char* fen;
    bool castles;
  };
  const Case cases[] = {
      {"4k3/8/8/8/8/8/8/RK6 w A - 0 1", true},
      {"4k3/8/8/8/8/8/8/RKB5 w A - 0 1", false},   // c1 occupied
      {"4k3/8/8/8/8/8/8/RK1B4 w A - 0 1", false},  // d1 occupied
      {"4k3/8/8/8/8/8/3n4/RK6 w A - 0 1", false},  // b1 attacked (in check)
      {"2r1k3/8/8/8/8/8/8/RK6 w A - 0 1", false},  // the king would land on an attacked c1
      {"3rk3/8/8/8/8/8/8/RK6 w A - 0 1", true},    // d1 attacked: only the rook goes there
      {"r3k3/8/8/8/8/8/8/RK6 w A - 0 1", true},    // a1 attacked: the rook may be
  };
  for (const Case& c : cases) {
    Board board = FromFen(c.fen);
    const auto moves = UciTexts(board, board.EnumerateLegalMoves());
    EXPECT_EQ(HasMove(moves, "b1a1"), c.castles) << c.fen;
    if (!c.castles) continue;
    EXPECT_FALSE(board.PlayMove(Move::FromUciLiteral("b1a1")));
    EXPECT_EQ(board.own_king, Sq("c1"));
    EXPECT_EQ(board.own & kRank1, SquareBit(Sq("c1")) | SquareBit(Sq("d1")));
    EXPECT_EQ(board.Rooks() & board.own, SquareBit(Sq("d1")));
    EXPECT_EQ(board.castle_rights & 3, 0);
  }
}

TEST(MoveGen, PlaceCastledPiecesWhereSquaresOverlap) {
  struct Case {
    const char* fen;
    const char* move;
    const char* king;
    const char* rook;
  };
  const Case cases[] = {
      {"4k3/8/8/8/8/8/8/5KR1 w G - 0 1", "f1g1", "g1", "f1"},  // king lands on the rook
      {"4k3/8/8/8/8/8/8/4KR2 w F - 0 1", "e1f1", "g1", "f1"},  // the rook stays
      {"4k3/8/8/8/8/8/8/2RK4 w C - 0 1", "d1c1", "c1", "d1"},  // squares exchanged
      {"4k3/8/8/8/8/8/8/6KR w H - 0 1", "g1h1", "g1", "f1"},   // the king stays
  };
  for (const Case& c : cases) {
    Board board = FromFen(c.fen);
    ASSERT_TRUE(HasMove(UciTexts(board, board.EnumerateLegalMoves()), c.move)) << c.fen;
    EXPECT_FALSE(board.PlayMove(Move::FromUciLiteral(c.move)));
    EXPECT_EQ(board.own_king, Sq(c.king)) << c.fen;
    EXPECT_EQ(board.own & kRank1, SquareBit(Sq(c.king)) | SquareBit(Sq(c.rook))) << c.fen;
    EXPECT_EQ(board.orthogonal & kRank1, SquareBit(Sq(c.rook))) << c.fen;
  }
}

TEST(MoveGen, PlayMoveRightsAndMarks) {
  // A double step leaves a mark only next to an enemy pawn: then the position is the same as
  // the FEN without (or with) the en-passant square.
  Board board = kInitialBoard;
  EXPECT_TRUE(Play(board, "e2e4"));
  EXPECT_EQ(board, FromFen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1"));
  board = FromFen("4k3/8/8/8/3p4/8/4P3/4K3 w - - 0 1");
  Play(board, "e2e4");
  EXPECT_EQ(board, FromFen("4k3/8/8/8/3pP3/8/8/4K3 b - e3 0 1"));
  Play(board, "d4e3");  // en passant takes the pawn behind the target
  EXPECT_EQ(board, FromFen("4k3/8/8/8/8/4p3/8/4K3 w - - 0 1"));

  const std::string rights_fen = "r3k2r/8/8/8/8/8/1B6/R3K2R w KQkq - 0 1";
  struct Case {
    const char* move;
    uint8_t rights;  // seen from white after the move
    bool resets;
  };
  const Case cases[] = {
      {"b2h8", 0x0B, true},   // anything taking the h8 rook ends black's kingside right
      {"e1f1", 0x0C, false},  // a king move ends both own rights
      {"h1h7", 0x0E, false},  // the kingside rook ends its own right
      {"a1a8", 0x05, true},   // the queenside rook takes: both queenside rights go
      {"e1h1", 0x0C, false},  // castling
  };
  for (const Case& c : cases) {
    board = FromFen(rights_fen);
    EXPECT_EQ(Play(board, c.move), c.resets) << c.move;
    board.FlipSides();
    EXPECT_EQ(board.castle_rights, c.rights) << c.move;
  }

  // A queen leaving a1 (no FEN makes one castle) ends the queenside right all the same.
  board = FromFen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1");
  board.diagonal |= SquareBit(Sq("a1"));
  board.PlayMove(Move::FromUciLiteral("a1a2"));
  EXPECT_EQ(board.castle_rights, 0x0D);
  EXPECT_EQ(board.Queens(), SquareBit(Sq("a2")));

  // Under-promotion to a knight leaves the piece in no kind set: a knight by exclusion.
  board = FromFen("4k3/1P6/8/8/8/8/8/4K3 w - - 0 1");
  EXPECT_TRUE(board.PlayMove(Move::FromUciLiteral("b7b8n")));
  EXPECT_EQ((board.orthogonal | board.diagonal | board.pawn_marks) & SquareBit(Sq("b8")), 0u);
  EXPECT_EQ(board.Knights(), SquareBit(Sq("b8")));
  board = FromFen("4k3/1P6/8/8/8/8/8/4K3 w - - 0 1");
  board.PlayMove(Move::FromUciLiteral("b7b8q"));
  EXPECT_EQ(board.Queens(), SquareBit(Sq("b8")));
  EXPECT_EQ(board.Pawns(), 0u);

  // A quiet piece move does not reset the count, a capture does.
  board = FromFen("4k3/8/8/3p4/8/4N3/8/4K3 w - - 0 1");
  EXPECT_FALSE(Board(board).PlayMove(Move::FromUciLiteral("e3g4")));
  EXPECT_TRUE(Board(board).PlayMove(Move::FromUciLiteral("e3d5")));
}

TEST(MoveGen, KingSafety) {
  // In check from a rook on the first rank: stepping along the rank passes the generator (the
  // king still blocks the ray) but not the legality test.
  Board board = FromFen("4k3/8/8/8/8/8/8/r3K3 w - - 0 1");
  EXPECT_TRUE(HasMove(UciTexts(board, board.EnumerateMoves()), "e1f1"));
  EXPECT_EQ(UciTexts(board, board.EnumerateLegalMoves()),
            (std::vector<std::string>{"e1d2", "e1e2", "e1f2"}));
  // En passant that would uncover the king on the fifth rank.
  board = FromFen("8/8/8/K2pP2r/8/8/8/7k w - d6 0 1");
  EXPECT_TRUE(HasMove(UciTexts(board, board.EnumerateMoves()), "e5d6"));
  EXPECT_FALSE(HasMove(UciTexts(board, board.EnumerateLegalMoves()), "e5d6"));
  // Double check: only the king moves.
  board = FromFen("4k3/8/8/8/4r3/5n2/3P4/4K3 w - - 0 1");
  for (const Move move : board.EnumerateLegalMoves()) EXPECT_EQ(move.from(), Sq("e1"));
}

TEST(MoveGen, TheMostMovesFitInPlace) {
  const Board board = FromFen("R6R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w - - 0 1");
  const MoveVector moves = board.EnumerateLegalMoves();
  EXPECT_EQ(moves.size(), 218u);
  EXPECT_EQ(moves.capacity(), MoveVector::kInlineCapacity);
}

}  // namespace
}  // namespace tamrik
