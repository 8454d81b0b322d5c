/*
 * Feeds handmade search reports through the response transformers and compares what comes out,
 * largely as UCI text. Single links are tested against a recording responder placed behind a
 * forwarder, which lets the test read the results while the chain owns only the forwarder. Tables
 * cover castling notation and the folding of ponder output. The last test stacks the links in the
 * engine's order over a loop that stores its lines, because the result depends on which link runs
 * first.
 */
#include "chess/uciloop/responder.h"

#include <gtest/gtest.h>

#include "chess/board_testing.h"
#include "chess/uciloop/response_transformers.h"
#include "chess/uciloop/uciloop.h"

// The case tables name only the fields that a case sets; the rest stay unset on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tamrik {
namespace {

// The texts are read without a side to move, so black's e8h8 stays on the eighth rank. ConvertLine
// expects such absolute moves and flips black's itself.
std::vector<Move> Line(const std::vector<std::string>& texts) {
  std::vector<Move> moves;
  for (const std::string& text : texts) moves.push_back(Move::FromUciLiteral(text));
  return moves;
}

// Comparing texts makes a failure print moves such as e1g1.
std::vector<std::string> Texts(const std::vector<Move>& moves) {
  std::vector<std::string> texts;
  for (const Move move : moves) texts.push_back(move.ToUci());
  return texts;
}

// The line holds castling as king takes rook; converted is the same line, move for move, as it
// must come out.
struct LineCase {
  const char* fen;
  std::vector<std::string> line;
  std::vector<std::string> converted;
};

// In the first case e1h1 becomes e1g1 and is played, then the sides flip. Black's e8h8 is now e1h1
// from its own side, becomes e1g1 and is flipped back to e8g8. A move is thus judged on the board
// at its own ply.
TEST(Chess960Transformer, ConvertsCastlingAtItsOwnPly) {
  const LineCase cases[] = {
      // Both colours, both wings, at the root.
      {"r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1", {"e1h1", "e8h8"}, {"e1g1", "e8g8"}},
      {"r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1", {"e1a1", "e8a8"}, {"e1c1", "e8c8"}},
      {"r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R b KQkq - 0 1", {"e8a8", "e1h1"}, {"e8c8", "e1g1"}},
      // Later in the line: white has castled, so only black's move is castling; a stale board
      // would still see white's king on g1.
      {"r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R4RK1 w kq - 0 1",
       {"a2a3", "e8h8", "g1h1", "a8d8"},
       {"a2a3", "e8g8", "g1h1", "a8d8"}},
      {"rnbqk2r/pppp1ppp/5n2/2b1p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 4 4",
       {"b1c3", "b8c6", "e1h1", "e8h8", "f1e1"},
       {"b1c3", "b8c6", "e1g1", "e8g8", "f1e1"}},
      // Other king and rook moves stay.
      {"r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1",
       {"e1f1", "e8d8", "h1h2", "a8b8"},
       {"e1f1", "e8d8", "h1h2", "a8b8"}},
      // Chess960: castling that does not start with the king on e1 and the rook in a corner
      // keeps its king-takes-rook form, also when the king lands on g1.
      {"1r2k1r1/pppppppp/8/8/8/8/PPPPPPPP/1R2K1R1 w GBgb - 0 1",
       {"e1g1", "e8b8"},
       {"e1g1", "e8b8"}},
      {"rk5r/pppppppp/8/8/8/8/PPPPPPPP/RK5R b HAha - 0 1", {"b8a8", "b1h1"}, {"b8a8", "b1h1"}},
      // A null move ends the line.
      {"r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1", {"a1a1", "e1h1"}, {"a1a1", "e1h1"}},
      {"4k3/8/8/8/8/8/8/4K3 w - - 0 1", {}, {}},
  };
  for (const auto& c : cases) {
    // ConvertLine rewrites the vector in place, so it needs a copy that is not part of the const
    // table.
    std::vector<Move> line = Line(c.line);
    Chess960Transformer::ConvertLine(FromFen(c.fen), line);
    EXPECT_EQ(Texts(line), c.converted) << c.fen;
  }
}

// The far end of a chain: keeps what reaches it.
class RecordingResponder : public UciResponder {
 public:
  void EmitBestMove(BestMoveInfo& info) override { best_moves.push_back(info); }
  // Stores a copy per call, so a test can check how many calls arrived as well as what they held.
  void EmitThinking(std::vector<ThinkingInfo>& infos) override { batches.push_back(infos); }
  std::vector<BestMoveInfo> best_moves;
  std::vector<std::vector<ThinkingInfo>> batches;
};

TEST(Chess960Transformer, ConvertsBestMovePonderAndEveryPv) {
  // Declared before the chain because the forwarder holds only a pointer to it.
  RecordingResponder out;
  Chess960Transformer chain(std::make_unique<NonOwningUciRespondForwarder>(&out),
                            FromFen("r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R b KQkq - 0 1"));
  // Black is to move at the root, so the best move is black's and the ponder move is white's
  // answer. The two are converted as one line: e1a1 is looked at after e8h8 has been played.
  BestMoveInfo best = {.bestmove = Move::FromUciLiteral("e8h8"),
                       .ponder = Move::FromUciLiteral("e1a1")};
  chain.EmitBestMove(best);
  // Without a ponder move the line has one entry, and the ponder field stays unset and is not
  // printed.
  BestMoveInfo alone = {.bestmove = Move::FromUciLiteral("e8a8")};
  chain.EmitBestMove(alone);
  // A null best move ends the conversion at once and is printed as 0000.
  BestMoveInfo none;
  chain.EmitBestMove(none);
  ASSERT_EQ(out.best_moves.size(), 3u);
  EXPECT_EQ(BestMoveLine(out.best_moves[0]), "bestmove e8g8 ponder e1c1");
  EXPECT_EQ(BestMoveLine(out.best_moves[1]), "bestmove e8c8");
  EXPECT_EQ(BestMoveLine(out.best_moves[2]), "bestmove 0000");
  // The caller's record holds what the link wrote.
  EXPECT_EQ(best, out.best_moves[0]);

  // Each pv starts again from the root board, so the castling in the first leaves the second
  // untouched. The string "e8h8" looks like castling but must stay, since only pv moves are
  // converted.
  std::vector<ThinkingInfo> batch = {{.pv = Line({"e8h8", "e1h1"}), .multipv = 1},
                                     {.pv = Line({"a7a6", "e1a1"}), .multipv = 2},
                                     {.info_string = "e8h8"}};
  chain.EmitThinking(batch);
  ASSERT_EQ(out.batches.size(), 1u);
  ASSERT_EQ(out.batches[0].size(), 3u);
  EXPECT_EQ(Texts(out.batches[0][0].pv), (std::vector<std::string>{"e8g8", "e1g1"}));
  EXPECT_EQ(Texts(out.batches[0][1].pv), (std::vector<std::string>{"a7a6", "e1c1"}));
  EXPECT_EQ(out.batches[0][2].info_string, "e8h8");
}

// The fields are chosen so that a fold shows in each of them: depth 12 becomes 11, seldepth 20
// becomes 19, score 35 becomes -35, and wdl 400 450 150 becomes 150 450 400. A multipv of -1 is
// not printed, but counts as "at most 1" just as 1 does.
ThinkingInfo SearchLine(int32_t multipv, std::vector<std::string> pv) {
  return {.depth = 12,
          .seldepth = 20,
          .time = 500,
          .nodes = 9000,
          .score_cp = 35,
          .wdl = WdlPermille{400, 450, 150},
          .pv = Line(pv),
          .multipv = multipv};
}

struct PonderCase {
  const char* name;
  // Raw text as a host might send it, so it need not be a legal move or a move at all.
  const char* ponder_move;
  std::vector<ThinkingInfo> batch;
  std::vector<std::string> lines;
};

TEST(PonderResponseTransformer, FoldsBatchIntoTheLineAfterThePonderMove) {
  // In the "d7d5" case with three lines, the fields come from multipv 1 and the pv from multipv 2,
  // which begins with d7d5: that move is removed and "e4d5 d8d5" remains. In the mate case depth 1
  // stays 1, since depths are lowered only above 1, and the pv becomes empty, so none is printed.
  const PonderCase cases[] = {
      {"one line through the ponder move",
       "e7e5",
       {SearchLine(-1, {"e7e5", "g1f3", "b8c6"})},
       {"info depth 11 seldepth 19 time 500 nodes 9000 score cp -35 wdl 150 450 400 pv g1f3 "
        "b8c6"}},
      {"pv through another move is dropped",
       "e7e5",
       {SearchLine(-1, {"c7c5", "g1f3"})},
       {"info depth 11 seldepth 19 time 500 nodes 9000 score cp -35 wdl 150 450 400"}},
      {"fields from the best line, pv from the line through the ponder move",
       "d7d5",
       {SearchLine(1, {"e7e5", "g1f3"}), SearchLine(2, {"d7d5", "e4d5", "d8d5"}),
        SearchLine(3, {"c7c5"})},
       {"info depth 11 seldepth 19 time 500 nodes 9000 score cp -35 wdl 150 450 400 multipv 1 "
        "pv e4d5 d8d5"}},
      {"no line with multipv at most 1",
       "d7d5",
       {SearchLine(2, {"d7d5", "e4d5"}), SearchLine(3, {"c7c5"})},
       {"info pv e4d5"}},
      {"no line at all", "d7d5", {SearchLine(2, {"c7c5"})}, {"info"}},
      {"an empty batch still reports", "d7d5", {}, {"info"}},
      {"mate, depth 1 and a pv of the ponder move alone",
       "h7h8q",
       {{.depth = 1, .seldepth = 1, .score_mate = 3, .pv = Line({"h7h8q"})}},
       {"info depth 1 seldepth 1 score mate -3"}},
      {"the host's promotion letter in upper case is the same move",
       "e2e1Q",
       {SearchLine(-1, {"e2e1q", "d1e1"})},
       {"info depth 11 seldepth 19 time 500 nodes 9000 score cp -35 wdl 150 450 400 pv d1e1"}},
      {"a ponder text that is no move matches nothing",
       "e2e1x",
       {SearchLine(-1, {"e2e1q", "d1e1"})},
       {"info depth 11 seldepth 19 time 500 nodes 9000 score cp -35 wdl 150 450 400"}},
      {"a ponder text off the board matches nothing",
       "i9z0",
       {SearchLine(-1, {"e2e1q", "d1e1"})},
       {"info depth 11 seldepth 19 time 500 nodes 9000 score cp -35 wdl 150 450 400"}},
      {"an empty ponder text matches nothing",
       "",
       {SearchLine(-1, {"e2e1q", "d1e1"})},
       {"info depth 11 seldepth 19 time 500 nodes 9000 score cp -35 wdl 150 450 400"}},
      {"move statistics pass through unchanged",
       "e7e5",
       {{.info_string = "e7e5  (322 ) N:      10"}, {.info_string = "d7d5  (293 ) N:      20"}},
       {"info string e7e5  (322 ) N:      10", "info string d7d5  (293 ) N:      20"}},
      {"strings keep their place beside the folded line",
       "e7e5",
       {{.info_string = "first"}, SearchLine(-1, {"e7e5", "g1f3"}), {.info_string = "last"}},
       {"info string first",
        "info depth 11 seldepth 19 time 500 nodes 9000 score cp -35 wdl 150 450 400 pv g1f3",
        "info string last"}},
      {"a search line with a string is folded",
       "e7e5",
       {{.depth = 4, .info_string = "note"}},
       {"info depth 3 string note"}},
  };
  for (const auto& c : cases) {
    RecordingResponder out;
    PonderResponseTransformer chain(std::make_unique<NonOwningUciRespondForwarder>(&out),
                                    c.ponder_move);
    // The transformer erases and inserts records in the batch it is given, so the const case is
    // copied first.
    std::vector<ThinkingInfo> batch = c.batch;
    chain.EmitThinking(batch);
    // Must stop the test on failure, because the first batch is read next.
    ASSERT_EQ(out.batches.size(), 1u) << c.name;
    std::vector<std::string> lines;
    for (const ThinkingInfo& info : out.batches[0]) lines.push_back(ThinkingLine(info));
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(PonderResponseTransformer, LeavesTheBestMoveAlone) {
  RecordingResponder out;
  PonderResponseTransformer chain(std::make_unique<NonOwningUciRespondForwarder>(&out), "e7e5");
  // The best move equals the ponder move on purpose: if best moves were folded like a pv, it would
  // be the one to disappear.
  BestMoveInfo best = {.bestmove = Move::FromUciLiteral("e7e5"),
                       .ponder = Move::FromUciLiteral("g1f3")};
  chain.EmitBestMove(best);
  ASSERT_EQ(out.best_moves.size(), 1u);
  EXPECT_EQ(BestMoveLine(out.best_moves[0]), "bestmove e7e5 ponder g1f3");
}

TEST(WDLResponseFilter, ClearsWdlOnly) {
  RecordingResponder out;
  WDLResponseFilter chain(std::make_unique<NonOwningUciRespondForwarder>(&out));
  std::vector<ThinkingInfo> batch = {SearchLine(1, {"e2e4"}), SearchLine(2, {"d2d4"})};
  chain.EmitThinking(batch);
  ASSERT_EQ(out.batches.size(), 1u);
  ASSERT_EQ(out.batches[0].size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // The expected record is built afresh with only wdl cleared, and whole records are compared,
    // so a change to another field fails too.
    ThinkingInfo expected = SearchLine(i + 1, {i == 0 ? "e2e4" : "d2d4"});
    expected.wdl.reset();
    EXPECT_EQ(out.batches[0][i], expected);
  }
}

// Writes what reaches it as the loop's lines.
class LineRecordingLoop : public UciLoop {
 public:
  void WriteLines(const std::vector<std::string>& lines) override {
    // Appends, so the order of lines across separate reports can be checked.
    written.insert(written.end(), lines.begin(), lines.end());
  }
  std::vector<std::string> written;
};

TEST(ResponderChain, EngineOrderFromSearchToLoop) {
  // The callbacks and the forwarders refer to objects declared before them, so those outlive the
  // chains built in the loop.
  LineRecordingLoop loop;
  CallbackUciResponder callback(
      [&loop](const BestMoveInfo& info) { loop.ReportBestMove(info); },
      [&loop](const std::vector<ThinkingInfo>& infos) { loop.ReportThinking(infos); });
  // "go ponder" after "position ... moves e1h1": the search runs with white to move, and the
  // host's ponder move is in the two-square form.
  const Board board = FromFen("r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w KQkq - 0 1");
  for (int round = 0; round < 2; ++round) {
    // The chain is built from the output end: each new link takes the previous one as its parent.
    // Records therefore pass the WDL filter first, then the castling conversion, then the ponder
    // fold. The conversion must precede the fold: it turns the pv's e1h1 into e1g1, which then
    // matches the host's ponder move. The other way round nothing would match and the pv would be
    // lost.
    std::unique_ptr<UciResponder> chain = std::make_unique<NonOwningUciRespondForwarder>(&callback);
    chain = std::make_unique<PonderResponseTransformer>(std::move(chain), "e1g1");
    chain = std::make_unique<Chess960Transformer>(std::move(chain), board);
    chain = std::make_unique<WDLResponseFilter>(std::move(chain));
    // The pv becomes e1g1 e8c8 a1b1 and, without the ponder move, e8c8 a1b1. The wdl set by
    // SearchLine is gone from the expected line.
    std::vector<ThinkingInfo> batch = {SearchLine(-1, {"e1h1", "e8a8", "a1b1"})};
    chain->EmitThinking(batch);
    BestMoveInfo best = {.bestmove = Move::FromUciLiteral("e1h1"),
                         .ponder = Move::FromUciLiteral("e8h8")};
    // The best move is converted but not folded, so e1g1 is still reported.
    chain->EmitBestMove(best);
  }
  // The chain's end outlives each chain: the second round reaches it as the first did.
  const std::vector<std::string> round = {
      "info depth 11 seldepth 19 time 500 nodes 9000 score cp -35 pv e8c8 a1b1",
      "bestmove e1g1 ponder e8g8"};
  std::vector<std::string> expected = round;
  expected.insert(expected.end(), round.begin(), round.end());
  EXPECT_EQ(loop.written, expected);
}

}  // namespace
}  // namespace tamrik
