// A search-tree node, the view of one child of a node and the walk over a node's children.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "chess/move.h"
#include "chess/position.h"
#include "mcts/edge.h"
#include "utils/fastmath.h"

namespace tamrik {

// 3 is never stored.
enum class TerminalKind : uint8_t { kNone = 0, kEndOfGame = 1, kTablebase = 2 };

// Values and bounds are seen from the player who made the move into the node: a GameOutcome
// kWhiteWon here means that player has won, kBlackWon that this player has lost.
//
// Locking: every field is read and written under the search's tree lock, with one exception.
// A leaf that a descent reserved (n == 0, n_in_flight > 0) gets its edges, terminal state and
// priors from that descent's worker without the lock; until its first backup sets n to 1, no
// other thread reads its edges, values, bounds or flags (readers under the lock treat a node
// with n == 0 as unexpanded). The base part holds the edges and their priors: [leaf].
//
// Each field names its rule: [tree] written with the tree lock held exclusively, read with it
// held shared or exclusively; [leaf] the same, and also written by the reserving worker as
// above; [fixed] set when the node is spawned, before another thread can reach it, and never
// changed by a search.
struct Node : EdgeArray {
  // [fixed] Not owning; null for the game-begin node and for a node not yet placed in a tree.
  Node* parent = nullptr;
  // [tree] The spawned children: one list through child and sibling, sorted by ascending
  // index, each element owning the rest of the list.
  std::unique_ptr<Node> child;
  std::unique_ptr<Node> sibling;
  // [tree] Not owning: the result of the last full selection here; null when not valid.
  Node* best_child_cache = nullptr;
  // [leaf] Averages over the visits of this subtree: win minus loss, draw, plies until the end.
  float wl = 0.0f;
  float d = 0.0f;
  float m = 0.0f;
  // [tree] Sum of the decoded priors of the children with at least one completed visit.
  float visited_policy = 0.0f;
  // [tree] Completed visits; a collision never counts.
  uint32_t n = 0;
  // [tree] Visits on their way through this node that are not backed up yet.
  int32_t n_in_flight = 0;
  // [tree] best_child_cache is usable while n_in_flight is below this, compared unsigned.
  int32_t best_child_cache_in_flight_limit = 0;
  // [fixed] This node's edge in the parent's edge array.
  uint16_t index = 0;
  // [leaf] Bits 0-1 terminal kind, 2-3 lower bound, 4-5 upper bound. A plain byte, never a
  // bit field, so that writing it never touches a neighbouring field.
  uint8_t flags = kFreshFlags;

  // Not terminal, lower bound loss, upper bound win.
  static constexpr uint8_t kFreshFlags = 0x34;

  Node() = default;
  Node(Node* parent_node, uint16_t edge_index) : parent(parent_node), index(edge_index) {}
  Node(const Node&) = delete;
  // Takes over the source's edges and both lists, copies the rest (flag bits 0-5).
  Node& operator=(Node&& other);
  // Frees the siblings behind, the children and the edges without recursion, so a chain of
  // any depth cannot exhaust the stack.
  ~Node();

  TerminalKind terminal_kind() const { return static_cast<TerminalKind>(flags & 3); }
  bool IsTerminal() const { return (flags & 3) != 0; }
  GameOutcome lower_bound() const { return static_cast<GameOutcome>((flags >> 2) & 3); }
  GameOutcome upper_bound() const { return static_cast<GameOutcome>((flags >> 4) & 3); }
  void SetTerminalKind(TerminalKind kind) {
    flags = static_cast<uint8_t>((flags & ~3u) | static_cast<unsigned>(kind));
  }
  void SetBounds(GameOutcome lower, GameOutcome upper) {
    flags = static_cast<uint8_t>((flags & 3u) | static_cast<unsigned>(lower) << 2 |
                                 static_cast<unsigned>(upper) << 4);
  }

  // Exact values of a decided position: both bounds become the result.
  void SetTerminal(GameOutcome result, float plies_left, TerminalKind kind);
  // Makes a terminal node searchable again when it becomes the head: without edges it is an
  // unexpanded leaf with 0 visits; otherwise its own value counts as one visit beside the
  // children's.
  void ClearTerminal();
  // Releases every other child to the reclaimer (the list behind the kept one first); with a
  // null or foreign child every child goes and the edges are freed too.
  void KeepOnlyChild(Node* kept);
  // One edge of the move and one new child for it; for a node whose children were released.
  Node* CreateOnlyChild(Move move);
  // Hands the whole child list to the reclaimer.
  void ReleaseChildren();
  // Mixes Gamma(alpha, 1) noise into the priors: p := epsilon × g / sum + (1 - epsilon) × p.
  void ApplyDirichletNoise(float epsilon, float alpha);
  // Installs the edges of an expansion.
  void TakeEdges(EdgeArray array) { static_cast<EdgeArray&>(*this) = std::move(array); }
};

// A fresh node: no edges, no children, zero statistics, flags 0x34.
inline std::unique_ptr<Node> MakeNode(Node* parent, uint16_t index) {
  return std::make_unique<Node>(parent, index);
}

// Frees a subtree given by its top node (with the siblings behind it) without recursion and
// returns how many nodes it freed.
size_t DeleteSubtree(std::unique_ptr<Node> top);

// One child of a node: its edge (never null while valid) and its node (null until spawned).
// The visit-dependent readers treat a node with no completed visit as unexpanded: its values,
// bounds and kind may still be being written by the worker that expands it.
class ChildView {
 public:
  ChildView() = default;
  ChildView(const Edge* edge, Node* node) : edge_(edge), node_(node) {}

