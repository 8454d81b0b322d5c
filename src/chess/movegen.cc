// Move generation, legality and play on a Board.
#include <algorithm>
#include <array>

#include "chess/board.h"

namespace tamrik {
namespace {

using SquarePairTable = std::array<std::array<SquareSet, 64>, 64>;

// line[a][b]: the whole board line through a and b, both included; empty when they share no
// rank, file or diagonal. between[a][b]: the squares strictly between them on that line.
struct LineTables {
  SquarePairTable line{};
  SquarePairTable between{};
};

// For each square and direction, the first walk goes both ways to collect the full line, and the
// second goes forward to fill the entry of each square it reaches. `passed` is stored before b
// joins it, so b stays out: from a1 to d1, between holds b1 and c1. Pairs that no walk reaches
// stay empty.
constexpr LineTables BuildLineTables() {
  LineTables tables;
  constexpr std::array<Direction, 8> kDirections = {
      {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}}};
  for (int a = 0; a < 64; ++a) {
    for (const Direction& d : kDirections) {
      SquareSet full = SquareSet{1} << a;
      for (const int sign : {1, -1}) {
        int file = a % 8 + sign * d.file_step;
        int rank = a / 8 + sign * d.rank_step;
        for (; internal::OnBoard(file, rank);
             file += sign * d.file_step, rank += sign * d.rank_step) {
          full |= SquareSet{1} << (file + 8 * rank);
        }
      }
      SquareSet passed = 0;
      int file = a % 8 + d.file_step;
      int rank = a / 8 + d.rank_step;
      for (; internal::OnBoard(file, rank); file += d.file_step, rank += d.rank_step) {
        const int b = file + 8 * rank;
        tables.line[a][b] = full;
        tables.between[a][b] = passed;
        passed |= SquareSet{1} << b;
      }
    }
  }
  return tables;
}

constexpr LineTables kLines = BuildLineTables();

// The squares of rank 1 from file `low` to file `high`, both included.
constexpr SquareSet FirstRankSpan(int low, int high) {
  // With low 2 and high 4 this is 31 & ~3 = 28, the squares c1, d1 and e1.
  return ((SquareSet{2} << high) - 1) & ~((SquareSet{1} << low) - 1);
}

// Plays the move on a copy without switching sides, so own_king is still the mover's king, already
// on its new square. Exact but costs a board copy, so the generator keeps it for the cases its
// masks cannot settle.
bool LegalByTrial(const Board& board, Move move) {
  Board copy = board;
  copy.PlayMove(move);
  return !copy.AttackedByThem(copy.own_king);
}

// Shared by the pseudo-legal and the legal generator. With kLegal the checks of
// MoveKeepsKingSafe are applied while generating, so the result is the filtered list in the
// same order: pins and checks through masks, the trials by cheaper equivalents where exact.
// With kCapturesOnly only moves onto an enemy piece and en passant are made, still in order.
template <bool kLegal, bool kCapturesOnly = false>
class MoveGenerator {
 public:
  // in_check_ is false whenever kLegal is, so the pseudo-legal generators can pass an empty info.
  // The occupancy is taken once, as the board does not change while generating.
  MoveGenerator(const Board& board, const CheckPinInfo& info, MoveVector& moves)
      : board_(board),
        info_(info),
        moves_(moves),
        occupied_(board.Occupied()),
        in_check_(kLegal && info.check_mask != 0) {}

  void Generate() {
    const Square king = board_.own_king;
    // No move of another piece can answer two checkers at once, so only king moves are left.
    if (kLegal && info_.double_check) {
      GenerateKing();
      return;
    }
    // The check mask holds the checker and the squares between it and the king, so a target inside
    // it captures or blocks.
    const SquareSet allowed = Reachable() & (in_check_ ? info_.check_mask : ~SquareSet{0});
    const SquareSet pawns = board_.Pawns();
    // Pieces are taken in ascending square order, the king in its turn, which keeps the legal list
    // in the order of the pseudo-legal one.
    for (SquareSet rest = board_.own; rest;) {
      const Square from = PopLowestSquare(rest);
      if (from == king) {
        GenerateKing();
        continue;
      }
      SquareSet targets = allowed;
      if (kLegal && Contains(info_.pinned, from)) {
        // A pinned piece cannot answer a check from elsewhere. Out of check it may slide along the
        // line through its king, up to and including the capture of the pinner.
        targets = in_check_ ? 0 : targets & kLines.line[king][from];
      }
      // A queen is in both slider sets, so it gets its rook targets first and then its bishop
      // targets.
      if (Contains(board_.orthogonal, from)) {
        Add(from, RookAttacks(from, occupied_) & targets);
        if (Contains(board_.diagonal, from)) Add(from, BishopAttacks(from, occupied_) & targets);
      } else if (Contains(board_.diagonal, from)) {
        Add(from, BishopAttacks(from, occupied_) & targets);
      } else if (Contains(pawns, from)) {
        GeneratePawn(from, targets);
      } else {
        // Knights have no set of their own: an own piece that is not the king, a slider or a pawn
        // is one.
        Add(from, kKnightAttacks[from] & targets);
      }
    }
  }

