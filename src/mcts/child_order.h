// The one ordering of a node's children used for the final move, the running best child and
// the principal variations.
#pragma once

#include "mcts/node.h"

namespace tamrik {

// 4 a win by the rules, 3 a tablebase win, 2 everything undecided or drawn, 1 a tablebase loss,
// 0 a loss by the rules. A child without visits is undecided.
inline int ChildClass(const ChildView& child) {
  if (!child.HasVisits()) return 2;
  const Node* node = child.node();
  const TerminalKind kind = node->terminal_kind();
  if (kind == TerminalKind::kNone || node->wl == 0.0f) return 2;
  const bool won = node->wl > 0.0f;
  if (kind == TerminalKind::kEndOfGame) return won ? 4 : 0;
  return won ? 3 : 1;
}

// True when `a` is to be listed before `b`, with draw score s for the chooser. Not a strict weak
// order between terminal draws and other children, so it is never handed to std::sort: callers
// pick the best by a scan that replaces only on strictly better.
inline bool BetterChildFirst(const ChildView& a, const ChildView& b, float s) {
  const int class_a = ChildClass(a);
  const int class_b = ChildClass(b);
  if (class_a != class_b) return class_a > class_b;
  // Lost: the longer loss first; won: the shorter win first.
  if (class_a < 2) return a.M(0.0f) > b.M(0.0f);
  if (class_a > 2) return a.M(0.0f) < b.M(0.0f);
  if (a.IsTerminal() && b.IsTerminal()) {
    const bool tb_a = a.IsTablebaseResult();
    const bool tb_b = b.IsTablebaseResult();
    if (tb_a != tb_b) return tb_b;
    return a.M(0.0f) < b.M(0.0f);
  }
  if (a.Visits() != b.Visits()) return a.Visits() > b.Visits();
  const float value_a = a.Value(0.0f, s, false);
  const float value_b = b.Value(0.0f, s, false);
  if (value_a != value_b) return value_a > value_b;
  return a.Prior() > b.Prior();
}

}  // namespace tamrik
