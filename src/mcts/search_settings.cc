/*
 * Names the options of the search, gives them their ranges and defaults, and turns a parsed option
 * set into one settings object. Each descriptor serves twice: RegisterOptions binds it to a type,
 * a range and a default, and the SearchSettings constructor reads the value back through the same
 * descriptor. The constructor also settles what depends on several options, such as root values
 * that fall back to the general ones, and converts draw scores from hundredths to fractions. It
 * ends with the one check that a range on a single option cannot make, and throws when the draw
 * scores together are too large.
 */
#include "mcts/search_settings.h"

#include <algorithm>
#include <cmath>

#include "utils/exception.h"

namespace tamrik {

// The size also sets the scale for max-out-of-order-evals-factor: the constructor multiplies the
// two, so raising the batch size raises the number of out-of-order evaluations as well.
const OptionDescriptor SearchSettings::kMinibatchSizeOption{
    "minibatch-size", "MinibatchSize",
    "How many positions the engine tries to batch together for parallel NN computation. Larger "
    "batches may reduce strength a bit, especially with a small number of playouts."};
const OptionDescriptor SearchSettings::kMaxPrefetchOption{
    "max-prefetch", "MaxPrefetch",
    "When the engine cannot gather a large enough batch for immediate use, try to prefetch up to X "
    "positions which are likely to be useful soon, and put them into cache."};
const OptionDescriptor SearchSettings::kLogitQOption{
    "logit-q", "LogitQ",
    "Apply logit to Q when determining Q+U best child. This makes the U term less dominant when Q "
    "is near -1 or +1."};
const OptionDescriptor SearchSettings::kCpuctOption{
    "cpuct", "CPuct",
    "cpuct_init constant from \"UCT search\" algorithm. Higher values promote more "
    "exploration/wider search, lower values promote more confidence/deeper search."};
// Read only while root-has-own-cpuct-params is on, which is its default. Setting CPuct alone to
// 3.0 therefore leaves the root at 2.147; to change the whole tree, set both or turn the switch
// off.
const OptionDescriptor SearchSettings::kCpuctAtRootOption{
    "cpuct-at-root", "CPuctAtRoot",
    "cpuct_init constant from \"UCT search\" algorithm, for root node."};
const OptionDescriptor SearchSettings::kCpuctBaseOption{
    "cpuct-base", "CPuctBase",
    "cpuct_base constant from \"UCT search\" algorithm. Lower value means higher growth of Cpuct "
    "as number of node visits grows."};
const OptionDescriptor SearchSettings::kCpuctBaseAtRootOption{
    "cpuct-base-at-root", "CPuctBaseAtRoot",
    "cpuct_base constant from \"UCT search\" algorithm, for root node."};
const OptionDescriptor SearchSettings::kCpuctFactorOption{
    "cpuct-factor", "CPuctFactor", "Multiplier for the cpuct growth formula."};
const OptionDescriptor SearchSettings::kCpuctFactorAtRootOption{
    "cpuct-factor-at-root", "CPuctFactorAtRoot",
    "Multiplier for the cpuct growth formula at root."};
// The switch covers three values together: cpuct, its base and its factor. When it is off, the
// constructor reads the general option in place of each AtRoot one, and whatever was set for the
// AtRoot options is ignored.
const OptionDescriptor SearchSettings::kRootHasOwnCpuctParamsOption{
    "root-has-own-cpuct-params", "RootHasOwnCpuctParams",
    "If enabled, cpuct parameters for root node are taken from *AtRoot parameters. Otherwise, they "
    "are the same as for the rest of nodes. Temporary flag for transition to a new version."};
// This and the temp options after it feed the choice of the final move, not the descent through
// the tree. Where the resulting temperature is 0, Search takes the top child, and drawing the
// final move again cannot give another one.
const OptionDescriptor SearchSettings::kTemperatureOption{
    "temperature", "Temperature",
    "Tau value from softmax formula for the first move. If equal to 0, the engine picks the best "
    "move to make. Larger values increase randomness while making the move."};
const OptionDescriptor SearchSettings::kTempDecayMovesOption{
    "tempdecay-moves", "TempDecayMoves",
    "Reduce temperature for every move after the first move, decreasing linearly over this number "
    "of moves from initial temperature to 0. A value of 0 disables tempdecay."};
const OptionDescriptor SearchSettings::kTempDecayDelayMovesOption{
    "tempdecay-delay-moves", "TempDecayDelayMoves",
    "Delay the linear decrease of temperature by this number of moves, decreasing linearly from "
    "initial temperature to 0. A value of 0 starts tempdecay after the first move."};
const OptionDescriptor SearchSettings::kTempCutoffMoveOption{
    "temp-cutoff-move", "TempCutoffMove",
    "Move number, starting from which endgame temperature is used rather than initial temperature. "
    "Setting it to 0 disables cutoff."};
const OptionDescriptor SearchSettings::kTempEndgameOption{
    "temp-endgame", "TempEndgame",
    "Temperature used during endgame (starting from cutoff move). Endgame temperature doesn't "
    "decay."};
// The constructor passes this on in the units given here, without the division by 100 that the
// draw scores get.
const OptionDescriptor SearchSettings::kTempValueCutoffOption{
    "temp-value-cutoff", "TempValueCutoff",
    "When move is selected using temperature, bad moves (with win probability less than X than the "
    "best move) are not considered at all."};
const OptionDescriptor SearchSettings::kTempVisitOffsetOption{
    "temp-visit-offset", "TempVisitOffset",
    "Adjusts visits by this value when picking a move with a temperature. If a negative offset "
    "reduces visits for a particular move below zero, that move is not picked. If no moves can be "
    "picked, no temperature is used."};
// With the registered default of 0 the noise has no weight in the priors, so noise-alpha matters
// only once this is raised.
const OptionDescriptor SearchSettings::kNoiseEpsilonOption{
    "noise-epsilon", "DirichletNoiseEpsilon",
    "Amount of Dirichlet noise to combine with root priors. This allows the engine to discover new "
    "ideas during training by exploring moves which are known to be bad. Not normally used during "
    "play."};
const OptionDescriptor SearchSettings::kNoiseAlphaOption{
    "noise-alpha", "DirichletNoiseAlpha",
    "Alpha of Dirichlet noise to control the sharpness of move probabilities. Larger values result "
    "in flatter / more evenly distributed values."};
const OptionDescriptor SearchSettings::kVerboseMoveStatsOption{
    "verbose-move-stats", "VerboseMoveStats",
    "Display Q, V, N, U and P values of every move candidate after each move.", 'v'};
const OptionDescriptor SearchSettings::kLogLiveStatsOption{
    "log-live-stats", "LogLiveStats", "Do VerboseMoveStats on every info update."};
const OptionDescriptor SearchSettings::kFpuStrategyOption{
    "fpu-strategy", "FpuStrategy",
    "How is an eval of unvisited node determined. \"First Play Urgency\" changes search behavior "
    "to visit unvisited nodes earlier or later by using a placeholder eval before checking the "
    "network. The value specified with --fpu-value results in \"reduction\" subtracting that value "
    "from the parent eval while \"absolute\" directly uses that value."};
// What the number means depends on the strategy. As the help of fpu-strategy describes it, a
// parent eval of 0.2 and the default 0.443 give an unvisited child 0.2 - 0.443 = -0.243 under
// "reduction", but 0.443 itself under "absolute". Changing the strategy without choosing a new
// value can thus turn a penalty into a bonus.
const OptionDescriptor SearchSettings::kFpuValueOption{
    "fpu-value", "FpuValue",
    "\"First Play Urgency\" value used to adjust unvisited node eval based on --fpu-strategy."};
// "same" makes the constructor copy both the strategy and the value of the general options, so the
// root cannot keep the general strategy with a value of its own unless that strategy is named here
// again.
const OptionDescriptor SearchSettings::kFpuStrategyAtRootOption{
    "fpu-strategy-at-root", "FpuStrategyAtRoot",
    "How is an eval of unvisited root children determined. Just like --fpu-strategy except only at "
    "the root level and adjusts unvisited root children eval with --fpu-value-at-root. In addition "
    "to matching the strategies from --fpu-strategy, this can be \"same\" to disable the special "
    "root behavior."};
const OptionDescriptor SearchSettings::kFpuValueAtRootOption{
    "fpu-value-at-root", "FpuValueAtRoot",
    "\"First Play Urgency\" value used to adjust unvisited root children eval based on "
    "--fpu-strategy-at-root. Has no effect if --fpu-strategy-at-root is \"same\"."};
const OptionDescriptor SearchSettings::kCacheHistoryLengthOption{
    "cache-history-length", "CacheHistoryLength",
    "Length of history, in half-moves, to include into the cache key. When this value is less than "
    "history that NN uses to eval a position, it's possble that the search will use eval of the "
    "same position with different history taken from cache."};
const OptionDescriptor SearchSettings::kPolicySoftmaxTempOption{
    "policy-softmax-temp", "PolicyTemperature",
    "Policy softmax temperature. Higher values make priors of move candidates closer to each "
    "other, widening the search."};
// A single collision can carry several visits, so events and visits are limited separately.
const OptionDescriptor SearchSettings::kMaxCollisionEventsOption{
    "max-collision-events", "MaxCollisionEvents", "Allowed node collision events, per batch."};
const OptionDescriptor SearchSettings::kMaxCollisionVisitsOption{
    "max-collision-visits", "MaxCollisionVisits",
    "Total allowed node collision visits, per batch."};
const OptionDescriptor SearchSettings::kOutOfOrderEvalOption{
    "out-of-order-eval", "OutOfOrderEval",
    "During the gathering of a batch for NN to eval, if position happens to be in the cache or is "
    "terminal, evaluate it right away without sending the batch to the NN. When off, this may only "
    "happen with the very first node of a batch; when on, this can happen with any node."};
// The product is cut to a whole number and then raised to at least 1. With a batch size of 256, a
// factor of 1.0 gives 256, while 0.001 gives 0.256, which is cut to 0 and raised to 1. A factor of
// 0 therefore still leaves one; out-of-order-eval is the separate switch.
const OptionDescriptor SearchSettings::kMaxOutOfOrderEvalsFactorOption{
    "max-out-of-order-evals-factor", "MaxOutOfOrderEvalsFactor",
    "Maximum number of out of order evals during gathering of a batch is calculated by multiplying "
    "the maximum batch size by this number."};
const OptionDescriptor SearchSettings::kStickyEndgamesOption{
    "sticky-endgames", "StickyEndgames",
    "When an end of game position is found during search, allow the eval of the previous move's "
    "position to stick to something more accurate. For example, if at least one move results in "
    "checkmate, then the position should stick as checkmated. Similarly, if all moves are drawn or "
    "checkmated, the position should stick as drawn or checkmate."};
const OptionDescriptor SearchSettings::kSyzygyFastPlayOption{
    "syzygy-fast-play", "SyzygyFastPlay",
    "With DTZ tablebase files, only allow the network pick from winning moves that have shortest "
    "DTZ to play faster (but not necessarily optimally)."};
const OptionDescriptor SearchSettings::kMultiPvOption{
    "multipv", "MultiPV",
    "Number of game play lines (principal variations) to show in UCI info output."};
const OptionDescriptor SearchSettings::kPerPvCountersOption{
    "per-pv-counters", "PerPVCounters",
    "Show node counts per principal variation instead of total nodes in UCI."};
const OptionDescriptor SearchSettings::kScoreTypeOption{
    "score-type", "ScoreType",
    "What to display as score. Either centipawns (the UCI default), win percentage or Q (the "
    "actual internal score) multiplied by 100."};
// The text is turned into an enum value by ParseHistoryFill, which must know each choice
// registered for this option.
const OptionDescriptor SearchSettings::kHistoryFillOption{
    "history-fill", "HistoryFill",
    "Neural network uses 7 previous board positions in addition to the current one. During the "
    "first moves of the game such historical positions don't exist, but they can be synthesized. "
    "This parameter defines when to synthesize them (always, never, or only at non-standard fen "
    "position)."};
// By the help of moves-left-slope this is the cap on the bonus. A difference of 20 moves at the
// default slope of 0.001 gives 0.02, but the default cap of 0 brings that to nothing, so the other
// moves-left options show an effect only after this one is raised.
const OptionDescriptor SearchSettings::kMovesLeftMaxEffectOption{
    "moves-left-max-effect", "MovesLeftMaxEffect",
    "Maximum bonus to add to the score of a node based on how much shorter/longer it makes the "
    "game when winning/losing."};
const OptionDescriptor SearchSettings::kMovesLeftThresholdOption{
    "moves-left-threshold", "MovesLeftThreshold",
    "Absolute value of node Q needs to exceed this value before shorter wins or longer losses are "
    "considered."};
const OptionDescriptor SearchSettings::kMovesLeftSlopeOption{
    "moves-left-slope", "MovesLeftSlope",
    "Controls how the bonus for shorter wins or longer losses is adjusted based on how many moves "
    "the move is estimated to shorten/lengthen the game. The move difference is multiplied with "
    "the slope and capped at MovesLeftMaxEffect."};
const OptionDescriptor SearchSettings::kMovesLeftConstantFactorOption{
    "moves-left-constant-factor", "MovesLeftConstantFactor",
    "A simple multiplier to the moves left effect, can be set to 0 to only use an effect scaled by "
    "Q."};
const OptionDescriptor SearchSettings::kMovesLeftScaledFactorOption{
    "moves-left-scaled-factor", "MovesLeftScaledFactor",
    "A factor which is multiplied by the absolute Q of parent node and the base moves left "
    "effect."};
const OptionDescriptor SearchSettings::kMovesLeftQuadraticFactorOption{
    "moves-left-quadratic-factor", "MovesLeftQuadraticFactor",
    "A factor which is multiplied by the square of Q of parent node and the base moves left "
    "effect."};
const OptionDescriptor SearchSettings::kShortSightednessOption{
    "short-sightedness", "ShortSightedness",
    "Used to focus more on short term gains over long term."};
const OptionDescriptor SearchSettings::kDisplayCacheUsageOption{
    "display-cache-usage", "DisplayCacheUsage",
    "Display cache fullness through UCI info `hash` section."};
// The limit is kept as a number of slots that workers take and return around their gathering. The
// registered default of 1 lets one worker gather at a time, and 0 lifts the limit instead of
// stopping the gathering.
const OptionDescriptor SearchSettings::kMaxConcurrentSearchersOption{
    "max-concurrent-searchers", "MaxConcurrentSearchers",
    "If not 0, at most this many search workers can be gathering minibatches at once."};
// The four draw scores are whole hundredths, and the constructor stores them as fractions. This
// one and draw-score-opponent go by who is choosing the move, while the white and black ones are
// colour adjustments added on top, so their sizes are limited jointly.
const OptionDescriptor SearchSettings::kDrawScoreSidetomoveOption{
    "draw-score-sidetomove", "DrawScoreSideToMove",
    "Score of a drawn game, as seen by a player making the move."};
const OptionDescriptor SearchSettings::kDrawScoreOpponentOption{
    "draw-score-opponent", "DrawScoreOpponent", "Score of a drawn game, as seen by the opponent."};
const OptionDescriptor SearchSettings::kDrawScoreWhiteOption{
    "draw-score-white", "DrawScoreWhite", "Adjustment, added to a draw score of a white player."};
const OptionDescriptor SearchSettings::kDrawScoreBlackOption{
    "draw-score-black", "DrawScoreBlack", "Adjustment, added to a draw score of a black player."};

// Adds each option with its type, range and default; the value assigned to the result of AddOption
// is the default. The type here has to agree with the type the constructor asks Read for: an
// IntOption is read as int, a FloatOption as float, a ChoiceOption as std::string. A new option
// needs its descriptor, its line here and its initializer in the constructor.
void SearchSettings::RegisterOptions(OptionsParser& parser) {
  parser.AddOption<IntOption>(kMinibatchSizeOption, 1, 1024) = 256;
  parser.AddOption<IntOption>(kMaxPrefetchOption, 0, 1024) = 32;
  parser.AddOption<BoolOption>(kLogitQOption) = false;
  parser.AddOption<FloatOption>(kCpuctOption, 0.0f, 100.0f) = 2.147f;
  parser.AddOption<FloatOption>(kCpuctAtRootOption, 0.0f, 100.0f) = 2.147f;
  // The lower bound of 1 keeps the base above zero, since the usual growth formula divides by it
  // inside a logarithm.
  parser.AddOption<FloatOption>(kCpuctBaseOption, 1.0f, 1000000000.0f) = 18368.0f;
  parser.AddOption<FloatOption>(kCpuctBaseAtRootOption, 1.0f, 1000000000.0f) = 18368.0f;
  parser.AddOption<FloatOption>(kCpuctFactorOption, 0.0f, 1000.0f) = 2.815f;
  parser.AddOption<FloatOption>(kCpuctFactorAtRootOption, 0.0f, 1000.0f) = 2.815f;
  parser.AddOption<BoolOption>(kRootHasOwnCpuctParamsOption) = true;
  parser.AddOption<FloatOption>(kTemperatureOption, 0.0f, 100.0f) = 0.0f;
  parser.AddOption<IntOption>(kTempDecayMovesOption, 0, 100) = 0;
  parser.AddOption<IntOption>(kTempDecayDelayMovesOption, 0, 100) = 0;
  parser.AddOption<IntOption>(kTempCutoffMoveOption, 0, 1000) = 0;
  parser.AddOption<FloatOption>(kTempEndgameOption, 0.0f, 100.0f) = 0.0f;
  parser.AddOption<FloatOption>(kTempValueCutoffOption, 0.0f, 100.0f) = 100.0f;
  parser.AddOption<FloatOption>(kTempVisitOffsetOption, -1000.0f, 1000.0f) = 0.0f;
  parser.AddOption<FloatOption>(kNoiseEpsilonOption, 0.0f, 1.0f) = 0.0f;
  parser.AddOption<FloatOption>(kNoiseAlphaOption, 0.0f, 10000000.0f) = 0.3f;
  parser.AddOption<BoolOption>(kVerboseMoveStatsOption) = false;
  parser.AddOption<BoolOption>(kLogLiveStatsOption) = false;
  // The constructor tests only for "absolute" and takes any other text as a reduction. A third
  // strategy added to this list would silently behave like "reduction" until the constructor
  // learns it.
  parser.AddOption<ChoiceOption>(kFpuStrategyOption, {"reduction", "absolute"}) = "reduction";
  parser.AddOption<FloatOption>(kFpuValueOption, -100.0f, 100.0f) = 0.443f;
  parser.AddOption<ChoiceOption>(kFpuStrategyAtRootOption, {"reduction", "absolute", "same"}) =
      "same";
  // This default is dormant while the strategy at the root is "same". Once that is set to
  // "reduction", the root subtracts 1.0, not the general 0.443, unless this value is set too.
  parser.AddOption<FloatOption>(kFpuValueAtRootOption, -100.0f, 100.0f) = 1.0f;
  parser.AddOption<IntOption>(kCacheHistoryLengthOption, 0, 7) = 0;
  // The range starts above zero because a softmax divides by its temperature. At 1 the priors keep
  // their shape, so the default of 1.607 already flattens them.
  parser.AddOption<FloatOption>(kPolicySoftmaxTempOption, 0.1f, 10.0f) = 1.607f;
  parser.AddOption<IntOption>(kMaxCollisionEventsOption, 1, 65536) = 32;
  parser.AddOption<IntOption>(kMaxCollisionVisitsOption, 1, 1000000) = 9999;
  parser.AddOption<BoolOption>(kOutOfOrderEvalOption) = true;
  parser.AddOption<FloatOption>(kMaxOutOfOrderEvalsFactorOption, 0.0f, 100.0f) = 1.0f;
  parser.AddOption<BoolOption>(kStickyEndgamesOption) = true;
  parser.AddOption<BoolOption>(kSyzygyFastPlayOption) = true;
  parser.AddOption<IntOption>(kMultiPvOption, 1, 500) = 1;
  parser.AddOption<BoolOption>(kPerPvCountersOption) = false;
  // The constructor stores the chosen name unchanged as a string, so renaming a choice here also
  // affects the code that compares score_type.
  parser.AddOption<ChoiceOption>(kScoreTypeOption,
                                 {"centipawn", "centipawn_with_drawscore", "centipawn_2019",
                                  "centipawn_2018", "win_percentage", "Q", "W-L"}) = "centipawn";
  parser.AddOption<ChoiceOption>(kHistoryFillOption, {"no", "fen_only", "always"}) = "fen_only";
  parser.AddOption<FloatOption>(kMovesLeftMaxEffectOption, 0.0f, 1.0f) = 0.0f;
  parser.AddOption<FloatOption>(kMovesLeftThresholdOption, 0.0f, 1.0f) = 1.0f;
  parser.AddOption<FloatOption>(kMovesLeftSlopeOption, 0.0f, 1.0f) = 0.001f;
  parser.AddOption<FloatOption>(kMovesLeftConstantFactorOption, -1.0f, 1.0f) = 1.0f;
  parser.AddOption<FloatOption>(kMovesLeftScaledFactorOption, -1.0f, 1.0f) = 0.0f;
  parser.AddOption<FloatOption>(kMovesLeftQuadraticFactorOption, -1.0f, 1.0f) = 0.0f;
  parser.AddOption<FloatOption>(kShortSightednessOption, 0.0f, 1.0f) = 0.0f;
  parser.AddOption<BoolOption>(kDisplayCacheUsageOption) = false;
  parser.AddOption<IntOption>(kMaxConcurrentSearchersOption, 0, 128) = 1;
  // Each range allows a full -100 to 100, yet not every combination is legal: 60 here with 50 for
  // white passes both ranges and is then refused by the constructor.
  parser.AddOption<IntOption>(kDrawScoreSidetomoveOption, -100, 100) = 0;
  parser.AddOption<IntOption>(kDrawScoreOpponentOption, -100, 100) = 0;
  parser.AddOption<IntOption>(kDrawScoreWhiteOption, -100, 100) = 0;
  parser.AddOption<IntOption>(kDrawScoreBlackOption, -100, 100) = 0;
  // The constructor reads the options marked from here on like any others, so a hidden option
  // still acts on the search. This first one matters most, as it decides whether the AtRoot cpuct
  // options count at all.
  parser.MarkHidden(kRootHasOwnCpuctParamsOption);
  parser.MarkHidden(kTemperatureOption);
  parser.MarkHidden(kTempDecayMovesOption);
  parser.MarkHidden(kTempDecayDelayMovesOption);
  parser.MarkHidden(kTempCutoffMoveOption);
  parser.MarkHidden(kTempEndgameOption);
  parser.MarkHidden(kTempValueCutoffOption);
  parser.MarkHidden(kTempVisitOffsetOption);
  parser.MarkHidden(kNoiseEpsilonOption);
  parser.MarkHidden(kNoiseAlphaOption);
  parser.MarkHidden(kLogLiveStatsOption);
  parser.MarkHidden(kMovesLeftConstantFactorOption);
  parser.MarkHidden(kMovesLeftScaledFactorOption);
  parser.MarkHidden(kMovesLeftQuadraticFactorOption);
  parser.MarkHidden(kDisplayCacheUsageOption);
}

// Compares the exact text, case included, with the choices registered for history-fill.
HistorySynthesis ParseHistoryFill(const std::string& text) {
  if (text == "fen_only") return HistorySynthesis::kFenOnly;
  if (text == "always") return HistorySynthesis::kAlways;
  // Reached by "no", but also by any text not matched above. A choice that is added or renamed in
  // RegisterOptions and not here would switch the synthesis off without an error.
  return HistorySynthesis::kNever;
}

namespace {

// Turns whole hundredths into a fraction, keeping the sign: -20 becomes -0.2. With the registered
// range the result lies between -1 and 1, the same scale as win minus loss.
float DrawScoreOption(const OptionsDict& options, const OptionDescriptor& option) {
  return static_cast<float>(options.Read<int>(option)) / 100.0f;
}

}  // namespace

// Members are initialized in the order the class declares them, not in the order of this list.
// Some initializers use earlier members: fpu_absolute_at_root needs fpu_absolute,
// fpu_value_at_root needs fpu_value, and max_out_of_order_evals needs minibatch_size. Each source
// must stay declared before its user, or the user reads an indeterminate value. When the check in
// the body throws, no settings object comes into being, and the construction of a Search that
// holds it fails as well.
SearchSettings::SearchSettings(const OptionsDict& options)
    : logit_q(options.Read<bool>(kLogitQOption)),
      cpuct(options.Read<float>(kCpuctOption)),
      cpuct_at_root(options.Read<float>(
          options.Read<bool>(kRootHasOwnCpuctParamsOption) ? kCpuctAtRootOption : kCpuctOption)),
      cpuct_base(options.Read<float>(kCpuctBaseOption)),
      cpuct_base_at_root(options.Read<float>(options.Read<bool>(kRootHasOwnCpuctParamsOption)
                                                 ? kCpuctBaseAtRootOption
                                                 : kCpuctBaseOption)),
      cpuct_factor(options.Read<float>(kCpuctFactorOption)),
      cpuct_factor_at_root(options.Read<float>(options.Read<bool>(kRootHasOwnCpuctParamsOption)
                                                   ? kCpuctFactorAtRootOption
                                                   : kCpuctFactorOption)),
      noise_epsilon(options.Read<float>(kNoiseEpsilonOption)),
      noise_alpha(options.Read<float>(kNoiseAlphaOption)),
      fpu_absolute(options.Read<std::string>(kFpuStrategyOption) == "absolute"),
      fpu_value(options.Read<float>(kFpuValueOption)),
      fpu_absolute_at_root(options.Read<std::string>(kFpuStrategyAtRootOption) == "same"
                               ? fpu_absolute
                               : options.Read<std::string>(kFpuStrategyAtRootOption) == "absolute"),
      fpu_value_at_root(options.Read<std::string>(kFpuStrategyAtRootOption) == "same"
                            ? fpu_value
                            : options.Read<float>(kFpuValueAtRootOption)),
      cache_history_length(options.Read<int>(kCacheHistoryLengthOption)),
      policy_softmax_temperature(options.Read<float>(kPolicySoftmaxTempOption)),
      max_collision_events(options.Read<int>(kMaxCollisionEventsOption)),
      max_collision_visits(options.Read<int>(kMaxCollisionVisitsOption)),
      out_of_order_eval(options.Read<bool>(kOutOfOrderEvalOption)),
      sticky_endgames(options.Read<bool>(kStickyEndgamesOption)),
      syzygy_fast_play(options.Read<bool>(kSyzygyFastPlayOption)),
      history_fill(ParseHistoryFill(options.Read<std::string>(kHistoryFillOption))),
      minibatch_size(options.Read<int>(kMinibatchSizeOption)),
      moves_left_max_effect(options.Read<float>(kMovesLeftMaxEffectOption)),
      moves_left_threshold(options.Read<float>(kMovesLeftThresholdOption)),
      moves_left_slope(options.Read<float>(kMovesLeftSlopeOption)),
      moves_left_constant_factor(options.Read<float>(kMovesLeftConstantFactorOption)),
      moves_left_scaled_factor(options.Read<float>(kMovesLeftScaledFactorOption)),
      moves_left_quadratic_factor(options.Read<float>(kMovesLeftQuadraticFactorOption)),
      short_sightedness(options.Read<float>(kShortSightednessOption)),
      display_cache_usage(options.Read<bool>(kDisplayCacheUsageOption)),
      max_concurrent_searchers(options.Read<int>(kMaxConcurrentSearchersOption)),
      draw_score_sidetomove(DrawScoreOption(options, kDrawScoreSidetomoveOption)),
      draw_score_opponent(DrawScoreOption(options, kDrawScoreOpponentOption)),
      draw_score_white(DrawScoreOption(options, kDrawScoreWhiteOption)),
      draw_score_black(DrawScoreOption(options, kDrawScoreBlackOption)),
      // Both factors are bounded by their options, so the product fits an int.
      max_out_of_order_evals(
          std::max(1, static_cast<int>(static_cast<float>(minibatch_size) *
                                       options.Read<float>(kMaxOutOfOrderEvalsFactorOption)))),
      multipv(options.Read<int>(kMultiPvOption)),
      per_pv_counters(options.Read<bool>(kPerPvCountersOption)),
      score_type(options.Read<std::string>(kScoreTypeOption)),
      verbose_move_stats(options.Read<bool>(kVerboseMoveStatsOption)),
      log_live_stats(options.Read<bool>(kLogLiveStatsOption)),
      max_prefetch(options.Read<int>(kMaxPrefetchOption)),
      temperature(options.Read<float>(kTemperatureOption)),
      temp_decay_moves(options.Read<int>(kTempDecayMovesOption)),
      temp_decay_delay_moves(options.Read<int>(kTempDecayDelayMovesOption)),
      temp_cutoff_move(options.Read<int>(kTempCutoffMoveOption)),
      temp_endgame(options.Read<float>(kTempEndgameOption)),
      temp_value_cutoff(options.Read<float>(kTempValueCutoffOption)),
      temp_visit_offset(options.Read<float>(kTempVisitOffsetOption)) {
  // Summed in single precision: in double, 0.6f + 0.4f exceeds 1 and a legal 60/40 would fail.
  const float own = std::max(std::abs(draw_score_sidetomove), std::abs(draw_score_opponent));
  // Taking the larger size from each pair covers every way of adding one score from the first pair
  // to one from the second, whoever moves and whichever colour they have.
  const float colour = std::max(std::abs(draw_score_white), std::abs(draw_score_black));
  // Signs are ignored, so the test is stricter than the actual sums may need: 80 for both players
  // with -80 for both colours would always add up to 0, but counts as 0.8 + 0.8 = 1.6 and is
  // refused.
  const float sum = own + colour;
  // Exactly 1 is allowed, which is the value of a win. Scores of -50 and 20 with adjustments of 30
  // and -50 give 0.5 + 0.5 = 1 and pass; 60 with 50 gives 1.1 and throws.
  if (sum > 1.0f) {
    // The message speaks in the units the user typed, hundredths, hence 100 where the test above
    // compares with 1.
    throw Exception(
        "max{|sidetomove|+|opponent|} + max{|white|+|black|} draw score must be <= 100");
  }
}

}  // namespace tamrik