 private:
  SquareSet Reachable() const { return kCapturesOnly ? board_.enemy : ~board_.own; }

  void Add(Square from, SquareSet targets) {
    while (targets) moves_.push_back(Move(from, PopLowestSquare(targets)));
  }

  void AddPromotions(Square from, Square to) {
    for (const PromotionPiece piece : {PromotionPiece::kQueen, PromotionPiece::kRook,
                                       PromotionPiece::kBishop, PromotionPiece::kKnight}) {
      moves_.push_back(Move(from, to, piece));
    }
  }

  // Pawns always move up the board in the mover's frame. Pushes test occupied_ separately because
  // `targets` may include enemy pieces, which a push cannot take. The double step does not depend
  // on the single step being in `targets`: in check, e2e4 may block where e2e3 does not.
  void GeneratePawn(Square from, SquareSet targets) {
    const Square up = from + 8;
    if (!kCapturesOnly && !Contains(occupied_, up)) {
      if (RankOf(from) == 6) {
        if (Contains(targets, up)) AddPromotions(from, up);
      } else {
        if (Contains(targets, up)) moves_.push_back(Move(from, up));
        const Square up2 = from + 16;
        if (RankOf(from) == 1 && !Contains(occupied_, up2) && Contains(targets, up2)) {
          moves_.push_back(Move(from, up2));
        }
      }
    }
    // The file tests stop a wrap around the edge: a2 is 8, and 8 + 7 = 15 would be h2.
    if (FileOf(from) != 0) GeneratePawnCapture(from, from + 7, targets);
    if (FileOf(from) != 7) GeneratePawnCapture(from, from + 9, targets);
  }

  // An en passant chance is a mark on the eighth rank of the pawn's file, kept in pawn_marks: e5
  // takes on f6 (45) when bit 61 is set. That branch ignores `targets`, since capturing a checking
  // pawn lands outside the check mask.
  void GeneratePawnCapture(Square from, Square to, SquareSet targets) {
    if (Contains(board_.enemy, to)) {
      if (!Contains(targets, to)) return;
      if (RankOf(from) == 6) {
        AddPromotions(from, to);
      } else {
        moves_.push_back(Move(from, to));
      }
    } else if (RankOf(to) == 5 && Contains(board_.pawn_marks, 56 + FileOf(to))) {
      // En passant takes a pawn off a square the masks do not describe: always a trial.
      if (!kLegal || LegalByTrial(board_, Move(from, to))) moves_.push_back(Move(from, to));
    }
  }

  // Steps onto attacked squares are dropped even in the pseudo-legal list. There the king still
  // counts as a blocker, so a retreat along a checking ray can slip through, and MoveKeepsKingSafe
  // has to reject it by trial.
  void GenerateKing() {
    const Square king = board_.own_king;
    const Square enemy_king = board_.enemy_king;
    SquareSet steps =
        kKingAttacks[king] & Reachable() & ~(kKingAttacks[enemy_king] | SquareBit(enemy_king));
    // In check the king must not stay on a ray that it only blocked itself: test without it.
    const SquareSet occupancy = in_check_ ? occupied_ & ~SquareBit(king) : occupied_;
    while (steps) {
      const Square to = PopLowestSquare(steps);
      if (!board_.AttackedByThem(to, occupancy)) moves_.push_back(Move(king, to));
    }
    // In the pseudo-legal list in_check_ is false; castling out of check is then refused by
    // CastlingPathAttacked, which tests the king's own square too.
    if (kCapturesOnly || !(board_.castle_rights & 3) || in_check_) return;
    const int king_file = FileOf(king);
    if (board_.castle_rights & 2) {
      const int rook_file = board_.QueensideRookFile();
      // Covers the travel of both king and rook, less the squares they leave. With king e1 and
      // rook a1 the span a1 to e1 shrinks to b1, c1 and d1, which must be empty.
      const SquareSet path = FirstRankSpan(std::min(rook_file, 2), std::max(king_file, 3)) &
                             ~SquareBit(king) & ~SquareBit(MakeSquare(rook_file, 0));
      if (!(path & occupied_) && !board_.CastlingPathAttacked(king_file, 2)) {
        AddCastling(king, MakeSquare(rook_file, 0), 2, 3);
      }
    }
    if (board_.castle_rights & 1) {
      const int rook_file = board_.KingsideRookFile();
      // With king e1 and rook h1 this leaves f1 and g1; with king b1 and rook c1 it leaves d1 to
      // g1.
      const SquareSet path = FirstRankSpan(std::min(king_file, 5), std::max(rook_file, 6)) &
                             ~SquareBit(king) & ~SquareBit(MakeSquare(rook_file, 0));
      if (!(path & occupied_) && !board_.CastlingPathAttacked(king_file, 6)) {
        AddCastling(king, MakeSquare(rook_file, 0), 6, 5);
      }
    }
  }

