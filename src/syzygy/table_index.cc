/*
 * Turns the squares of a position's pieces into one index within an endgame table, a mixed-radix
 * number whose digits are the placements of groups of pieces. Lookup arrays for king pairs,
 * leading pawns and binomials are computed at compile time and read by everything below.
 * SetUpEncoding must run first: from the piece order it fixes each group's size and factor. With
 * pawns, LeadingPawnFile then has to bring the leading pawn to the front before EncodeTableIndex.
 * That function mirrors the board into a canonical half or triangle and sums each group's number
 * times its factor, rewriting the squares as it goes.
 */
#include "syzygy/table_index.h"

#include <algorithm>
#include <utility>

namespace tamrik::syzygy {
namespace {

constexpr int File(int square) { return square & 7; }
constexpr int Rank(int square) { return square >> 3; }
// Positive above the a1-h8 diagonal, negative below it, 0 on it.
constexpr int OffDiagonal(int square) { return Rank(square) - File(square); }
// Swaps file and rank, so b1 (1) becomes a2 (8).
constexpr int FlipDiagonal(int square) { return (square >> 3) | ((square & 7) << 3); }
// A square counts as adjacent to itself, which also rules out both kings on one square.
constexpr bool Adjacent(int a, int b) {
  const int files = File(a) - File(b);
  const int ranks = Rank(a) - Rank(b);
  return files >= -1 && files <= 1 && ranks >= -1 && ranks <= 1;
}

// Rows are the number chosen, columns the number to choose from: table[2][5] is 10. Entries with k
// > n are 0, and GroupIndex relies on that for its lowest placements.
constexpr std::array<std::array<uint64_t, 64>, kMaxTablePieces> MakeBinomial() {
  std::array<std::array<uint64_t, 64>, kMaxTablePieces> table{};
  for (int n = 0; n < 64; ++n) {
    table[0][n] = 1;
    for (int k = 1; k < kMaxTablePieces; ++k) {
      table[k][n] = n == 0 ? 0 : table[k - 1][n - 1] + table[k][n - 1];
    }
  }
  return table;
}

// The ten squares of the a1-d1-d4 triangle, numbered: the six off the diagonal first (b1, c1,
// d1, c2, d2, d3), then the four on it (a1, b2, c3, d4); every other square takes the number of
// its image in the triangle under the board's eight symmetries.
constexpr std::array<int8_t, 64> MakeTriangle() {
  std::array<int, 64> triangle_number{};
  int off = 0;
  int on = 6;
  for (int square = 0; square < 64; ++square) {
    if (File(square) > 3 || Rank(square) > File(square)) continue;
    triangle_number[square] = OffDiagonal(square) != 0 ? off++ : on++;
  }
  std::array<int8_t, 64> table{};
  // Folding goes file, then rank, then diagonal. For h7, file 7 becomes 0 and rank 6 becomes 1;
  // rank exceeds file, so they swap and give b1, number 0.
  for (int square = 0; square < 64; ++square) {
    int file = File(square) > 3 ? 7 - File(square) : File(square);
    int rank = Rank(square) > 3 ? 7 - Rank(square) : Rank(square);
    if (rank > file) std::swap(rank, file);
    table[square] = static_cast<int8_t>(triangle_number[file + 8 * rank]);
  }
  return table;
}

// The 28 squares below the a1-h8 diagonal, numbered in square order (the only ones the
// encoding asks for).
constexpr std::array<int8_t, 64> MakeLower() {
  std::array<int8_t, 64> table{};
  int next = 0;
  for (int square = 0; square < 64; ++square) {
    table[square] = OffDiagonal(square) < 0 ? static_cast<int8_t>(next++) : int8_t{-1};
  }
  return table;
}

// The king pair: the first king on one of the ten triangle squares (by its triangle number),
// the second anywhere not next to it, and, with the first on the diagonal, not above the
// diagonal; numbered in that order, the second king by square, except that the pairs with both
// kings on the diagonal come last.
constexpr std::array<std::array<int16_t, 64>, 10> MakeKingPairIndex() {
  std::array<int, 10> square_of{};
  const auto triangle = MakeTriangle();
  for (int square = 0; square < 64; ++square) {
    if (File(square) <= 3 && Rank(square) <= File(square)) square_of[triangle[square]] = square;
  }
  std::array<std::array<int16_t, 64>, 10> table{};
  int next = 0;
  // Two passes share one counter, so the pairs with both kings on the diagonal are skipped at
  // first and numbered after all the others.
  for (const bool both_on_diagonal : {false, true}) {
    for (int t = 0; t < 10; ++t) {
      const int first = square_of[t];
      for (int second = 0; second < 64; ++second) {
        const bool excluded =
            Adjacent(first, second) || (OffDiagonal(first) == 0 && OffDiagonal(second) > 0);
        const bool diagonal_pair = OffDiagonal(first) == 0 && OffDiagonal(second) == 0;
        if (excluded) {
          table[t][second] = -1;
        } else if (diagonal_pair == both_on_diagonal) {
          table[t][second] = static_cast<int16_t>(next++);
        }
      }
    }
  }
  return table;
}

// Files a and h give 0, d and e give 3, so mirrored files share a quarter.
constexpr int MirrorFileQuarter(int square) { return std::min(File(square), 7 - File(square)); }

// Runs from 0 on a2 to 23 on d7, and is meaningful for ranks 2 to 7 alone. The pawn with the
// lowest value leads.
constexpr int Flap(int square) { return 6 * MirrorFileQuarter(square) + Rank(square) - 1; }

// Runs from 0 on e7 to 47 on a2, against the order of the flap number. Mirrored squares differ by
// one, the a-d side being higher, so a leader on that side outranks its mirror image: a2 is 47, h2
// is 46.
constexpr int PawnTwist(int square) {
  return 12 * (3 - MirrorFileQuarter(square)) + 2 * (6 - Rank(square)) + (File(square) < 4);
}

// Both arrays are addressed by the number of leading pawns first; index then takes a flap number,
// size a file quarter.
struct LeadPawnTables {
  std::array<std::array<uint64_t, 24>, kMaxTablePieces> index{};
  std::array<std::array<uint64_t, 4>, kMaxTablePieces> size{};
};

// With the leading pawn on a square, the other leading pawns stand on the squares of lower
// pawn twist, so each leading square adds C(twist, pawns - 1) placements.
constexpr LeadPawnTables MakeLeadPawnTables() {
  const auto binomial = MakeBinomial();
  LeadPawnTables tables;
  for (int pawns = 1; pawns < kMaxTablePieces; ++pawns) {
    for (int quarter = 0; quarter < 4; ++quarter) {
      // The count restarts for each quarter, since each has its own index range. With two pawns on
      // quarter 0, a2 starts at 0, a3 at 47 and a4 at 47 + 45 = 92.
      uint64_t running = 0;
      for (int rank = 1; rank <= 6; ++rank) {
        const int flap = 6 * quarter + rank - 1;
        tables.index[pawns][flap] = running;
        running += binomial[pawns - 1][PawnTwist(quarter + 8 * rank)];
      }
      tables.size[pawns][quarter] = running;
    }
  }
  return tables;
}

constexpr auto kTriangle = MakeTriangle();
constexpr auto kLower = MakeLower();
constexpr auto kKingPairIndex = MakeKingPairIndex();
constexpr auto kLeadPawnTables = MakeLeadPawnTables();

static_assert(kKingPairIndex[9][63] == kKingPairPositions - 1);
// From b1 the second king loses b1 itself and its five neighbours, leaving 58 squares numbered 0
// to 57.
static_assert(kKingPairIndex[0][63] == 57);
static_assert(kLeadPawnTables.size[1][0] + kLeadPawnTables.size[1][1] + kLeadPawnTables.size[1][2] +
                  kLeadPawnTables.size[1][3] ==
              24);

constexpr std::array<uint8_t, 64> MakeSquareTable(int (*f)(int)) {
  std::array<uint8_t, 64> table{};
  // Pawns cannot stand on the first or last rank, so those entries stay 0; the flap formula would
  // even be negative on a1.
  for (int square = 8; square < 56; ++square) table[square] = static_cast<uint8_t>(f(square));
  return table;
}
constexpr auto kFlap = MakeSquareTable([](int square) { return Flap(square); });
constexpr auto kPawnTwist = MakeSquareTable([](int square) { return PawnTwist(square); });

// Insertion sort: the groups hold at most a handful of squares.
template <typename Less>
void SortSmall(uint8_t* first, uint8_t* last, Less less) {
  // An empty range falls straight through, as happens when there is a single leading pawn and
  // nothing behind it to sort.
  for (uint8_t* i = first + 1; i < last; ++i) {
    const uint8_t value = *i;
    uint8_t* j = i;
    for (; j > first && less(value, *(j - 1)); --j) *j = *(j - 1);
    *j = value;
  }
}

void SortAscending(uint8_t* first, uint8_t* last) {
  SortSmall(first, last, [](uint8_t a, uint8_t b) { return a < b; });
}

// The sum over a group's sorted squares of C(square - squares of earlier groups below it, j).
uint64_t GroupIndex(const std::array<uint8_t, kMaxTablePieces>& squares, int start, int size,
                    int earlier_from, int bias) {
  uint64_t index = 0;
  for (int m = 0; m < size; ++m) {
    const int square = squares[start + m];
    // Squares taken by earlier groups are closed up, so the group is numbered among the free
    // squares alone.
    int below = 0;
    for (int k = earlier_from; k < start; ++k) below += squares[k] < square;
    // The squares must ascend for the sum to be unique. With earlier pieces on 5 and 15, a pair on
    // 10 and 20 gives C(9,1) + C(18,2) = 9 + 153 = 162.
    index += Binomial[m + 1][square - below - bias];
  }
  return index;
}

}  // namespace

const std::array<std::array<uint64_t, 64>, kMaxTablePieces> Binomial = MakeBinomial();
const std::array<std::array<uint64_t, 24>, kMaxTablePieces> LeadPawnIdx = kLeadPawnTables.index;
const std::array<std::array<uint64_t, 4>, kMaxTablePieces> LeadPawnsSize = kLeadPawnTables.size;

int FlapOf(int square) { return kFlap[square]; }
int PawnTwistOf(int square) { return kPawnTwist[square]; }

// Expects the pieces, order and order2 of the record to be filled in already. On false the record
// may be partly written and must not be used for encoding.
bool SetUpEncoding(EncodingRecord& record, const EncodingShape& shape, int quarter) {
  const int n = shape.piece_count;
  if (n < 2 || n > kMaxTablePieces) return false;
  record.group_size.fill(0);
  record.factor.fill(0);
  int first = 0;
  if (shape.has_pawns) {
    // The 2 keeps room for the kings beside the pawns.
    if (shape.lead_pawns < 1 || shape.lead_pawns + shape.other_pawns + 2 > n) return false;
    first = shape.lead_pawns;
    for (int i = 0; i < first; ++i) {
      // The low three bits hold the kind, 1 being a pawn, and bit 3 the colour; leading pawns must
      // share one colour and the other pawns have the opposite one.
      if ((record.pieces[i] & 7) != 1 || record.pieces[i] != record.pieces[0]) return false;
    }
    for (int i = first; i < first + shape.other_pawns; ++i) {
      if (record.pieces[i] != (record.pieces[0] ^ 8)) return false;
    }
    if ((record.order2 == 0x0F) != (shape.other_pawns == 0)) return false;
  } else {
    first = shape.king_pair ? 2 : 3;
    if (first > n) return false;
  }
  record.group_size[0] = static_cast<uint8_t>(first);
  int i = first;
  if (shape.other_pawns > 0) {
    // Sizes and factors are stored at the position of a group's first piece, and the entries
    // between stay 0. EncodeTableIndex steps through the groups by the same positions.
    record.group_size[first] = static_cast<uint8_t>(shape.other_pawns);
    i += shape.other_pawns;
  }
  for (int start = i; start < n;) {
    int end = start;
    while (end < n && record.pieces[end] == record.pieces[start]) ++end;
    record.group_size[start] = static_cast<uint8_t>(end - start);
    start = end;
  }

  const uint64_t first_size = shape.has_pawns   ? LeadPawnsSize[shape.lead_pawns][quarter]
                              : shape.king_pair ? kKingPairPositions
                                                : kThreePiecePositions;
  // The leading group and all pawns are taken off up front, wherever their slots fall in the
  // order, because the encoder places them before the remaining groups.
  int free_squares = 64 - i;
  uint64_t product = 1;
  bool first_placed = false;
  bool other_placed = shape.other_pawns == 0;
  // Each slot k gives one group the product of the sizes before it as its factor. With a king pair
  // in slot 0 and two equal rooks next, the factors are 1 and 462, and the table has 462 * C(62,2)
  // = 873642 positions. An order that lies beyond the slots reached leaves its group unplaced and
  // is refused below.
  for (int k = 0; i < n || k == record.order || k == record.order2; ++k) {
    if (k >= 16) return false;
    if (k == record.order) {
      record.factor[0] = product;
      product *= first_size;
      first_placed = true;
    } else if (k == record.order2) {
      record.factor[shape.lead_pawns] = product;
      // Pawns have 48 squares, less those the leading pawns hold.
      product *= Binomial[shape.other_pawns][48 - shape.lead_pawns];
      other_placed = true;
    } else {
      if (i >= n) return false;
      const int size = record.group_size[i];
      record.factor[i] = product;
      product *= Binomial[size][free_squares];
      free_squares -= size;
      i += size;
    }
  }
  if (!first_placed || !other_placed) return false;
  record.positions = product;
  return true;
}

// Swaps the pawn of lowest flap number into squares[0]; on a tie the earlier one stays. The record
// given to EncodeTableIndex has to be the one set up for the returned quarter.
int LeadingPawnFile(std::array<uint8_t, kMaxTablePieces>& squares, int count) {
  for (int i = 1; i < count; ++i) {
    if (kFlap[squares[0]] > kFlap[squares[i]]) std::swap(squares[0], squares[i]);
  }
  return kFileToQuarter[squares[0] & 7];
}

uint64_t EncodeTableIndex(std::array<uint8_t, kMaxTablePieces>& squares,
                          const EncodingRecord& record, const EncodingShape& shape) {
  const int n = shape.piece_count;
  // Bit 2 marks files e to h. All pieces are mirrored together, so their relation to each other is
  // kept and the leading piece lands on files a to d.
  if (squares[0] & 0x04) {
    for (int i = 0; i < n; ++i) squares[i] ^= 0x07;
  }
  uint64_t index;
  int i;
  if (shape.has_pawns) {
    const int lead = shape.lead_pawns;
    // Descending twist pairs the highest pawn with the largest binomial. For a2 and h2 this gives
    // 0 + C(46,1) = 46, the last number before a3 begins at 47.
    SortSmall(&squares[1], &squares[0] + lead,
              [](uint8_t a, uint8_t b) { return kPawnTwist[a] > kPawnTwist[b]; });
    index = LeadPawnIdx[lead][kFlap[squares[0]]];
    for (int k = 1; k < lead; ++k) index += Binomial[lead - k][kPawnTwist[squares[k]]];
    index *= record.factor[0];
    i = lead;
    if (shape.other_pawns > 0) {
      SortAscending(&squares[i], &squares[i] + shape.other_pawns);
      // The bias of 8 drops the first rank, so a2 counts as square 0.
      index += GroupIndex(squares, i, shape.other_pawns, 0, 8) * record.factor[i];
      i += shape.other_pawns;
    }
  } else {
    // Bit 5 marks ranks 5 to 8. This flip is confined to pawnless tables, as pawns make the two
    // directions differ.
    if (squares[0] & 0x20) {
      for (int k = 0; k < n; ++k) squares[k] ^= 0x38;
    }
    const int first = shape.king_pair ? 2 : 3;
    // The first leading piece off the diagonal settles the last symmetry: if it lies above, the
    // whole board is reflected. Pieces beyond the leading group have no say.
    for (int k = 0; k < first; ++k) {
      const int off = OffDiagonal(squares[k]);
      if (off == 0) continue;
      if (off > 0) {
        for (int m = 0; m < n; ++m) squares[m] = static_cast<uint8_t>(FlipDiagonal(squares[m]));
      }
      break;
    }
    const int s0 = squares[0];
    const int s1 = squares[1];
    if (shape.king_pair) {
      // The kings must not touch: the table holds -1 for such pairs, which would become a huge
      // unsigned index.
      index = static_cast<uint64_t>(kKingPairIndex[kTriangle[s0]][s1]);
    } else {
      const int s2 = squares[2];
      // These discount the squares already occupied, leaving 63 choices for the second piece and
      // 62 for the third.
      const int above1 = s1 > s0;
      const int below2 = (s2 > s0) + (s2 > s1);
      if (OffDiagonal(s0) != 0) {
        index = (static_cast<uint64_t>(kTriangle[s0]) * 63 + (s1 - above1)) * 62 + (s2 - below2);
      } else if (OffDiagonal(s1) != 0) {
        // The first case fills 6 * 63 * 62 = 23436 numbers, so this one starts there: four
        // diagonal squares, 28 below the diagonal, then 62.
        index = 6 * 63 * 62 + File(s0) * 28 * 62 + kLower[s1] * 62 + (s2 - below2);
      } else {
        // Numbers the 4 * 7 = 28 ways to put the first two pieces on the diagonal.
        const int t = File(s0) * 7 + File(s1) - above1;
        if (OffDiagonal(s2) != 0) {
          // 1085 * 28 = 30380 is where the previous case ends.
          index = static_cast<uint64_t>(t + 1085) * 28 + kLower[s2];
        } else {
          // 5194 * 6 = 31164 follows the 28 * 28 numbers before it. With d4, h8 and g7, t is 27
          // and the index is 5221 * 6 + 6 - 1 = 31331, the highest.
          index = static_cast<uint64_t>(t + 5194) * 6 + File(s2) - below2;
        }
      }
    }
    index *= record.factor[0];
    i = first;
  }
  // This must come after the mirroring, since each group is counted against the final squares of
  // all earlier ones.
  while (i < n) {
    const int size = record.group_size[i];
    SortAscending(&squares[i], &squares[i] + size);
    index += GroupIndex(squares, i, size, 0, 0) * record.factor[i];
    i += size;
  }
  return index;
}

}  // namespace tamrik::syzygy
