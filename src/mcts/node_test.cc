#include "mcts/node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "mcts/subtree_reclaimer.h"

namespace tamrik {
namespace {

// A node with `count` edges (moves 1..count) whose children at `spawned` exist, with
// n = index + 1 each.
std::unique_ptr<Node> NodeWithChildren(uint16_t count, const std::vector<uint16_t>& spawned) {
  auto node = MakeNode(nullptr, 0);
  MoveVector moves;
  for (uint16_t i = 0; i < count; ++i) moves.push_back(Move(static_cast<uint16_t>(i + 1)));
  node->TakeEdges(EdgeArray::FromMoves(moves));
  for (const uint16_t i : spawned) {
    EdgeCursor cursor(node.get());
    while (cursor.position() != i) cursor.Next();
    cursor.GetOrSpawnNode(node.get())->n = i + 1u;
  }
  return node;
}

std::vector<uint16_t> ChildIndices(const Node& node) {
  std::vector<uint16_t> indices;
  for (const Node* c = node.child.get(); c; c = c->sibling.get()) {
    EXPECT_EQ(c->parent, &node);
    indices.push_back(c->index);
  }
  return indices;
}

TEST(Edge, PackedPriors) {
  struct Case {
    float prior;
    uint16_t packed;
    float decoded;
  };
  const Case cases[] = {
      {1.0f, 0xF800, 1.0f},
      {0.5f, 0xF000, 0.5f},
      {0.25f, 0xE800, 0.25f},
      {0.1f, 0xDCCD, 0.100006103515625f},
      {1.99951171875f, 0xFFFF, 1.99951171875f},
      // Zero and the smallest values store as 0, which reads back as 2^-31, never as 0.
      {0.0f, 0x0000, 4.6566128730773926e-10f},
      {1e-12f, 0x0000, 4.6566128730773926e-10f},
  };
  for (const Case& c : cases) {
    Edge edge;
    edge.StorePrior(c.prior);
    EXPECT_EQ(edge.packed_prior, c.packed) << c.prior;
    EXPECT_EQ(edge.Prior(), c.decoded) << c.prior;
  }
  EXPECT_EQ(Edge().packed_prior, 0);
  EXPECT_EQ(Edge().move, Move());
  EXPECT_EQ(sizeof(Edge), 4u);
}

TEST(Node, FreshNodeAndTerminalStates) {
  const Node fresh;
  EXPECT_EQ(fresh.flags, 0x34);
  EXPECT_EQ(fresh.terminal_kind(), TerminalKind::kNone);
  EXPECT_EQ(fresh.lower_bound(), GameOutcome::kBlackWon);
  EXPECT_EQ(fresh.upper_bound(), GameOutcome::kWhiteWon);

  struct Case {
    GameOutcome result;
    float wl, d;
  };
  for (const Case& c : {Case{GameOutcome::kDraw, 0, 1}, Case{GameOutcome::kWhiteWon, 1, 0},
                        Case{GameOutcome::kBlackWon, -1, 0}}) {
    Node node;
    node.n = 4;
    node.n_in_flight = 2;
    node.SetTerminal(c.result, 3.0f, TerminalKind::kTablebase);
    EXPECT_EQ(node.wl, c.wl);
    EXPECT_EQ(node.d, c.d);
    EXPECT_EQ(node.m, 3.0f);
    EXPECT_EQ(node.lower_bound(), c.result);
    EXPECT_EQ(node.upper_bound(), c.result);
    EXPECT_EQ(node.terminal_kind(), TerminalKind::kTablebase);
    EXPECT_EQ(node.n, 4u);
    EXPECT_EQ(node.n_in_flight, 2);
  }
}

TEST(Node, ClearTerminal) {
  // Without edges: an unexpanded leaf with no visits, bounds kept.
  Node leaf;
  leaf.n = 3;
  leaf.SetTerminal(GameOutcome::kDraw, 0.0f, TerminalKind::kEndOfGame);
  leaf.ClearTerminal();
  EXPECT_FALSE(leaf.IsTerminal());
  EXPECT_EQ(leaf.n, 0u);
  EXPECT_EQ(leaf.lower_bound(), GameOutcome::kDraw);
  EXPECT_EQ(leaf.upper_bound(), GameOutcome::kDraw);

  // With searched children: its own value counts once beside the children's (seen from the
  // other side).
  auto node = NodeWithChildren(4, {1, 2, 3});
  node->SetTerminal(GameOutcome::kWhiteWon, 5.0f, TerminalKind::kEndOfGame);
  Node* c1 = node->child.get();
  Node* c2 = c1->sibling.get();
  Node* c3 = c2->sibling.get();
  c1->n = 2, c1->wl = -0.5f, c1->d = 0.25f;
  c2->n = 3, c2->wl = 0.5f, c2->d = 0.5f;
  c3->n = 0, c3->wl = 0.75f, c3->d = 0.75f;  // no visits: ignored
  node->ClearTerminal();
  EXPECT_FALSE(node->IsTerminal());
  EXPECT_EQ(node->n, 6u);
  EXPECT_FLOAT_EQ(node->wl, (1.0f + 2 * 0.5f - 3 * 0.5f) / 6);
  EXPECT_FLOAT_EQ(node->d, (2 * 0.25f + 3 * 0.5f) / 6);
  EXPECT_EQ(node->m, 5.0f);
  EXPECT_EQ(node->lower_bound(), GameOutcome::kWhiteWon);
}

TEST(EdgeCursor, PairsEdgesWithSpawnedChildrenAndSpawnsInOrder) {
  auto node = NodeWithChildren(6, {4, 1});
  EXPECT_EQ(ChildIndices(*node), (std::vector<uint16_t>{1, 4}));

  std::vector<int> seen;
  for (EdgeCursor c(node.get()); !c.AtEnd(); c.Next()) {
    EXPECT_EQ(c.edge()->move, Move(static_cast<uint16_t>(c.position() + 1)));
    seen.push_back(c.node() ? static_cast<int>(c.node()->n) : 0);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 2, 0, 0, 5, 0}));

