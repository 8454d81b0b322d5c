// The map from the convolutional policy head's 73 planes of 64 from-squares to policy slots.
#pragma once

#include <array>
#include <cstdint>

namespace tamrik {

constexpr int kConvPolicyPlanes = 73;

// Entry plane * 64 + from-square (mover's frame): the policy slot of that plane's move from
// that square, or -1 where the move leaves the board or the plane has no such move.
// Planes 0-55: queen lines (direction plane / 7: N, NE, E, SE, S, SW, W, NW; distance
// plane % 7 + 1); 56-63: knight moves; 64-72: rank-7 promotions to rook, bishop, queen with
// file steps -1, 0, +1. Each of the 1858 slots appears exactly once.
extern const std::array<int16_t, kConvPolicyPlanes * 64> kConvPolicyMap;

}  // namespace tamrik
