// One search of the tree for one move: its threads, its stop and answer protocol, the final
// move choice and the reports.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "chess/move_vector.h"
#include "chess/position.h"
#include "chess/uciloop/responder.h"
#include "chess/uciloop/search_reports.h"
#include "mcts/node.h"
#include "mcts/node_tree.h"
#include "mcts/search_settings.h"
#include "mcts/stoppers/stoppers.h"
#include "mcts/tree_mutex.h"
#include "neural/cache.h"
#include "neural/network.h"
#include "utils/optionsdict.h"

namespace tamrik {

class SyzygyTablebase;
class PlayoutWorker;

// The value of a position for the side to move: win minus loss, draw, plies left.
struct Evaluation {
  float wl = 0.0f;
  float d = 0.0f;
  float m = 0.0f;
};

// "threads": the worker threads of one search; each mode gives its own range and default.
extern const OptionDescriptor kThreadsOption;

class Search {
 public:
  using Clock = std::chrono::steady_clock;

  // Searches from the tree's head. The tree, network, cache (not null) and tablebase (may be
  // null) must outlive the search; the responder chain and the stopper become the search's. Search
  // moves are in the root's mover frame, castling as king takes rook (empty: every move). With
  // `infinite` the best move is held back until RequestStop. Throws on bad draw scores.
  Search(const NodeTree& tree, Network* network, std::unique_ptr<UciResponder> responder,
         const MoveVector& searchmoves, Clock::time_point start_time,
         std::unique_ptr<SearchStopper> stopper, bool infinite, const OptionsDict& options,
         NNCache* cache, SyzygyTablebase* tablebase);
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;
  // Cancels, joins the threads and gives back what is still in flight.
  ~Search();

  // Starts the watchdog (first call only) and workers up to `workers` in all.
  void LaunchThreads(int workers);
  // Waits until every thread has ended; afterwards no visit is left in flight in the tree, and
  // a search that was told to stop has answered.
  void JoinThreads();
  // UCI "stop": stop now and answer.
  void RequestStop();
  // Stop without answering, unless the search had already stopped and may answer: then it
  // answers, at the latest in JoinThreads, on what it has. Evaluations still running give up
  // and their batches go back to the tree unevaluated, so that the owner can drop the search at
  // once; only a search that owes its answer and has no visit yet finishes them, to answer
  // with a visit.
  void Cancel();
  // Whether the answer is still held back for RequestStop ("infinite" and "ponder" searches).
  bool WaitsForStop() const;

  // Visits backed up by this search.
  int64_t PlayoutCount() const { return playouts_.load(std::memory_order_relaxed); }
  // Whole milliseconds since the move's clock started.
  int64_t ElapsedMs() const;

  // For self-play, after the search ended: the best move's value for the side to move at the
  // root, the best and ponder moves (absolute frame, no move when missing), and a new draw of
  // the final move.
  Evaluation BestEvaluation() const;
  std::pair<Move, Move> BestAndPonderMove();
  void RedoFinalMoveChoice();
  // Whether the final move is drawn by temperature at this root, so that a new draw may give
  // another move; otherwise it is the top child every time.
  bool FinalMoveIsDrawn() const { return FinalMoveTemperature() != 0.0f; }

  // The draw value for the player choosing among the children of a node `plies` below the root.
  float DrawScoreAtPly(int plies) const {
    return settings_.DrawScoreAt(plies % 2 == 1, root_black_to_move_);
  }

  // Whether the best move was sent (or never will be).
  bool BestMoveSent() const;
  // For the speed tool: measure how long the tree lock is held exclusively; call before
  // LaunchThreads. The total is read after JoinThreads.
  void MeasureExclusiveLockTime() { measure_lock_time_ = true; }
  double ExclusiveLockSeconds() const;

 private:
  friend class PlayoutWorker;
  friend struct SearchTestAccess;

  // Holds tree_lock_ exclusively, adding the time held to exclusive_lock_ns_ when measured.
  class ExclusiveTreeLock {
   public:
    explicit ExclusiveTreeLock(const Search& search) : search_(search), lock_(search.tree_lock_) {
      if (search.measure_lock_time_) start_ = Clock::now();
    }
    ~ExclusiveTreeLock() {
      if (search_.measure_lock_time_) search_.exclusive_lock_ns_ += (Clock::now() - start_).count();
    }