  // Spawning at the front, between and at the end keeps the list sorted; the spare is used up
  // and placed with its parent and index.
  auto spare = MakeNode(nullptr, 0);
  Node* const spare_address = spare.get();
  for (EdgeCursor c(node.get()); !c.AtEnd(); c.Next()) {
    if (c.position() == 3) {
      EXPECT_EQ(c.GetOrSpawnNode(node.get(), &spare), spare_address);
      EXPECT_EQ(spare, nullptr);
    } else if (c.position() == 0 || c.position() == 5) {
      c.GetOrSpawnNode(node.get());
    } else if (c.position() == 4) {
      EXPECT_EQ(c.GetOrSpawnNode(node.get()), node->child->sibling->sibling->sibling.get());
    }
  }
  EXPECT_EQ(ChildIndices(*node), (std::vector<uint16_t>{0, 1, 3, 4, 5}));
  EXPECT_EQ(spare_address->index, 3);

  // A kept copy of a cursor spawns its child after the walk has moved on.
  auto other = NodeWithChildren(3, {});
  EdgeCursor chosen(other.get());
  for (EdgeCursor c(other.get()); !c.AtEnd(); c.Next()) {
    if (c.position() == 2) chosen = c;
  }
  EXPECT_EQ(chosen.GetOrSpawnNode(other.get())->index, 2);

  // The read-only walk sees the same pairs.
  std::vector<uint16_t> const_seen;
  for (ConstEdgeCursor c(node.get()); !c.AtEnd(); c.Next()) {
    if (c.node()) const_seen.push_back(c.position());
  }
  EXPECT_EQ(const_seen, (std::vector<uint16_t>{0, 1, 3, 4, 5}));

