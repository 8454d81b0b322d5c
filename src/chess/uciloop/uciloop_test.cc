/*
 * Checks the path of a command line from text to handler call, without using the standard streams.
 * Tokenizing and the failure replies are tested by direct calls; the other tests go through a loop
 * whose handlers store their arguments and whose output goes into a vector. Error texts are
 * compared in full, so rewording a message in the loop means changing the tables here as well.
 */
#include "chess/uciloop/uciloop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "utils/exception.h"

namespace tamrik {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct TokenCase {
  const char* line;
  const char* command;
  UciParams params;
};

// The whole parameter map is compared, so a surplus entry fails as surely as a missing one. A
// parameter without a value must still be present with an empty string: "position fen" gives one
// entry, not none.
TEST(TokenizeUciLine, SplitsCommandAndParameters) {
  const std::vector<TokenCase> cases = {
      {"", "", {}},
      {" \t \r", "", {}},
      {"uci", "uci", {}},
      {"setoption name Multi Word Option value a  b",
       "setoption",
       {{"name", "Multi Word Option"}, {"value", "a b"}}},
      {"setoption name A value 1 name B", "setoption", {{"name", "A B"}, {"value", "1"}}},
      {"position fen", "position", {{"fen", ""}}},
      {"position startpos moves", "position", {{"startpos", ""}, {"moves", ""}}},
      {"position startpos moves e2e4 e7e5\r",
       "position",
       {{"startpos", ""}, {"moves", "e2e4 e7e5"}}},
      // A parameter word counts wherever it stands, even where a value was meant.
      {"setoption name value value 3", "setoption", {{"name", ""}, {"value", "3"}}},
      {"go\twtime 100   btime 200", "go", {{"wtime", "100"}, {"btime", "200"}}},
  };
  for (const auto& c : cases) {
    const UciLine parsed = TokenizeUciLine(c.line);
    EXPECT_EQ(parsed.command, c.command) << c.line;
    EXPECT_EQ(parsed.params, c.params) << c.line;
  }
}

// An unknown command is reported with the whole line, a stray word only by itself. Command words
// are case-sensitive, and a word before the first parameter word has nowhere to go, as 100 in "go
// 100 wtime".
TEST(TokenizeUciLine, RejectsUnknownCommandsAndStrayWords) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"UCI", "Unknown command: UCI"},
      {"Go wtime 5", "Unknown command: Go wtime 5"},
      {"isready now", "Unexpected token: now"},
      {"setoption Hash", "Unexpected token: Hash"},
      {"go 100 wtime", "Unexpected token: 100"},
  };
  for (const auto& [line, message] : cases) {
    try {
      TokenizeUciLine(line);
      // Without this, a line that is wrongly accepted would pass unnoticed, since the check of the
      // message runs only in the handler below.
      ADD_FAILURE() << "no error for " << line;
    } catch (const Exception& e) {
      // Both sides are C strings, so EXPECT_EQ would compare their addresses instead of their
      // text.
      EXPECT_STREQ(e.what(), message);
    }
  }
}

// Records what the loop's handlers were called with and what it wrote.
class RecordingLoop : public UciLoop {
 public:
  // Appends, so that the lines of several calls within one command are all kept.
  void WriteLines(const std::vector<std::string>& lines) override {
    written.insert(written.end(), lines.begin(), lines.end());
  }
  // Replaces the whole request, so nothing of an earlier "go" survives. The checks for unset
  // fields after a second command rely on this.
  void OnGo(const GoRequest& request) override { go = request; }
  void OnPosition(const std::string& fen, const std::vector<std::string>& moves) override {
    position_fen = fen;
    position_moves = moves;
  }
  void OnSetOption(const std::string& name, const std::string& value,
                   const std::string& context) override {
    option = {name, value, context};
  }

  // The reply the real loop would give to this line: the lines written, or "error <message>".
  std::string Reply(const std::string& line) {
    // One loop serves many lines, so the output of the line before must not be taken for the reply
    // to this one.
    written.clear();
    try {
      const UciLine parsed = TokenizeUciLine(line);
      // Stands for the false that ends the real loop; "quit" itself writes nothing.
      if (!DispatchCommand(parsed.command, parsed.params)) return "<quit>";
    } catch (const Exception& e) {
      // Gives the bare error even for a "go" line. The "bestmove" that follows it in the real loop
      // comes from FailureReply, which has a test of its own.
      return std::string("error ") + e.what();
    }
    // Only the first line is returned; a command that succeeds silently gives an empty string.
    return written.empty() ? "" : written.front();
  }

  std::vector<std::string> written;
  GoRequest go;
  // Differs from the empty fen that "position startpos" passes, so a handler that was never called
  // is noticed.
  std::string position_fen = "<unset>";
  std::vector<std::string> position_moves;
  std::vector<std::string> option;
};

