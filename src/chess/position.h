// One position of a game and the game's history: repetitions, the 50-move count, the key of
// the recent positions and the outcome.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "chess/board.h"
#include "chess/move.h"

namespace tamrik {

// By colour, or, in the search, relative to the player who moved into a node.
enum class GameOutcome : uint8_t { kUndecided = 0, kBlackWon = 1, kDraw = 2, kWhiteWon = 3 };

constexpr GameOutcome FlipOutcome(GameOutcome outcome) {
  switch (outcome) {
    case GameOutcome::kWhiteWon:
      return GameOutcome::kBlackWon;
    case GameOutcome::kBlackWon:
      return GameOutcome::kWhiteWon;
    default:
      return outcome;
  }
}

struct Position {
  // The position from the side to move's view, and the same flipped.
  Board mover;
  Board opponent;
  // Plies since the last capture or pawn move.
  int32_t plies_since_reset = 0;
  // How often this position occurred before.
  int32_t repeat_count = 0;
  // Plies since the start of the game.
  int32_t game_ply = 0;

  static Position FromBoard(const Board& board, int32_t plies_since_reset, int32_t game_ply);
  // The position after `move`, given in the parent's mover frame.
  static Position FromParent(const Position& parent, Move move);

  uint64_t Digest() const;
};

class GameHistory {
 public:
  // Starts the history anew from its first position.
  void Reset(const Position& first);
  // Appends the position after `move` (in the current mover's frame) with its repetition count.
  void Push(Move move);
  // Keeps the first `length` positions; for walking back along a line.
  void Truncate(size_t length) { positions_.resize(length); }

  // Oldest first; the last one is the current position.
  const Position& At(size_t index) const { return positions_[index]; }
  const Position& Last() const { return positions_.back(); }
  size_t Length() const { return positions_.size(); }
  std::span<const Position> Positions() const { return positions_; }

  // The key of the last `count` positions and the 50-move count, for the NN cache.
  uint64_t HashRecent(int count) const;
  GameOutcome Outcome() const;

 private:
  std::vector<Position> positions_;
};

}  // namespace tamrik