  Node empty;
  EXPECT_TRUE(EdgeCursor(&empty).AtEnd());
  EXPECT_TRUE(ConstEdgeCursor(&empty).AtEnd());
}

TEST(Node, KeepOnlyChildAndCreateOnlyChild) {
  struct Case {
    std::vector<uint16_t> spawned;
    int keep;  // index of the kept child; -1 none
    std::vector<uint16_t> after;
    uint16_t edges_after;
  };
  const Case cases[] = {
      {{0, 2, 5}, 2, {2}, 6},  // kept in the middle
      {{0, 2, 5}, 0, {0}, 6},  // kept at the front
      {{0, 2, 5}, 5, {5}, 6},  // kept at the end
      {{3}, 3, {3}, 6},        // the only child
      {{0, 2, 5}, -1, {}, 0},  // none: every child and the edges go
  };
  for (const Case& c : cases) {
    auto node = NodeWithChildren(6, c.spawned);
    Node* kept = nullptr;
    for (Node* child = node->child.get(); child; child = child->sibling.get()) {
      if (child->index == c.keep) kept = child;
    }
    node->KeepOnlyChild(kept);
    EXPECT_EQ(ChildIndices(*node), c.after) << c.keep;
    EXPECT_EQ(node->num_edges, c.edges_after) << c.keep;
    EXPECT_EQ(node->edges == nullptr, c.edges_after == 0) << c.keep;
    if (kept) {
      EXPECT_EQ(node->child.get(), kept);
    }
  }

  // A child that is not in the list counts as none.
  auto node = NodeWithChildren(3, {0, 1});
  Node stranger;
  node->KeepOnlyChild(&stranger);
  EXPECT_EQ(node->child, nullptr);
  EXPECT_EQ(node->num_edges, 0);

  Node* only = node->CreateOnlyChild(Move(0x123));
  EXPECT_EQ(node->num_edges, 1);
  EXPECT_EQ(node->edges[0].move, Move(0x123));
  EXPECT_EQ(node->edges[0].packed_prior, 0);
  EXPECT_EQ(ChildIndices(*node), std::vector<uint16_t>{0});
  EXPECT_EQ(only->flags, Node::kFreshFlags);
}

TEST(Node, MoveAssignmentTakesListsAndCopiesStatistics) {
  auto source = NodeWithChildren(3, {0, 2});
  source->sibling = MakeNode(nullptr, 7);
  source->wl = 0.5f, source->d = 0.25f, source->m = 9.0f, source->visited_policy = 0.75f;
  source->n = 11, source->n_in_flight = 2, source->best_child_cache_in_flight_limit = 5;
  source->index = 4;
  source->flags = 0xC0 | 0x29;
  Node* const first_child = source->child.get();

  auto target = NodeWithChildren(2, {1});
  *target = std::move(*source);
  EXPECT_EQ(target->child.get(), first_child);
  EXPECT_EQ(target->sibling->index, 7);
  EXPECT_EQ(target->num_edges, 3);
  EXPECT_EQ(source->edges, nullptr);
  EXPECT_EQ(target->n, 11u);
  EXPECT_EQ(target->n_in_flight, 2);
  EXPECT_EQ(target->best_child_cache_in_flight_limit, 5);
  EXPECT_EQ(target->wl, 0.5f);
  EXPECT_EQ(target->m, 9.0f);
  EXPECT_EQ(target->visited_policy, 0.75f);
  EXPECT_EQ(target->index, 4);
  EXPECT_EQ(target->flags, 0x29);
}

