/*
 * Runs one search thread: it gathers leaves into a batch, has the network evaluate them and backs
 * the results up to the root until the search stops. A descent adds to n_in_flight along its path,
 * and the backup, or the discarding of a cancelled batch, takes that off again. Descents and
 * backups hold the shared tree's exclusive lock; hashing, encoding and evaluation run without it.
 * A leaf with no visits but one in flight belongs to the worker that reserved it, which may write
 * its edges unlocked. Node values are from the view of the player who moved into the node, so they
 * flip between levels.
 */
#include "mcts/playout_worker.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <shared_mutex>
#include <thread>

#include "neural/encoder.h"
#include "syzygy/syzygy.h"
#include "utils/fastmath.h"
#include "utils/logging.h"

namespace tamrik {
namespace {

// A child must score strictly above this to be picked, so a NaN score is passed over.
constexpr float kLowestScore = -3.4028235e38f;
constexpr float kLargestPrior = 1.99951171875f;

// numerator of the exploration term: cpuct × sqrt(max(N - 1, 1)), the root in double.
float ExplorationNumerator(const SearchSettings& settings, uint32_t visits, bool at_root) {
  // Signed 64-bit arithmetic keeps zero visits from wrapping around. Visits 0, 1 and 2 all give a
  // root of 1; 10 visits give 3.
  const int64_t base = std::max<int64_t>(static_cast<int64_t>(visits) - 1, 1);
  return static_cast<float>(std::sqrt(static_cast<double>(base)) *
                            static_cast<double>(settings.Cpuct(visits, at_root)));
}

float FiniteOr(float value, float fallback) { return std::isfinite(value) ? value : fallback; }

// A float quotient as an integer, saturated at the ends instead of undefined.
int64_t TruncateClamped(float value, float low, float high) {
  // Written as a negated comparison so that NaN also ends at the low end.
  if (!(value >= low)) return static_cast<int64_t>(low);
  if (value > high) return static_cast<int64_t>(high);
  return static_cast<int64_t>(value);
}

}  // namespace

// A softmax over the raw policy. The maximum is subtracted first, so the best move gets exponent 0
// and value 1 and nothing can overflow. Non-finite inputs become prior 0. With raw values 2 and 1
// at temperature 1 the values are 1 and about 0.368, and the priors about 0.731 and 0.269.
void StorePriorsFromRaw(Edge* edges, int count, const float* raw, float temperature) {
  float max = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < count; ++i) {
    if (std::isfinite(raw[i])) max = std::max(max, raw[i]);
  }
  float sum = 0.0f;
  for (int i = 0; i < count; ++i) {
    // The factor is log2(e): it turns a power of e into a power of two, which can be built from
    // the float's bits.
    const float x = std::isfinite(raw[i]) ? (raw[i] - max) / temperature * 1.442695f
                                          : -std::numeric_limits<float>::infinity();
    float value = 0.0f;
    // Below 2^-126 a float has no normal exponent left and the bit trick would give garbage; such
    // moves, and the minus infinity of a non-finite input, keep value 0.
    if (x >= -126.0f) {
      // 2^x: a quadratic on the fraction, the integer part added to the exponent field.
      const float whole = std::floor(x);
      // For x = -1.4427 the whole part is -2 and f is 0.5573; the quadratic gives about 1.473, and
      // lowering the exponent by 2 gives 0.368. The unsigned addition wraps, which is how a
      // negative whole part subtracts.
      const float f = x - whole;
      const float mantissa = (f * 0.33976606f + 0.6602339f) * f + 1.0f;
      value = std::bit_cast<float>(std::bit_cast<uint32_t>(mantissa) +
                                   (static_cast<uint32_t>(static_cast<int32_t>(whole)) << 23));
    }
    edges[i].StorePrior(value);
    // Adds up what the edge gives back, not value itself, so the normalisation rests on the priors
    // as stored.
    sum += edges[i].Prior();
  }
  // With no finite input all the priors are 0; they stay so instead of being divided by zero.
  if (!(sum > 0.0f)) return;
  const float scale = 1.0f / sum;
  for (int i = 0; i < count; ++i) {
    edges[i].StorePrior(std::min(edges[i].Prior() * scale, kLargestPrior));
  }
}

