// Syzygy endgame tablebases: set-up from a path list, WDL and DTZ probes, root move ranking.
#pragma once

#include <memory>
#include <string>

#include "chess/move_vector.h"
#include "chess/position.h"

namespace tamrik {

// Always from the side to move's point of view.
enum WdlOutcome : int {
  kLoss = -2,
  // A loss that the 50-move rule saves.
  kBlessedLoss = -1,
  kDraw = 0,
  // A win that the 50-move rule spoils.
  kCursedWin = 1,
  kWin = 2,
};

enum LookupStatus : int {
  kFailed = 0,
  kOk = 1,
  // Inside DTZ probing only: the DTZ table holds the other side to move.
  kOtherSide = -1,
  // The best move captures or moves a pawn: the value came from the search, not the table.
  kZeroingBestMove = 2,
};

namespace syzygy {
class TablebaseState;
}

class SyzygyTablebase {
 public:
  SyzygyTablebase();
  virtual ~SyzygyTablebase();
  SyzygyTablebase(const SyzygyTablebase&) = delete;
  SyzygyTablebase& operator=(const SyzygyTablebase&) = delete;

  // Scans the directories of a ":"-separated path list; true when at least one table was
  // found. The previous tables are gone in any case.
  bool LoadPaths(const std::string& paths);
  // The largest piece count (kings included) of the tables found; probe only positions with at
  // most that many pieces.
  int MaxPieces() const { return max_pieces_; }
  const std::string& paths() const { return paths_; }

  // The status must be preset to kOk. Result 0 with kFailed when a table needed is missing.
  // Safe to call from several threads at once.
  WdlOutcome LookupWdl(const Position& position, LookupStatus* status);
  // As LookupWdl, but pawn moves are tried at the first level too.
  int SearchZeroingMoves(const Position& position, LookupStatus* status);
  // Plies to the next capture or pawn move under best play, positive when the side to move
  // wins (beyond 100 for cursed wins and blessed losses); 0 for a draw or a failure.
  int LookupDtz(const Position& position, LookupStatus* status);

  // Keep only the best-ranked legal moves of the root in `moves` (generation order); false,
  // with `moves` untouched, when a probe failed.
  bool RankRootByDtz(const Position& root, bool has_repeated, MoveVector* moves);
  bool RankRootByWdl(const Position& root, MoveVector* moves);

  syzygy::TablebaseState* state() const { return state_.get(); }

 private:
  std::string paths_;
  int max_pieces_ = 0;
  std::unique_ptr<syzygy::TablebaseState> state_;
};

}  // namespace tamrik
