/*
 * Tests the position benchmark at two levels: the report lines on hand-made records, and whole
 * runs on the random backend with captured streams. The runs take their options through the real
 * parser, so defaults and ranges are covered along with the search. Elapsed time differs between
 * runs, so the tests compare node counts and check the speed against the printed time instead of
 * fixing either. A checksum guards the built-in positions against accidental edits.
 */
#include "benchmark/benchmark.h"

// GCC 12 reports std::regex's own internals as maybe uninitialized under the address sanitizer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "chess/board.h"
#include "utils/exception.h"
#include "utils/optionsparser.h"

// The case tables name only the fields that a case sets; the rest stay unset on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tamrik {
namespace {

using ::testing::HasSubstr;

// Turns UCI texts into a move list for the case tables, as in "e2e4", "e7e5" for a two-move line.
std::vector<Move> Line(std::initializer_list<const char*> texts) {
  std::vector<Move> moves;
  for (const char* text : texts) moves.push_back(Move::FromUciLiteral(text));
  return moves;
}

TEST(BenchmarkLines, InfoLineTakesTheFirstRecordAsItStands) {
  // The table covers an empty batch, which prints nothing, and a record with no fields set, whose
  // numbers print as -1. The count of 5000000000 does not fit in 32 bits, so it also checks that
  // the node field is wide enough.
  struct Case {
    std::vector<ThinkingInfo> infos;
    std::string line;
  } cases[] = {
      {{}, ""},
      {{{}}, "Benchmark time -1ms, -1 nodes, -1 nps\n"},
      {{{.time = 0, .nodes = 0, .nps = 0}}, "Benchmark time 0ms, 0 nodes, 0 nps\n"},
      {{{.time = 10023, .nodes = 5000000000, .nps = 498851, .pv = Line({"e2e4", "e7e5"})}},
       "Benchmark time 10023ms, 5000000000 nodes, 498851 nps, move e2e4\n"},
      // Castling stays king takes rook; scores and the later records are not shown.
      {{{.time = 5, .nodes = 7, .nps = 1400, .score_cp = 30, .pv = Line({"e1h1"})},
        {.time = 6, .nodes = 8, .nps = 1, .pv = Line({"d2d4"})}},
       "Benchmark time 5ms, 7 nodes, 1400 nps, move e1h1\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    Benchmark::PrintSearchInfo(c.infos, out);
    EXPECT_EQ(out.str(), c.line);
  }
}

TEST(BenchmarkLines, BestMoveLineLeavesThePonderMoveOut) {
  std::ostringstream out;
  // The second move is the ponder move and must not appear in the line.
  Benchmark::PrintBestMove({Move::FromUciLiteral("e8a8"), Move::FromUciLiteral("e2e4")}, out);
  Benchmark::PrintBestMove({Move::FromUciLiteral("a7a8q")}, out);
  // An empty report holds no move, which is printed as "0000".
  Benchmark::PrintBestMove({}, out);
  EXPECT_EQ(out.str(), "bestmove e8a8\nbestmove a7a8q\nbestmove 0000\n");
}

struct RunResult {
  bool ok;
  std::string out;
  std::string err;
};

RunResult RunWithFlags(const std::vector<std::string>& flags) {
  OptionsParser parser;
  Benchmark::RegisterOptions(parser);
  // Flags that are not accepted mark the test as failed without leaving the helper, since it has
  // to return a result.
  EXPECT_TRUE(parser.ApplyFlags(flags));
  std::ostringstream out, err;
  const bool ok = Benchmark().Run(parser.ValuesFor(""), out, err);
  return {ok, out.str(), err.str()};
}

// The fields of the totals block: time, nodes, nodes per second.
std::vector<int64_t> Totals(const std::string& out) {
  // The pattern ends at the end of the text, so the block must be the last thing printed, and it
  // starts with the blank line that sets it apart.
  const std::regex totals(
      "\n\n===========================\nTotal time "
      "\\(ms\\) : ([0-9]+)\nNodes searched  : "
      "([0-9]+)\nNodes/second    : ([0-9]+)\n$");
  std::smatch match;
  // An empty result means the block was not found; callers check for three values before they
  // index.
  if (!std::regex_search(out, match, totals)) return {};
  return {std::stoll(match[1]), std::stoll(match[2]), std::stoll(match[3])};
}

TEST(BenchmarkRun, FixedNodesOnOneThreadSearchesTheSameTreesEveryTime) {
  // One thread and a node limit without a time limit make the node count independent of how fast
  // the machine is.
  const std::vector<std::string> flags = {"--backend=random", "--threads=1", "--nodes=300",
                                          "--movetime=-1", "--num-positions=4"};
  const RunResult first = RunWithFlags(flags);
  ASSERT_TRUE(first.ok) << first.err;
  const RunResult second = RunWithFlags(flags);
  const std::vector<int64_t> a = Totals(first.out), b = Totals(second.out);
  ASSERT_EQ(a.size(), 3u) << first.out;
  ASSERT_EQ(b.size(), 3u) << second.out;
  // Only the node counts must agree; times and speeds may differ between the runs.
  EXPECT_EQ(a[1], b[1]);
  // Each search stops at its visit limit, within one batch.
  EXPECT_GE(a[1], 4 * 300);
  // Four searches of at least 300 nodes, each overshooting by less than 256, put the sum from 1200
  // up to but not including 2224.
  EXPECT_LT(a[1], 4 * (300 + 256));
  // Repeats the benchmark's own formula with its extra millisecond: 1200 nodes in 99 ms give
  // 12000.
  EXPECT_EQ(a[2], std::llround(a[1] * 1000.0 / (a[0] + 1)));
}

TEST(BenchmarkRun, PositionsAreNumberedAndEachEndsInABestMove) {
  // The second case asks for two positions and also gives a FEN; the FEN wins, so the numbering is
  // 1/1.
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> texts;
  } cases[] = {
      {{"--num-positions=3"},
       {kInitialFen, "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10",
        "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 11"}},
      {{"--num-positions=2", "--fen=8/8/8/3k4/8/3K4/4P3/8 w - - 0 1"},
       {"8/8/8/3k4/8/3K4/4P3/8 w - - 0 1"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> flags = c.flags;
    // Switching the time limit off leaves the node limit to end each search.
    for (const char* flag : {"--backend=random", "--threads=2", "--nodes=50", "--movetime=-1"}) {
      flags.push_back(flag);
    }
    const RunResult run = RunWithFlags(flags);
    ASSERT_TRUE(run.ok) << run.err;
    std::istringstream lines(run.out);
    std::string line;
    // Minus signs are allowed because a record may carry numbers that were never set, which print
    // as -1.
    const std::regex info(
        "Benchmark time -?[0-9]+ms, -?[0-9]+ nodes, -?[0-9]+ "
        "nps(, move \\w+)?");
    // Does not match "0000", so a position that has legal moves must end in a real one.
    const std::regex bestmove("bestmove [a-h][1-8][a-h][1-8][qrbn]?");
    for (size_t i = 0; i < c.texts.size(); ++i) {
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(line, "");
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(line, "Position: " + std::to_string(i + 1) + "/" + std::to_string(c.texts.size()) +
                          " " + c.texts[i]);
      // Skips however many info lines the search printed. The first line that is not one stays in
      // the variable and has to be the best move.
      while (std::getline(lines, line) && std::regex_match(line, info)) {
      }
      EXPECT_TRUE(std::regex_match(line, bestmove)) << line;
    }
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "");
    EXPECT_EQ(Totals(run.out).size(), 3u) << run.out;
  }
}

TEST(BenchmarkRun, PositionsWithoutLegalMovesAreNotSearched) {
  // Mate, then stalemate: no move, no nodes and no time, whatever the limits allow.
  for (const std::string fen :
       {"7k/6Q1/6K1/8/8/8/8/8 b - - 0 1", "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1"}) {
    // The time limit of 300 ms would show in the total if the position were searched after all; a
    // total of 0 proves that it was skipped.
    const RunResult run =
        RunWithFlags({"--backend=random", "--threads=2", "--movetime=300", "--fen=" + fen});
    ASSERT_TRUE(run.ok) << run.err;
    EXPECT_EQ(run.out, "\nPosition: 1/1 " + fen +
                           "\nbestmove 0000\n\n===========================\nTotal time (ms) : 0"
                           "\nNodes searched  : 0\nNodes/second    : 0\n");
  }
}

TEST(BenchmarkRun, FailuresGoToTheErrorStreamWithoutTotals) {
  const RunResult bad_fen = RunWithFlags({"--backend=random", "--fen=8/8/8 w - - 0 1"});
  EXPECT_FALSE(bad_fen.ok);
  // The header comes out before the FEN is parsed, so it remains although the run fails, and no
  // totals follow.
  EXPECT_EQ(bad_fen.out, "\nPosition: 1/1 8/8/8 w - - 0 1\n");
  EXPECT_THAT(bad_fen.err, HasSubstr("Bad fen string"));

  const RunResult bad_weights = RunWithFlags({"--weights=/nonexistent/w.pb", "--nodes=1"});
  EXPECT_FALSE(bad_weights.ok);
  // The network is opened before the first position, so a missing weights file leaves the output
  // empty.
  EXPECT_EQ(bad_weights.out, "");
  EXPECT_THAT(bad_weights.err, HasSubstr("/nonexistent/w.pb"));
}

TEST(BenchmarkRun, FlagsOutsideTheirRangesAreRefused) {
  struct Case {
    std::string flag;
    std::string message;
  } cases[] = {
      {"--num-positions=35", "Flag '--num-positions' must be between 1 and 34."},
      {"--num-positions=0", "Flag '--num-positions' must be between 1 and 34."},
      {"--threads=0", "Flag '--threads' must be between 1 and 128."},
      {"--nodes=-2", "Flag '--nodes' must be between -1 and 999999999."},
      {"--movetime=-2", "Flag '--movetime' must be between -1 and 999999999."},
      {"--nncache=-1", "Flag '--nncache' must be between 0 and 999999999."},
  };
  for (const Case& c : cases) {
    // Each flag meets a new parser, so a case cannot depend on what an earlier one left behind.
    OptionsParser parser;
    Benchmark::RegisterOptions(parser);
    try {
      parser.ApplyFlags({c.flag});
      ADD_FAILURE() << c.flag << " was accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(BenchmarkRun, EveryBuiltInPositionIsAFenWithAtMostAMovesTail) {
  const Benchmark benchmark;
  const std::vector<std::string>& positions = benchmark.positions();
  ASSERT_EQ(positions.size(), 34u);
  int with_moves = 0;
  for (const std::string& text : positions) {
    Board board;
    // The whole text is parsed, including a moves tail where there is one, and this must not
    // throw.
    EXPECT_NO_THROW(board.ParseFen(text)) << text;
    // The comparison adds 1 for an entry with a tail and 0 for the others.
    with_moves += text.find(" moves ") != std::string::npos;
  }
  EXPECT_EQ(with_moves, 3);
  // The list itself is pinned: the node signature of the benchmark rests on every character.
  std::string joined;
  // The newline goes between entries only, so text that moves from one entry to its neighbour
  // changes the checksum too.
  for (const std::string& text : positions) joined += (joined.empty() ? "" : "\n") + text;
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(joined.data()), joined.size()), 0x6eb5955du);
}

}  // namespace
}  // namespace tamrik