// Derives what the children prove about the node and returns false if that is nothing. The mover
// picks the best child, so both bounds are maxima, starting from a loss. Children that are exactly
// a draw and a loss prove a draw; an exact draw beside an undecided child proves only that the
// mover has at least a draw.
bool MergeChildBounds(Node* node, float plies) {
  GameOutcome lower = GameOutcome::kBlackWon;
  GameOutcome upper = GameOutcome::kBlackWon;
  bool tablebase = false;
  float longest_loss = 0.0f;
  for (EdgeCursor cursor(node); !cursor.AtEnd(); cursor.Next()) {
    const ChildView child = cursor.View();
    const auto [child_lower, child_upper] = child.Bounds();
    lower = std::max(lower, child_lower);
    upper = std::max(upper, child_upper);
    // A tablebase win does not end the loop: a later child may win by the rules, which makes the
    // result kEndOfGame.
    if (child_lower == GameOutcome::kWhiteWon && !child.IsTablebaseResult()) {
      // A win by the rules: nothing else matters.
      tablebase = false;
      break;
    }
    // A side that loses whatever it plays is taken to hold out as long as it can, so the longest
    // losing reply counts.
    if (child_upper == GameOutcome::kBlackWon) longest_loss = std::max(longest_loss, child.M(0.0f));
    tablebase = tablebase || child.IsTablebaseResult();
  }
  if (lower == GameOutcome::kBlackWon && upper == GameOutcome::kWhiteWon) return false;
  if (lower == upper) {
    // For losing replies of 4 and 6 plies the base is 6 and the node gets 7, one more for the move
    // that leads to the reply.
    const float base = upper == GameOutcome::kBlackWon ? std::max(plies, longest_loss) : plies;
    node->SetTerminal(FlipOutcome(upper), base + 1.0f,
                      tablebase ? TerminalKind::kTablebase : TerminalKind::kEndOfGame);
    return true;
  }
  // Seen from the other side the bounds trade places: the mover's upper bound, flipped, is the
  // node's lower one.
  node->SetBounds(FlipOutcome(upper), FlipOutcome(lower));
  return true;
}

// played_length_ marks where the played game ends in history_; FollowLine cuts back to that point
// before it adds moves of a descent.
PlayoutWorker::PlayoutWorker(Search* search)
    : search_(search),
      settings_(search->settings_),
      history_(search->played_history_),
      played_length_(search->played_history_.Length()),
      moves_left_on_(search->network_has_moves_left_),
      input_format_(search->network_->IoFormat().input_format),
      draw_score_even_(search->DrawScoreAtPly(0)),
      draw_score_odd_(search->DrawScoreAtPly(1)),
      plan_{settings_.minibatch_size, settings_.max_prefetch} {}

void PlayoutWorker::Work() {
  // The search's own log lines all name the search as their source.
  LogMessage("src/mcts/search.cc", __LINE__) << "Started search thread.";
  try {
    // A tree kept from the last move may be answered from at once, and the first batch must
    // already know the deadline: ask the stoppers first. A fresh tree needs one visit before
    // the search can answer at all, even when it was stopped before this thread began.
    if (search_->initial_visits_ > 0) {
      CheckStop();
    } else {
      DoIteration();
    }
    while (!search_->stop_flag_.load()) DoIteration();
  } catch (const std::exception& e) {
    // An iteration broken off by an exception may leave visits in flight that nothing here takes
    // back, so the process ends rather than searching on.
    std::fprintf(stderr, "Unhandled exception in worker thread: %s\n", e.what());
    std::abort();
  }
}

// The exits before CollectBatch need no clean-up, since no visit is reserved yet. After it, the
// batch must end in either BackpropagateBatch or DiscardBatch, or its nodes would keep visits in
// flight.
void PlayoutWorker::DoIteration() {
  PlanIteration();
  if (plan_.gather_limit == 0) {
    // Any batch started now would end after the deadline.
    CheckStop(true);
    return;
  }
  BeginIteration(search_->network_->CreateComputation());
  const bool gated = settings_.max_concurrent_searchers != 0;
  if (gated) {
    for (;;) {
      // A stop is obeyed here only if the tree has a visit; otherwise the worker still waits for
      // its slot, because the search needs one visit to answer.
      if (search_->stop_flag_.load() && search_->PlayoutCount() + search_->initial_visits_ > 0) {
        return;
      }
      if (search_->TryTakeSearcherSlot()) break;
      std::this_thread::yield();
    }
  }
  CollectBatch();
  PublishCollisions();
  TopUpWithPrefetch();
  // The slot covers gathering only. Giving it back before the evaluation lets another worker
  // descend while this one waits for the network.
  if (gated) search_->ReturnSearcherSlot();
  const int inputs = computation_->BackendInputCount();
  const Search::Clock::time_point evaluation_start = Search::Clock::now();
  if (!computation_->Evaluate()) {
    // Only a cancel gets here, and a cancelled search ends after this iteration. The time of a
    // batch given up says nothing of a batch's cost.
    DiscardBatch();
    return;
  }
  // A batch answered wholly from the cache did no backend work, and its time would distort the
  // cost estimate.
  if (inputs > 0) {
    search_->network_->batch_cost().Record(
        inputs, std::chrono::duration<double>(Search::Clock::now() - evaluation_start).count());
  }
  ReadBatchResults();
  BackpropagateBatch();
  FinishIteration();
}

