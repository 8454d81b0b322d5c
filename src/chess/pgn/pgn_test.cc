/*
 * Runs the opening-book reader on fixture files and on short texts written to a temporary file,
 * then compares the stored moves as UCI strings in the absolute frame. Read and ReadText do the
 * loading and let the reader's exceptions through, so a test of good input fails on an unexpected
 * throw. The tests of bad input compare the complete message, path included, and capture standard
 * error, where the reader may print before it throws. The last tests call the move decoder and the
 * promotion mapping directly.
 */
#include "chess/pgn/pgn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "chess/board_testing.h"
#include "utils/exception.h"
#include "utils/line_reader.h"
#include "utils/strings.h"

namespace tamrik {
namespace {

using ::testing::ElementsAreArray;

// The build must define the macro as the source root. The trailing slash lets tests append a bare
// file name.
const std::string kTestData = std::string(VARDEL_SOURCE_DIR) + "/src/chess/pgn/testdata/";

// Returns the openings by value, because Openings() refers into a reader that dies here.
// FinishGame is not called, so the tests see just the games that ReadFile closes itself.
std::vector<Opening> Read(const std::string& path) {
  OpeningBookReader reader;
  reader.ReadFile(path);
  return reader.Openings();
}

// Text makes a failed comparison readable. The moves keep the frame they are stored in, so black's
// first reply in an opening shows as e7e5.
std::vector<std::string> UciTexts(const MoveVector& moves) {
  std::vector<std::string> texts;
  for (const Move move : moves) texts.push_back(move.ToUci());
  return texts;
}

// The board an opening leads to, played the way self-play plays it.
Board Replay(const Opening& opening) {
  Board board;
  board.ParseFen(opening.start_fen);
  for (const Move absolute : opening.moves) {
    // The board works in the frame of the side to move: black's stored e7e5 has to become e2e4
    // before it can be found among the legal moves and played.
    const Move move = Move::FlipIf(absolute, board.black_to_move);
    const MoveVector legal = board.EnumerateLegalMoves();
    // A fatal ASSERT needs a function returning void, so an illegal move is reported here and the
    // replay goes on.
    EXPECT_NE(std::find(legal.begin(), legal.end(), move), legal.end()) << move.ToUci();
    board.PlayMove(move);
    // PlayMove leaves the view of the side that just moved. The flip passes the turn, and the next
    // round reads black_to_move from it.
    board.FlipSides();
  }
  return board;
}

// What one game of database.pgn must give; games are matched to openings by index.
struct GameCase {
  std::string start_fen;
  // Counted in plies: 24 from the initial position is 12 moves each, which fits the move number 13
  // in the first final FEN.
  size_t move_count;
  // Where the game ends, from an independent engine.
  std::string final_fen;
};

TEST(OpeningBookReader, ReadsADatabaseExportGameForGame) {
  const std::vector<GameCase> games = {
      {kInitialFen, 24, "r3k2r/ppp1bpp1/2p1b3/4Pn1p/5B2/2N2N1P/PPP2PP1/3R1RK1 w - - 4 13"},
      {kInitialFen, 30, "r1b3k1/p4rpp/1p3n2/2p5/2B1qP2/2P1P3/P3Q1PP/R1B2RK1 w - - 1 16"},
      {"r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3", 20,
       "r1bqk2r/ppp2ppp/8/n2n4/2BP4/1Q3N2/PP1N1PPP/R3K2R w KQkq - 6 13"},
      {"rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq e6 0 2", 24,
       "r4rk1/pppb1p1p/3b4/3P3n/3P1pp1/1B6/PPP3P1/RNB1R1K1 w - - 0 14"},
      {"4k3/P7/8/8/8/8/1p6/4K2R w K - 0 40", 5, "Q7/3k4/8/8/8/8/8/1R4K1 b - - 0 42"},
  };
  const std::vector<Opening> openings = Read(kTestData + "database.pgn");
  // Fatal on a mismatch, because the loop below indexes both lists with one counter.
  ASSERT_EQ(openings.size(), games.size());
  for (size_t i = 0; i < games.size(); ++i) {
    EXPECT_EQ(openings[i].start_fen, games[i].start_fen) << "game " << i;
    EXPECT_EQ(openings[i].moves.size(), games[i].move_count) << "game " << i;
    EXPECT_TRUE(Replay(openings[i]) == FromFen(games[i].final_fen)) << "game " << i;
  }
  // Absolute frame: black's replies are stored as white sees them, castling as king takes rook.
  EXPECT_THAT(UciTexts(openings[0].moves), testing::IsSupersetOf({"e7e5", "b8c6", "e1h1", "d8e8"}));
  // The last game starts with white to move, so index 0 is white's first move and index 3 black's
  // second. Black's promotion runs from rank 2 to rank 1 because stored moves are not flipped.
  EXPECT_EQ(openings[4].moves[0].ToUci(), "a7a8q");
  EXPECT_EQ(openings[4].moves[3].ToUci(), "b2b1n");
}

// A carriage return left at a line's end would become part of the last token or tag on that line.
TEST(OpeningBookReader, WindowsLineEndsReadTheSame) {
  // The process id keeps test processes that run at the same time from sharing a file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("vardel_crlf_" + std::to_string(::getpid()) + ".pgn");
  {
    // The inner block closes both streams, so the copy is complete on disk before Read opens it.
    std::ifstream in(kTestData + "database.pgn");
    std::ofstream out(path, std::ios::binary);
    // getline drops the line feed, so every line gets one full Windows ending, even a last line
    // that had none.
    for (std::string line; std::getline(in, line);) out << line << "\r\n";
  }
  const std::vector<Opening> crlf = Read(path.string());
  const std::vector<Opening> lf = Read(kTestData + "database.pgn");
  // Removed before the ASSERT, which would leave the test early on a failure.
  std::filesystem::remove(path);
  ASSERT_EQ(crlf.size(), lf.size());
  for (size_t i = 0; i < lf.size(); ++i) {
    EXPECT_EQ(crlf[i].start_fen, lf[i].start_fen);
    EXPECT_EQ(crlf[i].moves, lf[i].moves);
  }
}

// The file that ReadText writes.
std::string TextPath() {
  // Constant within one process, so the error tests can build the expected message from the path
  // that ReadText used.
  return (std::filesystem::temp_directory_path() /
          ("vardel_text_" + std::to_string(::getpid()) + ".pgn"))
      .string();
}

// Writes `text` to a fresh temporary file and reads it as a book.
std::vector<Opening> ReadText(const std::string& text) {
  const std::string path = TextPath();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path, std::ios::binary) << text;
  std::vector<Opening> openings;
  try {
    openings = Read(path);
  } catch (...) {
    // The tests of broken text expect the exception, so the file is removed first and the same
    // exception then travels on.
    std::filesystem::remove(path);
    throw;
  }
  std::filesystem::remove(path);
  return openings;
}

TEST(OpeningBookReader, ByteOrderMarkAtTheStartIsNoText) {
  const std::vector<Opening> marked = Read(kTestData + "byte_order_mark.pgn");
  std::string text;
  {
    std::ifstream in(kTestData + "byte_order_mark.pgn", std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // If the fixture lost its mark, substr(3) would cut real text and the comparison below would
  // prove nothing.
  ASSERT_TRUE(text.starts_with("\xEF\xBB\xBF["));
  const std::vector<Opening> bare = ReadText(text.substr(3));
  ASSERT_EQ(marked.size(), 2u);
  ASSERT_EQ(bare.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(marked[i].start_fen, bare[i].start_fen);
    EXPECT_EQ(marked[i].moves, bare[i].moves);
  }
  EXPECT_THAT(UciTexts(marked[0].moves),
              ElementsAreArray({"d2d4", "g8f6", "c2c4", "e7e6", "b1c3", "f8b4"}));
  EXPECT_EQ(marked[1].start_fen, "4k3/8/8/8/8/8/4P3/4K2R w K - 0 1");
  EXPECT_THAT(UciTexts(marked[1].moves), ElementsAreArray({"e1h1", "e8d7", "e2e4"}));

  // Before bare move text too.
  const std::vector<Opening> moves_first = ReadText(
      "\xEF\xBB\xBF"
      "1. e4 e5 *\n");
  ASSERT_EQ(moves_first.size(), 1u);
  EXPECT_THAT(UciTexts(moves_first[0].moves), ElementsAreArray({"e2e4", "e7e5"}));

  // Anywhere else it is a stray character in the move text.
  testing::internal::CaptureStderr();
  try {
    // The literal is split after the mark because a hex escape takes in all hex digits that
    // follow: \xBF1 would be a single escape.
    ReadText(
        "1. e4 e5 *\n\n\xEF\xBB\xBF"
        "1. d4 *\n");
    ADD_FAILURE() << "a mark inside the file was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.what(), TextPath() +
                            " line 3, token '\xEF\xBB\xBF"
                            "1.': Opening book move seems illegal.");
  }
  // Ends the capture without checking its text; GoogleTest allows just one standard error capture
  // at a time.
  testing::internal::GetCapturedStderr();
}

// A fixture file and the moves of its games in file order. An empty inner list is a game without
// moves, which must still appear as an opening.
struct BookCase {
  const char* file;
  std::vector<std::vector<std::string>> games;
};

TEST(OpeningBookReader, Fixtures) {
  const std::vector<BookCase> cases = {
      {"comments.pgn", {{"e2e4", "e7e5", "g1f3", "b8c6", "f1b5", "a7a6"}, {}, {"d2d4", "d7d5"}}},
      {"numbers.pgn",
       {{"e2e4", "e7e5", "g1f3", "b8c6", "f1b5", "a7a6", "b5a4", "g8f6"},
        {"e7e5", "g1f3"},
        {"e7e5"}}},
      {"san.pgn",
       {{"a1a2", "b8d7", "a3d3", "d7e5"},
        {"e7d8n", "g2g1q", "a1a2"},
        {"e1h1", "e8a8", "a1b1"},
        {"e7e8q", "g7f6"}}},
  };
  for (const auto& c : cases) {
    const std::vector<Opening> openings = Read(kTestData + c.file);
    ASSERT_EQ(openings.size(), c.games.size()) << c.file;
    for (size_t i = 0; i < openings.size(); ++i) {
      EXPECT_THAT(UciTexts(openings[i].moves), ElementsAreArray(c.games[i]))
          << c.file << " game " << i;
    }
  }
  // A game without its own FEN tag starts from the initial position again.
  EXPECT_EQ(Read(kTestData + "comments.pgn")[2].start_fen, kInitialFen);
}

// Read passes exceptions on, so this also shows that a missing file does not throw.
TEST(OpeningBookReader, MissingFileGivesNoOpenings) {
  EXPECT_TRUE(Read(kTestData + "no-such-file.pgn").empty());
}

struct ErrorCase {
  const char* file;
  // After the file's path: where in it, and what is wrong.
  std::string message;
  // What the reader prints on standard error before it throws.
  std::string shown;
  // Games closed before the error stay in the reader, while the game being read is not added: the
  // case with 1 fails in a later game than the first.
  size_t openings_kept;
};

TEST(OpeningBookReader, ErrorsNameFileLineAndToken) {
  const std::string illegal = "Opening book move seems illegal.";
  // In these cases a move that cannot be decoded prints a short line before the throw; the FEN and
  // variation errors print nothing.
  const std::vector<ErrorCase> cases = {
      {"ambiguous.pgn", "line 3, token 'Nd7': Opening book move seems ambiguous.", "Ambiguous!!\n",
       0},
      {"promotion_without_equals.pgn", "line 3, token 'e8Q': " + illegal, "No Match!!\n", 0},
      {"illegal_from_to.pgn", "line 1, token 'e2e5': " + illegal, "No Match!!\n", 0},
      {"castling_blocked.pgn", "line 1, token 'O-O': " + illegal, "No Match!!\n", 0},
      {"castling_without_rights.pgn", "line 3, token 'e1g1': " + illegal, "No Match!!\n", 0},
      {"unclosed_variation.pgn", "line 1: a variation that opens here is never closed.", "", 0},
      {"king_into_nothing.pgn", "line 3, token 'Ke3': " + illegal, "No Match!!\n", 1},
      {"bad_fen.pgn", "line 1: Bad fen string (side to move): 8/8/8/8/8/8/8/K6k x - - 0 1", "", 0},
  };
  for (const auto& c : cases) {
    // Read would lose the reader when it throws, and the openings kept are checked afterwards.
    OpeningBookReader reader;
    const std::string path = kTestData + "errors/" + c.file;
    testing::internal::CaptureStderr();
    try {
      reader.ReadFile(path);
      ADD_FAILURE() << "no error for " << c.file;
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), path + " " + c.message) << c.file;
    }
    // Reached with or without a throw, so the capture ends before the next case starts its own.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.shown) << c.file;
    EXPECT_EQ(reader.Openings().size(), c.openings_kept) << c.file;
  }
}

