// Time managers: the interface, its options, the factory and the wrapper that adds the limits
// of the request to the clock stopper of the chosen manager.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "chess/uciloop/uciloop.h"
#include "mcts/node_tree.h"
#include "mcts/stoppers/stoppers.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace tamrik {

// What a time manager needs of the tree that the search will run on.
struct TreeSummary {
  int game_ply = 0;            // of the last position of the tree's history
  bool black_to_move = false;  // at that position
  int64_t head_visits = 0;     // `n` of the tree's head: the visits already there
};

TreeSummary SummarizeTree(const NodeTree& tree);

// Lives for one game and turns every "go" into the stopper of its search.
class TimeManager {
 public:
  virtual ~TimeManager() = default;
  // Null when the manager sets no limit for this request. `tree` is the one the search will
  // run on, set to the position to move in.
  std::unique_ptr<SearchStopper> CreateStopper(const GoRequest& request, const NodeTree& tree) {
    return CreateStopper(request, SummarizeTree(tree));
  }
  virtual std::unique_ptr<SearchStopper> CreateStopper(const GoRequest& request,
                                                       const TreeSummary& tree) = 0;
};

// The clock stopper of its child first, then the stoppers of the request's own limits.
class CommonTimeManager : public TimeManager {
 public:
  // `options` are the engine's values, read at every request; they outlive the manager.
  CommonTimeManager(std::unique_ptr<TimeManager> child, const OptionsDict& options,
                    int64_t move_overhead_ms);
  using TimeManager::CreateStopper;
  std::unique_ptr<SearchStopper> CreateStopper(const GoRequest& request,
                                               const TreeSummary& tree) override;

 private:
  const std::unique_ptr<TimeManager> child_;
  const OptionsDict& options_;
  const int64_t move_overhead_ms_;
};

extern const OptionDescriptor kMoveOverheadOption;
extern const OptionDescriptor kTimeManagerOption;

// The stopper options, then (unless for self-play) "move-overhead" and "time-manager".
void AddTimeManagerOptions(bool self_play, OptionsParser& parser);

// A manager built from "time-manager" and "move-overhead"; throws on a bad text or parameter.
std::unique_ptr<TimeManager> BuildTimeManager(const OptionsDict& options);

// The expected number of moves (not plies) still to be played after `game_ply`.
float EstimateMovesLeft(int game_ply, float midpoint, float steepness);

// The own clock of the side to move, as the managers read it from a request.
struct OwnClock {
  int64_t time_ms;
  int64_t increment_ms;  // 0 when not given or not positive
};
std::optional<OwnClock> OwnClockOf(const GoRequest& request, bool black_to_move);

// Reads a float parameter of a manager and throws, naming it, unless it is finite and, when
// asked, above 0 (divisors and exponents) or below 1 (shares whose complement is a divisor).
enum class ParameterBound { kFinite, kPositive, kBelowOne, kPositiveBelowOne };
float ReadTimeParameter(const OptionsDict& parameters, const std::string& name, float fallback,
                        ParameterBound bound);

}  // namespace tamrik