   private:
    const Search& search_;
    std::unique_lock<TreeMutex> lock_;
    Clock::time_point start_;
  };

  void WatchdogLoop();
  void SignalStop();  // counters_mutex_ held
  void FillProgress(SearchProgress* progress);
  // With `no_time_for_a_batch` the search stops even when no stopper says so: what is left of
  // the time cannot be used.
  void CheckStopAndAnswer(const SearchProgress& progress, StopEstimates* estimates,
                          bool no_time_for_a_batch = false);
  // Sends the best move (tree lock exclusive, counters_mutex_ held, not yet answered).
  void SendBestMove(const SearchProgress& progress);
  void ReportInfoIfDue();
  // Whether a thinking report is due (tree_lock_ held, shared or exclusive).
  bool InfoDue() const;
  void UndoPendingCollisions();  // tree_lock_ held exclusively

  // Backups that gave published collisions back: a worker whose batch held only collisions
  // waits for the next one (or the stop) instead of descending into the same collisions again.
  uint64_t BackupsDone();
  void CountBackup();
  void WaitForBackup(uint64_t seen, std::chrono::milliseconds timeout);

  // The workers' changes to the counters below, one rule each; tree lock held exclusively.
  // A backed-up playout of `visits` visits whose leaf is `plies` below the root.
  void CountPlayout(int32_t visits, uint16_t plies);
  // A root child has just had a visit backed up: it may have overtaken the current best.
  void RootChildVisited(const Node* child);
  // The root's best_child_cache serves only descents that estimate the remaining playouts it
  // was chosen for.
  bool RootCacheServes(int64_t remaining_playouts) const {
    return root_cache_playouts_ == remaining_playouts;
  }
  void RootCacheChosenFor(int64_t remaining_playouts) { root_cache_playouts_ = remaining_playouts; }
  // A collision's visits stay in flight until the next batch is backed up.
  void PublishCollision(Node* node, int32_t visits);
  // A batch that backed up a visit is done: the published collisions go back, and it counts.
  void FinishBatch();
  // The same without the tree lock.
  void CountTablebaseHit() { tb_hits_.fetch_add(1, std::memory_order_relaxed); }
  // One of the "max-concurrent-searchers" slots; false when none is free.
  bool TryTakeSearcherSlot();
  void ReturnSearcherSlot() { free_searcher_slots_.fetch_add(1); }

  // Final move choice (tree lock exclusive, counters_mutex_ held).
  // `plies`: how far below the root `node` is.
  std::vector<ChildView> TopChildren(Node* node, int count, int plies) const;
  ChildView TopChild(Node* node, int plies) const;
  // The temperature of the final move choice at this root, after the cut-off and the decay; 0
  // takes the top child.
  float FinalMoveTemperature() const;
  void ChooseFinalMove();
  ChildView SampleRootChild(float temperature) const;
  // Before any visit: the first root move that the search may choose (absolute frame), or no
  // move when there is none.
  Move FirstCandidateMove() const;
  bool InRootFilter(const ChildView& child) const;
  // Calls `visit` on each child, in edge order, that a choice may take: at the root, only the
  // filter's.
  template <typename Visit>
  void ForEachCandidate(Node* node, Visit visit) const;
  // Replaces the root filter by the tablebase's best-ranked moves; false (filter untouched)
  // when no table covers the root.
  bool RankRootByTablebase();

  // Reports (tree lock exclusive, counters_mutex_ held).
  void ReportInfo();
  void ReportMoveStats();
  std::vector<std::string> MoveStatLines(Node* node) const;
  NNCachePin CachedEvalOf(const Node* node) const;

