/*
 * Builds the time manager named in the options and turns each "go" request into one chain of
 * stoppers. BuildTimeManager parses the option text, picks a child manager, checks that its
 * parameters were all consumed and wraps it. The wrapper's CreateStopper then puts the child's
 * clock stopper ahead of the request's own limits. EstimateMovesLeft, OwnClockOf and
 * ReadTimeParameter keep no state and serve as helpers for the managers.
 */
#include "mcts/stoppers/timemgr.h"

#include <cmath>

#include "mcts/stoppers/legacy.h"
#include "mcts/stoppers/smooth.h"
#include "utils/exception.h"

namespace tamrik {

const OptionDescriptor kMoveOverheadOption{
    "move-overhead", "MoveOverheadMs",
    "Amount of time, in milliseconds, that the engine subtracts from it's total available time "
    "(to compensate for slow connection, interprocess communication, etc)."};
const OptionDescriptor kTimeManagerOption{"time-manager", "TimeManager",
                                          "Name and config of atime manager."};

void AddTimeManagerOptions(bool self_play, OptionsParser& parser) {
  AddStopperOptions(self_play, parser);
  if (self_play) return;
  parser.AddOption<IntOption>(kMoveOverheadOption, 0, 100000000) = 200;
  parser.AddOption<StringOption>(kTimeManagerOption) = "legacy";
}

TreeSummary SummarizeTree(const NodeTree& tree) {
  // A tree without a head counts as having no visits; ply and side still come from its history.
  const Node* head = tree.head();
  return TreeSummary{tree.history().Last().game_ply, tree.IsBlackToMove(),
                     head ? static_cast<int64_t>(head->n) : 0};
}

CommonTimeManager::CommonTimeManager(std::unique_ptr<TimeManager> child, const OptionsDict& options,
                                     int64_t move_overhead_ms)
    : child_(std::move(child)), options_(options), move_overhead_ms_(move_overhead_ms) {}

std::unique_ptr<SearchStopper> CommonTimeManager::CreateStopper(const GoRequest& request,
                                                                const TreeSummary& tree) {
  auto chain = MakeChainedSearchStopper();
  // The child goes in first, so its message is the one logged when the clock and a node limit are
  // reached together. For a held search it returns null and only the request's limits act.
  if (child_) chain->Append(child_->CreateStopper(request, tree));
  AddGoLimitStoppers(chain.get(), options_, request, move_overhead_ms_);
  return chain;
}

std::unique_ptr<TimeManager> BuildTimeManager(const OptionsDict& options) {
  const int64_t move_overhead_ms = options.Read<int>(kMoveOverheadOption);
  OptionsDict parsed;
  parsed.MergeFromText(options.Read<std::string>(kTimeManagerOption));
  const std::vector<std::string> names = parsed.SubdictionaryNames();
  if (names.size() != 1) {
    throw Exception("Exactly one time manager should be specified, " +
                    std::to_string(names.size()) + " specified instead.");
  }
  std::unique_ptr<TimeManager> child;
  if (names[0] == "legacy") {
    child =
        std::make_unique<LegacyTimeManager>(move_overhead_ms, parsed.FindSubdictionary("legacy"));
  } else if (names[0] == "smooth-experimental") {
    child = std::make_unique<SmoothTimeManager>(move_overhead_ms,
                                                parsed.FindSubdictionary("smooth-experimental"));
  } else {
    throw Exception("Unknown time manager: [" + names[0] + "]");
  }
  // Must come after the child's constructor, since reading a parameter is what marks it as known.
  // A name still unread, such as "steepnes", makes this throw.
  parsed.VerifyAllRead("");
  return std::make_unique<CommonTimeManager>(std::move(child), options, move_overhead_ms);
}

float EstimateMovesLeft(int game_ply, float midpoint, float steepness) {
  // At least the move to be made. At most a number beyond any game yet small enough that
  // (moves − 1) × increment stays finite: with so many moves left a move is budgeted about its
  // increment. Neither bound touches the values of sensible parameters.
  constexpr float kMinMovesLeft = 1.0f;
  constexpr float kMaxMovesLeft = 1e6f;
  const float move = static_cast<float>(game_ply) * 0.5f;
  // The formula is midpoint × (1 + 2 × (move / midpoint)^steepness)^(1 / steepness) − move, so
  // midpoint and steepness must be above 0. With 51.5 and 7, ply 40 is move 20 and gives about
  // 31.52.
  const float power = std::pow(move / midpoint, steepness);
  // Far past the midpoint the formula tends to move × (2^(1/steepness) − 1); the direct form
  // would overflow there.
  const float moves = std::isfinite(power)
                          ? midpoint * std::pow(1.0f + 2.0f * power, 1.0f / steepness) - move
                          : move * (std::pow(2.0f, 1.0f / steepness) - 1.0f);
  // Written as a negation so that NaN also ends as one move; infinity fails the comparison below
  // and becomes the maximum.
  if (!(moves > kMinMovesLeft)) return kMinMovesLeft;
  return moves < kMaxMovesLeft ? moves : kMaxMovesLeft;
}

std::optional<OwnClock> OwnClockOf(const GoRequest& request, bool black_to_move) {
  const std::optional<int64_t>& time = black_to_move ? request.btime : request.wtime;
  if (!time) return std::nullopt;
  const std::optional<int64_t>& increment = black_to_move ? request.binc : request.winc;
  // The time is passed on as given, even at 0 or below; only the increment is raised to 0.
  return OwnClock{*time, increment && *increment > 0 ? *increment : 0};
}

float ReadTimeParameter(const OptionsDict& parameters, const std::string& name, float fallback,
                        ParameterBound bound) {
  // Only a float literal is seen here: "steepness=7" leaves the fallback in place, and
  // BuildTimeManager reports the unread integer.
  const float value = parameters.ReadOr<float>(name, fallback);
  const bool positive =
      bound == ParameterBound::kPositive || bound == ParameterBound::kPositiveBelowOne;
  const bool below_one =
      bound == ParameterBound::kBelowOne || bound == ParameterBound::kPositiveBelowOne;
  if (!std::isfinite(value)) {
    throw Exception("Time manager parameter " + name + " must be a finite number.");
  }
  if (positive && !(value > 0.0f)) {
    throw Exception("Time manager parameter " + name + " must be greater than 0.");
  }
  if (below_one && !(value < 1.0f)) {
    throw Exception("Time manager parameter " + name + " must be less than 1.");
  }
  return value;
}

}  // namespace tamrik