void PlayoutWorker::BeginIteration(std::unique_ptr<NetworkComputation> computation) {
  // A fresh batch each iteration, so entry numbers start at 0 again; ReadBatchResults counts on
  // that.
  computation_ = std::make_unique<CachedBatch>(std::move(computation), *search_->cache_,
                                               &search_->evaluation_cancel_);
  batch_.clear();
  if (!filter_counted_) {
    filter_counted_ = true;
    if (search_->root_filter_from_tablebase_) search_->CountTablebaseHit();
  }
}

// Here picks counts the leaves that stay in the batch. Collisions and leaves backed up at once are
// not among them, so both have limits of their own; without these the loop could go on with picks
// standing still.
void PlayoutWorker::CollectBatch() {
  int32_t collision_events_left = settings_.max_collision_events;
  int32_t collision_visits_left = settings_.max_collision_visits;
  out_of_order_count_ = 0;
  int picks = 0;
  while (picks < settings_.minibatch_size) {
    if (out_of_order_count_ >= settings_.max_out_of_order_evals) break;
    if (computation_->BackendInputCount() >= plan_.gather_limit) break;
    // A cached or terminal leaf that stays in the batch gives the backend nothing to do. The batch
    // then ends, so that its result is backed up without waiting for more leaves.
    if (picks > 0 && computation_->BackendInputCount() == 0) break;
    batch_.push_back(SelectLeaf(collision_visits_left));
    BatchItem& item = batch_.back();
    // A collision costs one event and its multivisit in visits. It stays in batch_ because
    // PublishCollisions hands it to the search later.
    if (item.collision) {
      if (--collision_events_left <= 0) break;
      collision_visits_left -= item.multivisit;
      if (collision_visits_left <= 0) break;
      if (search_->stop_flag_.load()) break;
      continue;
    }
    ++picks;
    if (!item.node->IsTerminal()) ExpandLeaf(item.node);
    // Asked again because ExpandLeaf may just have found mate, a draw or a tablebase result, and
    // then no evaluation is needed.
    if (!item.node->IsTerminal()) {
      item.nn_queried = true;
      item.cache_hit = QueueEvaluation(item.node, true, &item.transform);
    }
    // The result is already known, so it is backed up now and the next descent sees it. The leaf's
    // entry is the last one in the computation; removing both entry and item keeps the remaining
    // items in step with their entries.
    if (settings_.out_of_order_eval && (item.cache_hit || item.node->IsTerminal())) {
      ReadLeafResult(item, computation_->EntryCount() - 1);
      {
        Search::ExclusiveTreeLock lock(*search_);
        BackpropagateLeaf(item);
      }
      if (item.nn_queried) computation_->PopLastEntry();
      // The reference item points into batch_, so it must not be used after this.
      batch_.pop_back();
      --picks;
      ++out_of_order_count_;
    }
    if (search_->stop_flag_.load()) break;
  }
}

