// Perft: the number of legal move sequences of a given length, the standard generator check.
// Used by the perft tool and the tests only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "chess/board.h"

namespace tamrik {

// Leaf nodes at `depth` plies; the last ply counts the legal moves without playing them.
inline uint64_t Perft(const Board& board, int depth) {
  const MoveVector moves = board.EnumerateLegalMoves();
  if (depth <= 1) return depth == 1 ? moves.size() : 1;
  uint64_t nodes = 0;
  for (const Move move : moves) {
    Board next = board;
    next.PlayMove(move);
    next.FlipSides();
    nodes += Perft(next, depth - 1);
  }
  return nodes;
}

// The absolute UCI text of a move of `board`: castling as king takes rook with `chess960`, as
// the king's two-square step otherwise.
inline std::string AbsoluteUci(const Board& board, Move move, bool chess960) {
  if (!chess960) move = board.ToKingTwoSquares(move);
  return Move::FlipIf(move, board.black_to_move).ToUci();
}

// Perft of each legal root move, in generation order.
inline std::vector<std::pair<Move, uint64_t>> PerftDivide(const Board& board, int depth) {
  std::vector<std::pair<Move, uint64_t>> counts;
  for (const Move move : board.EnumerateLegalMoves()) {
    Board next = board;
    next.PlayMove(move);
    next.FlipSides();
    counts.emplace_back(move, Perft(next, depth - 1));
  }
  return counts;
}

}  // namespace tamrik
