// The records behind the "info" and "bestmove" lines, and the text of those lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chess/move.h"

namespace tamrik {

// Win, draw and loss in permille, from the side to move.
struct WdlPermille {
  int32_t w = 0;
  int32_t d = 0;
  int32_t l = 0;
  bool operator==(const WdlPermille&) const = default;
};

// One "info" line's worth of data. A counter is unset when negative, an optional when empty;
// a default-constructed record has every field unset.
struct ThinkingInfo {
  int32_t depth = -1;
  int32_t seldepth = -1;
  // Milliseconds since the search started.
  int64_t time = -1;
  int64_t nodes = -1;
  int32_t nps = -1;
  // Cache fill in permille.
  int32_t hashfull = -1;
  // Moves to mate and centipawns, both from the side to move.
  std::optional<int32_t> score_mate;
  std::optional<int32_t> score_cp;
  std::optional<WdlPermille> wdl;
  int32_t tbhits = -1;
  // Absolute frame.
  std::vector<Move> pv;
  // 1-based rank of this line among several.
  int32_t multipv = -1;
  std::string info_string;
  // Self-play stamps: player number, game number and side (true = black).
  int32_t player = -1;
  int32_t gameid = -1;
  std::optional<bool> side;

  bool operator==(const ThinkingInfo&) const = default;
};

// The result of one search; moves in the absolute frame.
struct BestMoveInfo {
  Move bestmove;
  // Move() when there is no ponder move.
  Move ponder;
  int32_t player = -1;
  int32_t gameid = -1;
  std::optional<bool> side;

  bool operator==(const BestMoveInfo&) const = default;
};

// The "bestmove" line. A best move that is no move (a root without legal moves) is written as
// the UCI null move "0000": hosts reject "a1a1" as an illegal engine move.
std::string BestMoveLine(const BestMoveInfo& info);
// The "info" line of one record: "info" and every set field in the protocol's order.
std::string ThinkingLine(const ThinkingInfo& info);

}  // namespace tamrik