  // Tests the king's destination, which CastlingPathAttacked leaves out, with the pieces already
  // moved. A rook on b1 may shield a king on c1 from a rook on a1; once it lands on d1 the king is
  // exposed.
  void AddCastling(Square king, Square rook, int king_file, int rook_file) {
    const Move move(king, rook);
    if (kLegal) {
      const Square king_to = MakeSquare(king_file, 0);
      // If no own rook stands there, PlayMove does not castle by king-takes-rook, and the
      // occupancy shortcut would describe a different board.
      if (Contains(board_.own & board_.Rooks(), rook)) {
        // The trial of MoveKeepsKingSafe, done on the occupancy after castling.
        const SquareSet after = (occupied_ & ~SquareBit(king) & ~SquareBit(rook)) |
                                SquareBit(king_to) | SquareBit(MakeSquare(rook_file, 0));
        if (board_.AttackedByThem(king_to, after)) return;
      } else if (!LegalByTrial(board_, move)) {
        return;
      }
    }
    moves_.push_back(move);
  }

  const Board& board_;
  const CheckPinInfo& info_;
  MoveVector& moves_;
  const SquareSet occupied_;
  const bool in_check_;
};

}  // namespace

// The result describes this position only and must be computed again after a move. An empty check
// mask means that the king is not in check.
CheckPinInfo Board::ComputeCheckPinInfo() const {
  CheckPinInfo info;
  const Square king = own_king;
  const SquareSet occupied = Occupied();
  int checkers = 0;
  // A slider on a line with the king either checks it (nothing between) or pins the one own
  // piece between them; anything else between ends its line.
  const auto slider_lines = [&](SquareSet sliders, auto attacks) {
    if (!sliders) return;
    const SquareSet reach = attacks(king, occupied);
    for (SquareSet checking = reach & sliders; checking;) {
      const Square checker = PopLowestSquare(checking);
      info.check_mask |= kLines.between[king][checker] | SquareBit(checker);
      ++checkers;
    }
    // Lifts the first own piece on each line and looks again; sliders seen only now are pinning.
    // With king e1, own rook e3 and enemy rook e8, the first look stops at e3 and the second
    // reaches e8, so e3 is pinned. Enemy blockers are not lifted.
    const SquareSet xray = attacks(king, occupied & ~(reach & own)) & ~reach & sliders;
    for (SquareSet pinning = xray; pinning;) {
      info.pinned |= kLines.between[king][PopLowestSquare(pinning)] & own;
    }
  };
  slider_lines(kRookRays[king] & enemy & orthogonal,
               [](Square square, SquareSet occupancy) { return RookAttacks(square, occupancy); });
  slider_lines(kBishopRays[king] & enemy & diagonal,
               [](Square square, SquareSet occupancy) { return BishopAttacks(square, occupancy); });

  // The table gives the squares a pawn on the king's square would attack, which are those from
  // which an enemy pawn attacks the king.
  const SquareSet pawn_checkers = kPawnAttacks[king] & pawn_marks & enemy;
  info.check_mask |= pawn_checkers;
  checkers += pawn_checkers != 0;
  const SquareSet knights = enemy & ~(SquareBit(enemy_king) | orthogonal | diagonal | Pawns());
  const SquareSet knight_checkers = kKnightAttacks[king] & knights;
  info.check_mask |= knight_checkers;
  checkers += knight_checkers != 0;
  // Three or more checkers exist only in set-up positions; they leave only king moves too.
  info.double_check = checkers >= 2;
  return info;
}