// Walks from the root to a leaf, reserving one visit at each node. multivisit starts as the whole
// collision budget and shrinks to the number of visits that would still follow the same path;
// should the walk end in a collision, that many are reserved at one stroke.
BatchItem PlayoutWorker::SelectLeaf(int32_t collision_budget) {
  // The node is allocated before the lock is taken, which keeps that work out of the time other
  // workers wait.
  if (!spare_) spare_ = MakeNode(nullptr, 0);
  Search::ExclusiveTreeLock lock(*search_);
  Node* const root = search_->root_;
  const Edge* const best_edge = search_->current_best_.edge();
  const int64_t best_visits = search_->current_best_.Visits();
  const int64_t remaining_playouts = std::max<int64_t>(1, estimates_.remaining_playouts);
  const MoveVector& filter = search_->root_filter_;

  Node* node = root;
  uint16_t plies = 0;
  int32_t multivisit = collision_budget;
  for (;; ++plies) {
    const bool at_root = plies == 0;
    // Another descent has reserved this leaf and its result is still to come.
    if (node->n == 0 && node->n_in_flight != 0) {
      // The ancestors already hold one visit from this walk, so a multivisit of 5 adds 4 to each,
      // the root included. The leaf itself gets none here, as the check comes before its
      // increment.
      if (!at_root) {
        for (Node* up = node; up != root;) {
          up = up->parent;
          up->n_in_flight += multivisit - 1;
        }
      }
      return BatchItem{.node = node, .multivisit = multivisit, .plies = plies, .collision = true};
    }
    ++node->n_in_flight;
    if (node->IsTerminal() || !node->edges) {
      return BatchItem{.node = node, .multivisit = 1, .plies = plies};
    }
    // While the count in flight is below the limit, no other child can overtake the cached one, so
    // the scoring is skipped. Backups and discards clear the cache, since they change what it was
    // based on.
    if (node->best_child_cache &&
        (!at_root || search_->RootCacheServes(remaining_playouts)) &&
        static_cast<uint32_t>(node->n_in_flight) <
            static_cast<uint32_t>(node->best_child_cache_in_flight_limit)) {
      // The 2 undoes the k - 2 used when the limit was stored. With k = 5 at 7 in flight the limit
      // is 10; the next descent, at 8, finds room for 4, and at 10 the children are scored again.
      const int64_t room =
          static_cast<int64_t>(static_cast<uint32_t>(node->best_child_cache_in_flight_limit) -
                               static_cast<uint32_t>(node->n_in_flight)) +
          2;
      multivisit = static_cast<int32_t>(std::min<int64_t>(multivisit, room));
      node = node->best_child_cache;
      continue;
    }

    // Score the children.
    const uint32_t visits = node->n;
    const float numerator = ExplorationNumerator(settings_, visits, at_root);
    const float draw = DrawScoreAtPly(plies);
    const float fpu =
        settings_.FirstPlayValue(node->wl, node->d, node->visited_policy, at_root, draw);
    const bool moves_left_active =
        moves_left_on_ && std::abs(node->wl) > settings_.moves_left_threshold;
    float best_score = kLowestScore;
    float second_score = kLowestScore;
    float best_qm = 0.0f;
    EdgeCursor best(node);
    bool have_best = false;
    int scored = 0;
    for (EdgeCursor cursor(node); !cursor.AtEnd(); cursor.Next()) {
      const ChildView child = cursor.View();
      if (at_root) {
        if (child.edge() != best_edge) {
          // This child could not catch up with the best even if it got all the remaining playouts.
          // With 500 visits for the best and 100 playouts left, 400 visits are still enough and
          // 399 are not.
          if (best_visits - static_cast<int64_t>(child.Visits()) > remaining_playouts) continue;
        }
        if (!filter.empty() &&
            std::find(filter.begin(), filter.end(), child.edge()->move) == filter.end()) {
          continue;
        }
      }
      const float q = child.Value(fpu, draw, settings_.logit_q);
      float m_term = 0.0f;
      if (moves_left_active) {
        // A child without visits takes the node's own m, so its shift is zero.
        const float child_m = child.HasVisits() ? child.node()->m : node->m;
        const float shift =
            std::clamp((child_m - node->m) * settings_.moves_left_slope,
                       -settings_.moves_left_max_effect, settings_.moves_left_max_effect);
        // The sign makes a winning side prefer shorter games and a losing side longer ones, given
        // a positive slope and factors. A child 4 plies shorter has a negative shift; with q above
        // 0 the sign turns it into a bonus.
        m_term = (settings_.moves_left_constant_factor +
                  settings_.moves_left_scaled_factor * std::abs(q) +
                  settings_.moves_left_quadratic_factor * q * q) *
                 shift * std::copysign(1.0f, -q);
      }
      const float u = child.Exploration(numerator);
      float score = u + q;
      score += m_term;
      ++scored;
      // On equal scores the earlier edge stays best and the later one becomes the second score, so
      // the lead is then zero.
      if (score > best_score) {
        second_score = best_score;
        best_score = score;
        // The part of the score that visits in flight leave alone; only the exploration term
        // shrinks as they pile up.
        best_qm = q + m_term;
        best = cursor;
        have_best = true;
      } else if (score > second_score) {
        second_score = score;
      }
    }
    if (!have_best) {
      // No eligible child (the root filter left none): give the path's visits back and end the
      // gathering as a collision that carries nothing.
      for (Node* up = node;; up = up->parent) {
        --up->n_in_flight;
        if (up == root) break;
      }
      return BatchItem{.node = node, .multivisit = 0, .plies = plies, .collision = true};
    }
    const ChildView chosen = best.View();
    // k is the number of visits the chosen child can take before its falling exploration term lets
    // the second one pass. If its score without exploration is no lower than the second score,
    // that does not happen and k stays at its maximum.
    if (scored >= 2) {
      int64_t k = 2147483647;
      if (second_score > best_qm) {
        // With prior 0.5, numerator 10, a gap of 0.5 and 3 visits started, the quotient is 10,
        // less 4 is 6, and k becomes 7.
        const float steps = std::floor(chosen.Prior() * numerator / (second_score - best_qm) -
                                       static_cast<float>(chosen.StartedVisits() + 1)) +
                            1.0f;
        k = TruncateClamped(steps, 1.0f, 1e9f);
      }
      // A child without visits is not cached, so the next descent scores again.
      node->best_child_cache = chosen.HasVisits() ? chosen.node() : nullptr;
      if (at_root) search_->RootCacheChosenFor(remaining_playouts);
      node->best_child_cache_in_flight_limit =
          static_cast<int32_t>(static_cast<uint32_t>(node->n_in_flight) +
                               static_cast<uint32_t>(std::max<int64_t>(k - 2, 0)));
      multivisit = static_cast<int32_t>(std::min<int64_t>(multivisit, k));
    }
    // A new node has no edges, so the next round reserves it and returns it as the leaf.
    node = chosen.node() ? chosen.node() : best.GetOrSpawnNode(node, &spare_);
  }
}

