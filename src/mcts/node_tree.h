// The search tree of one game: the played line from the first position, and the head's subtree.
#pragma once

#include <memory>
#include <string_view>

#include "chess/move_vector.h"
#include "chess/position.h"
#include "mcts/node.h"

namespace tamrik {

// Changed only while no search runs on it; a search reads it under its own locks.
class NodeTree {
 public:
  NodeTree() = default;
  NodeTree(const NodeTree&) = delete;
  NodeTree& operator=(const NodeTree&) = delete;
  // ReleaseAll().
  ~NodeTree();

  // Sets the tree to the FEN position followed by the moves (absolute frame, as in UCI texts)
  // and returns true when the new position is the old head or lies after it in the same game.
  // The head's subtree is kept only then. A bad FEN or an illegal move raises Exception before
  // anything changes.
  bool SetPosition(std::string_view fen, const MoveVector& moves);
  // Moves the head one ply forward by a move in the absolute frame; castling may be written as
  // king to its destination or as king takes rook. An illegal move raises Exception
  // "Illegal move: <move>" and changes nothing.
  void PlayMove(Move move);
  // Releases the head's children and makes it a fresh node in its place in the tree.
  void ClearHeadSubtree();
  // Releases the whole tree; head and game-begin become null.
  void ReleaseAll();

  // The node of the current position, the search root; null before the first SetPosition.
  Node* head() const { return head_; }
  // The node of the game's first position; it owns the whole tree.
  Node* game_begin() const { return game_begin_.get(); }
  // The positions from the first one to the head's, oldest first.
  const GameHistory& history() const { return history_; }
  // The head position's side to move.
  bool IsBlackToMove() const { return history_.Last().mover.black_to_move; }

 private:
  // Plays a move already in the mover's frame and checked; true when the head's child for it
  // existed before.
  bool PlayCheckedMove(Move mover_move);

  // Not owning: somewhere in the tree under game_begin_.
  Node* head_ = nullptr;
  std::unique_ptr<Node> game_begin_;
  GameHistory history_;
};

// The move in the mover's frame of `board`, castling converted to king takes rook, when it is
// legal there; else Exception "Illegal move: " with the move's absolute UCI text.
Move LegalMoverMove(const Board& board, Move absolute_move);

}  // namespace tamrik
