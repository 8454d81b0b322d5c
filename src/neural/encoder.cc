/*
 * Turns a game history into the network's input planes. EncodeHistory fills the auxiliary planes
 * from the newest position, then walks back one ply per step, writing piece planes as seen by the
 * side now to move. In format 3 PickCanonicalTransform chooses one symmetry from the current
 * board, and it is applied to the finished masks at the end, so that older steps turn together
 * with the newest.
 */
#include "neural/encoder.h"

#include <string>

#include "utils/exception.h"

namespace tamrik {
namespace {

constexpr SquareSet kAllSquares = ~SquareSet{0};

// The 13 planes of one history step, seen from the side that owns `board.own`.
void WriteStep(const Board& board, int repeat_count, BitPlane* step) {
  // The order fixes the plane numbers: our king is plane 5 of a step, their king plane 11.
  const SquareSet pieces[6] = {board.Pawns(), board.Knights(), board.Bishops(),
                               board.Rooks(), board.Queens(),  board.Kings()};
  for (int kind = 0; kind < 6; ++kind) {
    step[kind].mask = pieces[kind] & board.own;
    step[6 + kind].mask = pieces[kind] & board.enemy;
  }
  if (repeat_count > 0) step[12].mask = kAllSquares;
}

// A copy made for missing history shows the position before the double step that the
// en-passant mark records. Without a pawn where the step ended the planes stay as they are.
void UndoDoubleStep(SquareSet en_passant, BitPlane* step) {
  // A mark on d8 (bit 59) takes their pawn from d5 (bit 35) back to d7 (bit 51). A mark on another
  // rank is read as one of ours, from rank 4 back to rank 2.
  for (SquareSet marks = en_passant; marks != 0;) {
    const Square mark = PopLowestSquare(marks);
    const int file = FileOf(mark);
    const bool theirs = RankOf(mark) == 7;
    BitPlane& pawns = step[theirs ? 6 : 0];
    const SquareSet landed = SquareBit(MakeSquare(file, theirs ? 4 : 3));
    const SquareSet start = SquareBit(MakeSquare(file, theirs ? 6 : 1));
    if ((pawns.mask & landed) == 0) continue;
    pawns.mask = (pawns.mask & ~landed) | start;
  }
}

// Rook squares of the castling rights: rank 1 for our right, rank 8 for theirs.
SquareSet CastlingRooks(int file, bool ours, bool theirs) {
  return (ours ? SquareBit(MakeSquare(file, 0)) : 0) |
         (theirs ? SquareBit(MakeSquare(file, 7)) : 0);
}

}  // namespace

BitPlanes MakeEmptyPlanes() { return BitPlanes{}; }

BitPlanes EncodeHistory(int input_format, std::span<const Position> history, HistorySynthesis fill,
                        BoardTransform* transform_out) {
  BitPlanes planes = MakeEmptyPlanes();
  BitPlane* aux = planes.data() + kAuxiliaryPlaneBase;
  const Position& last = history.back();
  const Board& current = last.mover;
  const BoardTransform transform =
      input_format == 3 ? PickCanonicalTransform(current) : kNoTransform;
  // Bits as used below: 1 and 2 are our kingside and queenside rights, 4 and 8 theirs.
  const uint8_t rights = current.castle_rights;
  const auto all_if = [](bool set) { return set ? kAllSquares : SquareSet{0}; };

  switch (input_format) {
    case 1:
      aux[0].mask = all_if(rights & 2);
      aux[1].mask = all_if(rights & 1);
      aux[2].mask = all_if(rights & 8);
      aux[3].mask = all_if(rights & 4);
      aux[4].mask = all_if(current.black_to_move);
      break;
    case 2:
    case 3:
      // One mask holds the rooks of both sides, so planes 106 and 107 stay empty in these formats.
      aux[0].mask = CastlingRooks(current.QueensideRookFile(), rights & 2, rights & 8);
      aux[1].mask = CastlingRooks(current.KingsideRookFile(), rights & 1, rights & 4);
      aux[4].mask =
          input_format == 2 ? all_if(current.black_to_move) : current.pawn_marks & ~kPawnRanks;
      break;
    default:
      throw Exception("Unsupported input plane encoding " + std::to_string(input_format));
  }
  aux[5].mask = kAllSquares;
  aux[5].value = static_cast<float>(last.plies_since_reset);
  aux[7].mask = kAllSquares;

  const int current_index = static_cast<int>(history.size()) - 1;
  // Runs from the newest position down; below 0 it stands for copies of history[0].
  int i = current_index;
  // The mover changes with each ply, so alternating between the two stored views keeps one side's
  // point of view.
  bool flipped = false;
  for (int step = 0; step < kHistorySteps; ++step) {
    const Position& position = history[i < 0 ? 0 : i];
    const Board& board = flipped ? position.opponent : position.mover;
    const SquareSet en_passant = board.pawn_marks & ~kPawnRanks;
    if (input_format == 3) {
      if (board.castle_rights != current.castle_rights) break;
      // The test is on i, so copies of a marked current position are refused too.
      if (i != current_index && en_passant != 0) break;
    }
    if (i < 0) {
      if (fill == HistorySynthesis::kNever) break;
      if (fill == HistorySynthesis::kFenOnly && history[0].mover == kInitialBoard) break;
    }
    BitPlane* planes_of_step = planes.data() + step * kPlanesPerStep;
    WriteStep(board, position.repeat_count, planes_of_step);
    if (i < 0 && en_passant != 0) UndoDoubleStep(en_passant, planes_of_step);
    // Tested after the step is written: the position where the count is 0 is kept, anything older
    // is not.
    if (input_format == 3 && position.plies_since_reset == 0) break;
    // The oldest position and its copies keep one frame.
    if (i >= 1) flipped = !flipped;
    --i;
  }

  if (transform != kNoTransform) {
    // The bound includes plane 108, which holds the en-passant mark in format 3.
    for (int plane = 0; plane <= kAuxiliaryPlaneBase + 4; ++plane) {
      const SquareSet mask = planes[plane].mask;
      if (mask != 0 && mask != kAllSquares) planes[plane].mask = ApplyTransform(mask, transform);
    }
  }
  if (transform_out != nullptr) *transform_out = transform;
  return planes;
}

int CompareWithFlipped(SquareSet set, BoardTransform transform) {
  const SquareSet x = ApplyTransform(set, transform & (kMirrorFilesFlag | kMirrorRanksFlag));
  const SquareSet y = FlipAntiDiagonal(x);
  return x < y ? -1 : (y < x ? 1 : 0);
}

BoardTransform PickCanonicalTransform(const Board& board) {
  if (board.castle_rights != 0) return kNoTransform;
  BoardTransform transform = kNoTransform;
  SquareSet king = SquareBit(board.own_king);
  if (king & 0x0F0F0F0F0F0F0F0FULL) {
    transform |= kMirrorFilesFlag;
    king = MirrorFiles(king);
  }
  // Pawns have a direction, so with pawns on the board only the file mirror is a symmetry.
  if (board.Pawns() != 0) return transform;
  if (king >= (SquareSet{1} << 32)) {
    transform |= kMirrorRanksFlag;
    king = MirrorRanks(king);
  }
  // The king now stands on e1-h4; above the a8-h1 diagonal the reflection brings it below.
  if (king & 0xE0C08000ULL) return transform | kFlipAntiDiagonalFlag;
  // The squares h1, g2, f3 and e4; a king on none of them is already below the diagonal.
  if ((king & 0x10204080ULL) == 0) return transform;
  // On the diagonal the first set of pieces that the reflection changes decides.
  const SquareSet all = board.Occupied();
  const SquareSet kings = board.Kings();
  const SquareSet deciders[] = {all,
                                board.own,
                                kings,
                                board.orthogonal & board.diagonal,
                                board.orthogonal & ~board.diagonal,
                                all & ~kings & ~board.orthogonal & ~board.diagonal,
                                board.diagonal & ~board.orthogonal};
  for (const SquareSet set : deciders) {
    const int order = CompareWithFlipped(set, transform);
    // The smaller mask wins. With pieces on h1 and h2 the set is 0x8080 and its reflection (h1 and
    // g1) 0xC0, so the order is 1 and the board is reflected.
    if (order > 0) return transform | kFlipAntiDiagonalFlag;
    if (order < 0) return transform;
  }
  // In a full tie the reflection would leave the current piece planes as they are, so it is not
  // added.
  return transform;
}

}  // namespace tamrik
