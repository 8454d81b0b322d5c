/*
 * Converts search values into the integers and the fixed-width line of a report, with no state
 * between calls. Here wl is the win share minus the loss share, d the draw share and m a number of
 * plies. Scores and mate distances are cut toward zero by the integer cast, whereas WDL shares are
 * rounded first.
 */
#include "mcts/thinking_info.h"

#include <cmath>
#include <iomanip>
#include <sstream>

namespace tamrik {

std::optional<int32_t> ScoreForType(const std::string& score_type, float wl, float q) {
  const double wl_d = wl;
  if (score_type == "centipawn") {
    // The factor is just below pi/2, so the tangent stays finite at the ends: wl 1 gives 12780,
    // and 0.5 gives 89.
    return static_cast<int32_t>(90.0 * std::tan(1.5637541897 * wl_d));
  }
  if (score_type == "centipawn_with_drawscore") {
    return static_cast<int32_t>(90.0 * std::tan(1.5637541897 * static_cast<double>(q)));
  }
  if (score_type == "centipawn_2019") {
    const float scaled = 295.0f * wl;
    // The even power ignores the sign of wl, so opposite values get opposite scores. The divisor
    // shrinks near the ends: wl 0.5 gives 147, but 1 gives 12800.
    const float power = std::pow(wl, 14.0f);
    return static_cast<int32_t>(static_cast<double>(scaled) /
                                (1.0 - 0.976953126 * static_cast<double>(power)));
  }
  if (score_type == "centipawn_2018") {
    return static_cast<int32_t>(290.680623072 * std::tan(1.548090806 * wl_d));
  }
  if (score_type == "win_percentage") return static_cast<int32_t>(5000.0f * wl + 5000.0f);
  if (score_type == "Q") return static_cast<int32_t>(10000.0f * q);
  if (score_type == "W-L") return static_cast<int32_t>(10000.0f * wl);
  return std::nullopt;
}

int32_t MateScore(float wl, float m, bool tablebase) {
  // Half the plies plus one gives moves: m 2 with wl -1 becomes -2, and m 3 gives 2.5, cut to 2.
  const float base = std::round(m) * 0.5f + (tablebase ? 101.0f : 1.0f);
  return static_cast<int32_t>(std::copysign(base, wl));
}

WdlPermille WdlFor(float wl, float d) {
  // Wins plus losses are 1 - d and their difference is wl, so wins are half of wl + 1 - d. For wl
  // 0.5 and d 0.3 that is 600 permille, with 100 losses.
  const double w = std::round((static_cast<double>(wl) + 1.0 - d) * 500.0);
  const double l = std::round((1.0 - static_cast<double>(wl) - d) * 500.0);
  const int32_t wins = static_cast<int32_t>(w);
  const int32_t losses = static_cast<int32_t>(l);
  // Draws take the remainder, so the three sum to 1000 whatever the rounding did.
  return WdlPermille{wins, 1000 - wins - losses, losses};
}

std::string FormatMoveStatLine(const MoveStatFields& f) {
  std::ostringstream out;
  // Alignment and std::fixed persist on the stream, but setw covers one output only and is
  // repeated for each field.
  out << std::fixed << std::left << std::setw(5) << f.move << " (" << std::setw(4) << f.policy_index
      << ")" << std::right;
  out << " N: " << std::setw(7) << f.n;
  out << " (+" << std::setw(2) << f.n_in_flight << ") ";
  out << "(P: " << std::setw(5) << std::setprecision(2) << f.prior * 100.0f << "%) ";
  out << "(WL: " << std::setw(8) << std::setprecision(5) << f.wl << ") ";
  out << "(D: " << std::setw(6) << std::setprecision(3) << f.d << ") ";
  out << "(M: " << std::setw(4) << std::setprecision(1) << f.m << ") ";
  out << "(Q: " << std::setw(8) << std::setprecision(5) << f.q << ") ";
  out << "(U: " << std::setw(6) << std::setprecision(5) << f.u << ") ";
  out << "(S: " << std::setw(8) << std::setprecision(5) << f.s << ") ";
  out << "(V: ";
  if (f.v) {
    out << std::setw(7) << std::setprecision(4) << *f.v;
  } else {
    // Seven characters, the width of a printed value, so the columns stay aligned.
    out << " -.----";
  }
  out << ") " << f.bound_tag;
  return out.str();
}

}  // namespace tamrik
