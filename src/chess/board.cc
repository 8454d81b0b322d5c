/*
 * Turns FEN text into a Board and provides the mirror step that lets one frame serve both colours.
 * ParseFen fills the board as white sees it: pieces first, then castling and en passant, which
 * both read those pieces, and at the end FlipSides when black is to move. The parse helpers share
 * that half-built board and report bad input through one FenError, which throws, so a failed parse
 * leaves the board partly filled.
 */
#include "chess/board.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "utils/exception.h"
#include "utils/strings.h"

namespace tamrik {
namespace {

// Must describe the same position as kInitialFen; here the bits are written out so that the board
// is a compile-time constant.
constexpr Board MakeInitialBoard() {
  Board board;
  board.own = 0x000000000000FFFFULL;
  board.enemy = 0xFFFF000000000000ULL;
  board.orthogonal = 0x8900000000000089ULL;
  board.diagonal = 0x2C0000000000002CULL;
  board.pawn_marks = 0x00FF00000000FF00ULL;
  board.own_king = 4;
  board.enemy_king = 60;
  board.castle_rook_files = 0x38;
  board.castle_rights = 0x0F;
  return board;
}

// Keeps only a reference, so the FEN string must outlive it. The call never returns, which lets
// the parsers carry on after a failed test without an else branch.
class FenError {
 public:
  explicit FenError(const std::string& fen) : fen_(fen) {}
  [[noreturn]] void operator()(const std::string& kind = "") const {
    throw Exception("Bad fen string" + (kind.empty() ? "" : " (" + kind + ")") + ": " + fen_);
  }

