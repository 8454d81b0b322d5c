// The search's option values, copied once per search, and the small formulas applied at every node.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "mcts/node.h"
#include "neural/encoder.h"
#include "utils/fastmath.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace tamrik {

// When the input encoder synthesises the history planes of the first moves.
// "fen_only" and "always" as named; any other text means never.
HistorySynthesis ParseHistoryFill(const std::string& text);

// Built once when a search is created and never changed afterwards, so every thread of the
// search reads it without a lock, and a "setoption" during the search takes effect at the next
// one.
struct SearchSettings {
  static const OptionDescriptor kMinibatchSizeOption;
  static const OptionDescriptor kMaxPrefetchOption;
  static const OptionDescriptor kLogitQOption;
  static const OptionDescriptor kCpuctOption;
  static const OptionDescriptor kCpuctAtRootOption;
  static const OptionDescriptor kCpuctBaseOption;
  static const OptionDescriptor kCpuctBaseAtRootOption;
  static const OptionDescriptor kCpuctFactorOption;
  static const OptionDescriptor kCpuctFactorAtRootOption;
  static const OptionDescriptor kRootHasOwnCpuctParamsOption;
  static const OptionDescriptor kTemperatureOption;
  static const OptionDescriptor kTempDecayMovesOption;
  static const OptionDescriptor kTempDecayDelayMovesOption;
  static const OptionDescriptor kTempCutoffMoveOption;
  static const OptionDescriptor kTempEndgameOption;
  static const OptionDescriptor kTempValueCutoffOption;
  static const OptionDescriptor kTempVisitOffsetOption;
  static const OptionDescriptor kNoiseEpsilonOption;
  static const OptionDescriptor kNoiseAlphaOption;
  static const OptionDescriptor kVerboseMoveStatsOption;
  static const OptionDescriptor kLogLiveStatsOption;
  static const OptionDescriptor kFpuStrategyOption;
  static const OptionDescriptor kFpuValueOption;
  static const OptionDescriptor kFpuStrategyAtRootOption;
  static const OptionDescriptor kFpuValueAtRootOption;
  static const OptionDescriptor kCacheHistoryLengthOption;
  static const OptionDescriptor kPolicySoftmaxTempOption;
  static const OptionDescriptor kMaxCollisionEventsOption;
  static const OptionDescriptor kMaxCollisionVisitsOption;
  static const OptionDescriptor kOutOfOrderEvalOption;
  static const OptionDescriptor kMaxOutOfOrderEvalsFactorOption;
  static const OptionDescriptor kStickyEndgamesOption;
  static const OptionDescriptor kSyzygyFastPlayOption;
  static const OptionDescriptor kMultiPvOption;
  static const OptionDescriptor kPerPvCountersOption;
  static const OptionDescriptor kScoreTypeOption;
  static const OptionDescriptor kHistoryFillOption;
  static const OptionDescriptor kMovesLeftMaxEffectOption;
  static const OptionDescriptor kMovesLeftThresholdOption;
  static const OptionDescriptor kMovesLeftSlopeOption;
  static const OptionDescriptor kMovesLeftConstantFactorOption;
  static const OptionDescriptor kMovesLeftScaledFactorOption;
  static const OptionDescriptor kMovesLeftQuadraticFactorOption;
  static const OptionDescriptor kShortSightednessOption;
  static const OptionDescriptor kDisplayCacheUsageOption;
  static const OptionDescriptor kMaxConcurrentSearchersOption;
  static const OptionDescriptor kDrawScoreSidetomoveOption;
  static const OptionDescriptor kDrawScoreOpponentOption;
  static const OptionDescriptor kDrawScoreWhiteOption;
  static const OptionDescriptor kDrawScoreBlackOption;

  // Adds the search options in their fixed order and hides the tuning ones.
  static void RegisterOptions(OptionsParser& parser);

  // Reads the fields from `options`; throws when the draw scores can exceed 1 in magnitude.
  explicit SearchSettings(const OptionsDict& options);

  // The exploration constant, growing with the visits of the node.
  float Cpuct(uint32_t visits, bool at_root) const {
    const float init = at_root ? cpuct_at_root : cpuct;
    const float factor = at_root ? cpuct_factor_at_root : cpuct_factor;
    if (factor == 0.0f) return init;
    const float base = at_root ? cpuct_base_at_root : cpuct_base;
    return init + factor * FastLog((static_cast<float>(visits) + base) / base);
  }

  // The value given to an unvisited child of a node with these statistics (`node_wl` is seen
  // from the player who moved into the node, so it is negated for the player to move there).
  float FirstPlayValue(float node_wl, float node_d, float node_visited_policy, bool at_root,
                       float draw_score) const {
    const float value = at_root ? fpu_value_at_root : fpu_value;
    if (at_root ? fpu_absolute_at_root : fpu_absolute) return value;
    return (draw_score * node_d - node_wl) - value * std::sqrt(node_visited_policy);
  }

  float FirstPlayValue(const Node& node, bool at_root, float draw_score) const {
    return FirstPlayValue(node.wl, node.d, node.visited_policy, at_root, draw_score);
  }

  // The draw value for the player who chooses among the children of a node whose depth below
  // the root has parity `odd`; `root_black_to_move` is the side to move at the search root.
  float DrawScoreAt(bool odd, bool root_black_to_move) const {
    const float base = odd ? draw_score_opponent : draw_score_sidetomove;
    return base + (odd == root_black_to_move ? draw_score_white : draw_score_black);
  }

  bool logit_q;
  float cpuct;
  float cpuct_at_root;
  float cpuct_base;
  float cpuct_base_at_root;
  float cpuct_factor;
  float cpuct_factor_at_root;
  float noise_epsilon;
  float noise_alpha;
  bool fpu_absolute;
  float fpu_value;
  bool fpu_absolute_at_root;
  float fpu_value_at_root;
  int cache_history_length;
  float policy_softmax_temperature;
  int max_collision_events;
  int max_collision_visits;
  bool out_of_order_eval;
  bool sticky_endgames;
  bool syzygy_fast_play;
  HistorySynthesis history_fill;
  int minibatch_size;
  float moves_left_max_effect;
  float moves_left_threshold;
  float moves_left_slope;
  float moves_left_constant_factor;
  float moves_left_scaled_factor;
  float moves_left_quadratic_factor;
  float short_sightedness;
  bool display_cache_usage;
  int max_concurrent_searchers;
  float draw_score_sidetomove;  // in units of 1, not of the options' percent
  float draw_score_opponent;
  float draw_score_white;
  float draw_score_black;
  int max_out_of_order_evals;

  // The reports and the final move choice.
  int multipv;               // lines in each info report
  bool per_pv_counters;      // each line counts the nodes of its own move
  std::string score_type;    // the "score-type" choice that turns a value into "score cp"
  bool verbose_move_stats;   // move statistics as info strings rather than log lines
  bool log_live_stats;       // move statistics with every info report too
  int max_prefetch;          // positions a batch is topped up to by prefetching
  float temperature;         // the final move's sampling temperature; 0 takes the best move
  int temp_decay_moves;      // moves over which the temperature falls to 0; 0 never
  int temp_decay_delay_moves;  // moves before that decay begins
  int temp_cutoff_move;      // the move from which temp_endgame applies; 0 never
  float temp_endgame;        // the temperature from the cutoff move on, and the decay's floor
  float temp_value_cutoff;   // children this many percent below the best are never sampled
  float temp_visit_offset;   // added to every child's visits before sampling
};

}  // namespace tamrik
