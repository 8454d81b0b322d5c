// Test helpers: a board from a FEN text in one expression, a game history from moves.
#pragma once

#include <string>

#include "chess/board.h"
#include "chess/position.h"
#include "utils/strings.h"

namespace tamrik {

inline Board FromFen(const std::string& fen, int* rule50 = nullptr, int* moves = nullptr) {
  Board board;
  board.ParseFen(fen, rule50, moves);
  return board;
}

// A history from a FEN and absolute UCI moves, as a game would build it.
inline GameHistory PlayGame(const std::string& fen, const std::string& moves) {
  int rule50 = 0;
  int move_number = 1;
  const Board board = FromFen(fen, &rule50, &move_number);
  const int ply = 2 * (move_number - 1) + (board.black_to_move ? 1 : 0);
  GameHistory history;
  history.Reset(Position::FromBoard(board, rule50, ply));
  for (const std::string& text : SplitWords(moves)) {
    const Board& mover = history.Last().mover;
    history.Push(mover.ToKingTakesRook(Move::FromUci(text, mover.black_to_move)));
  }
  return history;
}

}  // namespace tamrik
