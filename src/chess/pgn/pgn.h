// Opening books: the start position and first moves of each game of a PGN file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "chess/board.h"
#include "chess/move.h"
#include "chess/move_vector.h"

namespace tamrik {

struct Opening {
  std::string start_fen = kInitialFen;
  // In the absolute frame; castling as king takes rook.
  MoveVector moves;
};

// Reads the subset of PGN that opening books use: tags (only FEN matters), comments,
// variations (skipped), move numbers, results, and moves in SAN or from-to form.
class OpeningBookReader {
 public:
  OpeningBookReader();

  // Appends the games of the file; a file that cannot be opened as a regular file adds nothing.
  // Throws, naming the file, the line and the token, on a bad FEN tag, a move that is not legal
  // or not unique, a variation never closed, or a line too long to be one.
  void ReadFile(const std::string& path);
  // Closes the current game, with or without moves.
  void FinishGame();

  const std::vector<Opening>& Openings() const { return openings_; }

 private:
  // `where` names the file and line for messages.
  void ReadMoveText(const std::string& line, const std::string& where);

  Board board_;
  MoveVector moves_;
  std::string start_fen_;
  std::vector<Opening> openings_;
};

// A move written in SAN or from-to form, in the board's frame; throws unless it is legal and
// unique.
Move DecodeSanMove(std::string_view token, const Board& board);

// SAN piece codes: 2 queen, 3 bishop, 4 knight, 5 rook, -1 none.
PromotionPiece PromotionFromSanPiece(int san_piece);

}  // namespace tamrik
