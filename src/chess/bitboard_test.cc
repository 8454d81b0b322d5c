#include "chess/bitboard.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "chess/board.h"
#include "chess/board_testing.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

Square Sq(const char* name) { return ParseSquare(name, false); }

SquareSet Set(std::initializer_list<const char*> names) {
  SquareSet set = 0;
  for (const char* name : names) set |= SquareBit(Sq(name));
  return set;
}

// An independent ray walk: step by (rank, file) until the edge, stop on the first blocker.
SquareSet SlowAttacks(Square square, SquareSet occupancy, std::span<const Direction> directions) {
  SquareSet attacks = 0;
  for (const Direction& d : directions) {
    for (int i = 1;; ++i) {
      const int file = FileOf(square) + i * d.file_step;
      const int rank = RankOf(square) + i * d.rank_step;
      if (file < 0 || file > 7 || rank < 0 || rank > 7) break;
      attacks |= SquareBit(MakeSquare(file, rank));
      if (Contains(occupancy, MakeSquare(file, rank))) break;
    }
  }
  return attacks;
}

TEST(Bitboard, MagicLookupsMatchRayWalkOnManyOccupancies) {
  std::mt19937_64 rng(7);
  for (int s = 0; s < 64; ++s) {
    const Square square = static_cast<Square>(s);
    for (int i = 0; i < 3000; ++i) {
      // Sparse and dense boards both, and pieces outside the mask too.
      SquareSet occupancy = rng();
      if (i % 3 == 0) occupancy &= rng();
      if (i % 3 == 1) occupancy &= rng() & rng();
      ASSERT_EQ(RookAttacks(square, occupancy), SlowAttacks(square, occupancy, kRookDirections))
          << SquareName(square) << " " << occupancy;
      ASSERT_EQ(BishopAttacks(square, occupancy), SlowAttacks(square, occupancy, kBishopDirections))
          << SquareName(square) << " " << occupancy;
    }
  }
}

TEST(Bitboard, EveryTableEntryOfEverySquareIsTheRayWalk) {
  for (const bool rook : {true, false}) {
    const auto& entries = rook ? kRookMagicEntries : kBishopMagicEntries;
    const auto directions = rook ? std::span<const Direction>(kRookDirections)
                                 : std::span<const Direction>(kBishopDirections);
    size_t slots = 0;
    for (int s = 0; s < 64; ++s) {
      const MagicEntry& entry = entries[s];
      ASSERT_EQ(entry.shift, 64 - CountSquares(entry.mask));
      // Every subset of the mask.
      SquareSet subset = 0;
      do {
        ASSERT_EQ(MagicLookup(entry, subset),
                  SlowAttacks(static_cast<Square>(s), subset, directions));
        subset = (subset - entry.mask) & entry.mask;
      } while (subset);
      slots += size_t{1} << CountSquares(entry.mask);
    }
    EXPECT_EQ(slots, rook ? kRookAttackTableSize : kBishopAttackTableSize);
    // The slices lie one after another from a1 to h8.
    const SquareSet* table = rook ? kRookAttackTable.data() : kBishopAttackTable.data();
    EXPECT_EQ(entries[0].attacks, table);
    EXPECT_EQ(entries[63].attacks + (size_t{1} << CountSquares(entries[63].mask)), table + slots);
  }
}

TEST(Bitboard, MaskSizes) {
  EXPECT_EQ(CountSquares(kRookMagicEntries[Sq("a1")].mask), 12);
  EXPECT_EQ(CountSquares(kRookMagicEntries[Sq("d4")].mask), 10);
  EXPECT_EQ(CountSquares(kBishopMagicEntries[Sq("a1")].mask), 6);
  EXPECT_EQ(CountSquares(kBishopMagicEntries[Sq("d4")].mask), 9);
  EXPECT_EQ(kRookMagicEntries[Sq("a1")].mask, 0x000101010101017EULL);
}

TEST(Bitboard, RookAttacksStopAtTheFirstPiece) {
  const SquareSet a1 = SquareBit(Sq("a1"));
  EXPECT_EQ(RookAttacks(Sq("a1"), a1), 0x01010101010101FEULL);
  EXPECT_EQ(RookAttacks(Sq("a1"), a1 | SquareBit(Sq("a4"))), 0x00000000010101FEULL);
}

TEST(Bitboard, BadMultiplierIsRejected) {
  std::array<MagicEntry, 64> entries{};
  for (int s = 0; s < 64; ++s) entries[s].magic = kRookMagics[s];
  entries[27].magic = 0;
  std::vector<SquareSet> table(kRookAttackTableSize);
  try {
    FillMagicAttackTable(entries, table, kRookDirections);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid magic number!");
  }
  // The program's own multipliers fill a private table the same way as the shared one.
  entries[27].magic = kRookMagics[27];
  FillMagicAttackTable(entries, table, kRookDirections);
  EXPECT_EQ(MagicLookup(entries[27], 0), RookAttacks(27, 0));
}