void PlayoutWorker::FollowLine(std::span<const Move> moves) {
  // Successive leaves share most of their path: its positions are played only once.
  uint32_t common = 0;
  // line_ holds the moves that history_ has beyond the played game, and the two must change
  // together. After a line a, b, c, the line a, b, d keeps two moves and pushes only d.
  while (common < line_.size() && common < moves.size() && line_[common] == moves[common]) {
    ++common;
  }
  history_.Truncate(played_length_ + common);
  line_.resize(common);
  for (size_t i = common; i < moves.size(); ++i) {
    history_.Push(moves[i]);
    line_.push_back(moves[i]);
  }
}

void PlayoutWorker::ExtendHistoryTo(const Node* node) {
  MoveVector path;
  for (const Node* n = node; n != search_->root_; n = n->parent) {
    path.push_back(n->parent->edges[n->index].move);
  }
  // The path was collected from the leaf upwards. For the root it is empty, which leaves just the
  // played game.
  std::reverse(path.begin(), path.end());
  FollowLine(path);
}

void PlayoutWorker::ExpandLeaf(Node* node) {
  ExtendHistoryTo(node);
  const Position& position = history_.Last();
  const Board& board = position.mover;
  const MoveVector moves = board.EnumerateLegalMoves();
  // Tested before the draw rules, so a mate on the hundredth ply without capture or pawn move is
  // still a mate. It is stored as kWhiteWon, a win for the player who moved into the node.
  if (moves.empty()) {
    if (board.AttackedByThem(board.own_king)) {
      node->SetTerminal(GameOutcome::kWhiteWon, 0.0f, TerminalKind::kEndOfGame);
    } else {
      node->SetTerminal(GameOutcome::kDraw, 0.0f, TerminalKind::kEndOfGame);
    }
    return;
  }
  // The root is searched even when the draw rules or a tablebase decide it.
  if (node != search_->root_) {
    if (!board.HasSufficientMaterial() || position.plies_since_reset >= 100 ||
        position.repeat_count >= 2) {
      node->SetTerminal(GameOutcome::kDraw, 0.0f, TerminalKind::kEndOfGame);
      return;
    }
    if (ProbeLeaf(node, position)) return;
  }
  node->TakeEdges(EdgeArray::FromMoves(moves));
}

bool PlayoutWorker::ProbeLeaf(Node* node, const Position& position) {
  SyzygyTablebase* const tablebase = search_->tablebase_;
  // Only right after a capture or pawn move: the table then knows the exact 50-move state.
  if (!tablebase || position.mover.castle_rights != 0 || position.plies_since_reset != 0 ||
      CountSquares(position.mover.Occupied()) > tablebase->MaxPieces()) {
    return false;
  }
  LookupStatus status = kOk;
  const WdlOutcome wdl = tablebase->LookupWdl(position, &status);
  // Reports the leaf as undecided, so ExpandLeaf goes on to give it edges for a normal evaluation.
  if (status == kFailed) return false;
  // The table speaks for the side to move; the node for the player who moved into it.
  const GameOutcome result = wdl == kWin    ? GameOutcome::kBlackWon
                             : wdl == kLoss ? GameOutcome::kWhiteWon
                                            : GameOutcome::kDraw;
  float parent_m = 0.0f;
  if (node->parent) {
    // The parent is not reserved like the leaf: other workers' backups write it.
    std::shared_lock lock(search_->tree_lock_);
    parent_m = node->parent->m;
  }
  // The table tells who wins but not how soon, so the length is taken as one ply less than the
  // parent's estimate: 30 gives 29, and 0 stays 0.
  node->SetTerminal(result, std::max(parent_m - 1.0f, 0.0f), TerminalKind::kTablebase);
  search_->CountTablebaseHit();
  return true;
}

