// The chess position as the side to move sees it, with FEN parsing, move generation and play.
#pragma once

#include <cstdint>
#include <string_view>

#include "chess/bitboard.h"
#include "chess/move.h"
#include "chess/move_vector.h"

namespace tamrik {

// The check and pin summary of the side to move.
struct CheckPinInfo {
  // Two or more checkers: only the king may move.
  bool double_check = false;
  // Own pieces pinned to the own king.
  SquareSet pinned = 0;
  // Squares that capture or block the checker; empty when not in check.
  SquareSet check_mask = 0;
};

// Always in the mover's frame: the side to move's pieces move up the board (for black the
// ranks are mirrored), so one generator serves both colours. A plain value, copied freely.
struct Board {
  // All pieces of the side to move, and of the opponent.
  SquareSet own = 0;
  SquareSet enemy = 0;
  // Rooks and queens, bishops and queens, of both colours.
  SquareSet orthogonal = 0;
  SquareSet diagonal = 0;
  // The pawns of both colours, plus bit 56 + f when the opponent's pawn on file f has just
  // made its double step (pawns never stand on the far rank, so the mark cannot be one).
  SquareSet pawn_marks = 0;
  Square own_king = 0;
  Square enemy_king = 0;
  // Bits 0-2 the queenside castling rook's file, bits 3-5 the kingside one's; both colours.
  uint8_t castle_rook_files = 0x38;
  // Bit 0 own kingside, 1 own queenside, 2 enemy kingside, 3 enemy queenside.
  uint8_t castle_rights = 0;
  bool black_to_move = false;

  // Replaces the whole board; throws Exception "Bad fen string..." on bad input. The out values
  // receive the halfmove clock and the fullmove number.
  void ParseFen(std::string_view fen, int* rule50_count = nullptr, int* move_number = nullptr);
  // Turns the board into the other side's view.
  void FlipSides();
  // Everything but castle_rook_files; an en-passant mark makes a difference.
  bool operator==(const Board& other) const;

  SquareSet Occupied() const { return own | enemy; }
  SquareSet Pawns() const { return pawn_marks & kPawnRanks; }
  SquareSet Queens() const { return orthogonal & diagonal; }
  SquareSet Rooks() const { return orthogonal & ~diagonal; }
  SquareSet Bishops() const { return diagonal & ~orthogonal; }
  SquareSet Kings() const { return SquareBit(own_king) | SquareBit(enemy_king); }
  SquareSet Knights() const { return Occupied() & ~(Pawns() | orthogonal | diagonal | Kings()); }
  int QueensideRookFile() const { return castle_rook_files & 7; }
  int KingsideRookFile() const { return (castle_rook_files >> 3) & 7; }

  // The opponent attacks the square, with the board's pieces as they stand.
  bool AttackedByThem(Square square) const { return AttackedByThem(square, Occupied()); }
  // The same with another occupancy (the opponent's pieces stay where they are).
  bool AttackedByThem(Square square, SquareSet occupancy) const;
  CheckPinInfo ComputeCheckPinInfo() const;

  // Pseudo-legal moves in generation order: king steps avoid attacked squares, but pins and
  // checks are not yet applied.
  MoveVector EnumerateMoves() const;
  // The pseudo-legal captures (en passant and capturing promotions included), in the same order.
  MoveVector EnumerateCaptures() const;
  // The legal moves, in the same order.
  MoveVector EnumerateLegalMoves() const;
  // Legality of a move that EnumerateMoves produced for this board.
  bool MoveKeepsKingSafe(Move move, const CheckPinInfo& info) const;

  // Plays a move (castling as king takes rook) without flipping; true when it is a capture or
  // a pawn move, which resets the 50-move count.
  bool PlayMove(Move move);
  void PlaceCastledPieces(int king_file, Square rook_square, int rook_file);
  bool CastlingPathAttacked(int king_file, int destination_file) const;

  // Standard castling between the internal king-takes-rook form and UCI's two-square step.
  Move ToKingTwoSquares(Move move) const;
  Move ToKingTakesRook(Move move) const;

  // Whether either side can still mate; bare kings, a lone minor piece and bishops all on one
  // square colour cannot.
  bool HasSufficientMaterial() const;
};

inline constexpr char kInitialFen[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
extern const Board kInitialBoard;

inline bool Board::AttackedByThem(Square square, SquareSet occupancy) const {
  const SquareSet their = enemy;
  if (kPawnAttacks[square] & their & pawn_marks) return true;
  const SquareSet knights = their & ~(SquareBit(enemy_king) | orthogonal | diagonal | Pawns());
  if (kKnightAttacks[square] & knights) return true;
  if ((kKingAttacks[square] | SquareBit(square)) & SquareBit(enemy_king)) return true;
  if (RookAttacks(square, occupancy) & their & orthogonal) return true;
  return (BishopAttacks(square, occupancy) & their & diagonal) != 0;
}

}  // namespace tamrik
