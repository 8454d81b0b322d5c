/*
 * Converts moves between the packed form and UCI text. Parsing checks the shape of the text before
 * any square is converted; printing uses the frame the move is stored in, so a black move parsed
 * with the flag prints with its ranks mirrored.
 */
#include "chess/move.h"

#include "utils/exception.h"

namespace tamrik {

std::string Move::ToUci() const {
  static constexpr const char* kPromotionLetters[] = {"", "q", "r", "b", "n"};
  const unsigned promotion = static_cast<unsigned>(this->promotion());
  if (promotion > 4) return "Error!";
  return SquareName(from()) + SquareName(to()) + kPromotionLetters[promotion];
}

Move Move::FromUci(std::string_view text, bool black) {
  // Reads two characters without a length check, so the size test must stay first in the condition
  // below.
  const auto is_square = [](std::string_view square) {
    return square[0] >= 'a' && square[0] <= 'h' && square[1] >= '1' && square[1] <= '8';
  };
  if (text.size() < 4 || text.size() > 5 || !is_square(text.substr(0, 2)) ||
      !is_square(text.substr(2, 2))) {
    throw Exception("Bad move: " + std::string(text));
  }
  const Square from = ParseSquare(text.substr(0, 2), black);
  const Square to = ParseSquare(text.substr(2, 2), black);
  PromotionPiece promotion = PromotionPiece::kNone;
  if (text.size() == 5) {
    promotion = PromotionFromLetter(text[4]);
    if (promotion == PromotionPiece::kNone) throw Exception("Bad move: " + std::string(text));
  }
  return Move(from, to, promotion);
}

}  // namespace tamrik
