// The records a tournament hands out after each game, and the output lines made from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chess/move_vector.h"
#include "chess/position.h"

namespace tamrik {

// The running standing of player1.
struct TournamentInfo {
  // True only in the report after the last game.
  bool finished = false;
  // [player1's result: 0 win, 1 draw, 2 loss][player1's colour: 0 white, 1 black].
  int32_t results[3][2] = {};
  // Searched moves and playouts over the finished games.
  int32_t move_count = 0;
  uint64_t node_count = 0;
};

// One finished game.
struct GameInfo {
  GameOutcome outcome = GameOutcome::kUndecided;
  // Empty without training.
  std::string training_file;
  std::string start_fen;
  // Every move from `start_fen`, opening included: absolute frame, castling as the king's
  // two-square step unless the game was Chess960.
  MoveVector moves;
  // How many of `moves` came from the opening and were not searched.
  int32_t play_start_ply = 0;
  // -1 for none.
  int32_t game_id = -1;
  std::optional<bool> player1_is_black;
  // Set only for a game played without resignation.
  std::optional<float> fp_threshold;
};

// The "resign_report" line (only with a threshold), then the "gameready" line.
std::vector<std::string> GameReadyLines(const GameInfo& info);

// The "tournamentstatus" line: score, Elo and likelihood of superiority of player1.
std::string TournamentStatusLine(const TournamentInfo& info);

}  // namespace tamrik
