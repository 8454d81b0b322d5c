/*
 * Carries a game forward one position at a time and judges it from the counts stored on the way.
 * Each position is made from the one before by playing a move in the mover's frame, and both
 * sides' views are kept. Reset must come before the other history calls, which read the last
 * position. The search for repetitions happens once, in Push; Outcome and the digest just read its
 * result.
 */
#include "chess/position.h"

#include <algorithm>

#include "utils/hash.h"

namespace tamrik {

bool Board::HasSufficientMaterial() const {
  // The pawns themselves: an en-passant mark shares their set but is no material.
  if (orthogonal != 0 || Pawns() != 0) return true;
  const SquareSet pieces = Occupied();
  // No queens, rooks or pawns are left here, so three pieces are two kings and one bishop or
  // knight.
  if (CountSquares(pieces) < 4) return false;
  // What is neither king nor diagonal mover is a knight; with four or more pieces, one is enough.
  if ((pieces & ~Kings() & ~diagonal) != 0) return true;
  constexpr SquareSet kLightSquares = 0x55AA55AA55AA55AAULL;
  constexpr SquareSet kDarkSquares = 0xAA55AA55AA55AA55ULL;
  // Bishops alone count as enough only if they stand on both colours.
  return (diagonal & kLightSquares) != 0 && (diagonal & kDarkSquares) != 0;
}

Position Position::FromBoard(const Board& board, int32_t plies_since_reset, int32_t game_ply) {
  Position position;
  position.mover = board;
  position.opponent = board;
  position.opponent.FlipSides();
  position.plies_since_reset = plies_since_reset;
  position.game_ply = game_ply;
  return position;
}

Position Position::FromParent(const Position& parent, Move move) {
  Position position;
  position.opponent = parent.mover;
  const bool reset = position.opponent.PlayMove(move);
  // Copied before the flip, so opponent keeps the view of the side that just moved.
  position.mover = position.opponent;
  position.mover.FlipSides();
  position.plies_since_reset = reset ? 0 : parent.plies_since_reset + 1;
  position.game_ply = parent.game_ply + 1;
  return position;
}

// Leaves out the castling rook files and the ply counts; HashRecent adds the 50-move count itself.
uint64_t Position::Digest() const {
  const Board& b = mover;
  const uint64_t packed = uint64_t{b.own_king} << 24 | uint64_t{b.enemy_king} << 16 |
                          uint64_t{b.castle_rights} << 8 | uint64_t{b.black_to_move};
  const uint64_t board_hash =
      MixHashes({b.own, b.enemy, b.orthogonal, b.diagonal, b.pawn_marks, packed});
  return MixHashes({board_hash, static_cast<uint64_t>(static_cast<uint32_t>(repeat_count))});
}

void GameHistory::Reset(const Position& first) {
  positions_.clear();
  positions_.push_back(first);
}

void GameHistory::Push(Move move) {
  positions_.push_back(Position::FromParent(positions_.back(), move));
  Position& last = positions_.back();
  // A position can return after four reversible plies at the earliest, two by each side.
  if (last.plies_since_reset <= 3) return;
  // Only positions with the same side to move, back to the last irreversible move, can repeat.
  for (ptrdiff_t i = static_cast<ptrdiff_t>(positions_.size()) - 3; i >= 0; i -= 2) {
    const Position& earlier = positions_[static_cast<size_t>(i)];
    if (earlier.mover == last.mover) {
      // The nearest match already counts the ones before it, so the search can stop here.
      last.repeat_count = earlier.repeat_count + 1;
      return;
    }
    // Two plies further back would lie before the last reset.
    if (earlier.plies_since_reset < 2) return;
  }
}

uint64_t GameHistory::HashRecent(int count) const {
  uint64_t hash = static_cast<uint64_t>(static_cast<int64_t>(count));
  const size_t length = positions_.size();
  const size_t taken = count > 0 ? std::min(static_cast<size_t>(count), length) : 0;
  // Newest first, so the order of the positions affects the key.
  for (size_t i = 0; i < taken; ++i) hash = MixHash(hash, positions_[length - 1 - i].Digest());
  return MixHash(hash, static_cast<uint64_t>(static_cast<int64_t>(Last().plies_since_reset)));
}

GameOutcome GameHistory::Outcome() const {
  const Position& last = Last();
  const Board& board = last.mover;
  if (board.EnumerateLegalMoves().empty()) {
    if (!board.AttackedByThem(board.own_king)) return GameOutcome::kDraw;
    // The side to move is mated, so the other colour wins.
    return board.black_to_move ? GameOutcome::kWhiteWon : GameOutcome::kBlackWon;
  }
  if (!board.HasSufficientMaterial()) return GameOutcome::kDraw;
  // A repeat count of 2 is the third occurrence, which draws.
  if (last.plies_since_reset < 100 && last.game_ply < 450 && last.repeat_count <= 1) {
    return GameOutcome::kUndecided;
  }
  return GameOutcome::kDraw;
}

}  // namespace tamrik
