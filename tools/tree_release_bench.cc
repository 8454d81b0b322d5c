// Times how long NodeTree::SetPosition keeps the caller when it drops a large subtree, and how
// long the reclaimer then takes to free it in the background.
//
//   tree_release_bench [nodes]     (default 1000000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "chess/bitboard.h"
#include "chess/board.h"
#include "mcts/node_tree.h"
#include "mcts/subtree_reclaimer.h"

namespace tamrik {
namespace {

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// Spreads `count` nodes below the head: every node gets up to 20 placeholder edges and children.
void BuildSubtree(Node* head, size_t count) {
  std::vector<Node*> frontier{head};
  size_t made = 0;
  for (size_t next = 0; made < count; ++next) {
    Node* node = frontier[next];
    MoveVector moves;
    for (uint16_t i = 0; i < 20; ++i) moves.push_back(Move(static_cast<uint16_t>(i + 1)));
    node->TakeEdges(EdgeArray::FromMoves(moves));
    for (EdgeCursor c(node); !c.AtEnd() && made < count; c.Next(), ++made) {
      frontier.push_back(c.GetOrSpawnNode(node));
    }
  }
}

int Run(size_t count) {
  InitializeMagicAttackTables();
  NodeTree tree;
  MoveVector e2e4{Move::FromUciLiteral("e2e4")};
  MoveVector d2d4{Move::FromUciLiteral("d2d4")};
  tree.SetPosition(kInitialFen, e2e4);
  BuildSubtree(tree.head(), count);

  SubtreeReclaimer& reclaimer = SubtreeReclaimer::Instance();
  const uint64_t freed_before = reclaimer.FreedNodes();
  const auto start = Clock::now();
  tree.SetPosition(kInitialFen, d2d4);  // another line: the e2e4 subtree goes
  const auto returned = Clock::now();
  while (reclaimer.FreedNodes() < freed_before + count + 1) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto freed = Clock::now();
  std::printf("nodes %zu  node %zu B  edge %zu B\n", count, sizeof(Node), sizeof(Edge));
  std::printf("SetPosition returned after %.3f ms; freed in the background %.1f ms later\n",
              Milliseconds(returned - start), Milliseconds(freed - returned));
  return 0;
}

}  // namespace
}  // namespace tamrik

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  return tamrik::Run(count);
}
