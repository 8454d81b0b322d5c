// Table materials: piece counts, material keys and names, and the list of table names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chess/board.h"

namespace tamrik::syzygy {

// Piece codes 1..6 white pawn, knight, bishop, rook, queen, king; 9..14 the same for black.
inline constexpr int kPieceCodes = 16;
using PieceCounts = std::array<uint8_t, kPieceCodes>;

// The key of `count` pieces of one code; MaterialKeys()[code][0] is 0.
const std::array<std::array<uint64_t, 64>, kPieceCodes>& MaterialKeys();

// The wrapping sum of the keys; with `swap` the colours are exchanged.
uint64_t MaterialKeyFromCounts(const PieceCounts& counts, bool swap);

// The pieces of a board by absolute colour: white's under codes 1-6 whichever side is to move.
PieceCounts PieceCountsOf(const Board& board);
uint64_t MaterialKeyOf(const Board& board);

// A board's pieces by kind (index 1 pawn .. 6 king) and side, taken apart once per probe.
struct BoardPieces {
  explicit BoardPieces(const Board& board);
  std::array<SquareSet, 7> kinds{};
  // The side to move's pieces and the other side's.
  SquareSet own = 0;
  SquareSet enemy = 0;
  bool black_to_move = false;
};
uint64_t MaterialKeyOf(const BoardPieces& pieces);

// The counts of a name such as "KQvKR": the letters before "v" are the first side (white).
// False when the text is no material name.
bool PieceCountsFromName(std::string_view name, PieceCounts& counts);

// "K", the first side's queens, rooks, bishops, knights, pawns, "v", "K", the second side's
// pieces; the first side is white, or black when `flip` is set.
std::string MaterialNameOf(const Board& board, bool flip);

// Every table name the scan looks for, up to `max_pieces` pieces (3 to 7), in scan order.
std::vector<std::string> TableNames(int max_pieces);

// The squares of one kind of pieces (1 pawn .. 6 king) of the side to move (`opponent` false)
// or of the other side, in the mover's frame.
SquareSet PieceBitboard(const Board& board, int kind, bool opponent);
int CountPieces(const Board& board, int kind, bool opponent);

}  // namespace tamrik::syzygy
