// Moves as the UCI host writes them: checked before they reach the board or the tree.
#pragma once

#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/move.h"
#include "chess/move_vector.h"

namespace tamrik {

// A host's move text as a move, in black's frame when `black`; throws Exception
// "Bad move: " + text unless it is two squares a1..h8 and an optional promotion letter.
Move ParseHostMove(const std::string& text, bool black);

// The "go searchmoves" texts in the frame of `board`, castling as king takes rook. A text that
// names no legal move of the board throws Exception "Illegal move: " + text, so a search is
// never limited to moves it cannot find.
MoveVector ConvertSearchMoves(const std::vector<std::string>& texts, const Board& board);

// Plays the texts from the FEN position on a scratch board and returns them as absolute-frame
// moves. A bad FEN throws its own Exception; a move that is not legal where it stands throws
// "Illegal move: " + text, before any of it reaches the tree.
MoveVector ParseGameMoves(const std::string& fen, const std::vector<std::string>& texts);

}  // namespace tamrik
