// Test helpers for searches: a fixture with the random backend, a responder that records what
// the search sends, and the checker of the tree's invariants.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "chess/uciloop/responder.h"
#include "mcts/node_tree.h"
#include "mcts/search.h"
#include "mcts/search_settings.h"
#include "mcts/stoppers/stoppers.h"
#include "neural/cache.h"
#include "neural/factory.h"
#include "neural/network.h"
#include "testlib/forwarding_computation.h"
#include "utils/deadline_testing.h"
#include "utils/optionsparser.h"
#include "utils/strings.h"

namespace tamrik {

// The internals that tests of the worker's steps look at.
struct SearchTestAccess {
  // Takes tree_lock_ itself, so the caller must not already hold it. The same goes for the other
  // accessors here that lock.
  static void UndoPendingCollisions(Search& search) {
    std::unique_lock lock(search.tree_lock_);
    search.UndoPendingCollisions();
  }
  static ChildView CurrentBest(Search& search) { return search.current_best_; }
  static void SetCurrentBest(Search& search, ChildView best) {
    std::unique_lock lock(search.tree_lock_);
    search.current_best_ = best;
  }
  static int32_t TbHits(const Search& search) { return search.tb_hits_.load(); }
  static std::vector<std::string> RootMoveStatLines(Search& search) {
    // tree_lock_ comes before counters_mutex_, here and in ReportInfo. Keep one order for both,
    // since two threads taking them in opposite orders could deadlock.
    std::unique_lock tree(search.tree_lock_);
    std::lock_guard counters(search.counters_mutex_);
    return search.MoveStatLines(search.root_);
  }
  static void ReportInfo(Search& search) {
    std::unique_lock tree(search.tree_lock_);
    std::lock_guard counters(search.counters_mutex_);
    search.ReportInfo();
  }
};

// What a search sent, safe to read while it runs.
class Recorder {
 public:
  // The callbacks capture this, so the Recorder must outlive every search that holds one of its
  // responders. Responders made by the same Recorder append to the same lists, so answers of
  // successive searches add up.
  std::unique_ptr<UciResponder> MakeResponder() {
    return std::make_unique<CallbackUciResponder>(
        [this](const BestMoveInfo& info) {
          std::lock_guard lock(mutex_);
          best_moves_.push_back(info);
          changed_.notify_all();
        },
        [this](const std::vector<ThinkingInfo>& infos) {
          std::lock_guard lock(mutex_);
          for (const ThinkingInfo& info : infos) thinking_.push_back(info);
          changed_.notify_all();
        });
  }
  // Returns a copy made under the lock, so the caller can walk it while the search goes on
  // appending.
  std::vector<BestMoveInfo> BestMoves() const {
    std::lock_guard lock(mutex_);
    return best_moves_;
  }
  std::vector<ThinkingInfo> Thinking() const {
    std::lock_guard lock(mutex_);
    return thinking_;
  }
  // True when a best move arrived within the time.
  bool WaitForBestMove(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first wait, so an answer that is already recorded returns
    // true at once, even one from an earlier search on the same Recorder.
    return changed_.wait_for(lock, timeout, [this] { return !best_moves_.empty(); });
  }
  bool WaitForInfoString(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Both kinds of message signal the same condition variable, so each wakeup scans the whole
    // list again. The text must match an info string in full, not just part of it.
    return changed_.wait_for(lock, timeout, [&] {
      for (const ThinkingInfo& info : thinking_) {
        if (info.info_string == text) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BestMoveInfo> best_moves_;
  std::vector<ThinkingInfo> thinking_;
};

// The framework builds a new fixture for each test, but loops inside one test share the tree,
// cache and options. Such loops must reset what an earlier round would otherwise carry over.
class SearchTest : public ::testing::Test {
 protected:
  SearchTest() {
    SearchSettings::RegisterOptions(parser_);
    network_ = BackendRegistry::Instance().Make("random", std::nullopt, OptionsDict());
    tree_.SetPosition(kInitialFen, {});
  }

  OptionsDict& options() { return parser_.MutableValuesFor(""); }

  void SetPosition(const std::string& fen, const std::string& moves = "") {
    MoveVector list;
    for (const std::string& text : SplitWords(moves)) list.push_back(Move::FromUciLiteral(text));
    tree_.SetPosition(fen, list);
  }

  // The search works on the fixture's own tree, network, cache and recorder, so it must be gone
  // before the fixture is. A test that counts the answers of one search alone gives that search
  // its own Recorder instead.
  std::unique_ptr<Search> MakeSearch(std::unique_ptr<SearchStopper> stopper, bool infinite = false,
                                     const MoveVector& searchmoves = {}) {
    return std::make_unique<Search>(tree_, network_.get(), recorder_.MakeResponder(), searchmoves,
                                    Search::Clock::now(), std::move(stopper), infinite,
                                    parser_.ValuesFor(""), &cache_, nullptr);
  }

  OptionsParser parser_;
  std::unique_ptr<Network> network_;
  NNCache cache_{100000};
  NodeTree tree_;
  Recorder recorder_;
};

// Walks the subtree below `root` without recursion and checks what every finished search
// leaves behind: nothing in flight, sorted and linked child lists, visit counts that add up,
// priors that sum to one, values in range and exact terminal values.
inline ::testing::AssertionResult TreeInvariantsHold(const Node* root) {
  // No lock is taken, so call this only when no worker is changing the tree, as after JoinThreads.
  std::vector<const Node*> stack{root};
  size_t checked = 0;
  while (!stack.empty()) {
    const Node* node = stack.back();
    stack.pop_back();
    // The root is number 1. The child pushed last is popped first, so the numbers in failure
    // messages run through the last child's subtree before those of its earlier siblings.
    ++checked;
    std::ostringstream where;
    where << "node at depth-first position " << checked << " (n " << node->n << ")";
    if (node->n_in_flight != 0) {
      return ::testing::AssertionFailure() << where.str() << ": n_in_flight " << node->n_in_flight;
    }
    uint64_t child_visits = 0;
    float visited_policy = 0.0f;
    // Starting at -1 lets index 0 pass. Indexes must rise strictly but may skip edges that have no
    // node: 0, 2, 5 passes, while 0, 2, 2 fails at the repeat. The bound by num_edges also keeps
    // the read of edges below in range.
    int last_index = -1;
    for (const Node* c = node->child.get(); c; c = c->sibling.get()) {
      if (c->parent != node || c->index <= last_index || c->index >= node->num_edges) {
        return ::testing::AssertionFailure() << where.str() << ": child list out of order";
      }
      last_index = c->index;
      child_visits += c->n;
      if (c->n > 0) visited_policy += node->edges[c->index].Prior();
      stack.push_back(c);
    }
    // An unvisited node has no values to check yet. Its in-flight count and child list were
    // checked above, and its children are already on the stack.
    if (node->n == 0) continue;
    // Written as a negated range test so that NaN fails too, since every comparison with NaN is
    // false. The small slack allows for float rounding.
    if (!(node->wl >= -1.0001f && node->wl <= 1.0001f && node->d >= -0.0001f &&
          node->d <= 1.0001f && std::isfinite(node->m))) {
      return ::testing::AssertionFailure()
             << where.str() << ": values out of range: wl " << node->wl << " d " << node->d;
    }
    if (node->IsTerminal()) {
      // No slack here: a draw is exactly wl 0 with d 1, a decided game exactly wl 1 or -1 with d
      // 0.
      const bool exact =
          (node->wl == 0.0f && node->d == 1.0f) || (std::abs(node->wl) == 1.0f && node->d == 0.0f);
      if (!exact || node->lower_bound() != node->upper_bound()) {
        return ::testing::AssertionFailure() << where.str() << ": inexact terminal";
      }
      // Terminals skip the sums below. One visited five times without children has n 5, which the
      // visit count rule would reject.
      continue;
    }
    if (node->num_edges == 0) {
      return ::testing::AssertionFailure() << where.str() << ": visited but never expanded";
    }
    // The extra one is the visit that expanded the node itself; each later one went through a
    // child. Children with 3 and 2 visits need n 6 here.
    if (node->n != child_visits + 1) {
      return ::testing::AssertionFailure()
             << where.str() << ": " << child_visits << " visits below it";
    }
    float priors = 0.0f;
    // Sums over all edges, including moves that have no child node yet.
    for (uint16_t i = 0; i < node->num_edges; ++i) priors += node->edges[i].Prior();
    if (std::abs(priors - 1.0f) > 0.01f) {
      return ::testing::AssertionFailure() << where.str() << ": priors sum to " << priors;
    }
    // Compares the stored running sum with one rebuilt from the children that have visits. Visited
    // priors of 0.30 and 0.20 need a stored 0.50, give or take 0.001.
    if (std::abs(visited_policy - node->visited_policy) > 1e-3f) {
      return ::testing::AssertionFailure() << where.str() << ": visited policy "
                                           << node->visited_policy << " for " << visited_policy;
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tamrik
