#include "mcts/node_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chess/board.h"
#include "mcts/subtree_reclaimer.h"
#include "utils/exception.h"
#include "utils/strings.h"

namespace tamrik {
namespace {

MoveVector Moves(const std::string& texts) {
  MoveVector moves;
  for (const std::string& text : SplitWords(texts)) moves.push_back(Move::FromUciLiteral(text));
  return moves;
}

int CountChildren(const Node* node) {
  int count = 0;
  for (const Node* c = node->child.get(); c; c = c->sibling.get()) ++count;
  return count;
}

// Stands in for a search: the head gets its legal moves and a visited child for each.
void Grow(NodeTree& tree) {
  Node* head = tree.head();
  if (head->edges) return;
  head->TakeEdges(EdgeArray::FromMoves(tree.history().Last().mover.EnumerateLegalMoves()));
  for (EdgeCursor c(head); !c.AtEnd(); c.Next()) c.GetOrSpawnNode(head)->n = 1;
  head->n = head->num_edges + 1u;
}

Board BoardOf(const char* fen) {
  Board board;
  board.ParseFen(fen);
  return board;
}

constexpr const char* kStart = kInitialFen;

TEST(NodeTree, SetPositionKeepsOnlyContinuations) {
  struct Step {
    const char* fen;
    const char* moves;
    bool result;
    uint32_t head_visits;
    int head_children;
    uint32_t game_begin_visits;
  };
  // Before each step the head is grown; the row shows the tree after the step.
  const Step steps[] = {
      // A first position on an empty tree is no continuation.
      {kStart, "", false, 0, 0, 0},
      // More moves than before: the new head keeps its visits and subtree.
      {kStart, "e2e4", true, 1, 0, 21},
      {kStart, "e2e4 e7e5", true, 1, 0, 21},
      // The same position again keeps everything.
      {kStart, "e2e4 e7e5", true, 30, 29, 21},
      // A move taken back: the new head is cleared, the path keeps its statistics.
      {kStart, "e2e4", false, 0, 0, 21},
      // Another move number alone keeps the tree.
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 7", "e2e4", true, 21, 20, 21},
      // Another line from the old head's parent.
      {kStart, "d2d4", false, 0, 0, 21},
      // The same board with another 50-move count drops the whole tree.
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 3 1", "d2d4", false, 0, 0, 0},
      // Another position altogether.
      {"8/8/8/4k3/8/8/3QK3/8 w - - 0 40", "", false, 0, 0, 0},
      {"8/8/8/4k3/8/8/3QK3/8 w - - 0 40", "d2d3", true, 1, 0, 27},
  };
  NodeTree tree;
  for (const Step& step : steps) {
    const std::string label = std::string(step.fen) + " moves " + step.moves;
    if (tree.head()) Grow(tree);
    EXPECT_EQ(tree.SetPosition(step.fen, Moves(step.moves)), step.result) << label;
    EXPECT_EQ(tree.head()->n, step.head_visits) << label;
    EXPECT_EQ(CountChildren(tree.head()), step.head_children) << label;
    EXPECT_EQ(tree.game_begin()->n, step.game_begin_visits) << label;
    EXPECT_EQ(tree.history().Length(), SplitWords(step.moves).size() + 1) << label;
    // Along the played line every node keeps exactly the child of the move played.
    for (const Node* node = tree.head(); node->parent; node = node->parent) {
      EXPECT_EQ(CountChildren(node->parent), 1) << label;
      EXPECT_EQ(node->parent->child.get(), node) << label;
    }
  }
}

TEST(NodeTree, GamePlyFromMoveNumber) {
  struct Case {
    const char* fen;
    int ply;
  };
  const Case cases[] = {
      {"8/8/8/4k3/8/8/3QK3/8 w - - 0 1", 0},
      {"8/8/8/4k3/8/8/3QK3/8 b - - 0 1", 1},
      {"8/8/8/4k3/8/8/3QK3/8 w - - 0 40", 78},
      {"8/8/8/4k3/8/8/3QK3/8 b - - 0 40", 79},
      // A move number below 1 counts as 1.
      {"8/8/8/4k3/8/8/3QK3/8 w - - 0 0", 0},
      {"8/8/8/4k3/8/8/3QK3/8 b - - 0 -5", 1},
  };
  for (const Case& c : cases) {
    NodeTree tree;
    tree.SetPosition(c.fen, {});
    EXPECT_EQ(tree.history().Last().game_ply, c.ply) << c.fen;
  }
}

TEST(NodeTree, CastlingMatchesEitherFormForBothColours) {
  struct Case {
    const char* fen;
    const char* played;
    // The castling edge as the head stores it, in the mover's frame.
    const char* stored;
    const char* fen_after;
  };
  const char* kWhite = "r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1";
  const char* kBlack = "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 0 1";
  const Case cases[] = {
      {kWhite, "e1g1", "e1h1", "r3k2r/8/8/8/8/8/8/R4RK1 b kq - 1 1"},
      {kWhite, "e1h1", "e1h1", "r3k2r/8/8/8/8/8/8/R4RK1 b kq - 1 1"},
      {kWhite, "e1c1", "e1a1", "r3k2r/8/8/8/8/8/8/2KR3R b kq - 1 1"},
      {kWhite, "e1a1", "e1a1", "r3k2r/8/8/8/8/8/8/2KR3R b kq - 1 1"},
      // An edge written as king to its destination still matches king takes rook.
      {kWhite, "e1h1", "e1g1", "r3k2r/8/8/8/8/8/8/R4RK1 b kq - 1 1"},
      {kWhite, "e1c1", "e1c1", "r3k2r/8/8/8/8/8/8/2KR3R b kq - 1 1"},
      {kBlack, "e8g8", "e1h1", "r4rk1/8/8/8/8/8/8/R3K2R w KQ - 1 2"},
      {kBlack, "e8c8", "e1a1", "2kr3r/8/8/8/8/8/8/R3K2R w KQ - 1 2"},
      {kBlack, "e8a8", "e1c1", "2kr3r/8/8/8/8/8/8/R3K2R w KQ - 1 2"},
  };
  for (const Case& c : cases) {
    const std::string label = std::string(c.fen) + " " + c.played + " edge " + c.stored;
    NodeTree tree;
    tree.SetPosition(c.fen, {});
    Node* head = tree.head();
    const Move stored = Move::FromUciLiteral(c.stored);
    const Board& board = tree.history().Last().mover;
    // The legal moves, with the castling edge replaced by its stored form.
    MoveVector moves;
    for (Move move : board.EnumerateLegalMoves()) {
      if (move.from() == stored.from() &&
          board.ToKingTwoSquares(move) == board.ToKingTwoSquares(board.ToKingTakesRook(stored))) {
        move = stored;
      }
      moves.push_back(move);
    }
    head->TakeEdges(EdgeArray::FromMoves(moves));
    for (EdgeCursor cursor(head); !cursor.AtEnd(); cursor.Next()) {
      if (cursor.edge()->move == stored) cursor.GetOrSpawnNode(head)->n = 42;
    }
    tree.PlayMove(Move::FromUciLiteral(c.played));
    EXPECT_EQ(tree.head()->n, 42u) << label;
    EXPECT_EQ(tree.head()->parent, head) << label;
    EXPECT_TRUE(tree.history().Last().mover == BoardOf(c.fen_after)) << label;
    EXPECT_EQ(tree.history().Length(), 2u);
  }
}

TEST(NodeTree, UnmatchedMoveCreatesItsEdgeAndReleasesTheRest) {
  NodeTree tree;
  tree.SetPosition(kStart, {});
  // Never expanded: the move gets a new edge and child.
  tree.PlayMove(Move::FromUciLiteral("g1f3"));
  Node* begin = tree.game_begin();
  EXPECT_EQ(begin->num_edges, 1);
  EXPECT_EQ(begin->edges[0].move, Move::FromUciLiteral("g1f3"));
  EXPECT_EQ(tree.head(), begin->child.get());

  // Expanded, but with the played move's edge missing: every child and edge is replaced.
  Grow(tree);
  Node* head = tree.head();
  MoveVector moves = tree.history().Last().mover.EnumerateLegalMoves();
  const Move e7e5 = Move::FromUci("e7e5", true);
  moves.erase(std::find(moves.begin(), moves.end(), e7e5));
  head->TakeEdges(EdgeArray::FromMoves(moves));
  tree.PlayMove(Move::FromUciLiteral("e7e5"));
  EXPECT_EQ(head->num_edges, 1);
  EXPECT_EQ(head->edges[0].move, e7e5);
  EXPECT_EQ(CountChildren(head), 1);
  EXPECT_EQ(tree.head()->n, 0u);
}

TEST(NodeTree, PlayingIntoTerminalNodesClearsThem) {
  const auto child_of = [](Node* node, const char* move) {
    for (EdgeCursor c(node); !c.AtEnd(); c.Next()) {
      if (c.edge()->move == Move::FromUciLiteral(move)) return c.node();
    }
    return static_cast<Node*>(nullptr);
  };
  // A draw by repetition without edges becomes an unexpanded leaf with no visits.
  NodeTree tree;
  tree.SetPosition(kStart, {});
  Grow(tree);
  Node* e2e4 = child_of(tree.head(), "e2e4");
  e2e4->n = 3;
  e2e4->SetTerminal(GameOutcome::kDraw, 0.0f, TerminalKind::kEndOfGame);
  tree.PlayMove(Move::FromUciLiteral("e2e4"));
  EXPECT_EQ(tree.head(), e2e4);
  EXPECT_FALSE(e2e4->IsTerminal());
  EXPECT_EQ(e2e4->n, 0u);

  // A proven result with searched children gets 1 + the children's visits.
  NodeTree other;
  other.SetPosition(kStart, Moves("d2d4"));
  Grow(other);  // 20 replies with one visit each
  Node* d2d4 = other.head();
  d2d4->SetTerminal(GameOutcome::kWhiteWon, 3.0f, TerminalKind::kEndOfGame);
  EXPECT_FALSE(other.SetPosition(kStart, {}));
  Grow(other);
  Node* replacement = child_of(other.head(), "d2d4");
  replacement->n = 7;
  replacement->SetTerminal(GameOutcome::kWhiteWon, 3.0f, TerminalKind::kEndOfGame);
  replacement->TakeEdges(EdgeArray::FromMoves(Moves("a2a3 b2b3 c2c3 d2d3 e2e3 f2f3")));
  for (EdgeCursor c(replacement); !c.AtEnd(); c.Next()) {
    c.GetOrSpawnNode(replacement)->n = c.position() < 4 ? 2 : 0;
  }
  other.PlayMove(Move::FromUciLiteral("d2d4"));
  EXPECT_EQ(other.head(), replacement);
  EXPECT_FALSE(replacement->IsTerminal());
  EXPECT_EQ(replacement->n, 9u);
}

TEST(NodeTree, BadInputLeavesTheTreeAsItWas) {
  NodeTree tree;
  tree.SetPosition(kStart, Moves("e2e4 e7e5"));
  Grow(tree);
  Node* const head = tree.head();
  Node* const begin = tree.game_begin();
  const uint64_t digest = tree.history().Last().Digest();

  struct Case {
    const char* fen;
    const char* moves;
    const char* message;
  };
  const Case cases[] = {
      {kStart, "e2e4 e7e5 e2e5", "Illegal move: e2e5"},
      {kStart, "e2e5", "Illegal move: e2e5"},
      // Black's moves are named in the absolute frame.
      {kStart, "e2e4 e7e6 d2d4 e6e4", "Illegal move: e6e4"},
      {kStart, "e2e4 e7e5 a1a1", "Illegal move: a1a1"},
      {kStart, "e2e4 e7e5 g1f3 b8c6 e1g1", "Illegal move: e1g1"},
      {kStart, "e2e4 e7e5 e7e8q", "Illegal move: e7e8q"},
      // A different game whose third move is illegal must not drop the tree either.
      {"8/8/8/4k3/8/8/3QK3/8 w - - 0 40", "d2d3 e5e6 d3d3", "Illegal move: d3d3"},
      {"8/8/8/4k3/8/8/3QK3/8 w - - 0 40", "e1e2", "Illegal move: e1e2"},
  };
  for (const Case& c : cases) {
    try {
      tree.SetPosition(c.fen, Moves(c.moves));
      ADD_FAILURE() << "no exception for " << c.moves;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(tree.head(), head);
    EXPECT_EQ(tree.game_begin(), begin);
    EXPECT_EQ(tree.history().Length(), 3u);
    EXPECT_EQ(tree.history().Last().Digest(), digest);
    EXPECT_EQ(head->n, 30u);
    EXPECT_EQ(CountChildren(head), 29);
  }
  EXPECT_THROW(tree.SetPosition("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR x KQkq - 0 1", {}),
               Exception);
  EXPECT_THROW(tree.PlayMove(Move::FromUciLiteral("e1e3")), Exception);
  EXPECT_EQ(tree.head(), head);
  EXPECT_EQ(CountChildren(head), 29);
  EXPECT_TRUE(tree.SetPosition(kStart, Moves("e2e4 e7e5")));
}

TEST(NodeTree, ClearHeadSubtreeKeepsPlaceAndSiblings) {
  NodeTree tree;
  tree.SetPosition(kStart, Moves("e2e4"));
  Grow(tree);
  Node* head = tree.head();
  head->sibling = MakeNode(head->parent, 9);  // never the case in play; kept all the same
  head->wl = 0.5f;
  head->n_in_flight = 3;
  head->best_child_cache = head->child.get();
  head->SetTerminal(GameOutcome::kDraw, 1.0f, TerminalKind::kTablebase);
  Node* const parent = head->parent;
  const uint16_t index = head->index;
  tree.ClearHeadSubtree();
  EXPECT_EQ(tree.head(), head);
  EXPECT_EQ(head->parent, parent);
  EXPECT_EQ(head->index, index);
  EXPECT_EQ(head->sibling->index, 9);
  EXPECT_EQ(head->child, nullptr);
  EXPECT_EQ(head->edges, nullptr);
  EXPECT_EQ(head->num_edges, 0);
  EXPECT_EQ(head->best_child_cache, nullptr);
  EXPECT_EQ(head->n, 0u);
  EXPECT_EQ(head->n_in_flight, 0);
  EXPECT_EQ(head->wl, 0.0f);
  EXPECT_EQ(head->d, 0.0f);
  EXPECT_EQ(head->flags, Node::kFreshFlags);
  head->sibling.reset();

  tree.ReleaseAll();
  EXPECT_EQ(tree.head(), nullptr);
  EXPECT_EQ(tree.game_begin(), nullptr);
  EXPECT_FALSE(tree.SetPosition(kStart, {}));
}

// The old head is freed while SetPosition still runs and a node spawned later in the same call
// can take its address: the continuation test must not compare with that freed address.
TEST(NodeTreeDeathTest, FreedOldHeadAddressIsNoContinuation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Once stopped, the reclaimer frees on the releasing thread, and the allocator hands
        // the freed block straight to the next node of the same size.
        SubtreeReclaimer::Instance().Stop();
        NodeTree tree;
        tree.SetPosition(kStart, Moves("e2e4"));
        const bool continued = tree.SetPosition(kStart, Moves("d2d4"));
        std::exit(continued ? 1 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// A new game frees the whole old tree, and the new game-begin node can take the old head's
// address: that is no continuation either.
TEST(NodeTreeDeathTest, NewGameReusingTheOldHeadAddressIsNoContinuation) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* old_moves;
    const char* new_fen;
    const char* new_moves;
  };
  const Case cases[] = {
      {"", "4k3/8/8/8/8/8/8/4K2R w K - 0 1", ""},
      {"e2e4", "4k3/8/8/8/8/8/8/4K2R w K - 0 1", "e1g1"},
      // The same board with another fifty-move count.
      {"", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 5 1", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          SubtreeReclaimer::Instance().Stop();
          NodeTree tree;
          tree.SetPosition(kStart, Moves(c.old_moves));
          const bool continued = tree.SetPosition(c.new_fen, Moves(c.new_moves));
          std::exit(continued ? 1 : 0);
        },
        testing::ExitedWithCode(0), "")
        << c.old_moves << " / " << c.new_fen;
  }
}

}  // namespace
}  // namespace tamrik
