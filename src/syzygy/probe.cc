// The probes the search asks for: WDL and DTZ with captures resolved, and root move ranking.
#include <algorithm>
#include <vector>

#include "syzygy/syzygy.h"
#include "syzygy/tablebase_state.h"

namespace tamrik {
namespace {

constexpr int kWdlToDtz[5] = {-1, -101, 0, 101, 1};
constexpr int kWdlToRank[5] = {-1000, -899, 0, 899, 1000};

constexpr int Sign(int value) { return (value > 0) - (value < 0); }

bool IsPawnMove(const Board& board, Move move) {
  return Contains(board.Pawns() & board.own, move.from());
}

bool IsCheckmate(const Board& board) {
  return board.AttackedByThem(board.own_king) && board.EnumerateLegalMoves().empty();
}

// The pseudo-legal captures and pawn moves, in generation order.
MoveVector CapturesAndPawnMoves(const Board& board) {
  MoveVector moves;
  for (const Move move : board.EnumerateMoves()) {
    // En passant, the one capture onto an empty square, is a pawn move.
    if (Contains(board.enemy, move.to()) || IsPawnMove(board, move)) moves.push_back(move);
  }
  return moves;
}

// The legal moves that reset the 50-move count: the captures, and with `pawn_moves` the pawn
// moves. The check and pin summary is paid for only when there is a candidate.
MoveVector ZeroingMoves(const Board& board, bool pawn_moves) {
  MoveVector moves = pawn_moves ? CapturesAndPawnMoves(board) : board.EnumerateCaptures();
  if (moves.empty()) return moves;
  const CheckPinInfo info = board.ComputeCheckPinInfo();
  moves.erase(std::remove_if(moves.begin(), moves.end(),
                             [&](Move move) { return !board.MoveKeepsKingSafe(move, info); }),
              moves.end());
  return moves;
}

// Whether the position's `zeroing` legal moves are all it has. Most often the king has a quiet
// step, which saves generating every move.
bool EveryMoveZeroes(const Board& board, size_t zeroing) {
  const Square king = board.own_king;
  const SquareSet without_king = board.Occupied() & ~SquareBit(king);
  for (SquareSet steps = kKingAttacks[king] & ~board.Occupied(); steps != 0;) {
    if (!board.AttackedByThem(PopLowestSquare(steps), without_king)) return false;
  }
  return board.EnumerateLegalMoves().size() == zeroing;
}

// The capture search in front of a WDL table: captures (and with `pawn_moves` pawn moves)
// valued one ply deeper, the table for the rest. Works on boards, so that the leaf probes of
// the search copy no positions.
int ResolveZeroingMoves(syzygy::TablebaseState& state, const Board& board, LookupStatus* status,
                        bool pawn_moves) {
  const MoveVector moves = ZeroingMoves(board, pawn_moves);
  int best = kLoss;
  for (const Move move : moves) {
    Board child = board;
    child.PlayMove(move);
    child.FlipSides();
    *status = kOk;
    const int value = -ResolveZeroingMoves(state, child, status, false);
    if (*status == kFailed) return 0;
    if (value > best) {
      if (value > kCursedWin) {
        *status = kZeroingBestMove;
        return value;
      }
      best = value;
    }
  }
  // The table stores no value for a position whose every move zeroes.
  if (!moves.empty() && EveryMoveZeroes(board, moves.size())) {
    *status = kZeroingBestMove;
    return best;
  }
  LookupStatus table_status = kOk;
  const int stored = state.ProbeTable(board, 0, &table_status, syzygy::kWdl);
  if (table_status == kFailed) {
    *status = kFailed;
    return 0;
  }
  if (best < stored) {
    *status = kOk;
    return stored;
  }
  *status = best > 0 ? kZeroingBestMove : kOk;
  return best;
}

}  // namespace

namespace syzygy {

int DtzRootRank(int value, int rule50, bool has_repeated) {
  if (value > 0) return value + rule50 >= 100 || has_repeated ? 1000 - value - rule50 : 1000;
  if (value < 0) return rule50 - 2 * value >= 100 ? rule50 - value - 1000 : -1000;
  return 0;
}

}  // namespace syzygy

WdlOutcome SyzygyTablebase::LookupWdl(const Position& position, LookupStatus* status) {
  if (state_ == nullptr) {
    *status = kFailed;
    return kDraw;
  }
  return static_cast<WdlOutcome>(ResolveZeroingMoves(*state_, position.mover, status, false));
}

int SyzygyTablebase::SearchZeroingMoves(const Position& position, LookupStatus* status) {
  if (state_ == nullptr) {
    *status = kFailed;
    return 0;
  }
  return ResolveZeroingMoves(*state_, position.mover, status, true);
}

int SyzygyTablebase::LookupDtz(const Position& position, LookupStatus* status) {
  *status = kOk;
  const int wdl = SearchZeroingMoves(position, status);
  if (*status == kFailed || wdl == 0) return 0;
  if (*status == kZeroingBestMove) return kWdlToDtz[wdl + 2];

  LookupStatus dtz_status = kOk;
  const int stored = state_->ProbeTable(position.mover, wdl, &dtz_status, syzygy::kDtz);
  *status = dtz_status;
  if (dtz_status == kFailed) return 0;
  if (dtz_status == kOk) {
    return (stored + (wdl == kWin || wdl == kLoss ? 1 : 101)) * Sign(wdl);
  }

  // The table holds the other side to move: the best move one ply deeper.
  int best = 65535;
  for (const Move move : position.mover.EnumerateLegalMoves()) {
    const Position child = Position::FromParent(position, move);
    const bool zeroing = child.plies_since_reset == 0;
    *status = kOk;
    int value = zeroing ? kWdlToDtz[LookupWdl(child, status) + 2] : LookupDtz(child, status);
    if (*status == kFailed) return 0;
    const bool mates = value == -1 && IsCheckmate(child.mover);
    value = -value;
    if (!zeroing) value += Sign(value);
    if (mates) {
      best = 1;
    } else if (value < best && Sign(value) == Sign(wdl)) {
      best = value;
    }
  }
  return best == 65535 ? -1 : best;
}

bool SyzygyTablebase::RankRootByDtz(const Position& root, bool has_repeated, MoveVector* moves) {
  const int r50 = root.plies_since_reset;
  const MoveVector legal = root.mover.EnumerateLegalMoves();
  std::vector<int> ranks;
  ranks.reserve(legal.size());
  for (const Move move : legal) {
    const Position child = Position::FromParent(root, move);
    LookupStatus status = kOk;
    int value;
    if (child.plies_since_reset != 0) {
      const int dtz = LookupDtz(child, &status);
      value = dtz > 0 ? -dtz - 1 : dtz < 0 ? -dtz + 1 : 0;
    } else {
      value = kWdlToDtz[-LookupWdl(child, &status) + 2];
    }
    if (status == kFailed) return false;
    if (value == 2 && IsCheckmate(child.mover)) value = 1;
    ranks.push_back(syzygy::DtzRootRank(value, r50, has_repeated));
  }
  const int best =
      std::max(-1000, ranks.empty() ? -1000 : *std::max_element(ranks.begin(), ranks.end()));
  for (uint32_t i = 0; i < legal.size(); ++i) {
    if (ranks[i] == best) moves->push_back(legal[i]);
  }
  return true;
}

bool SyzygyTablebase::RankRootByWdl(const Position& root, MoveVector* moves) {
  const MoveVector legal = root.mover.EnumerateLegalMoves();
  std::vector<int> ranks;
  ranks.reserve(legal.size());
  for (const Move move : legal) {
    const Position child = Position::FromParent(root, move);
    LookupStatus status = kOk;
    const int wdl = LookupWdl(child, &status);
    if (status == kFailed) return false;
    ranks.push_back(kWdlToRank[-wdl + 2]);
  }
  int best = -1000;
  for (const int rank : ranks) best = std::max(best, rank);
  for (uint32_t i = 0; i < legal.size(); ++i) {
    if (ranks[i] == best) moves->push_back(legal[i]);
  }
  return true;
}

}  // namespace tamrik