// Moves here may still leave the king attacked, through a pin or an unanswered check; a caller
// filters them with MoveKeepsKingSafe and the info of the same board.
MoveVector Board::EnumerateMoves() const {
  MoveVector moves;
  const CheckPinInfo unused;
  MoveGenerator<false>(*this, unused, moves).Generate();
  return moves;
}

MoveVector Board::EnumerateLegalMoves() const {
  MoveVector moves;
  const CheckPinInfo info = ComputeCheckPinInfo();
  MoveGenerator<true>(*this, info, moves).Generate();
  return moves;
}

// Pseudo-legal as well. A promotion appears only when it captures; promotions by a plain push are
// left out.
MoveVector Board::EnumerateCaptures() const {
  MoveVector moves;
  const CheckPinInfo unused;
  MoveGenerator<false, true>(*this, unused, moves).Generate();
  return moves;
}

// Tests from the king's square up to, but not including, the destination: e1 and f1 for a king
// going from e1 to g1. The destination depends on where the rook ends up, so it is tested
// elsewhere.
bool Board::CastlingPathAttacked(int king_file, int destination_file) const {
  if (king_file == destination_file) return AttackedByThem(own_king);
  const int step = destination_file > king_file ? 1 : -1;
  for (int file = king_file; file != destination_file; file += step) {
    if (AttackedByThem(MakeSquare(file, 0))) return true;
  }
  return false;
}

// Expects a move from EnumerateMoves and the info of this same board. It relies on the generator
// for piece movement and for attacks on ordinary king steps.
bool Board::MoveKeepsKingSafe(Move move, const CheckPinInfo& info) const {
  const Square from = move.from();
  const Square to = move.to();
  const Square king = own_king;
  // En passant comes before the masks: it removes a pawn that is not on `to`, which can open a
  // line or take the checker itself.
  if (RankOf(from) == 4 && Contains(pawn_marks, from) && FileOf(from) != FileOf(to) &&
      Contains(pawn_marks, 56 + FileOf(to))) {
    return LegalByTrial(*this, move);
  }
  if (info.check_mask) {
    if (from != king) {
      if (Contains(info.pinned, from) || info.double_check) return false;
      return Contains(info.check_mask, to);
    }
    return LegalByTrial(*this, move);
  }
  if (from != king) {
    if (!Contains(info.pinned, from)) return true;
    // Off the king's file, compares slopes by cross-multiplying. With the king on e1 and a piece
    // pinned on f2, g3 gives 2 * 1 = 1 * 2 and stays on the line; f3 gives 2 against 1 and leaves
    // it.
    if (FileOf(from) == FileOf(king)) return FileOf(to) == FileOf(king);
    return FileOf(to) != FileOf(king) &&
           (RankOf(to) - RankOf(king)) * (FileOf(from) - FileOf(king)) ==
               (RankOf(from) - RankOf(king)) * (FileOf(to) - FileOf(king));
  }
  // The generator has already tested single king steps for attack; what remains on the first rank
  // may be castling, so it is tried out.
  if (RankOf(from) != 0 || RankOf(to) != 0) return true;
  const int files = FileOf(to) - FileOf(from);
  if ((files == 1 || files == -1) && !Contains(own, to)) return true;
  return LegalByTrial(*this, move);
}

