/*
 * Decides when a search ends and how much of it is still expected to run. A chain asks its
 * stoppers in order and hands them one shared StopEstimates: the time, visits and playouts limits
 * lower what remains in it, and smart pruning, placed last, turns what they left into a playout
 * count to hold against the lead of the best root move. AddGoLimitStoppers builds that order from
 * one request and the options. The two early-exit stoppers keep state from question to question,
 * each behind its own mutex, and never reset it, so a chain serves a single search.
 */
#include "mcts/stoppers/stoppers.h"

#include <cmath>

#include "neural/cache.h"
#include "utils/logging.h"
#include "utils/numeric.h"

// The lines of this file's log messages are fixed, so that log readers can rely on them.
#define STOPPER_LOG(line) ::tamrik::LogMessage(__FILE__, line)

namespace tamrik {

const OptionDescriptor kKldGainAverageIntervalOption{
    "kldgain-average-interval", "KLDGainAverageInterval",
    "Used to decide how frequently to evaluate the average KLDGainPerNode to check the "
    "MinimumKLDGainPerNode, if specified."};
const OptionDescriptor kMinimumKldGainPerNodeOption{
    "minimum-kldgain-per-node", "MinimumKLDGainPerNode",
    "If greater than 0 search will abort unless the last KLDGainAverageInterval nodes have an "
    "average gain per node of at least this much."};
const OptionDescriptor kSmartPruningFactorOption{
    "smart-pruning-factor", "SmartPruningFactor",
    "Do not spend time on the moves which cannot become bestmove given the remaining time to "
    "search. When no other move can overtake the current best, the search stops, saving the time. "
    "Values greater than 1 stop less promising moves from being considered even earlier. Values "
    "less than 1 causes hopeless moves to still have some attention. When set to 0, smart pruning "
    "is deactivated."};
const OptionDescriptor kSmartPruningMinimumBatchesOption{
    "smart-pruning-minimum-batches", "SmartPruningMinimumBatches",
    "Only allow smart pruning to stop search after at least this many batches have been evaluated. "
    "It may be useful to have this value greater than the number of search threads in use."};
const OptionDescriptor kNodesAsPlayoutsOption{
    "nodes-as-playouts", "NodesAsPlayouts",
    "Treat UCI `go nodes` command as referring to playouts instead of visits."};
const OptionDescriptor kRamLimitMbOption{
    "ramlimit-mb", "RamLimitMb",
    "Maximum memory usage for the engine, in megabytes. The estimation is very rough, and can be "
    "off by a lot. For example, multiple visits to a terminal node counted several times, and the "
    "estimation assumes that all positions have 30 possible moves. When set to 0, no RAM limit is "
    "enforced."};

void ChainedSearchStopper::Append(std::unique_ptr<SearchStopper> stopper) {
  if (stopper) stoppers_.push_back(std::move(stopper));
}

bool ChainedSearchStopper::ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) {
  // The position in the chain matters twice: later stoppers see the estimates lowered by earlier
  // ones, and a stop leaves the estimates and log lines of the later ones unwritten.
  for (const auto& stopper : stoppers_) {
    if (stopper->ReachedLimit(progress, estimates)) return true;
  }
  return false;
}

void ChainedSearchStopper::SearchEnded(const SearchProgress& progress) {
  // The end goes to every member, including those behind the one that said stop.
  for (const auto& stopper : stoppers_) stopper->SearchEnded(progress);
}

std::unique_ptr<ChainedSearchStopper> MakeChainedSearchStopper() {
  return std::make_unique<ChainedSearchStopper>();
}

bool TimeLimitStopper::ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) {
  // Lowered before the check, so the estimate is also written by the question that stops. Past the
  // deadline it goes negative: 800 ms allowed and 900 elapsed gives -100.
  estimates->LowerRemainingTime(deadline_ms_ - progress.elapsed_ms);
  if (progress.elapsed_ms < deadline_ms_) return false;
  STOPPER_LOG(122) << "Stopping search: Ran out of time.";
  return true;
}

bool VisitsStopper::ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) {
  estimates->LowerRemainingPlayouts(limit_ - progress.tree_visits);
  if (progress.tree_visits < limit_) return false;
  STOPPER_LOG(64) << "Stopped search: Reached visits limit: " << progress.tree_visits
                  << ">=" << limit_;
  return true;
}

bool PlayoutsStopper::ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) {
  // Visits the tree held at the start do not count here: with 400 of them, a limit of 1000 lets
  // the tree grow to 1400.
  estimates->LowerRemainingPlayouts(limit_ - progress.playouts);
  if (progress.playouts < limit_) return false;
  STOPPER_LOG(80) << "Stopped search: Reached playouts limit: " << progress.playouts
                  << ">=" << limit_;
  return true;
}

