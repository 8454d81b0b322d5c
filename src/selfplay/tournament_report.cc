/*
 * Turns the record of a finished game and the running standing into single text lines of keywords
 * and values. Both builders append their parts in a fixed order and leave out those that are unset
 * or have no meaning yet, so a reader has to go by the keywords and not by position. They only
 * read their argument and keep no state between calls.
 */
#include "selfplay/tournament_report.h"

#include <cmath>
#include <cstdio>

#include "chess/board.h"

namespace tamrik {
namespace {

// `format` must take exactly one double. Text past 63 characters would be cut.
std::string Printf(const char* format, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof(buffer), format, value);
  return buffer;
}

// An undecided game would also come out as "draw", so the caller has to filter it out first.
const char* ResultWord(GameOutcome outcome) {
  switch (outcome) {
    case GameOutcome::kWhiteWon:
      return "whitewon";
    case GameOutcome::kBlackWon:
      return "blackwon";
    default:
      return "draw";
  }
}

}  // namespace

std::vector<std::string> GameReadyLines(const GameInfo& info) {
  std::vector<std::string> lines;
  if (info.fp_threshold)
    lines.push_back("resign_report fp_threshold " + Printf("%f", *info.fp_threshold));
  std::string line = "gameready";
  if (!info.training_file.empty()) line += " trainingfile " + info.training_file;
  if (info.game_id != -1) line += " gameid " + std::to_string(info.game_id);
  line += " play_start_ply " + std::to_string(info.play_start_ply);
  if (info.player1_is_black)
    line += std::string(" player1 ") + (*info.player1_is_black ? "black" : "white");
  if (info.outcome != GameOutcome::kUndecided)
    line += std::string(" result ") + ResultWord(info.outcome);
  if (!info.moves.empty()) {
    line += " moves";
    for (const Move move : info.moves) {
      line += ' ';
      line += move.ToUci();
    }
  }
  if (!info.start_fen.empty() && info.start_fen != kInitialFen)
    line += " from_fen " + info.start_fen;
  lines.push_back(std::move(line));
  return lines;
}

std::string TournamentStatusLine(const TournamentInfo& info) {
  const auto& r = info.results;
  const int wins = r[0][0] + r[0][1];
  const int draws = r[1][0] + r[1][1];
  const int losses = r[2][0] + r[2][1];
  const int games = wins + draws + losses;
  // The score in single precision, as the Elo's logarithm; the rest in double.
  const float score = games > 0 ? (draws * 0.5f + wins) / games : -1.0f;

  std::string line = "tournamentstatus";
  if (info.finished) line += " final";
  line += " P1: +" + std::to_string(wins) + " -" + std::to_string(losses) + " =" +
          std::to_string(draws);
  if (score > 0) line += " Win: " + Printf("%5.2f", score * 100.0f) + "%";
  // A score of 0 would divide by zero and a score of 1 would take the logarithm of 0. Three wins
  // and a draw score 0.875: 1 / 0.875 - 1 = 0.142857, which gives 338.04.
  if (score > 0 && score < 1) {
    const float elo = static_cast<float>(-400.0f * std::log(1.0f / score - 1.0f) / std::log(10.0));
    line += " Elo: " + Printf("%5.2f", elo);
  }
  // Draws do not count here, and without a decided game this would be 0 / 0. Three wins and no
  // loss give erf(3 / sqrt(6)) = 0.9167, so 95.84%.
  if (wins + losses > 0) {
    const float los = static_cast<float>(
        0.5 + 0.5 * std::erf((wins - losses) / std::sqrt(2.0 * (wins + losses))));
    line += " LOS: " + Printf("%5.2f", los * 100.0f) + "%";
  }
  line += " P1-W: +" + std::to_string(r[0][0]) + " -" + std::to_string(r[2][0]) + " =" +
          std::to_string(r[1][0]);
  line += " P1-B: +" + std::to_string(r[0][1]) + " -" + std::to_string(r[2][1]) + " =" +
          std::to_string(r[1][1]);
  // Both operands are doubles, so zero moves print as a NaN instead of dividing integers by zero.
  line += " npm " +
          Printf("%f", static_cast<double>(info.node_count) / static_cast<double>(info.move_count));
  line += " nodes " + std::to_string(info.node_count);
  line += " moves " + std::to_string(info.move_count);
  return line;
}

}  // namespace tamrik
