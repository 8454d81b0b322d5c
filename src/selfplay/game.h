// One self-play game between two engine players: a full search per move, resignation, the
// move choice, training records and the played line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "chess/move_vector.h"
#include "chess/pgn/pgn.h"
#include "chess/position.h"
#include "chess/uciloop/responder.h"
#include "mcts/node_tree.h"
#include "mcts/stoppers/stoppers.h"
#include "neural/cache.h"
#include "neural/network.h"
#include "selfplay/training_record.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace tamrik {

class Search;
class TrainingRecordWriter;

// The search limits of one move; -1 means no limit.
struct MoveLimits {
  int64_t visits = -1;
  int64_t playouts = -1;
  int64_t movetime_ms = -1;

  // The visits, playouts and move-time stoppers of the limits that are set; with none set the
  // chain never stops by itself.
  std::unique_ptr<ChainedSearchStopper> MakeStopper() const;
};

// Holds back every stop of `inner`, and its estimate of the time left, until the root's
// children have at least one visit in all: a training record learns from their share of the
// visits. The limits and the time still stop the search once it has that visit.
class ChildVisitGate : public SearchStopper {
 public:
  explicit ChildVisitGate(std::unique_ptr<SearchStopper> inner) : inner_(std::move(inner)) {}
  bool ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) override;
  void SearchEnded(const SearchProgress& progress) override { inner_->SearchEnded(progress); }

 private:
  const std::unique_ptr<SearchStopper> inner_;
  // Asked under the search's locks, one question at a time.
  bool limit_reached_ = false;
};

using DiscardedOpeningCallback = std::function<void(const Opening&)>;

// One player's share of a game. The network, cache and options belong to the tournament and
// outlive the game.
struct PlayerSetup {
  Network* network = nullptr;
  BestMoveCallback best_move_callback;
  ThinkingCallback thinking_callback;
  DiscardedOpeningCallback discarded_opening_callback;
  NNCache* cache = nullptr;
  const OptionsDict* options = nullptr;
  MoveLimits limits;
};

class TournamentGame {
 public:
  static const OptionDescriptor kReuseTreeOption;
  static const OptionDescriptor kResignWdlStyleOption;
  static const OptionDescriptor kResignPercentageOption;
  static const OptionDescriptor kResignEarliestMoveOption;
  static const OptionDescriptor kMinimumAllowedVisitsOption;
  static const OptionDescriptor kChess960Option;

  // A move with too few visits is drawn again at most this often before the most visited move
  // is played instead.
  static constexpr int kMaxMoveRedraws = 64;

  // The game's options, then the stopper options for self-play.
  static void RegisterOptions(OptionsParser& parser);

  // Sets up the trees at the opening (its moves in the absolute frame). A bad FEN or an illegal
  // opening move throws.
  TournamentGame(const PlayerSetup& white, const PlayerSetup& black, bool share_trees,
                 const Opening& opening);
  // The last search first, then the trees.
  ~TournamentGame();
  TournamentGame(const TournamentGame&) = delete;
  TournamentGame& operator=(const TournamentGame&) = delete;

  // Plays until the game has an outcome or is aborted.
  void Play(int32_t white_threads, int32_t black_threads, bool training, bool resign_allowed);
  // From any thread: no further search starts, and the running one is cancelled.
  void Abort();

  // Every move from the start position: absolute frame, castling as the king's two-square step
  // unless the game is Chess960.
  MoveVector PlayedMoves() const;
  // The most pessimistic view the eventual winner (or, after a draw, either side) ever had.
  float FalsePositiveThreshold() const;
  void SaveTrainingRecords(TrainingRecordWriter& writer) const;

  // Read after Play has returned, on the thread that ran it.
  GameOutcome outcome() const { return outcome_; }
  int32_t move_count() const { return move_count_; }
  uint64_t node_count() const { return node_count_; }
  const std::vector<TrainingRecord>& records() const { return records_; }

 private:
  // Runs one search for the mover and plays its result; false when the game has ended.
  bool PlayOneMove(int mover, int32_t threads, bool training, bool resign_allowed);
  // Whether the mover resigns (or claims the game) after a search with this evaluation.
  bool Resigns(int mover, float q, float d);
  Move ChooseMove(int mover);

  int32_t move_count_ = 0;
  uint64_t node_count_ = 0;
  // [0] white, [1] black.
  PlayerSetup players_[2];
  // The same tree twice when the players share it.
  std::shared_ptr<NodeTree> trees_[2];
  std::string start_fen_;
  // Replaced under mutex_; used without it by the playing thread.
  std::unique_ptr<Search> search_;
  // Set under mutex_, read anywhere (relaxed: a late sighting is caught under mutex_ or by the
  // cancelled search).
  std::atomic<bool> abort_{false};
  GameOutcome outcome_ = GameOutcome::kUndecided;
  // Playing thread only: [0] white, [1] black.
  float min_win_rate_[2] = {1.0f, 1.0f};
  float max_white_win_ = 0.0f;
  float max_draw_ = 0.0f;
  float max_black_win_ = 0.0f;
  bool chess960_ = false;
  // Makes "check abort, create search" atomic against "set abort, cancel search".
  std::mutex mutex_;
  // Playing thread only.
  std::vector<TrainingRecord> records_;
};

}  // namespace tamrik