TEST(OpeningBookReader, VariationsAndCommentsAreSkipped) {
  // The main line must go on from the position before the parenthesis. A ')' inside a comment must
  // not close the variation, or the text after it would be read as main-line moves. The glued
  // cases have no spaces to separate the tokens.
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> moves;
  } cases[] = {
      {"variation", "1. e4 ( 1. d4 ) e5 *\n", {"e2e4", "e7e5"}},
      {"nested",
       "1. e4 (1. d4 d5 (1... Nf6 2. c4) 2. c4) 1... e5 2. Nf3 *\n",
       {"e2e4", "e7e5", "g1f3"}},
      {"over lines", "1. e4 (1. d4\nd5 (1... Nf6\n2. c4) 2. c4)\n1... e5 *\n", {"e2e4", "e7e5"}},
      {"glued", "1.e4(1.d4)e5(1...c5)2.Nf3 *\n", {"e2e4", "e7e5", "g1f3"}},
      {"brace comment inside", "1. e4 (1. d4 {no ) here} d5) e5 *\n", {"e2e4", "e7e5"}},
      {"line comment inside", "1. e4 (1. d4 ; no ) here\nd5) e5 *\n", {"e2e4", "e7e5"}},
      {"parentheses in a comment", "1. e4 {see (1. d4} e5 *\n", {"e2e4", "e7e5"}},
      {"glued comment", "1. e4{good}e5 *\n", {"e2e4", "e7e5"}},
  };
  for (const auto& c : cases) {
    const std::vector<Opening> openings = ReadText(c.text);
    // One opening also shows that a variation does not become a game of its own.
    ASSERT_EQ(openings.size(), 1u) << c.what;
    EXPECT_THAT(UciTexts(openings[0].moves), ElementsAreArray(c.moves)) << c.what;
  }
}

