// The Syzygy index encoding: square tables, binomials and the position index of a placement.
#pragma once

#include <array>
#include <cstdint>

namespace tamrik::syzygy {

inline constexpr int kMaxTablePieces = 7;

// Binomial[k][n] = C(n, k).
extern const std::array<std::array<uint64_t, 64>, kMaxTablePieces> Binomial;

// Placements of the first group of a pawnless table: the two kings, or three unique pieces.
inline constexpr uint64_t kKingPairPositions = 462;
inline constexpr uint64_t kThreePiecePositions = 31332;

// LeadPawnIdx[n][j]: the placements of n leading pawns whose leading pawn comes before flap
// position j in its file quarter; LeadPawnsSize[n][q]: all placements in quarter q.
extern const std::array<std::array<uint64_t, 24>, kMaxTablePieces> LeadPawnIdx;
extern const std::array<std::array<uint64_t, 4>, kMaxTablePieces> LeadPawnsSize;

// The order of the pawn squares (ranks 2 to 7) that the leading pawn is chosen by: a and h
// files first, then b and g, ..., each file from rank 2 up.
int FlapOf(int square);
// The order of the other leading pawns: d and e files first, from rank 7 down, each rank's
// half nearer h before the half nearer a; then c and f, b and g, a and h.
int PawnTwistOf(int square);
// Which file quarter a file belongs to: a/h 0, b/g 1, c/f 2, d/e 3.
inline constexpr std::array<uint8_t, 8> kFileToQuarter = {0, 1, 2, 3, 3, 2, 1, 0};

// How the pieces of one section and stored side of a table are numbered into an index.
struct EncodingRecord {
  // Piece codes in index order: code & 7 is the kind (1 pawn .. 6 king), code > 7 the table's
  // second colour.
  std::array<uint8_t, kMaxTablePieces> pieces{};
  // At the first index of each group, its size; 0 elsewhere.
  std::array<uint8_t, kMaxTablePieces> group_size{};
  // At the first index of each group, its index factor.
  std::array<uint64_t, kMaxTablePieces> factor{};
  uint8_t order = 0;
  // 0x0F when the other side has no pawns.
  uint8_t order2 = 0x0F;
  // The number of positions of the section: the product of the group sizes.
  uint64_t positions = 0;
};

// The shape of a table's material that the encoding depends on.
struct EncodingShape {
  int piece_count = 0;
  bool has_pawns = false;
  // Pawnless: the kings are the only unique pieces, so they form the first group.
  bool king_pair = false;
  // With pawns: the leading side's and the other side's pawn counts.
  int lead_pawns = 0;
  int other_pawns = 0;
};

// Fills the groups and factors of a record whose pieces and order values are set; `quarter` is
// the section's file quarter (tables with pawns only). False when the piece list cannot be a
// table of this shape.
bool SetUpEncoding(EncodingRecord& record, const EncodingShape& shape, int quarter);

// The index of a placement: squares in the record's piece order, already oriented to the
// table's colours (the leading pawn first for tables with pawns). The squares are changed.
uint64_t EncodeTableIndex(std::array<uint8_t, kMaxTablePieces>& squares,
                          const EncodingRecord& record, const EncodingShape& shape);

// Puts the leading pawn (lowest in the flap order) first among the first `count` squares and
// gives the file quarter of its file.
int LeadingPawnFile(std::array<uint8_t, kMaxTablePieces>& squares, int count);

}  // namespace tamrik::syzygy
