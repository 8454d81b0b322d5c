#include "mcts/node_tree.h"

#include <algorithm>
#include <string>

#include "mcts/subtree_reclaimer.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

constexpr Square kE1 = 4;

bool IsCastlingPair(Square a, Square b) {
  constexpr Square kA1 = 0, kC1 = 2, kG1 = 6, kH1 = 7;
  return (a == kA1 && b == kC1) || (a == kC1 && b == kA1) || (a == kG1 && b == kH1) ||
         (a == kH1 && b == kG1);
}

// The same move, or the same castling written once as king to its destination and once as king
// takes rook.
bool MovesMatch(Move edge_move, Move move, const Board& board) {
  if (edge_move == move) return true;
  return edge_move.from() == move.from() && move.from() == kE1 && board.own_king == kE1 &&
         IsCastlingPair(edge_move.to(), move.to());
}

}  // namespace

Move LegalMoverMove(const Board& board, Move absolute_move) {
  const Move move = board.ToKingTakesRook(Move::FlipIf(absolute_move, board.black_to_move));
  const MoveVector legal = board.EnumerateLegalMoves();
  if (std::find(legal.begin(), legal.end(), move) == legal.end()) {
    throw Exception("Illegal move: " + absolute_move.ToUci());
  }
  return move;
}

NodeTree::~NodeTree() { ReleaseAll(); }

bool NodeTree::SetPosition(std::string_view fen, const MoveVector& moves) {
  Board board;
  int rule50 = 0;
  int move_number = 1;
  board.ParseFen(fen, &rule50, &move_number);
  // A move number below 1 would give a negative game ply.
  move_number = std::max(move_number, 1);
  const int ply = 2 * move_number - (board.black_to_move ? 1 : 2);

  // The whole list is checked before the tree changes.
  const Position first = Position::FromBoard(board, rule50, ply);
  MoveVector mover_moves;
  Position position = first;
  for (const Move move : moves) {
    const Move mover_move = LegalMoverMove(position.mover, move);
    mover_moves.push_back(mover_move);
    position = Position::FromParent(position, mover_move);
  }

  if (game_begin_ &&
      (history_.At(0).mover != board || history_.At(0).plies_since_reset != rule50)) {
    ReleaseAll();
  }
  if (!game_begin_) game_begin_ = MakeNode(nullptr, 0);
  history_.Reset(first);

  // The old head is compared only with nodes that existed before this call, reached along
  // links from the game-begin node: those are alive, so equal addresses mean the same node.
  // A node spawned here may reuse the address of a freed old head.
  const Node* const old_head = head_;
  head_ = game_begin_.get();
  bool reached = old_head == head_;
  bool on_old_nodes = old_head != nullptr;
  for (const Move mover_move : mover_moves) {
    on_old_nodes = PlayCheckedMove(mover_move) && on_old_nodes;
    if (on_old_nodes && head_ == old_head) reached = true;
  }
  if (!reached) ClearHeadSubtree();
  return reached;
}

void NodeTree::PlayMove(Move move) { PlayCheckedMove(LegalMoverMove(history_.Last().mover, move)); }

bool NodeTree::PlayCheckedMove(Move mover_move) {
  const Board& board = history_.Last().mover;
  Node* next = nullptr;
  bool existed = false;
  for (EdgeCursor cursor(head_); !cursor.AtEnd(); cursor.Next()) {
    if (!MovesMatch(cursor.edge()->move, mover_move, board)) continue;
    existed = cursor.node() != nullptr;
    next = cursor.GetOrSpawnNode(head_);
    if (next->IsTerminal()) next->ClearTerminal();
    break;
  }
  head_->KeepOnlyChild(next);
  if (!next) next = head_->CreateOnlyChild(mover_move);
  head_ = next;
  history_.Push(mover_move);
  return existed;
}

void NodeTree::ClearHeadSubtree() {
  if (!head_) return;
  // Field by field rather than by assignment from a fresh node, which would drop the siblings.
  head_->ReleaseChildren();
  head_->edges.reset();
  head_->num_edges = 0;
  head_->best_child_cache = nullptr;
  head_->wl = 0.0f;
  head_->d = 0.0f;
  head_->m = 0.0f;
  head_->visited_policy = 0.0f;
  head_->n = 0;
  head_->n_in_flight = 0;
  head_->best_child_cache_in_flight_limit = 0;
  head_->flags = Node::kFreshFlags;
}

void NodeTree::ReleaseAll() {
  SubtreeReclaimer::Instance().Enqueue(std::move(game_begin_));
  head_ = nullptr;
}

}  // namespace tamrik