TEST(OpeningBookReader, BrokenTextIsLocated) {
  const struct {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"stray closing", "1. e4\n1... e5 ) 2. Nf3 *\n", "line 2: ')' closes no variation."},
      {"never closed", "1. e4 e5\n2. Nf3 (2. d4\n\n[Event \"b\"]\n1. d4 *\n",
       "line 2: a variation that opens here is never closed."},
      {"bad move", "1. e4 e5\n\n1. d4 Nf9 *\n",
       "line 3, token 'Nf9': Opening book move seems illegal."},
      // The limit holds a line in memory; a longer one is refused, not split into tokens.
      {"over-long line", "1. e4\n" + std::string(kMaxLineBytes + 1, 'a') + "\n1... e5 *\n",
       "line 2: longer than " + std::to_string(kMaxLineBytes) + " bytes."},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    try {
      ReadText(c.text);
      ADD_FAILURE() << "no error for " << c.what;
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), TextPath() + " " + c.message) << c.what;
    }
    testing::internal::GetCapturedStderr();
  }
}

// A FIFO would block an ordinary open until a writer came; it is no book, like a missing file.
TEST(OpeningBookReader, FifoGivesNoOpeningsWithoutWaiting) {
  const std::string path = TextPath() + ".fifo";
  // Without the FIFO the path would just be a missing file, and the test would pass without
  // testing anything.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  ::alarm(60);
  // If the open waited for a writer, the alarm signal would end the process after 60 seconds
  // instead of letting the test hang.
  const std::vector<Opening> openings = Read(path);
  ::alarm(0);
  std::filesystem::remove(path);
  EXPECT_TRUE(openings.empty());
}

