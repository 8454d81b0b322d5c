// The 1858 moves that index the network's policy output, and the look-up from move to slot.
#pragma once

#include <array>
#include <cstdint>

#include "chess/move.h"

namespace tamrik {

constexpr int kPolicySlots = 1858;

// Slots 0-1791: every queen-line or knight move on an empty board, by from-square then
// to-square; slots 1792-1857: the rank-7 to rank-8 promotions to queen, rook and bishop.
// White's frame. Both tables are constant data, complete before any code runs.
extern const std::array<Move, kPolicySlots> kPolicyMoveTable;
// Slot of each Move::PolicyKey that the move table holds, 0 for every other key.
extern const std::array<uint16_t, 16384> kPolicyIndexByKey;

}  // namespace tamrik
