// Search stoppers: the records they read and write, their chain, the stoppers for the limits of
// a "go" command and the early-exit stoppers, with their options.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "chess/uciloop/uciloop.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace tamrik {

// What the search has done so far, as the stoppers see it.
struct SearchProgress {
  int64_t elapsed_ms = 0;                 // since the search's start time
  int64_t time_since_first_batch_ms = 0;  // since the first playout; 0 before it
  int64_t tree_visits = 0;                // the root's visits at the start plus the playouts
  int64_t playouts = 0;                   // visits backed up by this search
  int64_t batches = 0;                    // iterations that backed up anything
  int32_t average_depth = 0;
  std::vector<uint32_t> root_child_visits;  // `n` of each root edge in edge order, 0 if unspawned
  // The shortest mate, in moves, that a root move the search may choose is proven by the rules
  // to give; none when no such move is known.
  std::optional<int32_t> proven_mate_moves;
};

// What the stoppers expect to remain; reset before every round of questions, and only lowered
// (or, for the speed, set) by the stoppers.
struct StopEstimates {
  static constexpr int64_t kUnboundedTimeMs = 100000000000;
  static constexpr int64_t kUnboundedPlayouts = 4000000000;

  void LowerRemainingTime(int64_t ms) { remaining_time_ms = std::min(remaining_time_ms, ms); }
  void LowerRemainingPlayouts(int64_t count) {
    remaining_playouts = std::min(remaining_playouts, count);
  }

  int64_t remaining_time_ms = kUnboundedTimeMs;
  int64_t remaining_playouts = kUnboundedPlayouts;
  std::optional<float> speed;  // playouts per second
};

class SearchStopper {
 public:
  virtual ~SearchStopper() = default;
  // True when the search should stop.
  virtual bool ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) = 0;
  // Once, after the search has sent its best move.
  virtual void SearchEnded(const SearchProgress& /*progress*/) {}
};

// Asks its members in order and stops at the first that says stop; the later ones are not asked.
class ChainedSearchStopper : public SearchStopper {
 public:
  // Takes ownership; a null stopper is ignored.
  void Append(std::unique_ptr<SearchStopper> stopper);
  bool ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) override;
  void SearchEnded(const SearchProgress& progress) override;

 private:
  std::vector<std::unique_ptr<SearchStopper>> stoppers_;
};

std::unique_ptr<ChainedSearchStopper> MakeChainedSearchStopper();

// Stops when the elapsed time reaches the deadline (ms since the search start).
class TimeLimitStopper : public SearchStopper {
 public:
  explicit TimeLimitStopper(int64_t deadline_ms) : deadline_ms_(deadline_ms) {}
  bool ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) override;

 protected:
  int64_t deadline_ms() const { return deadline_ms_; }

 private:
  const int64_t deadline_ms_;
};

class VisitsStopper : public SearchStopper {
 public:
  explicit VisitsStopper(int64_t limit) : limit_(limit) {}
  bool ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) override;

 private:
  const int64_t limit_;
};

class PlayoutsStopper : public SearchStopper {
 public:
  explicit PlayoutsStopper(int64_t limit) : limit_(limit) {}
  bool ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) override;

 private:
  const int64_t limit_;
};

class DepthStopper : public SearchStopper {
 public:
  explicit DepthStopper(int32_t limit) : limit_(limit) {}
  bool ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) override;

 private:
  const int32_t limit_;
};

// Stops once a root move is proven to mate ("go mate"): in at most the limit's moves, or in more
// when that is the mate the search proved first, as it then proves no shorter one.
class MateStopper : public SearchStopper {
 public:
  explicit MateStopper(int32_t moves) : moves_(moves) {}
  bool ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) override;

 private:
  const int32_t moves_;
};

// A visits limit derived from a rough memory budget: what the NN cache leaves of it, counted in
// tree nodes.
class MemoryWatchingStopper : public VisitsStopper {
 public:
  // Bytes of one cache entry and of one node with its share of about 30 edges.
  static constexpr int64_t kCacheEntryBytes = sizeof(void*) == 8 ? 320 : 292;
  static constexpr int64_t kNodeBytes = sizeof(void*) == 8 ? 200 : 176;

  MemoryWatchingStopper(int cache_entries, int ram_limit_mb);
  static int64_t NodeLimit(int64_t cache_entries, int64_t ram_limit_mb);
};

// Stops when the visits of the last interval changed the distribution of root visits by less
// than the minimum information gain per visit.
class KldGainStopper : public SearchStopper {
 public:
  KldGainStopper(float minimum_gain, int interval);
  bool ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) override;

 private:
  const double minimum_gain_;
  const int32_t interval_;
  std::mutex mutex_;
  std::vector<uint32_t> previous_visits_;  // guarded by mutex_
  double previous_total_ = 0.0;            // guarded by mutex_
};

// Stops when no other root move can catch up with the best one in the playouts that remain,
// and lowers the remaining playouts so that the selection can skip hopeless root moves.
class SmartPruningStopper : public SearchStopper {
 public:
  SmartPruningStopper(float factor, int64_t minimum_batches);
  bool ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) override;

 private:
  const double factor_;
  const int64_t minimum_batches_;
  std::mutex mutex_;
  std::optional<int64_t> first_playout_ms_;  // guarded by mutex_
};

extern const OptionDescriptor kKldGainAverageIntervalOption;
extern const OptionDescriptor kMinimumKldGainPerNodeOption;
extern const OptionDescriptor kSmartPruningFactorOption;
extern const OptionDescriptor kSmartPruningMinimumBatchesOption;
extern const OptionDescriptor kNodesAsPlayoutsOption;
extern const OptionDescriptor kRamLimitMbOption;

void AddStopperOptions(bool self_play, OptionsParser& parser);

// The stoppers for the limits of one "go" command: memory, nodes, movetime, depth, mate, then
// the early-exit stoppers unless the request holds its answer back ("infinite", "ponder") or
// waits for a mate.
void AddGoLimitStoppers(ChainedSearchStopper* chain, const OptionsDict& options,
                        const GoRequest& request, int64_t move_overhead_ms);

void AddEarlyExitStoppers(ChainedSearchStopper* chain, const OptionsDict& options);

}  // namespace tamrik
