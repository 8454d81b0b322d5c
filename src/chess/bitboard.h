// Board geometry: squares, square sets, empty-board attack tables and magic slider look-ups.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tamrik {

// Square index 0..63 = file + 8 * rank; a1 = 0, h1 = 7, a8 = 56, h8 = 63.
using Square = uint8_t;
// Bit n stands for square n.
using SquareSet = uint64_t;

constexpr int FileOf(Square square) { return square & 7; }
constexpr int RankOf(Square square) { return square >> 3; }
constexpr Square MakeSquare(int file, int rank) { return static_cast<Square>(file + 8 * rank); }
constexpr SquareSet SquareBit(Square square) { return SquareSet{1} << square; }
constexpr bool Contains(SquareSet set, Square square) { return (set >> square) & 1; }
constexpr int CountSquares(SquareSet set) { return std::popcount(set); }
constexpr Square LowestSquare(SquareSet set) { return static_cast<Square>(std::countr_zero(set)); }
// Takes the lowest square out of a non-empty set; iterating with it runs from a1 upwards.
constexpr Square PopLowestSquare(SquareSet& set) {
  const Square square = LowestSquare(set);
  set &= set - 1;
  return square;
}

constexpr SquareSet kRank1 = 0x00000000000000FFULL;
constexpr SquareSet kRank8 = 0xFF00000000000000ULL;
// Ranks 2 to 7: where pawns stand, so masking with it drops the en-passant mark.
constexpr SquareSet kPawnRanks = 0x00FFFFFFFFFFFF00ULL;

struct Direction {
  int rank_step;
  int file_step;
};

constexpr std::array<Direction, 4> kRookDirections = {{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
constexpr std::array<Direction, 4> kBishopDirections = {{{1, 1}, {-1, 1}, {1, -1}, {-1, -1}}};
constexpr std::array<Direction, 8> kKingDirections = {
    {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}}};

namespace internal {

constexpr bool OnBoard(int file, int rank) {
  return file >= 0 && file < 8 && rank >= 0 && rank < 8;
}

// The squares one step from each square in the given (rank, file) steps.
template <size_t N>
constexpr std::array<SquareSet, 64> StepTable(const std::array<Direction, N>& steps) {
  std::array<SquareSet, 64> table{};
  for (int square = 0; square < 64; ++square) {
    for (const Direction& step : steps) {
      const int file = square % 8 + step.file_step;
      const int rank = square / 8 + step.rank_step;
      if (OnBoard(file, rank)) table[square] |= SquareSet{1} << (file + 8 * rank);
    }
  }
  return table;
}

// Everything a slider reaches from each square on an empty board.
template <size_t N>
constexpr std::array<SquareSet, 64> RayTable(const std::array<Direction, N>& directions) {
  std::array<SquareSet, 64> table{};
  for (int square = 0; square < 64; ++square) {
    for (const Direction& d : directions) {
      int file = square % 8 + d.file_step;
      int rank = square / 8 + d.rank_step;
      for (; OnBoard(file, rank); file += d.file_step, rank += d.rank_step) {
        table[square] |= SquareSet{1} << (file + 8 * rank);
      }
    }
  }
  return table;
}

constexpr std::array<SquareSet, 64> PawnAttackTable() {
  std::array<SquareSet, 64> table{};
  for (int square = 0; square < 48; ++square) {
    if (square % 8 != 0) table[square] |= SquareSet{1} << (square + 7);
    if (square % 8 != 7) table[square] |= SquareSet{1} << (square + 9);
  }
  return table;
}

}  // namespace internal

constexpr std::array<SquareSet, 64> kKnightAttacks = internal::StepTable(std::array<Direction, 8>{
    {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}}});
// The squares from which an opponent pawn, moving down the board, attacks the square; empty on
// ranks 7 and 8, which keeps the en-passant mark out of every pawn test.
constexpr std::array<SquareSet, 64> kPawnAttacks = internal::PawnAttackTable();
constexpr std::array<SquareSet, 64> kRookRays = internal::RayTable(kRookDirections);
constexpr std::array<SquareSet, 64> kBishopRays = internal::RayTable(kBishopDirections);
// The up to eight squares next to each square.
constexpr std::array<SquareSet, 64> kKingAttacks = internal::StepTable(kKingDirections);

// The slider look-up of one square: index = ((occupancy & mask) * magic) >> shift.
struct MagicEntry {
  SquareSet mask;
  SquareSet* attacks;
  uint64_t magic;
  uint8_t shift;
};

constexpr size_t kRookAttackTableSize = 102400;
constexpr size_t kBishopAttackTableSize = 5248;

extern const std::array<uint64_t, 64> kRookMagics;
extern const std::array<uint64_t, 64> kBishopMagics;

// Filled once at start-up, read-only afterwards.
extern std::array<MagicEntry, 64> kRookMagicEntries;
extern std::array<MagicEntry, 64> kBishopMagicEntries;
extern std::array<SquareSet, kRookAttackTableSize> kRookAttackTable;
extern std::array<SquareSet, kBishopAttackTableSize> kBishopAttackTable;

// The occupancy squares that decide a slider's attacks from `square`: every ray square that
// still has a next square along its direction (edge squares never change the attacks).
SquareSet RelevantMask(Square square, std::span<const Direction> directions);

// Builds the masks and attack slices of one slider kind from the multipliers already in
// `entries`; throws Exception "Invalid magic number!" when a multiplier maps two different
// attack sets to one slot.
void FillMagicAttackTable(std::span<MagicEntry, 64> entries, std::span<SquareSet> table,
                          std::span<const Direction> directions);

// Copies the multipliers into the entries and fills both tables; later calls do nothing.
// Nothing may look up slider attacks before the first call has returned.
void InitializeMagicAttackTables();

inline SquareSet MagicLookup(const MagicEntry& entry, SquareSet occupancy) {
  return entry.attacks[((occupancy & entry.mask) * entry.magic) >> entry.shift];
}

// Attacks include the first occupied square of each ray, friend or foe.
inline SquareSet RookAttacks(Square square, SquareSet occupancy) {
  return MagicLookup(kRookMagicEntries[square], occupancy);
}
inline SquareSet BishopAttacks(Square square, SquareSet occupancy) {
  return MagicLookup(kBishopMagicEntries[square], occupancy);
}

// "e4" style text of a square, printed as it stands (no change of frame).
std::string SquareName(Square square);
// File from the first character, rank from the second (mirrored with `black`). Characters are
// not checked, but the result is always a square 0..63.
Square ParseSquare(std::string_view text, bool black);

}  // namespace tamrik