bool DepthStopper::ReachedLimit(const SearchProgress& progress, StopEstimates* /*estimates*/) {
  // A depth cannot be converted to time or playouts, so the estimates stay as they are and smart
  // pruning works from the other limits alone.
  if (progress.average_depth >= limit_) {
    STOPPER_LOG(135) << "Stopped search: Reached depth.";
    return true;
  }
  // Once a root move is proven to mate, nearly every playout ends at that proof: the depth no
  // longer grows, and the host would wait for ever.
  if (progress.proven_mate_moves) {
    STOPPER_LOG(__LINE__) << "Stopped search: Found a mate in " << *progress.proven_mate_moves
                          << ".";
    return true;
  }
  return false;
}

bool MateStopper::ReachedLimit(const SearchProgress& progress, StopEstimates* /*estimates*/) {
  // A longer mate than asked for ends the search too: its playouts then end at that proof, and
  // a shorter mate is not found by searching on.
  if (!progress.proven_mate_moves) return false;
  const int32_t found = *progress.proven_mate_moves;
  STOPPER_LOG(__LINE__) << "Stopped search: Found a mate in " << found
                        << (found <= moves_ ? "." : ", and no shorter one will be proven.");
  return true;
}

int64_t MemoryWatchingStopper::NodeLimit(int64_t cache_entries, int64_t ram_limit_mb) {
  // A megabyte is 1000000 bytes here. On a 64-bit build, 1000 MB with 200000 cache entries gives
  // (1000000000 - 64000000) / 200 = 4680000 nodes. A cache larger than the budget gives a negative
  // limit, which ends the search at the first question. The parameters are int64_t because 3000 *
  // 1000000 would already overflow 32 bits.
  return (ram_limit_mb * 1000000 - cache_entries * kCacheEntryBytes) / kNodeBytes;
}

MemoryWatchingStopper::MemoryWatchingStopper(int cache_entries, int ram_limit_mb)
    : VisitsStopper(NodeLimit(cache_entries, ram_limit_mb)) {
  STOPPER_LOG(104) << "RAM limit " << ram_limit_mb << "MB. Cache takes "
                   << int64_t{cache_entries} * kCacheEntryBytes / 1000000
                   << "MB. Remaining memory is enough for "
                   << NodeLimit(cache_entries, ram_limit_mb) << " nodes.";
}

KldGainStopper::KldGainStopper(float minimum_gain, int interval)
    : minimum_gain_(minimum_gain), interval_(interval) {}

bool KldGainStopper::ReachedLimit(const SearchProgress& progress, StopEstimates* /*estimates*/) {
  const std::lock_guard lock(mutex_);
  // One of the root's visits is its own and not a child's, so 101 tree visits stand for 100 child
  // visits.
  const double total = static_cast<double>(progress.tree_visits - 1);
  // With previous_total_ still 0, the first record waits for a full interval too. A gain is thus
  // measured over at least interval_ visits, and over more when questions come seldom.
  if (interval_ + previous_total_ > total) return false;
  const std::vector<uint32_t>& visits = progress.root_child_visits;
  if (!previous_visits_.empty()) {
    double kld = 0.0;
    // The root's moves do not change within a search; the bound only guards the indexing.
    const size_t count = std::min(visits.size(), previous_visits_.size());
    for (size_t i = 0; i < count; ++i) {
      // A term with p = 0 has the limit 0, but computing it would multiply 0 by the log of 0 and
      // make the whole sum NaN.
      if (previous_visits_[i] == 0) continue;
      const double p = previous_visits_[i] / previous_total_;
      const double q = visits[i] / total;
      kld += p * std::log(p / q);
    }
    const double gain = kld / (total - previous_total_);
    if (gain < minimum_gain_) {
      STOPPER_LOG(162) << "Stopping search: KLDGain per node too small.";
      return true;
    }
  }
  // Reached by the first record and by each check that passes, so the next gain is measured from
  // here and not from the start of the search.
  previous_visits_ = visits;
  previous_total_ = total;
  return false;
}

SmartPruningStopper::SmartPruningStopper(float factor, int64_t minimum_batches)
    : factor_(factor), minimum_batches_(minimum_batches) {}

