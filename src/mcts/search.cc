/*
 * Runs one search over a shared node tree: starts the threads, decides when to stop, picks the
 * final move and reports progress. Workers update the tree and its counters, while a watchdog
 * thread polls the stopper, sends periodic reports and usually gives the answer. Stopping and
 * answering are separate steps: an infinite search may be stopped long before RequestStop lets it
 * answer. Locks are taken in the order tree lock, then counters_mutex_, then backup_mutex_; a new
 * path has to keep that order to avoid deadlock. JoinThreads is the last chance to answer, and
 * best_move_sent_ keeps the answer from going out twice.
 */
#include "mcts/search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

#include "mcts/child_order.h"
#include "mcts/playout_worker.h"
#include "mcts/thinking_info.h"
#include "syzygy/syzygy.h"
#include "utils/logging.h"
#include "utils/random.h"

namespace tamrik {

const OptionDescriptor kThreadsOption{"threads", "Threads",
                                      "Number of (CPU) worker threads to use.", 't'};

namespace {

constexpr int64_t kFiveSecondsMs = 5000;

// The raw tick count fits the atomic first_batch_time_; readers turn it back into a time with
// Clock::duration(first).
int64_t Ticks(Search::Clock::time_point time) { return time.time_since_epoch().count(); }

// The root moves the search may use: the search moves that are legal there, or all when none is.
MoveVector LegalSearchMoves(const Board& board, const MoveVector& searchmoves) {
  MoveVector filter;
  // An empty result means "no restriction" to InRootFilter, not "no moves".
  if (searchmoves.empty()) return filter;
  const MoveVector legal = board.EnumerateLegalMoves();
  for (const Move move : searchmoves) {
    // Illegal and repeated moves are dropped and the given order is kept. From the starting
    // position, e2e4 e2e4 e2e5 gives just e2e4.
    if (std::find(legal.begin(), legal.end(), move) != legal.end() &&
        std::find(filter.begin(), filter.end(), move) == filter.end()) {
      filter.push_back(move);
    }
  }
  return filter;
}

template <typename Body>
void RunReportingExceptions(Body body) {
  // An exception leaving a thread function would end the process without this message. Only types
  // derived from std::exception are caught here.
  try {
    body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Unhandled exception in worker thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

Search::Search(const NodeTree& tree, Network* network, std::unique_ptr<UciResponder> responder,
               const MoveVector& searchmoves, Clock::time_point start_time,
               std::unique_ptr<SearchStopper> stopper, bool infinite, const OptionsDict& options,
               NNCache* cache, SyzygyTablebase* tablebase)
    : ok_to_answer_(!infinite),
      stopper_(std::move(stopper)),
      root_(tree.head()),
      cache_(cache),
      tablebase_(tablebase),
      played_history_(tree.history()),
      root_black_to_move_(tree.history().Last().mover.black_to_move),
      root_without_moves_(tree.history().Last().mover.EnumerateLegalMoves().empty()),
      network_(network),
      network_has_moves_left_(network->IoFormat().moves_left_format != 0),
      start_time_(start_time),
      initial_visits_(tree.head()->n),
      root_filter_(LegalSearchMoves(tree.history().Last().mover, searchmoves)),
      responder_(std::move(responder)),
      settings_(options) {
  // Ranked once here: the ranking probes many tables, and the filter cannot change while the
  // search lives.
  if (searchmoves.empty()) root_filter_from_tablebase_ = RankRootByTablebase();
  // Zero leaves the slot counter as it is; any other value becomes the number of slots
  // TryTakeSearcherSlot can hand out.
  if (settings_.max_concurrent_searchers != 0) {
    free_searcher_slots_.store(settings_.max_concurrent_searchers);
  }
}

// The threads use this object's members, so they are joined before anything is destroyed. The
// second undo normally finds an empty list, because JoinThreads has cleared it.
Search::~Search() {
  Cancel();
  JoinThreads();
  {
    ExclusiveTreeLock lock(*this);
    UndoPendingCollisions();
  }
  LOGFILE << "Search destroyed.";
}

void Search::LaunchThreads(int workers) {
  {
    std::lock_guard lock(threads_mutex_);
    // The watchdog takes the first place in the list, so the target size below is workers + 1.
    // Calling with 4 gives 5 threads; a later call with 6 adds two, and one with fewer adds none.
    if (threads_.empty()) {
      threads_.emplace_back([this] { RunReportingExceptions([this] { WatchdogLoop(); }); });
    }
    while (static_cast<int>(threads_.size()) < workers + 1) {
      threads_.emplace_back([this] {
        PlayoutWorker worker(this);
        worker.Work();
      });
    }
  }
  LOGFILE << "Search started. " << ElapsedMs() << "ms already passed.";
}

// Blocks until every thread has returned. The watchdog leaves its loop only after an answer or a
// cancel, so a held infinite search blocks here until RequestStop or Cancel is called.
void Search::JoinThreads() {
  {
    std::lock_guard lock(threads_mutex_);
    while (!threads_.empty()) {
      threads_.back().join();
      threads_.pop_back();
    }
  }
  SearchProgress progress;
  // FillProgress takes the tree lock in shared mode, so it has to run before this thread takes
  // that lock exclusively.
  FillProgress(&progress);
  ExclusiveTreeLock tree(*this);
  // The last batches may have been only collisions: give their visits back now, so that the
  // tree can be changed or searched again.
  UndoPendingCollisions();
  // A stop is always answered, also when the owner replaced the search before it had a visit
  // or a watchdog round to answer in.
  std::lock_guard counters(counters_mutex_);
  if (stop_flag_.load() && ok_to_answer_ && !best_move_sent_) SendBestMove(progress);
}

void Search::RequestStop() {
  {
    std::lock_guard lock(counters_mutex_);
    ok_to_answer_ = true;
    SignalStop();
  }
  LOGFILE << "Stopping search due to `stop` uci command.";
}

void Search::Cancel() {
  {
    std::lock_guard lock(counters_mutex_);
    // A stopped search that may answer still answers.
    if (!stop_flag_.load() || (!best_move_sent_ && !ok_to_answer_)) {
      // Marking the move as sent without sending it silences the search: the answering paths test
      // this flag first. A search that was stopped and may answer skips this branch and still owes
      // its move.
      best_move_sent_ = true;
      SignalStop();
    }
    cancelled_ = true;
    // Its first batch, short, is what such an answer would be chosen from.
    const bool owes_answer_without_visit =
        !best_move_sent_ && PlayoutCount() + initial_visits_ == 0;
    // When an answer is owed but the tree has no visit yet, the evaluation goes on so that there
    // is something to choose from.
    if (!owes_answer_without_visit) evaluation_cancel_.store(true);
  }
  LOGFILE << "Aborting search, if it is still active.";
}

bool Search::WaitsForStop() const {
  std::lock_guard lock(counters_mutex_);
  return !ok_to_answer_;
}

// The callers here hold counters_mutex_, the mutex the watchdog waits with, so the flag cannot
// change between its test and its sleep. Code holding backup_mutex_ must therefore not ask for
// counters_mutex_.
void Search::SignalStop() {
  stop_flag_.store(true);
  watchdog_cv_.notify_all();
  {
    // A waiter is either before its test of the flag or already waiting.
    std::lock_guard lock(backup_mutex_);
  }
  backup_cv_.notify_all();
}

uint64_t Search::BackupsDone() {
  std::lock_guard lock(backup_mutex_);
  return backups_done_;
}

void Search::CountBackup() {
  {
    std::lock_guard lock(backup_mutex_);
    ++backups_done_;
  }
  backup_cv_.notify_all();
}

// The caller reads BackupsDone first and passes it as seen. A backup finished in between is not
// missed: with seen 7 and the counter at 8, the wait returns at once. It also ends on a stop or
// after the timeout.
void Search::WaitForBackup(uint64_t seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(backup_mutex_);
  backup_cv_.wait_for(lock, timeout, [&] { return backups_done_ != seen || stop_flag_.load(); });
}

// Only the playout count is atomic. The depth sum and maximum are plain values that readers take
// under the tree lock, so the caller must hold it exclusively. For example, 3 visits at 4 plies
// give depth 5 and add 15 to the sum.
void Search::CountPlayout(int32_t visits, uint16_t plies) {
  playouts_.fetch_add(visits, std::memory_order_relaxed);
  // The reported depth counts the nodes of the path, the root as 1.
  const uint16_t depth = plies + 1;
  depth_sum_ += static_cast<int64_t>(depth) * visits;
  max_seldepth_ = std::max(max_seldepth_, depth);
}

void Search::RootChildVisited(const Node* child) {
  const Node* best = current_best_.node();
  // Only a child that has caught up with the current best in visits triggers a new ranking. Ties
  // count as well, since BetterChildFirst may order them by more than visits.
  if (!best || child->n >= best->n) current_best_ = TopChild(root_, 0);
}

void Search::PublishCollision(Node* node, int32_t visits) {
  shared_collisions_.emplace_back(node, visits);
}

void Search::FinishBatch() {
  UndoPendingCollisions();
  ++batches_;
}

// Makes a single attempt. False can mean no slot is free, that another thread changed the count
// meanwhile, or that the weak exchange failed spuriously, so callers must treat it as "not now"
// rather than "full".
bool Search::TryTakeSearcherSlot() {
  int32_t slots = free_searcher_slots_.load();
  return slots >= 1 && free_searcher_slots_.compare_exchange_weak(slots, slots - 1);
}

bool Search::BestMoveSent() const {
  std::lock_guard lock(counters_mutex_);
  return best_move_sent_;
}

double Search::ExclusiveLockSeconds() const {
  std::shared_lock lock(tree_lock_);
  return static_cast<double>(exclusive_lock_ns_) * 1e-9;
}

int64_t Search::ElapsedMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_time_).count();
}

void Search::WatchdogLoop() {
  LOGFILE << "Start a watchdog thread.";
  SearchProgress progress;
  StopEstimates estimates;
  for (;;) {
    // The estimates start fresh each round, so a short time from an earlier round cannot shorten
    // later waits.
    estimates = StopEstimates();
    FillProgress(&progress);
    CheckStopAndAnswer(progress, &estimates);
    ReportInfoIfDue();
    std::unique_lock lock(counters_mutex_);
    // A cancel ends the loop even when an answer is still owed; JoinThreads then sends it.
    if (best_move_sent_ || cancelled_) break;
    // Bounds the pause: an estimate of 0 or below waits 1 ms, and one of 5000 ms waits 100 ms,
    // which keeps reports and limit checks regular.
    const int64_t wait_ms = std::clamp<int64_t>(estimates.remaining_time_ms, 1, 100);
    // Running: wake early on the stop flag. Stopped and held back: wait for the permission to
    // answer (or a cancel) without spinning, still reporting every round.
    watchdog_cv_.wait_for(lock, std::chrono::milliseconds(wait_ms), [this] {
      return stop_flag_.load() ? (ok_to_answer_ || best_move_sent_) : false;
    });
  }
  LOGFILE << "End a watchdog thread.";
}

void Search::FillProgress(SearchProgress* progress) {
  const int64_t elapsed = ElapsedMs();
  std::shared_lock lock(tree_lock_);
  progress->elapsed_ms = elapsed;
  const int64_t playouts = PlayoutCount();
  const Clock::time_point now = Clock::now();
  int64_t first = first_batch_time_.load();
  progress->time_since_first_batch_ms = first == kNoTime
                                            ? 0
                                            : std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  now.time_since_epoch() - Clock::duration(first))
                                                  .count();
  // The first call that sees a playout sets the start time. Several threads can get here under the
  // shared lock, and the exchange lets just one of them set it. This round still reports 0 ms.
  if (first == kNoTime && playouts > 0) {
    first_batch_time_.compare_exchange_strong(first, Ticks(now));
  }
  progress->tree_visits = initial_visits_ + playouts;
  progress->playouts = playouts;
  progress->batches = batches_;
  progress->average_depth = static_cast<int32_t>(depth_sum_ / std::max<int64_t>(playouts, 1));
  progress->root_child_visits.clear();
  progress->proven_mate_moves.reset();
  // A root without visits may be being expanded by a worker right now.
  if (root_->n == 0) return;
  for (EdgeCursor cursor(root_); !cursor.AtEnd(); cursor.Next()) {
    const ChildView child = cursor.View();
    // Every root edge gets an entry, in edge order, including moves outside the root filter and
    // those without visits.
    progress->root_child_visits.push_back(child.Visits());
    // Only children with visits: a worker may still be expanding one without. A tablebase win
    // proves no distance to mate.
    if (!child.IsTerminal() || child.IsTablebaseResult() || child.node()->wl <= 0.0f ||
        !InRootFilter(child)) {
      continue;
    }
    const int32_t moves = MateScore(child.node()->wl, child.node()->m, false);
    if (!progress->proven_mate_moves || moves < *progress->proven_mate_moves) {
      progress->proven_mate_moves = moves;
    }
  }
}

// Works in two holds. The first, under counters_mutex_ alone, decides whether to stop; the second
// takes the tree lock and then the counters to send the move. The counters must be released in
// between, or the lock order would be reversed.
void Search::CheckStopAndAnswer(const SearchProgress& progress, StopEstimates* estimates,
                                bool no_time_for_a_batch) {
  *estimates = StopEstimates();
  {
    // The stoppers read only the progress: asking them needs no tree lock, and every worker asks
    // after each iteration.
    std::lock_guard counters(counters_mutex_);
    // Without any visit there is nothing to rank, so neither a stop nor an answer happens here.
    if (best_move_sent_ || PlayoutCount() + initial_visits_ == 0) return;
    // Once stopped, the stoppers are not asked again: a held search would otherwise ask (and
    // log) on every round until it may answer.
    if (!stop_flag_.load()) {
      if (root_without_moves_) {
        // No limit of any kind would be reached sooner by searching on: the first visit has
        // settled everything there is to say.
        LOGFILE << "Stopping search: the position has no legal move.";
        SignalStop();
      } else if (stopper_->ReachedLimit(progress, estimates)) {
        SignalStop();
      } else if (no_time_for_a_batch) {
        LOGFILE << "Stopping search: no batch can be evaluated before the deadline.";
        SignalStop();
      }
    }
    // An infinite search that reached a limit stays here, stopped but silent, until RequestStop
    // sets ok_to_answer_.
    if (!stop_flag_.load() || !ok_to_answer_) return;
  }
  ExclusiveTreeLock tree(*this);
  std::lock_guard counters(counters_mutex_);
  // Another thread may have answered between the two holds.
  if (best_move_sent_) return;
  SendBestMove(progress);
}

// The caller holds the tree lock exclusively and counters_mutex_, and has checked that no move was
// sent. Without a visit the answer is simply the first candidate move.
void Search::SendBestMove(const SearchProgress& progress) {
  BestMoveInfo info;
  if (PlayoutCount() + initial_visits_ > 0) {
    ReportInfo();
    ChooseFinalMove();
    ReportMoveStats();
    info.bestmove = final_best_.MoveFor(root_black_to_move_);
    // The ponder move belongs to the other side, so it is flipped the opposite way from the best
    // move.
    info.ponder = final_ponder_.MoveFor(!root_black_to_move_);
  } else {
    info.bestmove = FirstCandidateMove();
  }
  responder_->EmitBestMove(info);
  stopper_->SearchEnded(progress);
  // Set only after the choice, because ChooseFinalMove does nothing once this flag is true.
  best_move_sent_ = true;
  // An empty current best makes InfoDue false, so no periodic report follows the answer.
  current_best_ = ChildView();
}

// A report is due when the best root edge, the average depth or the maximum depth changed, or
// after more than five seconds: a report at 12000 ms makes the next one due from 17001 ms at the
// latest.
bool Search::InfoDue() const {
  if (current_best_.IsEmpty()) return false;
  const int64_t playouts = PlayoutCount();
  return current_best_.edge() != last_info_edge_ ||
         depth_sum_ / std::max<int64_t>(playouts, 1) != last_info_.depth ||
         max_seldepth_ != last_info_.seldepth || last_info_.time + kFiveSecondsMs < ElapsedMs();
}

void Search::ReportInfoIfDue() {
  {
    // Most calls find nothing due: a shared hold lets the descents go on meanwhile.
    std::shared_lock tree(tree_lock_);
    if (!InfoDue()) return;
  }
  ExclusiveTreeLock tree(*this);
  std::lock_guard counters(counters_mutex_);
  // Both conditions are tested again, since another thread may have reported or answered between
  // the shared and the exclusive hold.
  if (best_move_sent_ || !InfoDue()) return;
  ReportInfo();
  if (settings_.log_live_stats) ReportMoveStats();
  if (stop_flag_.load() && !ok_to_answer_) {
    std::vector<ThinkingInfo> warning(1);
    warning[0].info_string = "WARNING: Search has reached limit and does not make any progress.";
    responder_->EmitThinking(warning);
  }
}

void Search::UndoPendingCollisions() {
  // The visits are taken off the ancestors, not off the node itself. For a collision of 3 visits
  // at B on the path root-A-B, A and the root each lose 3. Their cached best child is dropped
  // because it was picked with the old in-flight counts.
  for (const auto& [node, visits] : shared_collisions_) {
    // A collision at the root itself put nothing in flight above it.
    for (Node* up = node; up != root_;) {
      up = up->parent;
      up->n_in_flight -= visits;
      up->best_child_cache = nullptr;
    }
  }
  shared_collisions_.clear();
}

// ---- Final move choice ----

bool Search::RankRootByTablebase() {
  const Position& root = played_history_.Last();
  // Syzygy tables hold no positions with castling rights, and none with more pieces than the
  // largest table loaded.
  if (!tablebase_ || root.mover.castle_rights != 0 ||
      CountSquares(root.mover.Occupied()) > tablebase_->MaxPieces()) {
    return false;
  }
  // Without fast play a win is only hurried when the game has already repeated since the last
  // capture or pawn move, so that the 50-move rule cannot spoil it.
  bool has_repeated = settings_.syzygy_fast_play;
  // Walks back from the newest position and stops after the one where the 50-move counter was
  // reset. With fast play on, the flag is already true and the loop does not run.
  for (size_t i = played_history_.Length(); i > 0 && !has_repeated; --i) {
    const Position& position = played_history_.At(i - 1);
    has_repeated = position.repeat_count > 0;
    if (position.plies_since_reset == 0) break;
  }
  MoveVector ranked;
  // Distance-to-zero ranking is tried first and plain win/draw/loss ranking second. If both fail,
  // the root filter stays as it was.
  if (tablebase_->RankRootByDtz(root, has_repeated, &ranked) ||
      tablebase_->RankRootByWdl(root, &ranked)) {
    root_filter_ = std::move(ranked);
    return true;
  }
  return false;
}

Move Search::FirstCandidateMove() const {
  const MoveVector legal = played_history_.Last().mover.EnumerateLegalMoves();
  const MoveVector& candidates = root_filter_.empty() ? legal : root_filter_;
  // Moves are stored from the mover's side of the board, so they are flipped when Black is to
  // move. With no legal move the result is an empty Move.
  return candidates.empty() ? Move() : Move::FlipIf(candidates.front(), root_black_to_move_);
}

bool Search::InRootFilter(const ChildView& child) const {
  return root_filter_.empty() || std::find(root_filter_.begin(), root_filter_.end(),
                                           child.edge()->move) != root_filter_.end();
}

template <typename Visit>
void Search::ForEachCandidate(Node* node, Visit visit) const {
  const bool at_root = node == root_;
  for (EdgeCursor cursor(node); !cursor.AtEnd(); cursor.Next()) {
    const ChildView child = cursor.View();
    if (!at_root || InRootFilter(child)) visit(child);
  }
}

std::vector<ChildView> Search::TopChildren(Node* node, int count, int plies) const {
  std::vector<ChildView> children;
  // Below the root, a node without visits may still be getting its edges from a worker, so it is
  // not walked.
  if (count <= 0 || (node->n == 0 && node != root_)) return children;
  const float s = DrawScoreAtPly(plies);
  ForEachCandidate(node, [&](const ChildView& child) { children.push_back(child); });
  // Selection by repeated scans: each pass takes the first child that no later one beats, which
  // stays well defined where the ordering is not a strict weak order.
  const size_t wanted = std::min(children.size(), static_cast<size_t>(count));
  for (size_t place = 0; place < wanted; ++place) {
    // The winner of each pass is rotated to the front of the rest: if c wins among a b c d, the
    // order becomes c a b d.
    size_t best = place;
    for (size_t i = place + 1; i < children.size(); ++i) {
      if (BetterChildFirst(children[i], children[best], s)) best = i;
    }
    // Keep the rest in edge order for the next pass.
    std::rotate(children.begin() + place, children.begin() + best, children.begin() + best + 1);
  }
  children.resize(wanted);
  return children;
}

ChildView Search::TopChild(Node* node, int plies) const {
  // The first pass of TopChildren without its list: the backup asks for this under the
  // exclusive lock on most visits through the root.
  ChildView best;
  if (node->n == 0 && node != root_) return best;
  const float s = DrawScoreAtPly(plies);
  ForEachCandidate(node, [&](const ChildView& child) {
    if (best.IsEmpty() || BetterChildFirst(child, best, s)) best = child;
  });
  return best;
}

// Temperature is constant during the delay, then falls linearly to zero, but not below the endgame
// value. With temperature 1.0, delay 10 and decay 20, move 15 gives (20 + 10 - 15) / 20 = 0.75.
// From the cutoff move on, the endgame value applies directly.
float Search::FinalMoveTemperature() const {
  float temperature = settings_.temperature;
  const int cutoff = settings_.temp_cutoff_move;
  const int delay = settings_.temp_decay_delay_moves;
  const int decay = settings_.temp_decay_moves;
  const float endgame = settings_.temp_endgame;
  const int moves = played_history_.Last().game_ply / 2;
  if (cutoff != 0 && moves + 1 >= cutoff) return endgame;
  // This return comes before the endgame floor, so a zero temperature stays zero and the choice
  // stays deterministic.
  if (temperature == 0.0f || decay == 0) return temperature;
  if (moves >= decay + delay) {
    temperature = 0.0f;
  } else if (moves >= delay) {
    temperature *= static_cast<float>(decay + delay - moves) / static_cast<float>(decay);
  }
  return temperature < endgame ? endgame : temperature;
}

void Search::ChooseFinalMove() {
  // Once the move is sent, the stored choice is frozen; RedoFinalMoveChoice lifts the flag to get
  // past this.
  if (best_move_sent_ || !root_->edges || root_->n == 0) return;
  const float temperature = FinalMoveTemperature();
  const ChildView best = temperature != 0.0f ? SampleRootChild(temperature) : TopChild(root_, 0);
  final_best_ = best;
  // The ponder move always answers the best move chosen now.
  final_ponder_ = ChildView();
  if (best.HasVisits() && best.node()->edges) final_ponder_ = TopChild(best.node(), 1);
}

// Draws a root move with weight (visits / maximum) ^ (1 / temperature). Visits 100 and 50 with no
// offset weigh 1 and 0.5 at temperature 1, but 1 and 0.25 at 0.5, so lower temperatures favour the
// most visited move.
ChildView Search::SampleRootChild(float temperature) const {
  const float s = DrawScoreAtPly(0);
  const float offset = settings_.temp_visit_offset;
  const float fpu = settings_.FirstPlayValue(root_->wl, root_->d, root_->visited_policy, true, s);
  const auto value_of = [&](const ChildView& c) {
    return c.HasVisits() ? c.node()->wl + s * c.node()->d : fpu;
  };
  float max = 0.0f;
  float best_value = 0.0f;
  for (EdgeCursor cursor(root_); !cursor.AtEnd(); cursor.Next()) {
    const ChildView c = cursor.View();
    if (!InRootFilter(c)) continue;
    const float adjusted = static_cast<float>(c.Visits()) + offset;
    if (adjusted > max) {
      max = adjusted;
      best_value = value_of(c);
    }
  }
  // Happens, for example, when no child has visits and the offset is zero; it also avoids dividing
  // by zero below.
  if (max <= 0.0f) return TopChild(root_, 0);
  // Moves too far below the most visited one are left out: a setting of 10 excludes those more
  // than 0.2 worse.
  const float cutoff_value = best_value - settings_.temp_value_cutoff / 50.0f;
  std::vector<float> sums;
  float total = 0.0f;
  for (EdgeCursor cursor(root_); !cursor.AtEnd(); cursor.Next()) {
    const ChildView c = cursor.View();
    if (!InRootFilter(c) || value_of(c) < cutoff_value) continue;
    const float base = (static_cast<float>(c.Visits()) + offset) / max;
    total += base < 0.0f ? 0.0f : std::pow(base, 1.0f / temperature);
    sums.push_back(total);
  }
  const float r = RandomSource::Instance().UniformFloat(total);
  // Finds the first running total that reaches r. With totals 1.0 and 1.5, a draw of 1.2 picks the
  // second move.
  const size_t k = std::lower_bound(sums.begin(), sums.end(), r) - sums.begin();
  size_t index = 0;
  for (EdgeCursor cursor(root_); !cursor.AtEnd(); cursor.Next()) {
    const ChildView c = cursor.View();
    // This test must stay identical to the one in the weighting loop, or index would no longer
    // match the positions in sums.
    if (!InRootFilter(c) || value_of(c) < cutoff_value) continue;
    if (index++ == k) return c;
  }
  return ChildView();
}

Evaluation Search::BestEvaluation() const {
  std::shared_lock tree(tree_lock_);
  std::lock_guard counters(counters_mutex_);
  const Evaluation root{root_->wl, root_->d, root_->m};
  // The root's own value is seen from the opponent's side, so it is negated; a child's value
  // already is from the side to move.
  if (!root_->edges || root_->n == 0) return {-root.wl, root.d, root.m};
  const ChildView best = TopChild(root_, 0);
  if (!best.HasVisits()) return {-root.wl, root.d, root.m};
  // The child is one ply further on, hence the extra 1.
  return {best.node()->wl, best.node()->d, best.node()->m + 1.0f};
}

// Before the answer, each call chooses afresh and may draw another move when a temperature is set.
// Afterwards it returns the move that was sent.
std::pair<Move, Move> Search::BestAndPonderMove() {
  ExclusiveTreeLock tree(*this);
  std::lock_guard counters(counters_mutex_);
  ChooseFinalMove();
  return {final_best_.MoveFor(root_black_to_move_), final_ponder_.MoveFor(!root_black_to_move_)};
}

// Both locks are held throughout, so no thread that takes counters_mutex_ can see the flag lowered
// and answer a second time.
void Search::RedoFinalMoveChoice() {
  ExclusiveTreeLock tree(*this);
  std::lock_guard counters(counters_mutex_);
  const bool sent = best_move_sent_;
  best_move_sent_ = false;
  ChooseFinalMove();
  best_move_sent_ = sent;
}

// ---- Reports ----

void Search::ReportInfo() {
  const int multipv = settings_.multipv;
  const std::vector<ChildView> lines = TopChildren(root_, multipv, 0);
  const bool per_pv_counters = settings_.per_pv_counters;
  const float s = DrawScoreAtPly(0);
  const int64_t playouts = PlayoutCount();

  ThinkingInfo common;
  common.depth = static_cast<int32_t>(static_cast<uint64_t>(depth_sum_) /
                                      static_cast<uint64_t>(std::max<int64_t>(playouts, 1)));
  common.seldepth = max_seldepth_;
  common.time = ElapsedMs();
  if (!per_pv_counters) common.nodes = initial_visits_ + playouts;
  if (settings_.display_cache_usage) {
    // Cache use in thousandths: 250 entries out of 1000 give 250. The lower bound of 1 guards
    // against a capacity of zero.
    common.hashfull = static_cast<int32_t>(static_cast<int64_t>(cache_->Count()) * 1000 /
                                           std::max<int64_t>(cache_->Capacity(), 1));
  }
  const int64_t first = first_batch_time_.load();
  if (first != kNoTime) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           Clock::now().time_since_epoch() - Clock::duration(first))
                           .count();
    // Speed counts only this search's playouts, not visits already in the tree: 3000 playouts in
    // 1500 ms give 2000.
    if (ms > 0) common.nps = static_cast<int32_t>(playouts * 1000 / ms);
  }
  common.tbhits = tb_hits_.load();

  const float root_wl = root_->n > 0 ? root_->wl : 0.0f;
  const float root_d = root_->n > 0 ? root_->d : 0.0f;
  // An unvisited move borrows the root's value, with the win/loss part negated to the mover's
  // view: a root_wl of -0.2 becomes 0.2 when s is 0.
  const float default_q = s * root_d - root_wl;
  std::vector<ThinkingInfo> infos;
  int number = 0;
  for (const ChildView& c : lines) {
    ++number;
    ThinkingInfo& info = infos.emplace_back(common);
    const bool visited = c.HasVisits();
    const float wl = visited ? c.node()->wl : -root_wl;
    const float d = visited ? c.node()->d : root_d;
    const float q = visited ? c.node()->wl + s * c.node()->d : default_q;
    // A drawn terminal has no distance to mate and gets an ordinary score.
    if (c.IsTerminal() && wl != 0.0f) {
      info.score_mate = MateScore(wl, c.node()->m, c.IsTablebaseResult());
    } else {
      info.score_cp = ScoreForType(settings_.score_type, wl, q);
    }
    info.wdl = WdlFor(wl, d);
    if (multipv > 1) info.multipv = number;
    if (per_pv_counters) info.nodes = c.Visits();
    bool flip = root_black_to_move_;
    ChildView view = c;
    for (int plies = 0; !view.IsEmpty();) {
      info.pv.push_back(view.MoveFor(flip));
      // Only nodes with visits are followed: one without may be being expanded.
      if (!view.HasVisits()) break;
      view = TopChild(view.node(), ++plies);
      flip = !flip;
    }
  }
  if (!infos.empty()) last_info_ = infos.front();
  // Stores the edge of current_best_, which is what InfoDue compares, rather than that of the
  // first reported line.
  if (!current_best_.IsEmpty() && !lines.empty()) last_info_edge_ = current_best_.edge();
  responder_->EmitThinking(infos);
}

