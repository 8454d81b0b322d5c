// The body of one search thread: gathers a batch of leaves, evaluates it and backs it up.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "chess/position.h"
#include "mcts/batch_plan.h"
#include "mcts/node.h"
#include "mcts/search.h"
#include "neural/cache.h"

namespace tamrik {

// One gathered leaf.
struct BatchItem {
  Node* node = nullptr;
  // Results, v from the view of the player who moved into the leaf.
  float v = 0.0f;
  float d = 0.0f;
  float m = 0.0f;
  // Visits this item stands for: 1 for a leaf, the visit count of a collision.
  int32_t multivisit = 0;
  // Plies below the root: 0 for the root itself.
  uint16_t plies = 0;
  bool nn_queried = false;
  bool cache_hit = false;
  bool collision = false;
  int32_t transform = 0;
};

// Everything here is private to its thread but for the tree, which it reads and writes under
// the search's tree lock (a reserved leaf excepted, see Node).
class PlayoutWorker {
 public:
  explicit PlayoutWorker(Search* search);

  // The thread body: iterations until the search stops.
  void Work();
  void DoIteration();

  // The pieces of an iteration, public for the tests that drive them one by one.
  void BeginIteration(std::unique_ptr<NetworkComputation> computation);
  void CollectBatch();
  // One descent, tree lock taken inside.
  BatchItem SelectLeaf(int32_t collision_budget);
  // Without the tree lock, on a leaf that this worker reserved.
  void ExpandLeaf(Node* node);
  // Makes a leaf that the tables decide terminal; false when no probe applies or it failed.
  bool ProbeLeaf(Node* node, const Position& position);
  // Queues the history's last position; its moves are the node's edges when it has them, else
  // `moves` when given, else generated.
  bool QueueEvaluation(const Node* node, bool take_cached, int32_t* transform,
                       const MoveVector* moves = nullptr);
  void ReadLeafResult(BatchItem& item, int entry);
  void ReadBatchResults();
  // Tree lock held exclusively.
  void BackpropagateLeaf(const BatchItem& item);
  void BackpropagateBatch();
  // For a batch whose evaluation was cancelled: takes its visits out of flight and makes its
  // leaves unexpanded again, as if it had never been gathered. Tree lock taken inside.
  void DiscardBatch();
  void PublishCollisions();
  void TopUpWithPrefetch();
  void FinishIteration();
  // Sizes the coming batch from the backend's measured costs and the deadline last seen.
  void PlanIteration();

  const BatchPlan& plan() const { return plan_; }

  std::vector<BatchItem>& batch() { return batch_; }
  CachedBatch& computation() { return *computation_; }

 private:
  // Makes the history the played positions followed by `moves` from the root.
  void FollowLine(std::span<const Move> moves);
  // Makes the history end at `node`.
  void ExtendHistoryTo(const Node* node);
  // Chooses the positions to prefetch (tree lock shared) and records their paths.
  int PrefetchSubtree(Node* node, int budget, int plies);
  // Queues the recorded positions, without the tree lock.
  void QueuePrefetched();
  float DrawScoreAtPly(int plies) const { return plies % 2 == 1 ? draw_score_odd_ : draw_score_even_; }
  // Asks the stoppers (and answers when due), and keeps the deadline they gave.
  void CheckStop(bool no_time_for_a_batch = false);

  Search* const search_;
  const SearchSettings& settings_;
  std::vector<BatchItem> batch_;
  std::unique_ptr<CachedBatch> computation_;
  // The played positions, extended to the leaf being handled by the moves of line_.
  GameHistory history_;
  const size_t played_length_;
  MoveVector line_;
  bool filter_counted_ = false;
  int32_t out_of_order_count_ = 0;
  // The search's backup count when this iteration published its collisions.
  uint64_t backups_seen_ = 0;
  // A fresh node, allocated outside the tree lock, for the next child a descent spawns.
  std::unique_ptr<Node> spare_;
  const bool moves_left_on_;
  const int input_format_;
  // The draw values for the chooser at even plies below the root (the root's side) and at odd.
  const float draw_score_even_;
  const float draw_score_odd_;
  // The prefetch's current path from the root, and the positions it chose: where each one's
  // path ends in prefetch_paths_ (which holds the paths one after another) and the index of its
  // moves in prefetch_moves_ when its node was expanded (-1 when not).
  MoveVector prefetch_path_;
  std::vector<Move> prefetch_paths_;
  struct PrefetchLeaf {
    uint32_t path_end;
    int32_t moves;
  };
  std::vector<PrefetchLeaf> prefetch_leaves_;
  std::vector<MoveVector> prefetch_moves_;
  // Reused for the raw policy values of one leaf.
  std::vector<float> raw_policy_;
  SearchProgress progress_;
  StopEstimates estimates_;
  // When the stoppers last said the time runs out; none without a time limit.
  std::optional<Search::Clock::time_point> deadline_;
  // Whether the stoppers have been asked in this search, so that deadline_ is known.
  bool stoppers_asked_ = false;
  BatchPlan plan_;
};

// Whether a child's bounds narrow the node's, and the node proven when they meet; the children's
// bounds are seen from the player to move at the node. `plies` is the backed-up child's.
bool MergeChildBounds(Node* node, float plies);

// The softmax of raw policy values into packed priors: exp2 approximated in single precision,
// normalised over the packed values. Non-finite raw values count as minus infinity.
void StorePriorsFromRaw(Edge* edges, int count, const float* raw, float temperature);

}  // namespace tamrik