 private:
  const std::string& fen_;
};

// Expects an empty board. Knights set no bit beyond own or enemy, because Board::Knights() finds
// them as whatever the other sets leave over.
void ParsePlacement(const std::string& placement, Board& board, const FenError& fail) {
  // FEN lists rank 8 first, so rows count down from 7.
  int row = 7;
  int column = 0;
  int white_kings = 0;
  int black_kings = 0;
  for (const char c : placement) {
    if (c == '/') {
      if (--row < 0) fail("too many rows");
      column = 0;
      continue;
    }
    if (c >= '0' && c <= '9') {
      column += c - '0';
      continue;
    }
    // Without this, column 8 would spill onto the a-file of the next rank.
    if (column > 7) fail("too many columns");
    const Square square = MakeSquare(column, row);
    // The cast matters: a negative char is undefined input for the ctype functions.
    const bool white = std::isupper(static_cast<unsigned char>(c));
    (white ? board.own : board.enemy) |= SquareBit(square);
    switch (std::tolower(static_cast<unsigned char>(c))) {
      case 'k':
        (white ? board.own_king : board.enemy_king) = square;
        ++(white ? white_kings : black_kings);
        break;
      case 'r':
        board.orthogonal |= SquareBit(square);
        break;
      case 'b':
        board.diagonal |= SquareBit(square);
        break;
      case 'q':
        board.orthogonal |= SquareBit(square);
        board.diagonal |= SquareBit(square);
        break;
      case 'p':
        board.pawn_marks |= SquareBit(square);
        break;
      case 'n':
        break;
      default:
        fail();
    }
    ++column;
  }
  // Everything else assumes one king a side and pawns on ranks 2 to 7 only.
  if (white_kings != 1 || black_kings != 1) fail();
  // Has to run before ParseEnPassant, whose marks are put on these same two ranks.
  if (board.pawn_marks & (kRank1 | kRank8)) fail();
}

// Rooks (not queens) of one colour on its back rank.
SquareSet CastlingRookCandidates(const Board& board, bool black) {
  // Holds only before FlipSides, while own still means white.
  return (black ? board.enemy : board.own) & board.orthogonal & ~board.diagonal &
         (black ? kRank8 : kRank1);
}

// Accepts K/Q, which search from the board edge towards the king and so take the outermost rook,
// and file letters, which name the rook directly. With a king on e1 and rooks on f1 and g1, K
// stops at file 6.
void ParseCastling(const std::string& castling, Board& board, const FenError& fail) {
  int kingside_file = 7;
  int queenside_file = 0;
  for (const char c : castling) {
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (letter != 'k' && letter != 'q' && (letter < 'a' || letter > 'h')) {
      fail("unexpected casting symbol");
    }
    const bool black = c == letter;
    const Square king = black ? board.enemy_king : board.own_king;
    const int back_rank = black ? 7 : 0;
    if (RankOf(king) != back_rank) fail();
    const int king_file = FileOf(king);
    const SquareSet rooks = CastlingRookCandidates(board, black);
    const auto has_rook = [&](int file) { return Contains(rooks, MakeSquare(file, back_rank)); };
    int file;
    if (letter == 'k') {
      for (file = 7; file > king_file && !has_rook(file); --file) {
      }
      if (file == king_file) fail("no kingside rook");
    } else if (letter == 'q') {
      for (file = 0; file < king_file && !has_rook(file); ++file) {
      }
      if (file == king_file) fail("no queenside rook");
    } else {
      file = letter - 'a';
      if (!has_rook(file)) fail(file < king_file ? "no queenside rook" : "no kingside rook");
    }
    // The king's own file can't get here, since no rook stands on it, so the else branch is
    // strictly queenside.
    if (file > king_file) {
      kingside_file = file;
      board.castle_rights |= black ? 4 : 1;
    } else {
      queenside_file = file;
      board.castle_rights |= black ? 8 : 2;
    }
  }
  // For example, rooks on the b and g files give 1 | 6 << 3 = 49.
  board.castle_rook_files = static_cast<uint8_t>(queenside_file | kingside_file << 3);

  // One pair of files serves both colours: a later letter may have moved a wing's file away
  // from the rook that an earlier right needs.
  for (const bool black : {false, true}) {
    const Square king = black ? board.enemy_king : board.own_king;
    const int back_rank = black ? 7 : 0;
    const SquareSet rooks = CastlingRookCandidates(board, black);
    const uint8_t kingside_right = black ? 4 : 1;
    const uint8_t queenside_right = black ? 8 : 2;
    // The side of the king is tested as well as the rook, since the two kings may stand on
    // different files.
    if ((board.castle_rights & kingside_right) &&
        !(kingside_file > FileOf(king) && Contains(rooks, MakeSquare(kingside_file, back_rank)))) {
      fail();
    }
    if ((board.castle_rights & queenside_right) &&
        !(queenside_file < FileOf(king) &&
          Contains(rooks, MakeSquare(queenside_file, back_rank)))) {
      fail();
    }
  }
}

// Sets the mark only when the position behind it is real: the pawn that double-stepped stands
// in front of the square, and the square and the one it came from are empty. Otherwise the
// field is ignored, so no capture of a missing pawn is ever generated.
void ParseEnPassant(const std::string& field, bool black_to_move, Board& board,
                    const FenError& fail, const std::string& fen) {
  // ParseSquare does not check its characters, so they are checked here.
  if (field.size() != 2 || field[0] < 'a' || field[0] > 'h' || field[1] < '1' || field[1] > '8') {
    fail();
  }
  const Square square = ParseSquare(field, false);
  const int file = FileOf(square);
  if (RankOf(square) != 2 && RankOf(square) != 5) {
    throw Exception("Bad fen string: " + fen + " wrong en passant rank");
  }
  const SquareSet occupied = board.Occupied();
  // For d6 with white to move, a black pawn must stand on d5 with d6 and d7 empty; the mark is
  // then bit 56 + 3 = 59.
  if (RankOf(square) == 5 && !black_to_move) {
    if (Contains(board.enemy & board.pawn_marks, MakeSquare(file, 4)) &&
        !Contains(occupied, MakeSquare(file, 5)) && !Contains(occupied, MakeSquare(file, 6))) {
      board.pawn_marks |= SquareBit(MakeSquare(file, 7));
    }
  } else if (RankOf(square) == 2 && black_to_move) {
    if (Contains(board.own & board.pawn_marks, MakeSquare(file, 3)) &&
        !Contains(occupied, MakeSquare(file, 2)) && !Contains(occupied, MakeSquare(file, 1))) {
      // The mark goes on rank 1 because the board is still in white's frame; FlipSides carries it
      // to rank 8. For e3, bit 4 becomes bit 60.
      board.pawn_marks |= SquareBit(MakeSquare(file, 0));
    }
  }
}

}  // namespace

constexpr Board kInitialBoard = MakeInitialBoard();

void Board::ParseFen(std::string_view text, int* rule50_count, int* move_number) {
  // Trailing blanks must go: they would keep eof() false after the last field, and the next read
  // would fail instead of leaving its default.
  const std::string fen = TrimRight(std::string(text));
  const FenError fail(fen);
  *this = Board();
  // Board's default is 0x38, but a position without castling rights keeps 0 here.
  castle_rook_files = 0;

  std::istringstream fields(fen);
  std::string placement;
  std::string side = "w";
  std::string castling = "-";
  std::string en_passant = "-";
  int halfmove_clock = 0;
  int fullmove_number = 1;
  fields >> placement;
  if (!fields.eof()) fields >> side;
  if (!fields.eof()) fields >> castling;
  if (!fields.eof()) fields >> en_passant;
  if (!fields.eof()) fields >> halfmove_clock;
  if (!fields.eof()) fields >> fullmove_number;
  // Also catches empty text, and counters that are not numbers or don't fit an int.
  if (fields.fail()) fail();

  ParsePlacement(placement, *this, fail);
  if (castling != "-") ParseCastling(castling, *this, fail);
  const bool black = side == "b" || side == "B";
  if (en_passant != "-") ParseEnPassant(en_passant, black, *this, fail, fen);
  if (!black && side != "w" && side != "W") fail("side to move");
  if (black) FlipSides();
  // The game ply 2 * (move number - 1) + 1 and the 50-move count grow by one a ply from here:
  // keep both far enough from the int limits that no game can overflow them.
  constexpr int kMaxMoveNumber = 1 << 29;
  constexpr int kMaxHalfmoveClock = 1 << 30;
  // The limits keep the game ply within 2^30 - 1 either way: move 2^29 gives 2 * (2^29 - 1) + 1.
  if (fullmove_number > kMaxMoveNumber || fullmove_number < 1 - kMaxMoveNumber) fail();
  if (halfmove_clock > kMaxHalfmoveClock || halfmove_clock < -kMaxHalfmoveClock) fail();

  // Written after the last check, so a throw leaves the caller's values untouched.
  if (rule50_count) *rule50_count = halfmove_clock;
  if (move_number) *move_number = fullmove_number;
}

// Each rank is one byte, so a byte swap mirrors the ranks and keeps the files; castle_rook_files
// therefore stays valid. Two flips restore the board.
void Board::FlipSides() {
  own = __builtin_bswap64(own);
  enemy = __builtin_bswap64(enemy);
  orthogonal = __builtin_bswap64(orthogonal);
  diagonal = __builtin_bswap64(diagonal);
  pawn_marks = __builtin_bswap64(pawn_marks);
  std::swap(own, enemy);
  const Square king = own_king;
  // XOR with 56 mirrors the rank alone: 60 (e8) becomes 4 (e1).
  own_king = enemy_king ^ 56;
  enemy_king = king ^ 56;
  // Swaps the own and enemy pairs of bits: 0x07 becomes 0x0D.
  castle_rights = static_cast<uint8_t>((castle_rights & 3) << 2 | (castle_rights >> 2 & 3));
  black_to_move = !black_to_move;
}

// The side to move has to be compared: the initial position and its flip differ in nothing else.
bool Board::operator==(const Board& other) const {
  return own == other.own && enemy == other.enemy && orthogonal == other.orthogonal &&
         diagonal == other.diagonal && pawn_marks == other.pawn_marks &&
         own_king == other.own_king && enemy_king == other.enemy_king &&
         castle_rights == other.castle_rights && black_to_move == other.black_to_move;
}

}  // namespace tamrik
