/*
 * Turns one search record into one line of UCI text, without a line end, and leaves the writing to
 * the caller. Both functions start from the protocol word and append a piece for each field that
 * is set, so an unset field of an "info" record leaves no trace in its line. They share no state,
 * so threads can format their own records at the same time.
 */
#include "chess/uciloop/search_reports.h"

#include <algorithm>

namespace tamrik {
namespace {

// Only -1 means unset here, so player 0 and game 0 are still written. Each piece brings its own
// leading blank, so any subset can follow the text before it.
void AppendStamps(std::string& line, int32_t player, int32_t gameid, std::optional<bool> side) {
  if (player != -1) line += " player " + std::to_string(player);
  if (gameid != -1) line += " gameid " + std::to_string(gameid);
  if (side) line += *side ? " side black" : " side white";
}

}  // namespace

std::string BestMoveLine(const BestMoveInfo& info) {
  std::string line = "bestmove ";
  line += info.bestmove == Move() ? "0000" : info.bestmove.ToUci();
  if (info.ponder != Move()) line += " ponder " + info.ponder.ToUci();
  AppendStamps(line, info.player, info.gameid, info.side);
  return line;
}

std::string ThinkingLine(const ThinkingInfo& info) {
  std::string line = "info";
  AppendStamps(line, info.player, info.gameid, info.side);
  // A search that has begun reports depth 1 at the least.
  if (info.depth >= 0) line += " depth " + std::to_string(std::max(info.depth, 1));
  // Unlike depth, the counters below keep a zero as it is: seldepth 0 is written as "seldepth 0".
  if (info.seldepth >= 0) line += " seldepth " + std::to_string(info.seldepth);
  if (info.time >= 0) line += " time " + std::to_string(info.time);
  if (info.nodes >= 0) line += " nodes " + std::to_string(info.nodes);
  if (info.score_mate) line += " score mate " + std::to_string(*info.score_mate);
  if (info.score_cp) line += " score cp " + std::to_string(*info.score_cp);
  if (info.wdl) {
    line += " wdl " + std::to_string(info.wdl->w) + " " + std::to_string(info.wdl->d) + " " +
            std::to_string(info.wdl->l);
  }
  if (info.hashfull >= 0) line += " hashfull " + std::to_string(info.hashfull);
  if (info.nps >= 0) line += " nps " + std::to_string(info.nps);
  if (info.tbhits >= 0) line += " tbhits " + std::to_string(info.tbhits);
  if (info.multipv >= 0) line += " multipv " + std::to_string(info.multipv);
  if (!info.pv.empty()) {
    line += " pv";
    for (const Move move : info.pv) {
      line += ' ';
      line += move.ToUci();
    }
  }
  // Last, because a host takes everything after "string" as the text.
  if (!info.info_string.empty()) line += " string " + info.info_string;
  return line;
}

}  // namespace tamrik
