/*
 * Reshapes the search tree: children hang in a sorted list through child and sibling, and each
 * link owns what follows it. The destructor and the move assignment free their lists on the spot
 * through DeleteSubtree, while pruning hands them to the SubtreeReclaimer. The tree grows through
 * EdgeCursor, which splices a new node in at its index.
 */
#include "mcts/node.h"

#include "mcts/search_settings.h"
#include "mcts/subtree_reclaimer.h"
#include "utils/random.h"

namespace tamrik {

static_assert(sizeof(void*) != 8 || sizeof(Node) == 80, "a node takes 80 bytes on 64-bit");
static_assert(sizeof(void*) != 4 || sizeof(Node) == 56, "a node takes 56 bytes on 32-bit");

size_t DeleteSubtree(std::unique_ptr<Node> top) {
  // The child/sibling lists form a binary tree; rotating each left (child) link into the right
  // (sibling) chain frees it in one pass with no stack and no extra memory.
  size_t freed = 0;
  Node* current = top.release();
  while (current) {
    if (current->child) {
      // With top T and children A, B: A's sibling becomes T and T's child becomes B, so A is freed
      // first, then B the same way, then T, and freed is 3.
      Node* first = current->child.release();
      current->child.reset(first->sibling.release());
      first->sibling.reset(current);
      current = first;
    } else {
      // Both links must be empty before the delete, or the destructor would free the rest itself,
      // uncounted.
      Node* next = current->sibling.release();
      delete current;
      ++freed;
      current = next;
    }
  }
  return freed;
}

Node::~Node() {
  if (sibling) DeleteSubtree(std::move(sibling));
  if (child) DeleteSubtree(std::move(child));
}

// The source must not sit in this node's old lists, as its plain fields are read after those are
// freed.
Node& Node::operator=(Node&& other) {
  if (this == &other) return *this;
  edges = std::move(other.edges);
  num_edges = other.num_edges;
  // The old lists go through the iterative deleter as well.
  std::unique_ptr<Node> old_child = std::move(child);
  std::unique_ptr<Node> old_sibling = std::move(sibling);
  child = std::move(other.child);
  sibling = std::move(other.sibling);
  if (old_child) DeleteSubtree(std::move(old_child));
  if (old_sibling) DeleteSubtree(std::move(old_sibling));
  parent = other.parent;
  best_child_cache = other.best_child_cache;
  wl = other.wl;
  d = other.d;
  m = other.m;
  visited_policy = other.visited_policy;
  n = other.n;
  n_in_flight = other.n_in_flight;
  best_child_cache_in_flight_limit = other.best_child_cache_in_flight_limit;
  index = other.index;
  flags = static_cast<uint8_t>(other.flags & 0x3F);
  return *this;
}

void Node::SetTerminal(GameOutcome result, float plies_left, TerminalKind kind) {
  SetBounds(result, result);
  SetTerminalKind(kind);
  m = plies_left;
  switch (result) {
    case GameOutcome::kDraw:
      wl = 0.0f;
      d = 1.0f;
      break;
    case GameOutcome::kWhiteWon:
      wl = 1.0f;
      d = 0.0f;
      break;
    default:
      wl = -1.0f;
      d = 0.0f;
      break;
  }
}

void Node::ClearTerminal() {
  SetTerminalKind(TerminalKind::kNone);
  n = 0;
  if (!edges) return;
  // Counts the node's own wl and d once. Own wl 1 with children of 2 visits at -0.5 and 3 at 0.5
  // gives n = 6 and wl = (1 + 1 - 1.5) / 6, about 0.083.
  n = 1;
  for (Node* c = child.get(); c; c = c->sibling.get()) {
    if (c->n == 0) continue;
    n += c->n;
    // The children's values are from the other player's view.
    wl -= static_cast<float>(c->n) * c->wl;
    d += static_cast<float>(c->n) * c->d;
  }
  wl /= static_cast<float>(n);
  d /= static_cast<float>(n);
}

void Node::KeepOnlyChild(Node* kept) {
  std::unique_ptr<Node>* link = &child;
  while (*link && link->get() != kept) link = &(*link)->sibling;
  if (!kept || !*link) {
    ReleaseChildren();
    edges.reset();
    num_edges = 0;
    return;
  }
  SubtreeReclaimer& reclaimer = SubtreeReclaimer::Instance();
  reclaimer.Enqueue(std::move(kept->sibling));
  // Cuts the list before the kept child: keeping 2 of 0, 2, 5 leaves 0 under child, to be enqueued
  // next. The edges stay, so the kept index remains valid.
  std::unique_ptr<Node> own = std::move(*link);
  if (child) reclaimer.Enqueue(std::move(child));
  child = std::move(own);
}

Node* Node::CreateOnlyChild(Move move) {
  edges = std::make_unique<Edge[]>(1);
  edges[0].move = move;
  num_edges = 1;
  ReleaseChildren();
  child = MakeNode(this, 0);
  return child.get();
}

void Node::ApplyDirichletNoise(float epsilon, float alpha) {
  std::unique_ptr<float[]> noise = std::make_unique<float[]>(num_edges);
  float sum = 0.0f;
  for (uint16_t i = 0; i < num_edges; ++i) {
    noise[i] = static_cast<float>(RandomSource::Instance().Gamma(alpha, 1.0));
    sum += noise[i];
  }
  // Below the smallest normal float the division would not be meaningful.
  if (!(sum >= 1.1754944e-38f)) return;
  // Dividing by the sum makes the Gamma draws a Dirichlet sample. Epsilon 0.25, share 0.75 and
  // prior 0.5 give 0.5625 before packing.
  for (uint16_t i = 0; i < num_edges; ++i) {
    edges[i].StorePrior(epsilon * noise[i] / sum + (1.0f - epsilon) * edges[i].Prior());
  }
}

void Node::ReleaseChildren() { SubtreeReclaimer::Instance().Enqueue(std::move(child)); }

Node* EdgeCursor::GetOrSpawnNode(Node* parent, std::unique_ptr<Node>* spare) {
  if (node_) return node_;
  // In a list 1, 4 at position 3, link_ is the sibling link of 1: the new node takes it and 4
  // follows.
  std::unique_ptr<Node> rest = std::move(*link_);
  if (spare && *spare) {
    *link_ = std::move(*spare);
    (*link_)->parent = parent;
    (*link_)->index = position_;
  } else {
    *link_ = MakeNode(parent, position_);
  }
  (*link_)->sibling = std::move(rest);
  SyncNode();
  return node_;
}

}  // namespace tamrik
