// The numbers of the thinking reports: scores by score type, mate distances, WDL permille and
// the text of one move-statistics line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "chess/uciloop/search_reports.h"

namespace tamrik {

// The centipawn-like score of a value by the "score-type" text; empty for an unknown text.
std::optional<int32_t> ScoreForType(const std::string& score_type, float wl, float q);

// The mate distance of a decided child: plies `m` to the end, 101 added for tablebase results.
int32_t MateScore(float wl, float m, bool tablebase);

WdlPermille WdlFor(float wl, float d);

// The statistics of one child, as one line.
struct MoveStatFields {
  std::string move;  // absolute frame, UCI text
  int policy_index = 0;
  uint32_t n = 0;
  int32_t n_in_flight = 0;
  float prior = 0.0f;
  float wl = 0.0f;
  float d = 0.0f;
  float m = 0.0f;
  float q = 0.0f;
  float u = 0.0f;
  float s = 0.0f;
  std::optional<float> v;
  // "(T) ", "(W) ", "(L) " or empty.
  std::string bound_tag;
};

std::string FormatMoveStatLine(const MoveStatFields& fields);

}  // namespace tamrik