// Returns true when the cache has the position. With take_cached that result also becomes an entry
// of the batch; without it, as in prefetching, nothing is added. On false a new backend input was
// queued.
bool PlayoutWorker::QueueEvaluation(const Node* node, bool take_cached, int32_t* transform,
                                    const MoveVector* moves) {
  const uint64_t hash = history_.HashRecent(settings_.cache_history_length + 1);
  if (take_cached) {
    if (computation_->AddCachedInput(hash)) {
      if (transform) {
        *transform = input_format_ == 3
                         ? static_cast<int32_t>(PickCanonicalTransform(history_.Last().mover))
                         : 0;
      }
      return true;
    }
  } else if (computation_->CacheContains(hash)) {
    return true;
  }
  BoardTransform chosen = kNoTransform;
  BitPlanes planes =
      EncodeHistory(input_format_, history_.Positions(), settings_.history_fill, &chosen);
  std::vector<uint16_t> slots;
  // The slots must be computed with the same transform as the planes. ReadLeafResult needs it
  // again to find each move's policy value, hence the transform output.
  const int transform_flags = static_cast<int>(chosen);
  if (node && node->edges) {
    slots.reserve(node->num_edges);
    for (uint16_t i = 0; i < node->num_edges; ++i) {
      slots.push_back(node->edges[i].move.PolicyIndex(transform_flags));
    }
  } else if (moves) {
    slots.reserve(moves->size());
    for (const Move move : *moves) slots.push_back(move.PolicyIndex(transform_flags));
  } else {
    for (const Move move : history_.Last().mover.EnumerateMoves()) {
      slots.push_back(move.PolicyIndex(transform_flags));
    }
  }
  computation_->AddInput(hash, std::move(planes), std::move(slots));
  if (transform) *transform = transform_flags;
  return false;
}

void PlayoutWorker::ReadLeafResult(BatchItem& item, int entry) {
  // A terminal leaf's exact values are taken by the backup, under the tree lock.
  if (!item.nn_queried) return;
  // The network speaks for the side to move, the node for its opponent. Non-finite outputs become
  // 0, since one NaN would spread through the running averages up to the root.
  item.v = -FiniteOr(computation_->Q(entry), 0.0f);
  item.d = std::clamp(FiniteOr(computation_->D(entry), 0.0f), 0.0f, 1.0f);
  item.m = FiniteOr(computation_->M(entry), 0.0f);
  Node* node = item.node;
  const int count = node->num_edges;
  raw_policy_.resize(count);
  for (int i = 0; i < count; ++i) {
    raw_policy_[i] = computation_->P(entry, node->edges[i].move.PolicyIndex(item.transform));
  }
  StorePriorsFromRaw(node->edges.get(), count, raw_policy_.data(),
                     settings_.policy_softmax_temperature);
  if (settings_.noise_epsilon != 0.0f && node == search_->root_) {
    node->ApplyDirichletNoise(settings_.noise_epsilon, settings_.noise_alpha);
  }
}

// Entries follow the order of the queried items. Collisions and terminal leaves have none, and
// prefetched inputs were added after all of them, so a plain count finds the right entry.
void PlayoutWorker::ReadBatchResults() {
  int entry = 0;
  for (BatchItem& item : batch_) {
    if (item.collision) continue;
    ReadLeafResult(item, entry);
    if (item.nn_queried) ++entry;
  }
}

// Updates the running averages from the leaf to the root; the caller must hold the exclusive tree
// lock. A collision is skipped because its visits were handed to the search by PublishCollisions.
void PlayoutWorker::BackpropagateLeaf(const BatchItem& item) {
  if (item.collision) return;
  Node* const root = search_->root_;
  Node* const leaf = item.node;
  // Only the first visit to a terminal leaf can prove something new about its ancestors.
  bool sticky = settings_.sticky_endgames && leaf->IsTerminal() && leaf->n == 0;
  float v = item.v, d = item.d, m = item.m;
  const int32_t mv = item.multivisit;
  const float visits_added = static_cast<float>(mv);
  int k = 0;
  for (Node* node = leaf;;) {
    const uint32_t n = node->n;
    if (node->IsTerminal()) {
      // Exact values stay exact; only the counts change.
      v = node->wl;
      d = node->d;
      m = node->m;
    } else {
      const float total = static_cast<float>(n + static_cast<uint32_t>(mv));
      // The discount grows with the distance from the leaf and applies to this node's average
      // alone; v itself travels on undiscounted.
      const float discounted = v / (1.0f + static_cast<float>(k) * settings_.short_sightedness);
      // A node with 3 visits and wl 0.2 that receives 0.6 once moves by 0.4 / 4 to 0.3.
      node->wl = ((discounted - node->wl) * visits_added) / total + node->wl;
      node->d = ((d - node->d) * visits_added) / total + node->d;
      node->m = ((m - node->m) * visits_added) / total + node->m;
    }
    Node* const parent = node->parent;
    // A first visit adds the child's prior to the parent's visited policy, which the first-play
    // value for unvisited children is computed from.
    if (n == 0 && parent) parent->visited_policy += parent->edges[node->index].Prior();
    node->n = n + static_cast<uint32_t>(mv);
    node->n_in_flight -= mv;
    node->best_child_cache = nullptr;
    if (node == root || !parent) break;
    // Proofs climb until a level yields nothing new and stop short of the root, which must stay
    // searchable. This runs before m grows, as MergeChildBounds adds the ply itself. A parent made
    // terminal here passes its exact values on in the next round.
    sticky = sticky && parent != root && !parent->IsTerminal() && MergeChildBounds(parent, m);
    ++k;
    v = -v;
    m += 1.0f;
    if (parent == root) search_->RootChildVisited(node);
    node = parent;
  }
  search_->CountPlayout(mv, item.plies);
}

