/*
 * Checks host move texts in two stages: first the spelling, then membership in the board's list of
 * legal moves. Both list converters go through FindLegalMove, so one bad text throws and no
 * partial list is returned.
 */
#include "engine/host_moves.h"

#include <algorithm>

#include "utils/exception.h"

namespace tamrik {
namespace {

bool IsFile(char c) { return c >= 'a' && c <= 'h'; }
bool IsRank(char c) { return c >= '1' && c <= '8'; }

// The legal move of `board` that the host text stands for, in the board's frame and in king
// takes rook form.
Move FindLegalMove(const std::string& text, const Board& board) {
  // Castling is normalised before the lookup, so e1g1 and e1h1 match the same king takes rook
  // entry.
  const Move move = board.ToKingTakesRook(ParseHostMove(text, board.black_to_move));
  const MoveVector legal = board.EnumerateLegalMoves();
  if (std::find(legal.begin(), legal.end(), move) == legal.end()) {
    throw Exception("Illegal move: " + text);
  }
  return move;
}

}  // namespace

Move ParseHostMove(const std::string& text, bool black) {
  // A short text such as "e2e" fails the size test before any character is indexed.
  const bool squares_ok =
      text.size() >= 4 && IsFile(text[0]) && IsRank(text[1]) && IsFile(text[2]) && IsRank(text[3]);
  const bool tail_ok = text.size() == 4 ||
                       (text.size() == 5 && PromotionFromLetter(text[4]) != PromotionPiece::kNone);
  if (!squares_ok || !tail_ok) throw Exception("Bad move: " + text);
  return Move::FromUci(text, black);
}

MoveVector ConvertSearchMoves(const std::vector<std::string>& texts, const Board& board) {
  MoveVector moves;
  for (const std::string& text : texts) moves.push_back(FindLegalMove(text, board));
  return moves;
}

MoveVector ParseGameMoves(const std::string& fen, const std::vector<std::string>& texts) {
  Board board;
  board.ParseFen(fen);
  MoveVector moves;
  for (const std::string& text : texts) {
    const Move move = FindLegalMove(text, board);
    // Black's e7e5 is found as e2e4 in the mover's frame and flipped back for the result; the
    // board itself plays the unflipped move.
    moves.push_back(Move::FlipIf(move, board.black_to_move));
    board.PlayMove(move);
    board.FlipSides();
  }
  return moves;
}

}  // namespace tamrik