TEST(DecodeSanMove, InTheBoardsFrame) {
  Board board = FromFen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1");
  // Black's e7e5 in black's own frame is the same value as white's e2e4.
  EXPECT_EQ(DecodeSanMove("e5", board), Move::FromUciLiteral("e2e4"));
  // The true flag flips the text into black's frame, where this knight move is g1f3.
  EXPECT_EQ(DecodeSanMove("Nf6", board), Move::FromUci("g8f6", true));
  // From-to text is written as white sees the board too, so e7e5 must be flipped just like the SAN
  // form.
  EXPECT_EQ(DecodeSanMove("e7e5", board), Move::FromUciLiteral("e2e4"));
}

TEST(PromotionFromSanPiece, Codes) {
  EXPECT_EQ(PromotionFromSanPiece(2), PromotionPiece::kQueen);
  EXPECT_EQ(PromotionFromSanPiece(3), PromotionPiece::kBishop);
  EXPECT_EQ(PromotionFromSanPiece(4), PromotionPiece::kKnight);
  EXPECT_EQ(PromotionFromSanPiece(5), PromotionPiece::kRook);
  EXPECT_EQ(PromotionFromSanPiece(-1), PromotionPiece::kNone);
  testing::internal::CaptureStderr();
  // Code 1 stands for no promotion piece and is refused, unlike -1, which validly means none.
  EXPECT_THROW(PromotionFromSanPiece(1), Exception);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unexpected promotion!!\n");
}

}  // namespace
}  // namespace tamrik
