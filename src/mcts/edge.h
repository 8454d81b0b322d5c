// A move of a search node with its prior probability packed into 16 bits.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>

#include "chess/move.h"
#include "chess/move_vector.h"

namespace tamrik {

// The packed prior keeps 4 exponent bits and 12 mantissa bits, rounded to nearest: it covers
// 2^-31 (stored 0) up to 1.99951171875 (stored 0xFFFF); 1.0 is 0xF800.
constexpr uint16_t PackPrior(float p) {
  const uint32_t biased = std::bit_cast<uint32_t>(p) + 0xD0000800u;
  if (static_cast<int32_t>(biased) < 0) return 0;
  return static_cast<uint16_t>(biased >> 12);
}

// Stored 0 reads back as about 4.66e-10, never as 0.
constexpr float UnpackPrior(uint16_t packed) {
  return std::bit_cast<float>((static_cast<uint32_t>(packed) << 12) + 0x30000000u);
}

struct Edge {
  // In the frame of the side to move at the node that owns the edge.
  Move move;
  uint16_t packed_prior = 0;

  float Prior() const { return UnpackPrior(packed_prior); }
  void StorePrior(float p) { packed_prior = PackPrior(p); }
};
static_assert(sizeof(Edge) == 4);

// The edges of one node: an owning array and its length.
struct EdgeArray {
  std::unique_ptr<Edge[]> edges;
  uint16_t num_edges = 0;

  // One edge per move, in the order of the vector, every prior packed as 0.
  static EdgeArray FromMoves(const MoveVector& moves);
};

inline EdgeArray EdgeArray::FromMoves(const MoveVector& moves) {
  EdgeArray array;
  array.num_edges = static_cast<uint16_t>(moves.size());
  array.edges = std::make_unique<Edge[]>(moves.size());
  for (uint32_t i = 0; i < moves.size(); ++i) array.edges[i].move = moves[i];
  return array;
}

}  // namespace tamrik
