/*
 * Turns opening book text into stored openings, each a start FEN plus its moves as seen from
 * white. Lines are read one at a time; comments and variations are cut out, and each remaining
 * token is decoded against the current board, which is then advanced so that the next token can be
 * understood. That board sits in the frame of the side to move, so it is flipped after every move.
 * A blank or tag line ends the game and puts the board and start FEN back to the initial position.
 */
#include "chess/pgn/pgn.h"

#include <algorithm>

#include "utils/exception.h"
#include "utils/line_reader.h"
#include "utils/logging.h"
#include "utils/read_only_file.h"
#include "utils/strings.h"

namespace tamrik {
namespace {

// Shared by both promotion helpers below to mean that no promotion piece was named.
constexpr int kSanNone = -1;

int SanPieceCode(char letter) {
  switch (letter) {
    case 'Q':
      return 2;
    case 'B':
      return 3;
    case 'N':
      return 4;
    case 'R':
      return 5;
    default:
      return kSanNone;
  }
}

[[noreturn]] void ThrowIllegal() {
  CERR << "No Match!!";
  throw Exception("Opening book move seems illegal.");
}

// The move in the board's frame if it is legal (a from-to castling step read as king takes
// rook), else the book is wrong.
Move CheckedLegal(Move move, const Board& board) {
  // The conversion comes before the search because the generator lists castling as king takes
  // rook: a book's e1g1 must become e1h1 to be found.
  const Move internal = board.ToKingTakesRook(move);
  const MoveVector legal = board.EnumerateLegalMoves();
  if (std::find(legal.begin(), legal.end(), internal) == legal.end()) ThrowIllegal();
  return internal;
}

// True for empty text as well, so the "..." of "...e5" passes as a move number with no digits.
bool IsMoveNumber(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numeric annotation glyphs such as "$1".
bool IsNag(std::string_view token) {
  // The size test keeps a lone "$" out, since the digit test accepts an empty rest.
  return token.size() >= 2 && token[0] == '$' && IsMoveNumber(token.substr(1));
}

// What the move text carries from one line to the next.
struct MoveTextState {
  bool in_comment = false;
  int variation_depth = 0;
};

// The main line of one line of move text: brace comments (which may span lines), ";" comments
// to the end of the line, and parenthesised variations (nested, and spanning lines) left out.
std::string MainLineText(const std::string& line, MoveTextState& state) {
  std::string kept;
  for (const char c : line) {
    // Checked first, so brackets and semicolons inside a brace comment have no effect.
    if (state.in_comment) {
      if (c == '}') state.in_comment = false;
      continue;
    }
    if (c == ';') break;
    if (c == '{') {
      state.in_comment = true;
    } else if (c == '(') {
      ++state.variation_depth;
    } else if (c == ')') {
      if (state.variation_depth == 0) throw Exception("')' closes no variation.");
      --state.variation_depth;
    } else {
      // "e4(d4)e5" keeps e4, a space for each bracket, then e5; without the spaces the two moves
      // would fuse into one token.
      if (state.variation_depth == 0) kept += c;
      continue;
    }
    // What is left out still separates the tokens on either side of it.
    kept += ' ';
  }
  return kept;
}

}  // namespace

PromotionPiece PromotionFromSanPiece(int san_piece) {
  switch (san_piece) {
    case 2:
      return PromotionPiece::kQueen;
    case 5:
      return PromotionPiece::kRook;
    case 3:
      return PromotionPiece::kBishop;
    case 4:
      return PromotionPiece::kKnight;
    case kSanNone:
      return PromotionPiece::kNone;
    default:
      CERR << "Unexpected promotion!!";
      throw Exception("Trying to create a move with illegal promotion.");
  }
}

// Finds the one legal move the token describes, without playing it. The token names absolute
// squares while board and result are in the mover's frame, so for black the ranks are mirrored and
// the files are not. Throws if no move or more than one fits.
Move DecodeSanMove(std::string_view token, const Board& board) {
  const bool black = board.black_to_move;
  const char kind = token.empty() ? '\0' : token[0];
  SquareSet candidates;
  switch (kind) {
    case 'K':
      candidates = SquareBit(board.own_king);
      break;
    case 'Q':
      candidates = board.Queens();
      break;
    case 'B':
      candidates = board.Bishops();
      break;
    case 'N':
      candidates = board.Knights();
      break;
    case 'R':
      candidates = board.Rooks();
      break;
    default:
      // A prefix test, so a trailing "+" or "#" does no harm. Characters 3 and 4 being "-O" mark
      // the queenside form.
      if (token.substr(0, 3) == "O-O") {
        const bool queenside = token.substr(3, 2) == "-O";
        const int rook_file = queenside ? board.QueensideRookFile() : board.KingsideRookFile();
        return CheckedLegal(Move(board.own_king, MakeSquare(rook_file, 0)), board);
      }
      candidates = board.Pawns();
      break;
  }
  candidates &= board.own;
  const bool pawn = std::string_view("KQBNR").find(kind) == std::string_view::npos;

  // The last two files and ranks seen: the last pair is the destination, the earlier one hints
  // at the origin.
  int file = -1, rank = -1, from_file = -1, from_rank = -1;
  int san_promotion = kSanNone;
  size_t i = pawn ? 0 : 1;
  bool promotion_follows = false;
  for (; i < token.size(); ++i) {
    const char c = token[i];
    if (c == 'x') continue;
    if (c == '=') {
      promotion_follows = true;
      continue;
    }
    if (c >= '1' && c <= '8') {
      // Each new rank or file pushes the previous one into the origin hint. "Nbd7" reads b, then d
      // moves b to from_file, and 7 sets the rank, leaving file 3, rank 6 and from_file 1.
      from_rank = rank;
      rank = c - '1';
    } else if (c >= 'a' && c <= 'h') {
      from_file = file;
      file = c - 'a';
    } else {
      if (promotion_follows) san_promotion = SanPieceCode(c);
      break;
    }
    promotion_follows = false;
  }
  if (file < 0 || rank < 0) ThrowIllegal();

  // A from-to move such as e2e4, or e7e8q with a promotion letter.
  if (from_file >= 0 && from_rank >= 0) {
    PromotionPiece promotion = PromotionFromSanPiece(san_promotion);
    // Without an "=" the letter that stopped the scan is used: e7e8q stops at index 4, on its q.
    if (promotion == PromotionPiece::kNone && i < token.size()) {
      promotion = PromotionFromLetter(token[i]);
    }
    const Move absolute(MakeSquare(from_file, from_rank), MakeSquare(file, rank), promotion);
    return CheckedLegal(Move::FlipIf(absolute, black), board);
  }

  const PromotionPiece promotion = PromotionFromSanPiece(san_promotion);
  const MoveVector legal = board.EnumerateLegalMoves();
  // Black's e5 has absolute rank index 4, which is 7 - 4 = 3 in the board's frame.
  const Square to = MakeSquare(file, black ? 7 - rank : rank);
  Move found;
  bool matched = false;
  for (SquareSet pieces = candidates; pieces != 0;) {
    const Square from = PopLowestSquare(pieces);
    // Turned back to absolute because the rank hint comes straight from the token.
    const int absolute_rank = black ? 7 - RankOf(from) : RankOf(from);
    if (from_file >= 0 && FileOf(from) != from_file) continue;
    if (from_rank >= 0 && absolute_rank != from_rank) continue;
    const Move move(from, to, promotion);
    // Testing full legality here also settles apparent ties: if two knights reach the square but
    // one is pinned, only the other matches.
    if (std::find(legal.begin(), legal.end(), move) == legal.end()) continue;
    if (matched) {
      CERR << "Ambiguous!!";
      throw Exception("Opening book move seems ambiguous.");
    }
    found = move;
    matched = true;
  }
  if (!matched) ThrowIllegal();
  return found;
}

OpeningBookReader::OpeningBookReader() : start_fen_(kInitialFen) { board_.ParseFen(kInitialFen); }

void OpeningBookReader::FinishGame() {
  // Stored before the resets below, which let a following game without a FEN tag begin from the
  // initial position.
  openings_.push_back(Opening{start_fen_, moves_});
  moves_.clear();
  board_.ParseFen(kInitialFen);
  start_fen_ = kInitialFen;
}

void OpeningBookReader::ReadFile(const std::string& path) {
  const ReadOnlyFile file(path);
  if (!file.valid()) return;
  ReadOnlyFileStream stream(file);
  MoveTextState state;
  int variation_line = 0;
  // Set by move text only, so runs of tags and blank lines store no empty games.
  bool game_open = false;
  std::string line;
  for (int number = 1;; ++number) {
    const LineRead read = ReadLine(stream, line);
    if (read == LineRead::kEnd) break;
    const std::string where = path + " line " + std::to_string(number);
    if (read == LineRead::kTooLong) {
      throw Exception(where + ": longer than " + std::to_string(kMaxLineBytes) + " bytes.");
    }
    // A mark left in place would hide a leading "[" and make the first tag read as moves.
    if (number == 1) StripUtf8ByteOrderMark(line);
    // Files with Windows line ends read like any other.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The errors of the FEN parser and the comment scanner, told where they arose.
    const auto located = [&where](const auto& step) {
      try {
        step();
      } catch (const Exception& e) {
        throw Exception(where + ": " + e.what());
      }
    };
    if (line.empty() || line[0] == '[') {
      // Must come before the FEN is parsed, because finishing a game resets the board and start
      // FEN.
      if (game_open) FinishGame();
      game_open = false;
      if (EqualsIgnoreCase(std::string_view(line).substr(0, 6), "[FEN \"")) {
        const size_t end = line.find('"', 6);
        start_fen_ = line.substr(6, end == std::string::npos ? std::string::npos : end - 6);
        located([&] { board_.ParseFen(start_fen_); });
      }
      continue;
    }
    game_open = true;
    // Taken before the scan changes the depth, to record the line where an outermost variation
    // opens.
    const bool outside_variation = state.variation_depth == 0;
    std::string main_line;
    located([&] { main_line = MainLineText(line, state); });
    if (outside_variation && state.variation_depth > 0) variation_line = number;
    ReadMoveText(main_line, where);
  }
  if (stream.bad()) throw Exception("Cannot read opening book " + path);
  if (state.variation_depth > 0) {
    throw Exception(path + " line " + std::to_string(variation_line) +
                    ": a variation that opens here is never closed.");
  }
  // The last game may have no blank line after it.
  if (game_open) FinishGame();
}

void OpeningBookReader::ReadMoveText(const std::string& line, const std::string& where) {
  for (std::string token : SplitWords(line)) {
    // Drops the "*" result and stray characters; the shortest move, such as e4, has two.
    if (token.size() < 2) continue;
    const size_t dot = token.find('.');
    if (dot != std::string::npos && IsMoveNumber(std::string_view(token).substr(0, dot))) {
      // "1.", "1.e4", and black's "12...", "12...e5".
      token.erase(0, token.find_first_not_of('.', dot));
      if (token.size() < 2) continue;
    }
    // Results are skipped and do not end the game; a blank line, a tag or the end of the file
    // does.
    if (token == "1/2-1/2" || token == "1-0" || token == "0-1" || IsNag(token)) continue;
    const bool black = board_.black_to_move;
    Move move;
    try {
      move = DecodeSanMove(token, board_);
    } catch (const Exception& e) {
      throw Exception(where + ", token '" + token + "': " + e.what());
    }
    board_.PlayMove(move);
    // Flipped back for black, so stored moves are absolute whichever side played them.
    moves_.push_back(Move::FlipIf(move, black));
    board_.FlipSides();
  }
}

}  // namespace tamrik
