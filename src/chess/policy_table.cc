/*
 * Builds both policy tables at compile time. The move table is laid out in slot order and the key
 * table is filled from it as its inverse, so the two cannot drift apart. Move::PolicyIndex then
 * needs one array read. The order of the loops is the order of the network's outputs and must not
 * change.
 */
#include "chess/policy_table.h"

namespace tamrik {
namespace {

// A product of 2 means steps of 1 and 2, the knight's move; equal steps are a diagonal.
constexpr bool IsQueenOrKnightMove(int from, int to) {
  const int file_step = to % 8 - from % 8;
  const int rank_step = to / 8 - from / 8;
  const int files = file_step < 0 ? -file_step : file_step;
  const int ranks = rank_step < 0 ? -rank_step : rank_step;
  if (files == 0 && ranks == 0) return false;
  return files == 0 || ranks == 0 || files == ranks || files * ranks == 2;
}

constexpr std::array<Move, kPolicySlots> BuildPolicyMoveTable() {
  std::array<Move, kPolicySlots> table{};
  int slot = 0;
  for (int from = 0; from < 64; ++from) {
    for (int to = 0; to < 64; ++to) {
      if (IsQueenOrKnightMove(from, to)) {
        table[slot++] = Move(static_cast<Square>(from), static_cast<Square>(to));
      }
    }
  }
  for (int file = 0; file < 8; ++file) {
    // The a and h files have two targets and the other six have three: 22 pairs with 3 pieces each
    // fill 66 slots after the first 1792.
    for (int target = file - 1; target <= file + 1; ++target) {
      if (target < 0 || target > 7) continue;
      for (const PromotionPiece promotion :
           {PromotionPiece::kQueen, PromotionPiece::kRook, PromotionPiece::kBishop}) {
        table[slot++] = Move(MakeSquare(file, 6), MakeSquare(target, 7), promotion);
      }
    }
  }
  return table;
}

constexpr std::array<uint16_t, 16384> BuildPolicyIndexTable(
    const std::array<Move, kPolicySlots>& moves) {
  std::array<uint16_t, 16384> table{};
  for (int slot = 0; slot < kPolicySlots; ++slot) {
    table[moves[slot].PolicyKey()] = static_cast<uint16_t>(slot);
  }
  return table;
}

}  // namespace

constexpr std::array<Move, kPolicySlots> kPolicyMoveTable = BuildPolicyMoveTable();
constexpr std::array<uint16_t, 16384> kPolicyIndexByKey = BuildPolicyIndexTable(kPolicyMoveTable);

// Both parts of the table come out at their exact sizes: h8g8 closes the plain moves and
// h7h8b the promotions.
static_assert(kPolicyMoveTable[1791] == Move(63, 62));
static_assert(kPolicyMoveTable[1857] == Move(55, 63, PromotionPiece::kBishop));

uint16_t Move::PolicyIndex(int transform) const {
  Move move = *this;
  if (transform != 0) {
    move = Move(TransformSquare(from(), transform), TransformSquare(to(), transform), promotion());
  }
  // A result of 0 is ambiguous: it is the slot of a1b1 and also the answer for a key without a
  // slot.
  return kPolicyIndexByKey[move.PolicyKey()];
}

}  // namespace tamrik