TEST(ChildView, Accessors) {
  auto node = NodeWithChildren(2, {1});
  node->edges[0].StorePrior(0.5f);
  node->edges[1].StorePrior(0.25f);
  Node* child = node->child.get();
  child->n = 3, child->n_in_flight = 1, child->wl = 0.5f, child->d = 0.25f, child->m = 7.0f;
  child->SetBounds(GameOutcome::kDraw, GameOutcome::kWhiteWon);

  EdgeCursor cursor(node.get());
  const ChildView unspawned = cursor.View();
  cursor.Next();
  const ChildView spawned = cursor.View();

  EXPECT_EQ(unspawned.Visits(), 0u);
  EXPECT_EQ(unspawned.StartedVisits(), 0u);
  EXPECT_EQ(unspawned.Bounds(), std::make_pair(GameOutcome::kBlackWon, GameOutcome::kWhiteWon));
  EXPECT_EQ(unspawned.WL(-0.3f), -0.3f);
  EXPECT_FLOAT_EQ(unspawned.Exploration(2.0f), 1.0f);
  EXPECT_EQ(spawned.Visits(), 3u);
  EXPECT_EQ(spawned.StartedVisits(), 4u);
  EXPECT_FLOAT_EQ(spawned.Exploration(2.0f), 0.25f * 2.0f / 5.0f);
  EXPECT_EQ(spawned.Bounds(), std::make_pair(GameOutcome::kDraw, GameOutcome::kWhiteWon));
  EXPECT_EQ(spawned.M(0.0f), 7.0f);
  EXPECT_EQ(spawned.MoveFor(false), Move(2));
  EXPECT_EQ(spawned.MoveFor(true), Move(2 ^ 0xE38));
  EXPECT_EQ(ChildView().MoveFor(true), Move());

  // The value for the chooser: wl + draw score × d, optionally through atanh.
  EXPECT_FLOAT_EQ(spawned.Value(9.0f, 0.5f, false), 0.625f);
  EXPECT_NEAR(spawned.Value(9.0f, 0.5f, true), std::atanh(0.625), 0.01);
  EXPECT_EQ(unspawned.Value(0.75f, 0.5f, true), 0.75f);

  // A certain win stays finite with logit.
  child->wl = 1.0f, child->d = 0.0f;
  const float logit_win = spawned.Value(0.0f, 0.0f, true);
  EXPECT_TRUE(std::isfinite(logit_win));
  EXPECT_NEAR(logit_win, 8.3, 0.2);

  // A spawned node still being expanded (no visit yet) is read as unexpanded.
  child->n = 0;
  child->SetTerminal(GameOutcome::kWhiteWon, 1.0f, TerminalKind::kTablebase);
  EXPECT_FALSE(spawned.IsTablebaseResult());
  EXPECT_FALSE(spawned.IsTerminal());
  EXPECT_EQ(spawned.Bounds(), std::make_pair(GameOutcome::kBlackWon, GameOutcome::kWhiteWon));
  EXPECT_EQ(spawned.D(0.125f), 0.125f);
  child->n = 1;
  EXPECT_TRUE(spawned.IsTablebaseResult());
}

TEST(Node, DeepChainsAreFreedWithoutRecursion) {
  constexpr int kLength = 1'000'000;
  // A child chain and a sibling chain, each deeper than any stack could recurse.
  auto top = MakeNode(nullptr, 0);
  Node* last = top.get();
  for (int i = 0; i < kLength; ++i) {
    last->child = MakeNode(last, 0);
    last = last->child.get();
  }
  Node* sibling_end = top.get();
  for (int i = 0; i < kLength; ++i) {
    sibling_end->sibling = MakeNode(nullptr, static_cast<uint16_t>(i));
    sibling_end = sibling_end->sibling.get();
  }
  // Run where the stack is a plain thread's, so a recursive free would overflow it.
  size_t freed = 0;
  std::thread([&] { freed = DeleteSubtree(std::move(top)); }).join();
  EXPECT_EQ(freed, 2u * kLength + 1);

  auto chain = MakeNode(nullptr, 0);
  last = chain.get();
  for (int i = 0; i < kLength; ++i) {
    last->child = MakeNode(last, 0);
    last = last->child.get();
  }
  std::thread([&] { chain.reset(); }).join();
}

}  // namespace
}  // namespace tamrik
