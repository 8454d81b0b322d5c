// Test helper: a board from a FEN text in one expression.
#pragma once

#include <string>

#include "chess/board.h"

namespace tamrik {

inline Board FromFen(const std::string& fen, int* rule50 = nullptr, int* moves = nullptr) {
  Board board;
  board.ParseFen(fen, rule50, moves);
  return board;
}

}  // namespace tamrik