  // Guards the answer state below and the watchdog's wait; taken after tree_lock_.
  mutable std::mutex counters_mutex_;
  // Set once by SignalStop under counters_mutex_; read by every thread without a lock, often:
  // on a cache line of its own so that writes to its neighbours do not slow those reads.
  alignas(kCacheLine) std::atomic<bool> stop_flag_{false};
  // Set once by Cancel; read by the network computations between their layers.
  std::atomic<bool> evaluation_cancel_{false};
  // With counters_mutex_.
  std::condition_variable watchdog_cv_;
  // Taken after counters_mutex_ (by SignalStop), never with tree_lock_.
  std::mutex backup_mutex_;
  // With backup_mutex_: signalled by CountBackup and SignalStop.
  std::condition_variable backup_cv_;
  // Guarded by backup_mutex_.
  uint64_t backups_done_ = 0;
  // Guarded by counters_mutex_.
  bool ok_to_answer_;
  // Guarded by counters_mutex_: the answer was sent, or will never be.
  bool best_move_sent_ = false;
  // Guarded by counters_mutex_: Cancel was called. The watchdog then waits no longer for a
  // first visit to answer with; JoinThreads answers instead.
  bool cancelled_ = false;
  // Guarded by tree_lock_ (exclusive) and counters_mutex_.
  ChildView final_best_;
  ChildView final_ponder_;
  // Asked under counters_mutex_.
  const std::unique_ptr<SearchStopper> stopper_;
  // Guarded by threads_mutex_; the watchdog first.
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;

  // Fixed at construction, like the filter below: every thread reads them without a lock.
  Node* const root_;
  NNCache* const cache_;
  SyzygyTablebase* const tablebase_;
  // Its last position is the root's; unchanged while the search lives.
  const GameHistory& played_history_;
  const bool root_black_to_move_;
  // The rules have ended the game at the root (mate or stalemate): nothing can be searched.
  const bool root_without_moves_;
  Network* const network_;
  const bool network_has_moves_left_;
  const Clock::time_point start_time_;
  const int64_t initial_visits_;
  // The root moves the search may choose from (empty: all), and whether a tablebase ranking
  // chose them.
  MoveVector root_filter_;
  bool root_filter_from_tablebase_ = false;

  // Over the whole tree and the statistics below: exclusive for descents, backups, reports and
  // the answer; shared for progress, prefetching and the evaluation read by self-play. On cache
  // lines of its own: waiters poll its state word.
  alignas(kCacheLine) mutable TreeMutex tree_lock_;
  // Guarded by tree_lock_, starting a new cache line.
  alignas(kCacheLine) ChildView current_best_;
  // Guarded by tree_lock_: the remaining playouts that the root's best_child_cache was chosen
  // with; the cache serves only descents that estimate the same, so new estimates score the
  // root's children again.
  int64_t root_cache_playouts_ = 0;
  // Guarded by tree_lock_.
  const Edge* last_info_edge_ = nullptr;
  ThinkingInfo last_info_;
  // Written under tree_lock_ (exclusive); relaxed atomic so that Cancel and the gate can read
  // it without the tree lock.
  std::atomic<int64_t> playouts_{0};
  // Guarded by tree_lock_ (written exclusive, read shared).
  int64_t batches_ = 0;
  uint16_t max_seldepth_ = 0;
  int64_t depth_sum_ = 0;
  // Steady-clock ticks of the first moment a playout was seen; kNoTime until then. Set once by
  // compare-exchange, from threads that hold the tree lock only shared.
  static constexpr int64_t kNoTime = INT64_MIN;
  std::atomic<int64_t> first_batch_time_{kNoTime};
  // Relaxed atomics.
  std::atomic<int32_t> tb_hits_{0};
  // Changed by compare-exchange and addition (sequentially consistent) by every worker at each
  // iteration: a cache line of its own.
  alignas(kCacheLine) std::atomic<int32_t> free_searcher_slots_{0};
  // Guarded by tree_lock_ (exclusive): (collision node, visits) still in flight. Starts a new
  // cache line.
  alignas(kCacheLine) std::vector<std::pair<Node*, int32_t>> shared_collisions_;
  // Called under tree_lock_ and counters_mutex_, one report at a time.
  const std::unique_ptr<UciResponder> responder_;
  // Read-only after construction.
  const SearchSettings settings_;
  // Set before the threads start.
  bool measure_lock_time_ = false;
  // Guarded by tree_lock_ (added to while it is held exclusively).
  mutable int64_t exclusive_lock_ns_ = 0;
};

}  // namespace tamrik