// RecordingLoop leaves handlers such as OnUci and OnStop alone, so these cases reach the base
// class and its refusal. The number cases stand on both sides of the checks: no value, no digits,
// too large, too small, and a mate distance below 1.
TEST(UciLoop, RepliesAndErrors) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"xyzzy", "Nothing happens."},
      {"quit", "<quit>"},
      {"uci", "error Not supported"},
      {"isready", "error Not supported"},
      {"ucinewgame", "error Not supported"},
      {"stop", "error Not supported"},
      {"ponderhit", "error Not supported"},
      {"start", "error Not supported"},
      {"position", "error Position requires either fen or startpos"},
      {"position moves e2e4", "error Position requires either fen or startpos"},
      {"position startpos fen x", "error Position requires either fen or startpos"},
      {"go infinite 1", "error Unexpected token 1"},
      {"go ponder now", "error Unexpected token now"},
      {"go wtime", "error expected value after wtime"},
      {"go wtime x", "error invalid value x"},
      {"go nodes 3000000000", "error out of range value 3000000000"},
      {"go wtime 3000000000", "error out of range value 3000000000"},
      {"go depth -2147483649", "error out of range value -2147483649"},
      {"go mate", "error expected value after mate"},
      {"go mate 0", "error out of range value 0"},
      {"go mate -3", "error out of range value -3"},
      // The first error in request order wins: flags before numbers.
      {"go wtime x infinite y", "error Unexpected token y"},
  };
  RecordingLoop loop;
  for (const auto& [line, reply] : cases) EXPECT_EQ(loop.Reply(line), reply) << line;
}

TEST(UciLoop, BuildsGoRequests) {
  RecordingLoop loop;
  // Asserts an empty reply because the checks below would otherwise read a request that was never
  // filled. Parsing stops at the first character that is no digit, so "100abc" and "100 200" both
  // give 100, and 2147483647 is the largest value that still passes.
  ASSERT_EQ(loop.Reply("go wtime 100abc btime -50 winc 100 200 movestogo 2147483647 depth 7 "
                       "nodes 0 movetime 9"),
            "");
  EXPECT_EQ(loop.go.wtime, 100);
  EXPECT_EQ(loop.go.btime, -50);
  EXPECT_EQ(loop.go.winc, 100);
  // A missing word leaves the field empty, while the explicit "nodes 0" below must arrive as a set
  // zero.
  EXPECT_FALSE(loop.go.binc.has_value());
  EXPECT_EQ(loop.go.movestogo, 2147483647);
  EXPECT_EQ(loop.go.depth, 7);
  EXPECT_EQ(loop.go.nodes, 0);
  EXPECT_EQ(loop.go.movetime, 9);
  EXPECT_FALSE(loop.go.infinite);
  EXPECT_FALSE(loop.go.ponder);

  // "ponder" is itself a parameter word, so it ends the move list instead of becoming its third
  // entry.
  ASSERT_EQ(loop.Reply("go searchmoves e2e4 d2d4 ponder"), "");
  EXPECT_THAT(loop.go.searchmoves, ElementsAre("e2e4", "d2d4"));
  EXPECT_TRUE(loop.go.ponder);
  EXPECT_FALSE(loop.go.wtime.has_value());

  ASSERT_EQ(loop.Reply("go infinite"), "");
  EXPECT_TRUE(loop.go.infinite);
  EXPECT_FALSE(loop.go.mate.has_value());

  // A mate search may carry clock values too; neither parameter displaces the other.
  ASSERT_EQ(loop.Reply("go mate 3 wtime 50"), "");
  EXPECT_EQ(loop.go.mate, 3);
  EXPECT_EQ(loop.go.wtime, 50);
}

// FailureReply does not judge the line again. It looks at the first word only, so leading blanks
// do not matter, while "Go" and "gomate" are other words and get the error alone.
TEST(UciLoop, FailedGoLinesAlsoAnswerWithNoMove) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"go wtime x", {"error m", "bestmove 0000"}},
      {" \tgo", {"error m", "bestmove 0000"}},
      {"go mate", {"error m", "bestmove 0000"}},
      // Not a "go": no host waits for a move.
      {"Go wtime 5", {"error m"}},
      {"gomate 3", {"error m"}},
      {"isready go", {"error m"}},
      {"position startpos moves e2e5", {"error m"}},
  };
  for (const auto& [line, reply] : cases) EXPECT_EQ(FailureReply(line, "m"), reply) << line;
}

TEST(UciLoop, PassesPositionAndOptionParameters) {
  RecordingLoop loop;
  // A bare "moves" must give an empty list, not a list holding one empty text.
  loop.Reply("position startpos moves");
  EXPECT_EQ(loop.position_fen, "");
  EXPECT_TRUE(loop.position_moves.empty());
  // The fen's own blanks survive because none of its fields is a parameter word: the value grows
  // until "moves" starts the next one.
  loop.Reply("position fen 8/8/8/8/8/8/8/K6k w - - 0 1 moves a1a2  h1h2");
  EXPECT_EQ(loop.position_fen, "8/8/8/8/8/8/8/K6k w - - 0 1");
  EXPECT_THAT(loop.position_moves, ElementsAre("a1a2", "h1h2"));
  // The parameters may come in any order in the line; the handler still gets name, value and
  // context in its own.
  loop.Reply("setoption context player1 name Threads value 2");
  EXPECT_THAT(loop.option, ElementsAre("Threads", "2", "player1"));
  // Parameters that the line leaves out reach the handler as empty strings, not as an error.
  loop.Reply("setoption name Ponder");
  EXPECT_THAT(loop.option, ElementsAre("Ponder", "", ""));
}

TEST(UciLoop, IdLinesNameTheVersion) {
  RecordingLoop loop;
  loop.WriteIdLines();
  ASSERT_EQ(loop.written.size(), 2u);
  // MatchesRegex must match the whole line, so at least one digit or lower-case letter has to
  // follow the plus sign. A new version number has to be entered here too.
  EXPECT_THAT(loop.written[0], ::testing::MatchesRegex("id name Vardel v1\\.0\\.0\\+[0-9a-z]+"));
  EXPECT_EQ(loop.written[1], "id author The Tamrik Authors.");
}

}  // namespace
}  // namespace tamrik