TEST(Bitboard, ConstantTables) {
  EXPECT_EQ(kPawnAttacks[Sq("b2")], Set({"a3", "c3"}));
  EXPECT_EQ(kPawnAttacks[Sq("a1")], Set({"b2"}));
  EXPECT_EQ(kPawnAttacks[Sq("h6")], Set({"g7"}));
  EXPECT_EQ(kPawnAttacks[Sq("b7")], 0u);
  EXPECT_EQ(kPawnAttacks[Sq("e8")], 0u);
  EXPECT_EQ(kKnightAttacks[Sq("a1")], Set({"b3", "c2"}));
  EXPECT_EQ(CountSquares(kKnightAttacks[Sq("d4")]), 8);
  EXPECT_EQ(kKingAttacks[Sq("h8")], Set({"g8", "g7", "h7"}));
  EXPECT_EQ(CountSquares(kRookRays[Sq("d4")]), 14);
  EXPECT_EQ(CountSquares(kBishopRays[Sq("d4")]), 13);
  EXPECT_EQ(kBishopRays[Sq("a1")], 0x8040201008040200ULL);
  EXPECT_EQ(kPawnRanks, 0x00FFFFFFFFFFFF00ULL);
}

TEST(Bitboard, SquareTexts) {
  EXPECT_EQ(SquareName(0), "a1");
  EXPECT_EQ(SquareName(7), "h1");
  EXPECT_EQ(SquareName(63), "h8");
  EXPECT_EQ(ParseSquare("e2", false), 12);
  EXPECT_EQ(ParseSquare("e7", true), 12);
  EXPECT_EQ(ParseSquare("h8", false), 63);
  // Unchecked characters still give a square of the board.
  for (const char* text : {"z9", "i6", "E6", "a0", "", "a"}) {
    EXPECT_LT(ParseSquare(text, false), 64) << text;
    EXPECT_LT(ParseSquare(text, true), 64) << text;
  }
}

TEST(CheckPinInfo, ChecksAndPins) {
  struct Case {
    const char* fen;
    bool double_check;
    SquareSet pinned;
    SquareSet check_mask;
  };
  const Case cases[] = {
      // A rook checks along an empty file: its square and every square between.
      {"4k3/8/8/8/4r3/8/8/4K3 w - - 0 1", false, 0, Set({"e2", "e3", "e4"})},
      // Rook and knight together.
      {"4k3/8/8/8/4r3/5n2/8/4K3 w - - 0 1", true, 0, Set({"e2", "e3", "e4", "f3"})},
      // An own bishop between king and rook is pinned ...
      {"4k3/4r3/8/8/4B3/8/8/4K3 w - - 0 1", false, Set({"e4"}), 0},
      // ... but not with a second own piece on the file ...
      {"4k3/4r3/8/4N3/4B3/8/8/4K3 w - - 0 1", false, 0, 0},
      // ... and an enemy bishop between them blocks everything.
      {"4k3/4r3/4b3/8/4B3/8/8/4K3 w - - 0 1", false, 0, 0},
      // A queen pins diagonally; a bishop on a file neither pins nor checks.
      {"4k3/8/8/8/4b2q/8/5P2/4K3 w - - 0 1", false, Set({"f2"}), 0},
      // Pawn check, and a pinned knight on the other side.
      {"4k3/8/8/8/8/3p4/4K1Nr/8 w - - 0 1", false, Set({"g2"}), Set({"d3"})},
      // Three checkers count as a double check.
      {"4k3/8/8/8/4r3/5n2/3p4/4K3 w - - 0 1", true, 0, Set({"e2", "e3", "e4", "f3", "d2"})},
      // Seen from black: the flipped board gives the same answer.
      {"4k3/8/8/8/4R3/8/8/4K3 b - - 0 1", false, 0, Set({"e7", "e6", "e5", "e4"})},
  };
  for (const Case& c : cases) {
    const Board board = FromFen(c.fen);
    const CheckPinInfo info = board.ComputeCheckPinInfo();
    SquareSet pinned = c.pinned;
    SquareSet check_mask = c.check_mask;
    if (board.black_to_move) {
      pinned = __builtin_bswap64(pinned);
      check_mask = __builtin_bswap64(check_mask);
    }
    EXPECT_EQ(info.double_check, c.double_check) << c.fen;
    EXPECT_EQ(info.pinned, pinned) << c.fen;
    EXPECT_EQ(info.check_mask, check_mask) << c.fen;
  }
}

TEST(CheckPinInfo, AttackedByThem) {
  const Board board = FromFen("4k3/8/8/3p4/8/1n6/8/R3K2r w - - 0 1");
  EXPECT_TRUE(board.AttackedByThem(Sq("c4")));  // pawn
  EXPECT_TRUE(board.AttackedByThem(Sq("e4")));  // pawn
  EXPECT_FALSE(board.AttackedByThem(Sq("d3")));
  EXPECT_TRUE(board.AttackedByThem(Sq("d2")));   // knight
  EXPECT_TRUE(board.AttackedByThem(Sq("f1")));   // rook on the rank
  EXPECT_TRUE(board.AttackedByThem(Sq("e1")));   // the king itself
  EXPECT_FALSE(board.AttackedByThem(Sq("d1")));  // the king blocks the rook
  EXPECT_TRUE(board.AttackedByThem(Sq("d1"), board.Occupied() & ~SquareBit(Sq("e1"))));
  EXPECT_TRUE(board.AttackedByThem(Sq("d7")));  // next to the enemy king
  EXPECT_TRUE(board.AttackedByThem(Sq("e8")));  // the enemy king's own square
  EXPECT_FALSE(board.AttackedByThem(Sq("a8")));
}

}  // namespace
}  // namespace tamrik