// Plays for the side to move without checking legality or switching sides. Returns true for a
// capture or a pawn move, and false for castling. Castling right bits 1 and 2 are the mover's
// kingside and queenside, 4 and 8 the enemy's.
bool Board::PlayMove(Move move) {
  const Square from = move.from();
  const Square to = move.to();
  const SquareSet from_bit = SquareBit(from);
  const SquareSet to_bit = SquareBit(to);
  const bool king_move = from == own_king;
  if (king_move) {
    castle_rights &= ~3;
    if (RankOf(from) == 0 && RankOf(to) == 0) {
      if (Contains(own & Rooks(), to)) {
        if (FileOf(to) > FileOf(from)) {
          PlaceCastledPieces(6, to, 5);
        } else {
          PlaceCastledPieces(2, to, 3);
        }
        return false;
      }
      // A two-square step that was never turned into king-takes-rook.
      if (from == 4 && to == 6) {
        PlaceCastledPieces(6, 7, 5);
        return false;
      }
      if (from == 4 && to == 2) {
        PlaceCastledPieces(2, 0, 3);
        return false;
      }
    }
  }

  own = (own & ~from_bit) | to_bit;
  const bool capture = Contains(enemy, to);
  // The target square is cleared in each piece set before the mover is carried there; otherwise it
  // would take on the captured piece's kind.
  enemy &= ~to_bit;
  orthogonal &= ~to_bit;
  diagonal &= ~to_bit;
  pawn_marks &= ~to_bit;
  // Anything that lands on an enemy castling rook's square takes that right away.
  if (to == 56 + KingsideRookFile()) castle_rights &= ~4;
  if (to == 56 + QueensideRookFile()) castle_rights &= ~8;

  // Marks share pawn_marks with the pawns, hence the rank mask.
  const bool pawn_move = Contains(pawn_marks & kPawnRanks, from);
  if (RankOf(from) == 4 && pawn_move && FileOf(from) != FileOf(to) &&
      Contains(pawn_marks, 56 + FileOf(to))) {
    // The captured pawn stands beside the start square: e5 to f6 removes f5, 32 + 5 = 37.
    const SquareSet taken = SquareBit(32 + FileOf(to));
    pawn_marks &= ~taken;
    enemy &= ~taken;
  }
  // Drops the old marks, as an en passant chance lasts one move. This must follow the capture
  // above, which reads them.
  pawn_marks &= kPawnRanks;
  const bool resets = capture || pawn_move;

  if (king_move) {
    own_king = to;
    return resets;
  }

  const PromotionPiece promotion = move.promotion();
  // The new piece is added directly, without the carry below. A knight joins no slider set, since
  // being in none is what makes it a knight.
  if (promotion != PromotionPiece::kNone) {
    if (promotion == PromotionPiece::kQueen || promotion == PromotionPiece::kRook) {
      orthogonal |= to_bit;
    }
    if (promotion == PromotionPiece::kQueen || promotion == PromotionPiece::kBishop) {
      diagonal |= to_bit;
    }
    pawn_marks &= ~from_bit;
    return true;
  }

  // Must run before the carry, while the rook's bit is still on its start square.
  if (RankOf(from) == 0 && Contains(orthogonal, from)) {
    if (FileOf(from) == QueensideRookFile()) castle_rights &= ~2;
    if (FileOf(from) == KingsideRookFile()) castle_rights &= ~1;
  }
  // Moves the bit only in sets that hold it, so a queen is carried in two sets and a knight in
  // none.
  const auto carry = [&](SquareSet& set) {
    if (set & from_bit) set = (set & ~from_bit) | to_bit;
  };
  carry(orthogonal);
  carry(diagonal);
  carry(pawn_marks);

  // A double step leaves a mark only when an enemy pawn stands beside the landing square.
  if (RankOf(to) == RankOf(from) + 2 && Contains(pawn_marks, to) &&
      (kPawnAttacks[from + 8] & enemy & pawn_marks)) {
    // After e2e4 beside an enemy pawn on d4 the mark is e1, bit 4. With the ranks mirrored for the
    // other side it is bit 60, where the generator looks for it.
    pawn_marks |= SquareBit(FileOf(to));
  }
  return resets;
}

// Both start squares are cleared before either target is set, because they can overlap: king f1
// and rook g1 simply swap. Setting first would erase a piece. own_king changes last, as its old
// value is needed for the clearing.
void Board::PlaceCastledPieces(int king_file, Square rook_square, int rook_file) {
  const Square king_to = MakeSquare(king_file, 0);
  const Square rook_to = MakeSquare(rook_file, 0);
  pawn_marks &= kPawnRanks;
  own &= ~(SquareBit(own_king) | SquareBit(rook_square));
  orthogonal &= ~SquareBit(rook_square);
  own |= SquareBit(king_to) | SquareBit(rook_to);
  orthogonal |= SquareBit(rook_to);
  own_king = king_to;
}

// Rewrites only e1h1 and e1a1, in the mover's frame. Castling from other squares has no two-square
// form here and is returned unchanged.
Move Board::ToKingTwoSquares(Move move) const {
  if (move.from() != own_king || !Contains(own, move.to())) return move;
  if (move == Move(4, 7)) return Move(4, 6);
  if (move == Move(4, 0)) return Move(4, 2);
  return move;
}

// The reverse, for UCI text that castles as e1g1 or e1c1. An own piece on the target means that
// the move already names the rook it takes, so it is left alone. Castling rights are not
// consulted.
Move Board::ToKingTakesRook(Move move) const {
  if (own_king != 4 || move.from() != 4) return move;
  if (move == Move(4, 6) && !Contains(own, 6)) return Move(4, 7);
  if (move == Move(4, 2) && !Contains(own, 2)) return Move(4, 0);
  return move;
}

}  // namespace tamrik
