// The packed 16-bit chess move, its UCI text and its policy slot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "chess/bitboard.h"

namespace tamrik {

enum class PromotionPiece : uint8_t { kNone = 0, kQueen = 1, kRook = 2, kBishop = 3, kKnight = 4 };

// The promotion of a UCI promotion letter, q, r, b or n in either case; kNone for any other.
constexpr PromotionPiece PromotionFromLetter(char letter) {
  switch (letter) {
    case 'q':
    case 'Q':
      return PromotionPiece::kQueen;
    case 'r':
    case 'R':
      return PromotionPiece::kRook;
    case 'b':
    case 'B':
      return PromotionPiece::kBishop;
    case 'n':
    case 'N':
      return PromotionPiece::kKnight;
    default:
      return PromotionPiece::kNone;
  }
}

// Bits 0-5 to-square, bits 6-11 from-square, bits 12-14 promotion; 0 means "no move". Squares
// are in the mover's frame; castling is the king taking its own rook. Every field is read
// through a mask, so any 16-bit value yields squares 0..63.
class Move {
 public:
  constexpr Move() = default;
  constexpr explicit Move(uint16_t value) : value_(value) {}
  constexpr Move(Square from, Square to, PromotionPiece promotion = PromotionPiece::kNone)
      : value_(static_cast<uint16_t>((to & 63) | (from & 63) << 6 |
                                     (static_cast<unsigned>(promotion) & 7) << 12)) {}

  constexpr uint16_t value() const { return value_; }
  constexpr Square to() const { return value_ & 63; }
  constexpr Square from() const { return (value_ >> 6) & 63; }
  constexpr PromotionPiece promotion() const {
    return static_cast<PromotionPiece>((value_ >> 12) & 7);
  }
  constexpr bool operator==(const Move&) const = default;

  // From, to and the promotion letter; an impossible promotion code gives "Error!".
  std::string ToUci() const;
  // Throws Exception "Bad move: " + text unless the text is two squares (a-h, 1-8), maybe
  // followed by a promotion letter. With `black` an absolute black move lands in black's frame.
  static Move FromUci(std::string_view text, bool black);
  static Move FromUciLiteral(std::string_view text) { return FromUci(text, false); }

  // Between the mover's frame and the absolute frame: both ranks mirrored.
  static constexpr Move FlipIf(Move move, bool flip) {
    return flip ? Move(static_cast<uint16_t>(move.value_ ^ 0xE38)) : move;
  }

  // Squares and promotion, a knight promotion counting as none.
  constexpr uint16_t PolicyKey() const { return value_ & 0x3FFF; }
  // The network's policy slot 0..1857 after the board transform `transform`; 0 when no slot
  // holds the move.
  uint16_t PolicyIndex(int transform) const;

 private:
  uint16_t value_ = 0;
};

// Board transform flags, applied in this order: 1 mirrors the files, 2 the ranks, 4 reflects
// about the a8-h1 diagonal.
constexpr Square TransformSquare(Square square, int transform) {
  int file = FileOf(square);
  int rank = RankOf(square) & 7;
  if (transform & 1) file = 7 - file;
  if (transform & 2) rank = 7 - rank;
  if (transform & 4) {
    const int old_file = file;
    file = 7 - rank;
    rank = 7 - old_file;
  }
  return MakeSquare(file, rank);
}

}  // namespace tamrik