void PlayoutWorker::BackpropagateBatch() {
  bool gave_back = false;
  {
    Search::ExclusiveTreeLock lock(*search_);
    bool any = false;
    for (const BatchItem& item : batch_) {
      any = any || !item.collision;
      BackpropagateLeaf(item);
    }
    // Leaves backed up during gathering count too: a batch may consist of nothing else besides
    // collisions.
    if (any || out_of_order_count_ > 0) {
      search_->FinishBatch();
      gave_back = true;
    }
  }
  if (gave_back) search_->CountBackup();
}

void PlayoutWorker::DiscardBatch() {
  Search::ExclusiveTreeLock lock(*search_);
  Node* const root = search_->root_;
  for (const BatchItem& item : batch_) {
    // Collisions were published, and go with the shared ones below.
    if (item.collision) continue;
    Node* const leaf = item.node;
    // Its edges await priors that never came; the next descent expands it anew. A terminal
    // leaf needs no network and stays as it is.
    if (leaf->n == 0 && !leaf->IsTerminal()) leaf->TakeEdges(EdgeArray());
    for (Node* node = leaf;; node = node->parent) {
      // Mirrors the reservation made by SelectLeaf, from the leaf up to and including the root.
      // Prefetched positions reserved nothing and need no undoing.
      node->n_in_flight -= item.multivisit;
      node->best_child_cache = nullptr;
      if (node == root) break;
    }
  }
  search_->UndoPendingCollisions();
  batch_.clear();
}

void PlayoutWorker::PublishCollisions() {
  // Taken before publishing: a backup counted later may already have given these back.
  backups_seen_ = search_->BackupsDone();
  // Most batches have none: then the lock is not worth taking.
  if (std::none_of(batch_.begin(), batch_.end(),
                   [](const BatchItem& item) { return item.collision && item.multivisit > 0; })) {
    return;
  }
  Search::ExclusiveTreeLock lock(*search_);
  for (const BatchItem& item : batch_) {
    if (item.collision && item.multivisit > 0) {
      search_->PublishCollision(item.node, item.multivisit);
    }
  }
}

// Fills the free places of a batch that goes to the backend anyway with positions likely to be
// needed soon. They reserve no visits and are not backed up. With no backend input held there is
// nothing to top up.
void PlayoutWorker::TopUpWithPrefetch() {
  const int held = computation_->BackendInputCount();
  if (search_->stop_flag_.load() || held == 0 || held >= plan_.prefetch_limit) return;
  prefetch_path_.clear();
  prefetch_paths_.clear();
  prefetch_leaves_.clear();
  prefetch_moves_.clear();
  {
    std::shared_lock lock(search_->tree_lock_);
    PrefetchSubtree(search_->root_, plan_.prefetch_limit - held, 0);
  }
  // Hashing, the cache look-up and the encoding would hold up every descent and backup if they
  // ran under the lock.
  QueuePrefetched();
}

void PlayoutWorker::QueuePrefetched() {
  // The paths come in depth-first order: each one replays only where it leaves the last.
  uint32_t begin = 0;
  for (const PrefetchLeaf& leaf : prefetch_leaves_) {
    // path_end counts from the start of the shared array: ends 2 and 5 mean a path of two moves
    // followed by one of three.
    FollowLine(std::span<const Move>(prefetch_paths_).subspan(begin, leaf.path_end - begin));
    QueueEvaluation(nullptr, false, nullptr,
                    leaf.moves >= 0 ? &prefetch_moves_[leaf.moves] : nullptr);
    begin = leaf.path_end;
  }
}

