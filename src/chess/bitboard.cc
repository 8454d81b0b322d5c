/*
 * Builds lookup tables that give the squares a rook or bishop attacks for a given occupancy. Rays
 * are walked once per relevant blocker pattern, and the result is stored at an index made by a
 * multiplication and a shift. The tables are shared globals and start zeroed, so the initializer
 * has to run before a lookup. Two small helpers convert squares to and from text.
 */
#include "chess/bitboard.h"

#include <mutex>
#include <vector>

#include "utils/exception.h"

namespace tamrik {

std::array<MagicEntry, 64> kRookMagicEntries{};
std::array<MagicEntry, 64> kBishopMagicEntries{};
std::array<SquareSet, kRookAttackTableSize> kRookAttackTable{};
std::array<SquareSet, kBishopAttackTableSize> kBishopAttackTable{};

namespace {

// The squares of one ray from `square`, stopping after the first square in `occupancy`.
SquareSet WalkRay(Square square, Direction d, SquareSet occupancy) {
  SquareSet attacks = 0;
  int file = FileOf(square) + d.file_step;
  int rank = RankOf(square) + d.rank_step;
  for (; internal::OnBoard(file, rank); file += d.file_step, rank += d.rank_step) {
    const Square target = MakeSquare(file, rank);
    attacks |= SquareBit(target);
    if (Contains(occupancy, target)) break;
  }
  return attacks;
}

}  // namespace

// Leaves out the last square of each ray, because a blocker there cannot shorten it. A rook on a1
// gets a2 to a7 and b1 to g1, 12 squares in all.
SquareSet RelevantMask(Square square, std::span<const Direction> directions) {
  SquareSet mask = 0;
  for (const Direction& d : directions) {
    int file = FileOf(square) + d.file_step;
    int rank = RankOf(square) + d.rank_step;
    for (; internal::OnBoard(file + d.file_step, rank + d.rank_step);
         file += d.file_step, rank += d.rank_step) {
      mask |= SquareBit(MakeSquare(file, rank));
    }
  }
  return mask;
}

void FillMagicAttackTable(std::span<MagicEntry, 64> entries, std::span<SquareSet> table,
                          std::span<const Direction> directions) {
  size_t offset = 0;
  for (int s = 0; s < 64; ++s) {
    const Square square = static_cast<Square>(s);
    MagicEntry& entry = entries[square];
    entry.mask = RelevantMask(square, directions);
    const int bits = CountSquares(entry.mask);
    // One slot per subset of the mask: 12 squares need 4096 slots and a shift of 52.
    const size_t slice_size = size_t{1} << bits;
    if (offset + slice_size > table.size()) throw Exception("Attack table too small");
    entry.shift = static_cast<uint8_t>(64 - bits);
    entry.attacks = table.data() + offset;
    std::fill_n(entry.attacks, slice_size, SquareSet{0});

    std::vector<Square> mask_squares;
    for (SquareSet rest = entry.mask; rest;) mask_squares.push_back(PopLowestSquare(rest));

    for (size_t i = 0; i < slice_size; ++i) {
      SquareSet occupancy = 0;
      for (size_t j = 0; j < mask_squares.size(); ++j) {
        // The bits of the counter choose the occupied mask squares, so the loop visits each subset
        // once.
        if ((i >> j) & 1) occupancy |= SquareBit(mask_squares[j]);
      }
      SquareSet attacks = 0;
      for (const Direction& d : directions) attacks |= WalkRay(square, d, occupancy);
      SquareSet& slot = entry.attacks[(occupancy * entry.magic) >> entry.shift];
      // Two occupancies may share a slot if their attacks are equal. Zero can mark a free slot
      // because a rook or bishop reaches at least one square from anywhere.
      if (slot != 0 && slot != attacks) throw Exception("Invalid magic number!");
      slot = attacks;
    }
    offset += slice_size;
  }
}

void InitializeMagicAttackTables() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The multipliers must be in place before filling, which uses them to compute each index.
    for (int s = 0; s < 64; ++s) {
      kRookMagicEntries[s].magic = kRookMagics[s];
      kBishopMagicEntries[s].magic = kBishopMagics[s];
    }
    FillMagicAttackTable(kRookMagicEntries, kRookAttackTable, kRookDirections);
    FillMagicAttackTable(kBishopMagicEntries, kBishopAttackTable, kBishopDirections);
  });
}

std::string SquareName(Square square) {
  return {static_cast<char>('a' + FileOf(square)), static_cast<char>('1' + RankOf(square))};
}

Square ParseSquare(std::string_view text, bool black) {
  // "e4" gives 4 + 8 * 3 = 28, or 36 with the ranks mirrored for black. Missing characters count
  // as 0, and the final mask keeps malformed text within 0 to 63 instead of reporting it.
  const int file = text.size() > 0 ? text[0] - 'a' : 0;
  const int rank = text.size() > 1 ? (black ? '8' - text[1] : text[1] - '1') : 0;
  return static_cast<Square>((file + 8 * rank) & 63);
}

}  // namespace tamrik