NNCachePin Search::CachedEvalOf(const Node* node) const {
  if (!node) return NNCachePin();
  MoveVector path;
  // The moves are collected from the node up to the root and then replayed in reverse, because the
  // cache key depends on the history. The hash must cover the same number of positions as when the
  // entry was stored, or the lookup misses.
  for (const Node* n = node; n != root_; n = n->parent) {
    path.push_back(n->parent->edges[n->index].move);
  }
  GameHistory history = played_history_;
  for (uint32_t i = path.size(); i > 0; --i) history.Push(path[i - 1]);
  return NNCachePin(*cache_, history.HashRecent(settings_.cache_history_length + 1));
}

std::vector<std::string> Search::MoveStatLines(Node* node) const {
  const bool at_root = node == root_;
  // Handles the root and its direct children only: both the flip and the draw score assume a ply
  // of 0 or 1.
  const bool flip = at_root ? root_black_to_move_ : !root_black_to_move_;
  const float s = DrawScoreAtPly(at_root ? 0 : 1);
  const float fpu = settings_.FirstPlayValue(node->wl, node->d, node->visited_policy, at_root, s);
  const uint32_t visits = node->n;
  // At 101 visits this is sqrt(100) = 10 times Cpuct. The signed cast keeps 0 visits from wrapping
  // around, and the minimum of 1 keeps the priors effective.
  const float numerator = static_cast<float>(
      std::sqrt(static_cast<double>(std::max<int64_t>(static_cast<int64_t>(visits) - 1, 1))) *
      static_cast<double>(settings_.Cpuct(visits, at_root)));
  const bool logit = settings_.logit_q;
  const bool moves_left_active =
      network_has_moves_left_ && std::abs(node->wl) > settings_.moves_left_threshold;

  std::vector<ChildView> children;
  if (node->n > 0 || at_root) {
    for (EdgeCursor cursor(node); !cursor.AtEnd(); cursor.Next()) children.push_back(cursor.View());
  }
  const auto key = [&](const ChildView& c) {
    return c.Value(fpu, s, logit) + c.Exploration(numerator);
  };
  std::stable_sort(children.begin(), children.end(), [&](const ChildView& a, const ChildView& b) {
    // Ascending order puts the most visited move on the last line; equal visits are ordered by
    // value plus exploration.
    if (a.Visits() != b.Visits()) return a.Visits() < b.Visits();
    return key(a) < key(b);
  });

  std::vector<std::string> lines;
  for (const ChildView& c : children) {
    MoveStatFields f;
    f.move = c.MoveFor(flip).ToUci();
    f.policy_index = c.edge()->move.PolicyIndex(0);
    const bool visited = c.HasVisits();
    f.n = c.Visits();
    f.n_in_flight = c.node() ? c.node()->n_in_flight : 0;
    f.prior = c.Prior();
    f.wl = visited ? c.node()->wl : 0.0f;
    f.d = c.D(0.0f);
    f.m = c.M(0.0f);
    f.q = visited ? c.node()->wl + s * c.node()->d : fpu;
    f.u = c.Exploration(numerator);
    const float v = c.Value(fpu, s, logit);
    float m_term = 0.0f;
    if (moves_left_active) {
      // The sign opposes v, so a longer game lowers the score when winning and raises it when
      // losing. With only a scaled factor of 1, slope 0.01, limit 0.1, M 20 and v 0.5, the clamp
      // gives 0.1 and the term is -0.05.
      m_term =
          (settings_.moves_left_constant_factor + settings_.moves_left_scaled_factor * std::abs(v) +
           settings_.moves_left_quadratic_factor * v * v) *
          std::copysign(1.0f, -v) *
          std::clamp(c.M(0.0f) * settings_.moves_left_slope, -settings_.moves_left_max_effect,
                     settings_.moves_left_max_effect);
    }
    f.s = f.u + v + m_term;
    if (c.IsTerminal()) {
      f.v = c.node()->wl + s * c.node()->d;
    } else if (c.node()) {
      const NNCachePin pin = CachedEvalOf(c.node());
      // The cached value is from the child's side to move, hence the negation. If the entry is no
      // longer cached, the field keeps its default.
      if (pin) f.v = -pin->q;
    }
    const auto [lower, upper] = c.Bounds();
    // Equal bounds mean the result is settled. (W) marks a move that at least draws, (L) one that
    // at most draws.
    if (lower == upper) {
      f.bound_tag = "(T) ";
    } else if (lower == GameOutcome::kDraw && upper == GameOutcome::kWhiteWon) {
      f.bound_tag = "(W) ";
    } else if (lower == GameOutcome::kBlackWon && upper == GameOutcome::kDraw) {
      f.bound_tag = "(L) ";
    }
    lines.push_back(FormatMoveStatLine(f));
  }
  return lines;
}

void Search::ReportMoveStats() {
  const std::vector<std::string> lines = MoveStatLines(root_);
  if (settings_.verbose_move_stats) {
    std::vector<ThinkingInfo> infos(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) infos[i].info_string = lines[i];
    responder_->EmitThinking(infos);
  } else {
    LOGFILE << "=== Move stats:";
    for (const std::string& line : lines) LOGFILE << line;
  }
  // Periodic reports can get here before a final move was chosen; the replies are then left out.
  // When present, they go to the log even if the root lines went to the responder.
  if (final_best_.HasVisits()) {
    LOGFILE << "--- Opponent moves after: " << final_best_.MoveFor(root_black_to_move_).ToUci();
    for (const std::string& line : MoveStatLines(final_best_.node())) LOGFILE << line;
  }
}

}  // namespace tamrik