  const Edge* edge() const { return edge_; }
  Node* node() const { return node_; }
  bool IsEmpty() const { return edge_ == nullptr; }
  bool HasVisits() const { return node_ != nullptr && node_->n > 0; }

  uint32_t Visits() const { return node_ ? node_->n : 0; }
  // Completed plus in-flight visits.
  uint32_t StartedVisits() const {
    return node_ ? node_->n + static_cast<uint32_t>(node_->n_in_flight) : 0;
  }
  float Prior() const { return edge_->Prior(); }
  // The edge's move, mirrored into the other frame when flip is set; no move for an empty view.
  Move MoveFor(bool flip) const { return edge_ ? Move::FlipIf(edge_->move, flip) : Move(); }
  // (lower, upper); (loss, win) until the node has a visit.
  std::pair<GameOutcome, GameOutcome> Bounds() const {
    if (!HasVisits()) return {GameOutcome::kBlackWon, GameOutcome::kWhiteWon};
    return {node_->lower_bound(), node_->upper_bound()};
  }
  bool IsTablebaseResult() const {
    return HasVisits() && node_->terminal_kind() == TerminalKind::kTablebase;
  }
  bool IsTerminal() const { return HasVisits() && node_->IsTerminal(); }
  // prior × numerator / (1 + started visits), in single precision.
  float Exploration(float numerator) const {
    return Prior() * numerator / (1.0f + static_cast<float>(StartedVisits()));
  }
  float WL(float fallback) const { return HasVisits() ? node_->wl : fallback; }
  float D(float fallback) const { return HasVisits() ? node_->d : fallback; }
  float M(float fallback) const { return HasVisits() ? node_->m : fallback; }
  // The child's value for the player who chooses it: wl + draw score × d, through FastAtanh
  // with logit; an unvisited child gives the fallback unchanged.
  // Inline: it runs for every child of every node of every descent.
  float Value(float fallback, float draw_score, bool logit) const {
    if (!HasVisits()) return fallback;
    const float q = node_->wl + draw_score * node_->d;
    return logit ? FastAtanh(kAtanhLimit * q) : q;
  }

 private:
  const Edge* edge_ = nullptr;
  Node* node_ = nullptr;
};

// Walks a node's edges in index order, pairing each with its spawned child. A copy remembers
// its place, so a caller can keep the cursor of a chosen child and spawn it afterwards, as
// long as the child list has not changed in between.
class EdgeCursor {
 public:
  explicit EdgeCursor(Node* node)
      : edge_(node->num_edges ? node->edges.get() : nullptr),
        link_(&node->child),
        count_(node->num_edges) {
    SyncNode();
  }

  bool AtEnd() const { return edge_ == nullptr; }
  Edge* edge() const { return edge_; }
  Node* node() const { return node_; }
  uint16_t position() const { return position_; }
  ChildView View() const { return ChildView(edge_, node_); }

  void Next() {
    if (++position_ == count_) {
      edge_ = nullptr;
      node_ = nullptr;
      return;
    }
    ++edge_;
    SyncNode();
  }
  // The current edge's child, spawned at its sorted place when missing: from *spare when the
  // caller passes a present spare node (which is used up), else a fresh one.
  Node* GetOrSpawnNode(Node* parent, std::unique_ptr<Node>* spare = nullptr);

 private:
  void SyncNode() {
    while (*link_ && (*link_)->index < position_) link_ = &(*link_)->sibling;
    if (*link_ && (*link_)->index == position_) {
      node_ = link_->get();
      link_ = &node_->sibling;
    } else {
      node_ = nullptr;
    }
  }

  Edge* edge_;
  Node* node_ = nullptr;
  // Where the child at the current position is, or would be inserted.
  std::unique_ptr<Node>* link_;
  uint16_t position_ = 0;
  uint16_t count_;
};

// The read-only walk, for readers that hold a const tree (training records).
class ConstEdgeCursor {
 public:
  explicit ConstEdgeCursor(const Node* node)
      : edge_(node->num_edges ? node->edges.get() : nullptr),
        link_(node->child.get()),
        count_(node->num_edges) {
    SyncNodeConst();
  }

  bool AtEnd() const { return edge_ == nullptr; }
  const Edge* edge() const { return edge_; }
  const Node* node() const { return node_; }
  uint16_t position() const { return position_; }
  ChildView View() const { return ChildView(edge_, const_cast<Node*>(node_)); }

  void Next() {
    if (++position_ == count_) {
      edge_ = nullptr;
      node_ = nullptr;
      return;
    }
    ++edge_;
    SyncNodeConst();
  }

 private:
  void SyncNodeConst() {
    while (link_ && link_->index < position_) link_ = link_->sibling.get();
    if (link_ && link_->index == position_) {
      node_ = link_;
      link_ = link_->sibling.get();
    } else {
      node_ = nullptr;
    }
  }

  const Edge* edge_;
  const Node* node_ = nullptr;
  const Node* link_;
  uint16_t position_ = 0;
  uint16_t count_;
};

}  // namespace tamrik
