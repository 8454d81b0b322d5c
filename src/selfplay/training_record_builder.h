// The training record of one search, read from the search tree's head after the search.
#pragma once

#include "chess/position.h"
#include "mcts/node.h"
#include "neural/encoder.h"
#include "selfplay/training_record.h"

namespace tamrik {

// `head`: the searched root; `history`: its tree's positions up to the head; `fill` and
// `input_format`: how the searching network encodes them; the rest: the best move's
// evaluation (win minus loss, draw, moves left). Throws Exception "Search generated invalid
// data!" when no visit reached a child and the root has other than exactly one move, and the
// encoder's exception for an unknown input format.
TrainingRecord BuildTrainingRecord(const Node& head, const GameHistory& history,
                                   HistorySynthesis fill, int input_format, float best_value,
                                   float best_draw, float best_moves_left);

}  // namespace tamrik