// Collects up to budget unvisited positions below the node, sharing the budget out roughly as
// later descents would, and returns how many it found. A null node stands for an edge without a
// node yet.
int PlayoutWorker::PrefetchSubtree(Node* node, int budget, int plies) {
  const float draw = DrawScoreAtPly(plies);
  if (budget < 1) return 0;
  if (node && (node->n > 0 || node->n_in_flight > 0)) {
    // Its evaluation is already under way, or it needs none.
    if (node->n == 0 || node->IsTerminal()) return 0;
    const bool at_root = node == search_->root_;
    const float numerator = ExplorationNumerator(settings_, node->n, at_root);
    const float fpu =
        settings_.FirstPlayValue(node->wl, node->d, node->visited_policy, at_root, draw);
    struct Entry {
      float key;  // -(Q + U)
      float q;
      Edge* edge;
      Node* child;
      uint32_t started;
    };
    std::vector<Entry> entries;
    entries.reserve(node->num_edges);
    for (EdgeCursor cursor(node); !cursor.AtEnd(); cursor.Next()) {
      const ChildView child = cursor.View();
      const float q = child.HasVisits() ? draw * child.node()->d + child.node()->wl : fpu;
      const float u = child.Exploration(numerator);
      // The key is negated so that an ascending sort puts the best child first.
      entries.push_back({-(q + u), q, cursor.edge(), cursor.node(), child.StartedVisits()});
    }
    const auto by_key = [](const Entry& a, const Entry& b) { return a.key < b.key; };
    int used = 0;
    size_t sorted = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (search_->stop_flag_.load() || budget - used < 1) break;
      const int remaining = budget - used;
      // Only the next few entries are put in order, since the budget often runs out early; the
      // step below needs the current entry and its successor.
      if (sorted < i + 3) {
        const size_t end = std::min(entries.size(), i + (remaining == 1 ? 2 : 3));
        std::partial_sort(entries.begin() + i, entries.begin() + end, entries.end(), by_key);
        sorted = end;
      }
      const Entry& entry = entries[i];
      int child_budget = remaining;
      if (i + 1 < entries.size() && -entries[i + 1].key > entry.q) {
        // The child's share ends where the next one would overtake it. With prior 0.4, numerator
        // 10, a gap of 0.5 and 3 visits started, 8 - 3 + 1 gives 6, if that much budget remains. A
        // result of 0 makes the recursion return at once.
        const float t = entry.edge->Prior() * numerator / (-entries[i + 1].key - entry.q) -
                        static_cast<float>(entry.started);
        child_budget =
            static_cast<int>(std::min<int64_t>(remaining, TruncateClamped(t, -1.0f, 1e9f) + 1));
      }
      prefetch_path_.push_back(entry.edge->move);
      const int child_used = PrefetchSubtree(entry.child, child_budget, plies + 1);
      prefetch_path_.pop_back();
      used += child_used;
    }
    return used;
  }
  prefetch_paths_.insert(prefetch_paths_.end(), prefetch_path_.begin(), prefetch_path_.end());
  int32_t moves = -1;
  if (node && node->edges) {
    // The edges may be rewritten once the lock is released: keep their moves.
    moves = static_cast<int32_t>(prefetch_moves_.size());
    MoveVector& copy = prefetch_moves_.emplace_back();
    for (uint16_t i = 0; i < node->num_edges; ++i) copy.push_back(node->edges[i].move);
  }
  prefetch_leaves_.push_back({static_cast<uint32_t>(prefetch_paths_.size()), moves});
  return 1;
}

void PlayoutWorker::CheckStop(bool no_time_for_a_batch) {
  search_->FillProgress(&progress_);
  search_->CheckStopAndAnswer(progress_, &estimates_, no_time_for_a_batch);
  // A tree with visits has had its stoppers asked.
  if (progress_.tree_visits > 0) stoppers_asked_ = true;
  // No deadline is kept while the estimate is unbounded. Otherwise it counts from the search
  // start: 1200 ms elapsed and 300 ms remaining put it at 1500 ms.
  deadline_.reset();
  if (estimates_.remaining_time_ms < StopEstimates::kUnboundedTimeMs) {
    deadline_ = search_->start_time_ +
                std::chrono::milliseconds(progress_.elapsed_ms + estimates_.remaining_time_ms);
  }
}

// Sizes the next batch from measured costs and the time left, which is negative once the deadline
// has passed. A gather limit of 0 makes DoIteration ask for the stop instead.
void PlayoutWorker::PlanIteration() {
  std::optional<double> seconds_left;
  if (deadline_) {
    seconds_left = std::chrono::duration<double>(*deadline_ - Search::Clock::now()).count();
  }
  plan_ = PlanBatch(search_->network_->batch_cost().Snapshot(), settings_.minibatch_size,
                    settings_.max_prefetch, seconds_left, !stoppers_asked_);
}

void PlayoutWorker::FinishIteration() {
  CheckStop();
  search_->ReportInfoIfDue();
  // True also for an empty batch. Gathering again at once would most likely run into the same
  // reserved leaves.
  if (out_of_order_count_ == 0 &&
      std::all_of(batch_.begin(), batch_.end(), [](const BatchItem& i) { return i.collision; })) {
    // Only a backup (or the stop) can give this worker anything new to gather; 10 ms at most,
    // since nothing may come.
    search_->WaitForBackup(backups_seen_, std::chrono::milliseconds(10));
  }
}

}  // namespace tamrik
