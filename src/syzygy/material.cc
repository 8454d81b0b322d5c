/*
 * Gives a set of pieces its key, its counts and its name, and lists the names of the possible
 * tables. Names become counts, and counts become keys; a board reaches its key directly through
 * BoardPieces, without counts. Both ways add up entries of the one table in MaterialKeys, so a
 * board and a table name with the same pieces get the same key. Colours differ by 8 in the piece
 * codes, which is why exchanging them is an exclusive or with 8.
 */
#include "syzygy/material.h"

#include <random>

namespace tamrik::syzygy {
namespace {

// Strongest first, the order of letters in a table name. Combinations, SideText and MaterialNameOf
// use positions in this list, so kLetterKind must keep the same order.
constexpr char kLetters[] = "QRBNP";
// Piece kind of each letter of kLetters.
constexpr int kLetterKind[] = {5, 4, 3, 2, 1};

int KindOfLetter(char letter) {
  switch (letter) {
    case 'P':
      return 1;
    case 'N':
      return 2;
    case 'B':
      return 3;
    case 'R':
      return 4;
    case 'Q':
      return 5;
    case 'K':
      return 6;
    default:
      return 0;
  }
}

// Every non-increasing list of `length` letters (strongest first), as letter indices.
void Combinations(int length, int from, std::vector<int>& current,
                  std::vector<std::vector<int>>& out) {
  if (static_cast<int>(current.size()) == length) {
    out.push_back(current);
    return;
  }
  // Starting at `from` allows a letter to repeat but never a stronger one after a weaker: length 2
  // gives QQ, QR and so on to PP, 15 lists. Length 0 gives one empty list, which stands for a bare
  // king.
  for (int letter = from; letter < 5; ++letter) {
    current.push_back(letter);
    Combinations(length, letter, current, out);
    current.pop_back();
  }
}

std::vector<std::vector<int>> Combinations(int length) {
  std::vector<std::vector<int>> out;
  std::vector<int> current;
  Combinations(length, 0, current, out);
  return out;
}

std::string SideText(const std::vector<int>& letters) {
  std::string text = "K";
  for (int letter : letters) text += kLetters[letter];
  return text;
}

// Table materials have few pieces of a kind: clearing bits beats a popcount without the
// processor's instruction, which the portable build may not use.
int SparseCount(SquareSet set) {
  int count = 0;
  // Each step clears the lowest set bit: 1010, 1000, 0 counts 2.
  for (; set != 0; set &= set - 1) ++count;
  return count;
}

}  // namespace

const std::array<std::array<uint64_t, 64>, kPieceCodes>& MaterialKeys() {
  static const auto keys = [] {
    std::array<std::array<uint64_t, 64>, kPieceCodes> table{};
    // The fixed seed and the standard's exact definition of this generator give the same keys in
    // each run.
    std::mt19937 generator(123523465u);
    // Numbers are drawn even for the codes cleared below; skipping those draws would change the
    // keys of the codes after them.
    for (int code = 0; code < kPieceCodes; ++code) {
      for (int count = 1; count < 64; ++count) {
        // Two statements fix which draw is the high half; within one expression the order of the
        // two calls would be unspecified.
        const uint64_t high = generator();
        const uint64_t low = generator();
        table[code][count] = high << 32 | low;
      }
    }
    // Codes that stand for no piece never count.
    for (int code : {0, 7, 8, 15}) table[code].fill(0);
    return table;
  }();
  return keys;
}

uint64_t MaterialKeyFromCounts(const PieceCounts& counts, bool swap) {
  const auto& keys = MaterialKeys();
  uint64_t key = 0;
  for (int code = 1; code <= 14; ++code) {
    // Code 5, the white queen, takes the count of code 13, the black one, so KQvKR with `swap` has
    // the key of KRvKQ.
    const int source = swap ? code ^ 8 : code;
    key += keys[code][counts[source] & 63];
  }
  return key;
}

SquareSet PieceBitboard(const Board& board, int kind, bool opponent) {
  const SquareSet side = opponent ? board.enemy : board.own;
  switch (kind) {
    case 1:
      return board.Pawns() & side;
    case 2:
      return board.Knights() & side;
    case 3:
      return board.Bishops() & side;
    case 4:
      return board.Rooks() & side;
    case 5:
      return board.Queens() & side;
    case 6:
      return SquareBit(opponent ? board.enemy_king : board.own_king);
    default:
      return 0;
  }
}

int CountPieces(const Board& board, int kind, bool opponent) {
  return SparseCount(PieceBitboard(board, kind, opponent));
}

PieceCounts PieceCountsOf(const Board& board) {
  PieceCounts counts{};
  const int white = board.black_to_move ? 8 : 0;
  for (int kind = 1; kind <= 6; ++kind) {
    // With Black to move, the mover's pawns count under 1 ^ 8 = 9 and the opponent's under 1.
    counts[kind ^ white] = static_cast<uint8_t>(CountPieces(board, kind, false));
    counts[kind ^ white ^ 8] = static_cast<uint8_t>(CountPieces(board, kind, true));
  }
  return counts;
}

BoardPieces::BoardPieces(const Board& board)
    : kinds{0,
            board.Pawns(),
            board.Knights(),
            board.Bishops(),
            board.Rooks(),
            board.Queens(),
            board.Kings()},
      own(board.own),
      enemy(board.enemy),
      black_to_move(board.black_to_move) {}

uint64_t MaterialKeyOf(const BoardPieces& pieces) {
  const auto& keys = MaterialKeys();
  const int own = pieces.black_to_move ? 8 : 0;
  // Each side has one king, so their two keys are added without counting. The sum equals
  // MaterialKeyFromCounts of the same board without `swap`.
  uint64_t key = keys[6][1] + keys[14][1];
  for (int kind = 1; kind <= 5; ++kind) {
    key += keys[own + kind][SparseCount(pieces.kinds[kind] & pieces.own) & 63];
    key += keys[(own ^ 8) + kind][SparseCount(pieces.kinds[kind] & pieces.enemy) & 63];
  }
  return key;
}

uint64_t MaterialKeyOf(const Board& board) { return MaterialKeyOf(BoardPieces(board)); }

bool PieceCountsFromName(std::string_view name, PieceCounts& counts) {
  counts.fill(0);
  int side = 0;
  for (char letter : name) {
    if (letter == 'v') {
      // A second "v" is refused; a missing one is caught at the end, where `side` is still 0.
      if (side == 1) return false;
      side = 1;
      continue;
    }
    const int kind = KindOfLetter(letter);
    if (kind == 0) return false;
    // The order of letters is not checked: "KRQvK" gives the same counts as "KQRvK". After a
    // failure `counts` holds what was read so far.
    ++counts[kind + 8 * side];
  }
  return side == 1 && counts[6] == 1 && counts[14] == 1;
}

std::string MaterialNameOf(const Board& board, bool flip) {
  const PieceCounts counts = PieceCountsOf(board);
  std::string name;
  for (int side = 0; side < 2; ++side) {
    if (side == 1) name += 'v';
    name += 'K';
    // The first side reads the white counts from 0 and the second the black ones from 8; `flip`
    // exchanges the two.
    const int base = (side == 1) != flip ? 8 : 0;
    for (int letter = 0; letter < 5; ++letter) {
      name.append(counts[base + kLetterKind[letter]], kLetters[letter]);
    }
  }
  return name;
}

std::vector<std::string> TableNames(int max_pieces) {
  std::vector<std::string> names;
  // Each template: the first side's piece count and the second side's, besides the kings.
  static constexpr std::pair<int, int> kTemplates[] = {
      {1, 0}, {1, 1}, {2, 0}, {2, 1}, {3, 0}, {2, 2}, {3, 1}, {4, 0}, {3, 2}, {4, 1}, {5, 0}};
  for (const auto& [first, second] : kTemplates) {
    // The 2 stands for the kings. A limit of 4 admits the first three templates, which give 5 + 15
    // + 15 = 35 names.
    if (first + second + 2 > max_pieces) continue;
    const auto firsts = Combinations(first);
    const auto seconds = Combinations(second);
    for (size_t a = 0; a < firsts.size(); ++a) {
      for (size_t b = 0; b < seconds.size(); ++b) {
        // With equal piece counts, one colouring of each pair of materials is enough.
        if (first == second && b < a) continue;
        // KQvKR is listed and KRvKQ is not, so a board of the latter material has to be matched
        // with its colours exchanged.
        names.push_back(SideText(firsts[a]) + "v" + SideText(seconds[b]));
      }
    }
  }
  return names;
}

}  // namespace tamrik::syzygy