bool SmartPruningStopper::ReachedLimit(const SearchProgress& progress, StopEstimates* estimates) {
  // Comes before everything else: a factor of 0 also switches off the exit for an only move, and
  // the divisions by factor_ below need it positive.
  if (factor_ <= 0.0) return false;
  const std::lock_guard lock(mutex_);
  const std::vector<uint32_t>& visits = progress.root_child_visits;
  if (visits.size() == 1) {
    STOPPER_LOG(190) << "Only one possible move. Moving immediately.";
    return true;
  }
  // The clock for the speed starts at the first question that sees a playout, which leaves the
  // time before it out of the estimate. That question itself does not stop the search.
  if (!first_playout_ms_) {
    if (progress.playouts > 0) first_playout_ms_ = progress.elapsed_ms;
    return false;
  }
  if (visits.empty()) return false;
  // The first moments after the first playout give too poor a speed estimate to prune on.
  if (progress.elapsed_ms < *first_playout_ms_ + 200) return false;

  // The 300 extra playouts keep the first estimates from coming out too low.
  const float speed =
      estimates->speed
          ? *estimates->speed
          : static_cast<float>(
                (progress.playouts + 300) * 1000 / (progress.elapsed_ms - *first_playout_ms_) + 1);
  // The smaller of two bounds: the playouts the limits leave, and what the speed yields in the
  // time left. With a factor of 1.33, 500 playouts count as about 376, so a smaller lead suffices
  // to stop. The floor of 1 applies to the playouts only; an overrun deadline makes the result
  // negative.
  const double remaining =
      std::min(static_cast<double>(std::max<int64_t>(estimates->remaining_playouts, 1)) / factor_,
               static_cast<double>(estimates->remaining_time_ms) / 1000.0 * speed / factor_);
  // A NaN speed (never produced by our managers) must not turn into a playout count.
  if (!std::isnan(remaining)) {
    estimates->LowerRemainingPlayouts(SaturatingTruncate<int64_t>(remaining));
  }

  // Checked after the estimate is lowered, so the selection can use it even while stopping is not
  // yet allowed.
  if (progress.batches < minimum_batches_) return false;
  uint32_t best = 0;
  uint32_t second = 0;
  for (const uint32_t n : visits) {
    if (n > best) {
      second = best;
      // An equal count falls to the other branch, so a tie for the best, such as {700, 700, 0},
      // ends with both at 700 and a difference of 0.
      best = n;
    } else if (n > second) {
      second = n;
    }
  }
  // The lead must be strictly larger, because with exactly that many playouts the second move
  // could still draw level. The subtraction is unsigned but cannot wrap, as best is never below
  // second.
  if (static_cast<double>(best - second) <= remaining || std::isnan(remaining)) return false;
  STOPPER_LOG(232) << remaining << " playouts remaining. Best move has " << best
                   << " visits, second best -- " << second << ". Difference is " << best - second
                   << ", so stopping the search after " << progress.batches << " batches.";
  return true;
}

void AddStopperOptions(bool self_play, OptionsParser& parser) {
  parser.AddOption<IntOption>(kKldGainAverageIntervalOption, 1, 10000000) = 100;
  parser.AddOption<FloatOption>(kMinimumKldGainPerNodeOption, 0.0f, 1.0f) = 0.0f;
  parser.AddOption<FloatOption>(kSmartPruningFactorOption, 0.0f, 10.0f) = self_play ? 0.0f : 1.33f;
  parser.AddOption<IntOption>(kSmartPruningMinimumBatchesOption, 0, 10000) = 0;
  parser.AddOption<BoolOption>(kNodesAsPlayoutsOption) = false;
  // AddGoLimitStoppers reads the RAM limit, so it belongs with the options registered here for
  // self_play = false. AddEarlyExitStoppers does not read it and works with both sets.
  if (!self_play) {
    parser.AddOption<IntOption>(kRamLimitMbOption, 0, 100000000) = 0;
    parser.MarkHidden(kNodesAsPlayoutsOption);
  }
}

void AddGoLimitStoppers(ChainedSearchStopper* chain, const OptionsDict& options,
                        const GoRequest& request, int64_t move_overhead_ms) {
  // A held request must not be answered on the engine's own clock, so movetime and the early exits
  // are dropped. Memory, nodes, depth and mate still apply.
  const bool held = request.infinite || request.ponder;
  if (const int ram_limit_mb = options.Read<int>(kRamLimitMbOption); ram_limit_mb != 0) {
    chain->Append(std::make_unique<MemoryWatchingStopper>(options.Read<int>(kNNCacheSizeOption),
                                                          ram_limit_mb));
  }
  if (request.nodes) {
    if (options.Read<bool>(kNodesAsPlayoutsOption)) {
      chain->Append(std::make_unique<PlayoutsStopper>(*request.nodes));
    } else {
      chain->Append(std::make_unique<VisitsStopper>(*request.nodes));
    }
  }
  if (request.movetime && !held) {
    // A movetime of 1000 with an overhead of 200 gives a deadline of 800. An overhead larger than
    // the movetime gives a negative deadline, which stops at the first question.
    chain->Append(std::make_unique<TimeLimitStopper>(*request.movetime - move_overhead_ms));
  }
  if (request.depth) chain->Append(std::make_unique<DepthStopper>(*request.depth));
  if (request.mate) chain->Append(std::make_unique<MateStopper>(*request.mate));
  // An early exit would answer before the mate is proven.
  if (!held && !request.mate) AddEarlyExitStoppers(chain, options);
}

void AddEarlyExitStoppers(ChainedSearchStopper* chain, const OptionsDict& options) {
  if (const float gain = options.Read<float>(kMinimumKldGainPerNodeOption); gain > 0.0f) {
    chain->Append(
        std::make_unique<KldGainStopper>(gain, options.Read<int>(kKldGainAverageIntervalOption)));
  }
  // Added after the gain check, which writes no estimates, so smart pruning loses nothing by being
  // asked second.
  if (const float factor = options.Read<float>(kSmartPruningFactorOption); factor > 0.0f) {
    chain->Append(std::make_unique<SmartPruningStopper>(
        factor, options.Read<int>(kSmartPruningMinimumBatchesOption)));
  }
}

}  // namespace tamrik
