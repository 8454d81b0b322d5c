/*
 * Pins the exact text of the "info" and "bestmove" lines and the way the command loop hands them
 * on. The first two tests run tables of records against expected strings, so a changed order,
 * blank or keyword fails the case. The last one replaces the loop's output method to see which
 * lines travel together in one call.
 */
#include "chess/uciloop/search_reports.h"

#include <gtest/gtest.h>

#include "chess/uciloop/uciloop.h"

// The case tables name only the fields that a case sets; the rest stay unset on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tamrik {
namespace {

// Builds a principal variation from UCI texts. The moves are expected to print back as the same
// texts, Black's included: "e7e5" is not mirrored.
std::vector<Move> Line(std::initializer_list<const char*> texts) {
  std::vector<Move> moves;
  for (const char* text : texts) moves.push_back(Move::FromUciLiteral(text));
  return moves;
}

struct ThinkingCase {
  ThinkingInfo info;
  const char* line;
};

// Designated initializers must follow the order in which the struct declares its fields, not the
// order of the output. The full case therefore sets nps before hashfull and the stamps last, while
// its line has hashfull before nps and the stamps first. Reordering the struct's fields breaks
// these tables.
TEST(ThinkingLine, WritesSetFieldsInProtocolOrder) {
  const ThinkingCase cases[] = {
      {{}, "info"},
      {{.info_string = "hello  world pv e2e4"}, "info string hello  world pv e2e4"},
      {{.depth = 0}, "info depth 1"},
      {{.depth = 1}, "info depth 1"},
      {{.depth = 7, .seldepth = 0}, "info depth 7 seldepth 0"},
      {{.time = 0, .nodes = 0}, "info time 0 nodes 0"},
      {{.depth = -5, .seldepth = -1, .time = -2, .nodes = -3, .nps = -4, .hashfull = -9}, "info"},
      {{.score_cp = 0}, "info score cp 0"},
      {{.score_mate = -3}, "info score mate -3"},
      {{.score_cp = -35, .wdl = WdlPermille{350, 500, 150}}, "info score cp -35 wdl 350 500 150"},
      // The search sets one score, but each field is printed on its own: mate first.
      {{.score_mate = 2, .score_cp = 120}, "info score mate 2 score cp 120"},
      {{.nps = 1234, .hashfull = 999, .tbhits = 0}, "info hashfull 999 nps 1234 tbhits 0"},
      {{.multipv = 0}, "info multipv 0"},
      {{.pv = Line({"e2e4", "e7e5", "g1f3"})}, "info pv e2e4 e7e5 g1f3"},
      {{.pv = Line({"a7a8q", "h2h1n"})}, "info pv a7a8q h2h1n"},
      {{.player = 1, .gameid = 12, .side = true}, "info player 1 gameid 12 side black"},
      {{.player = 0, .side = false}, "info player 0 side white"},
      {{.depth = 5,
        .seldepth = 12,
        .time = 1034,
        .nodes = 4512,
        .nps = 4400,
        .hashfull = 17,
        .score_cp = 23,
        .wdl = WdlPermille{300, 600, 100},
        .tbhits = 3,
        .pv = Line({"e2e4", "e7e5"}),
        .multipv = 2,
        .info_string = "last",
        .player = 2,
        .gameid = 0,
        .side = false},
       "info player 2 gameid 0 side white depth 5 seldepth 12 time 1034 nodes 4512 score cp 23 "
       "wdl 300 600 100 hashfull 17 nps 4400 tbhits 3 multipv 2 pv e2e4 e7e5 string last"},
      {{.nodes = 5'000'000'000, .nps = 2'000'000'000}, "info nodes 5000000000 nps 2000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(ThinkingLine(c.info), c.line);
}

struct BestMoveCase {
  BestMoveInfo info;
  const char* line;
};

// Here the stamps come after the moves, whereas an "info" line puts them before its other fields.
TEST(BestMoveLine, WritesMovePonderAndStamps) {
  const BestMoveCase cases[] = {
      {{.bestmove = Move::FromUciLiteral("e2e4")}, "bestmove e2e4"},
      {{.bestmove = Move::FromUciLiteral("e2e4"), .ponder = Move::FromUciLiteral("e7e5")},
       "bestmove e2e4 ponder e7e5"},
      {{.bestmove = Move::FromUciLiteral("b7b8r")}, "bestmove b7b8r"},
      // No legal move at the root: the UCI null move, which hosts understand.
      {{}, "bestmove 0000"},
      {{.bestmove = Move::FromUciLiteral("a2a1q"), .player = 1, .gameid = 12, .side = true},
       "bestmove a2a1q player 1 gameid 12 side black"},
      {{.bestmove = Move::FromUciLiteral("g1f3"),
        .ponder = Move::FromUciLiteral("g8f6"),
        .gameid = 3,
        .side = false},
       "bestmove g1f3 ponder g8f6 gameid 3 side white"},
  };
  for (const auto& c : cases) EXPECT_EQ(BestMoveLine(c.info), c.line);
}

// Keeps each WriteLines call as one batch.
class BatchRecordingLoop : public UciLoop {
 public:
  // Does not call the base method, so nothing reaches standard output and a failed write cannot
  // end the test process.
  void WriteLines(const std::vector<std::string>& lines) override { batches.push_back(lines); }
  std::vector<std::vector<std::string>> batches;
};

// Counts calls, not just lines: lines sent in one call stay together under the loop's reply mutex,
// while separate calls could let another thread's reply in between.
TEST(UciLoopReports, ThinkingBatchIsWrittenTogether) {
  BatchRecordingLoop loop;
  // An empty list must cause no call at all; a call with no lines would still show up as an empty
  // batch.
  loop.ReportThinking({});
  EXPECT_TRUE(loop.batches.empty());

  // Three records make one batch of three lines. The last record has no field set and still yields
  // a bare "info", and the best move forms a batch of its own.
  loop.ReportThinking({{.depth = 3, .multipv = 1}, {.depth = 3, .multipv = 2}, {}});
  loop.ReportBestMove({.bestmove = Move::FromUciLiteral("d2d4")});
  const std::vector<std::vector<std::string>> expected = {
      {"info depth 3 multipv 1", "info depth 3 multipv 2", "info"}, {"bestmove d2d4"}};
  EXPECT_EQ(loop.batches, expected);
}

}  // namespace
}  // namespace tamrik
