// Move generation checked against stockfish's "go perft", the independent oracle: divide counts
// at fixed positions and legal-move sets along seeded random walks, in standard and Chess960
// notation. A mismatch is followed down to the first position whose legal moves differ.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/perft.h"

// POSIX leaves the declaration of environ to the program. It is passed to posix_spawn so that
// stockfish inherits the test's environment.
extern char** environ;

namespace tamrik {
namespace {

constexpr const char* kStockfish = "/usr/games/stockfish";

using Divide = std::map<std::string, uint64_t>;

// One stockfish process spoken to over pipes.
class Stockfish {
 public:
  Stockfish() {
    // A stockfish that dies must fail the test, not kill it with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the raw pipe ends out of the child, which gets only the copies made on
    // descriptors 0 and 1, as dup2 clears the flag on a copy. Otherwise the child would hold a
    // write end of its own stdin and never see it end. A failure here returns with running_ still
    // false.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    char* argv[] = {const_cast<char*>(kStockfish), nullptr};
    const int error = posix_spawn(&pid_, kStockfish, &actions, nullptr, argv, environ);
    // The child's two pipe ends are closed in the parent as well. While the parent held the write
    // end of from_child, ReadLine would never reach end of file after stockfish exits, and the
    // test would hang.
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // posix_spawn returns the error number instead of setting errno, and leaves the pid
    // unspecified on failure, so pid_ goes back to -1 and the destructor waits for nothing. If a
    // failed exec shows up only as a child that exits at once, WaitFor("uciok") meets end of file
    // and running_ stays false.
    if (error != 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      pid_ = -1;
      return;
    }
    in_ = ::fdopen(to_child[1], "w");
    out_ = ::fdopen(from_child[0], "r");
    Send("uci");
    running_ = WaitFor("uciok");
  }

  // The order matters: "quit" and the closed stdin make stockfish exit, and only then can waitpid
  // return. It blocks until the child has exited and leaves no zombie behind.
  ~Stockfish() {
    if (in_) {
      Send("quit");
      std::fclose(in_);
    }
    if (out_) std::fclose(out_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  bool running() const { return running_; }

  void SetChess960(bool on) {
    Send(std::string("setoption name UCI_Chess960 value ") + (on ? "true" : "false"));
    // Waiting for "readyok" shows that the option before it has been processed. The && keeps an
    // earlier failure: once running_ is false, nothing more is read here.
    Send("isready");
    running_ = running_ && WaitFor("readyok");
  }

  // The "move: count" lines of "go perft", keyed by the move text. Empty if stockfish failed.
  Divide PerftDivide(const std::string& fen, const std::vector<std::string>& moves, int depth) {
    std::string position = "position fen " + fen;
    if (!moves.empty()) position += " moves";
    for (const std::string& move : moves) position += " " + move;
    Send(position);
    Send("go perft " + std::to_string(depth));
    Divide divide;
    std::string line;
    while (ReadLine(line)) {
      // The total ends the reply. A position without legal moves also returns an empty map here,
      // so callers must ask running() to tell mate or stalemate from a failure.
      if (line.rfind("Nodes searched", 0) == 0) return divide;
      const size_t colon = line.find(": ");
      // A move text has four characters, or five with a promotion: "e2e4: 20" has its colon at 4
      // and "a7a8q: 1" at 5. The digit check on the rest keeps other output out of the map and
      // stoull from throwing.
      if (colon == 4 || colon == 5) {
        const std::string count = line.substr(colon + 2);
        if (!count.empty() && count.find_first_not_of("0123456789") == std::string::npos) {
          divide[line.substr(0, colon)] = std::stoull(count);
        }
      }
    }
    // The pipe ended before the total, so the counts read so far are incomplete and are thrown
    // away.
    running_ = false;
    return {};
  }

 private:
  void Send(const std::string& line) {
    if (!in_) return;
    std::fputs((line + "\n").c_str(), in_);
    // Output to a pipe is block buffered. Without the flush the command could stay in this process
    // while the test waits for its answer.
    std::fflush(in_);
  }

  // Gives the line without its newline. Text cut off by end of file counts as no line.
  bool ReadLine(std::string& line) {
    if (!out_) return false;
    line.clear();
    for (int c; (c = std::fgetc(out_)) != EOF;) {
      if (c == '\n') return true;
      line += static_cast<char>(c);
    }
    return false;
  }

  // Skips lines until one equals the reply exactly, such as the name and option lines before
  // "uciok". There is no timeout: it blocks until the reply or end of file.
  bool WaitFor(const std::string& reply) {
    std::string line;
    while (ReadLine(line)) {
      if (line == reply) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  std::FILE* in_ = nullptr;
  std::FILE* out_ = nullptr;
  // Set to true only by the constructor's handshake; after a failed read it stays false for the
  // life of the object.
  bool running_ = false;
};

// Gives the same text that PerftDivide sends, so a reported position can be pasted into a UCI
// engine.
std::string Describe(const std::string& fen, const std::vector<std::string>& moves) {
  std::string text = "position fen " + fen;
  if (!moves.empty()) text += " moves";
  for (const std::string& move : moves) text += " " + move;
  return text;
}

// Plays the absolute move texts as the engine does with UCI input.
Board Replay(const std::string& fen, const std::vector<std::string>& moves, bool chess960) {
  Board board;
  board.ParseFen(fen);
  for (const std::string& text : moves) {
    Move move = Move::FromUci(text, board.black_to_move);
    // Standard notation writes castling as e1g1, while the board plays it as king takes rook,
    // e1h1. The conversion needs the board before the move. Chess960 texts name the rook's square
    // already.
    if (!chess960) move = board.ToKingTakesRook(move);
    board.PlayMove(move);
    // Hands the turn over, so that black_to_move is right when the next text is read.
    board.FlipSides();
  }
  return board;
}

// Keys the engine's own divide by absolute move text, which makes it comparable with stockfish's.
// The flag must match the last SetChess960, or the same castling would be e1g1 on one side and
// e1h1 on the other.
Divide OurDivide(const Board& board, int depth, bool chess960) {
  Divide divide;
  for (const auto& [move, count] : PerftDivide(board, depth)) {
    divide[AbsoluteUci(board, move, chess960)] = count;
  }
  return divide;
}

// Lists the moves of the first map that the second lacks. It looks one way only, so a report calls
// it twice with the arguments swapped.
std::string Keys(const Divide& divide, const Divide& other) {
  std::string keys;
  for (const auto& [move, count] : divide) {
    if (!other.count(move)) keys += " " + move;
  }
  return keys.empty() ? " (none)" : keys;
}

// Empty when both agree; otherwise the first position, found by descending into a move whose
// counts differ, at which the two legal-move sets differ.
std::string FindDifference(Stockfish& stockfish, const std::string& fen,
                           std::vector<std::string> moves, int depth, bool chess960) {
  const Divide theirs = stockfish.PerftDivide(fen, moves, depth);
  // Checked before comparing, since the empty map of a dead stockfish would look like a difference
  // in legal moves.
  if (!stockfish.running()) return "stockfish failed at " + Describe(fen, moves);
  const Divide ours = OurDivide(Replay(fen, moves, chess960), depth, chess960);
  if (ours == theirs) return "";
  // Equal sizes and each of our moves found in theirs together mean equal sets; counts are left
  // aside here.
  bool same_moves = ours.size() == theirs.size();
  for (const auto& [move, count] : ours) same_moves = same_moves && theirs.count(move);
  if (!same_moves || depth == 1) {
    return Describe(fen, moves) + "\n  only ours:" + Keys(ours, theirs) +
           "\n  only stockfish's:" + Keys(theirs, ours);
  }
  for (const auto& [move, count] : ours) {
    // The key sets are equal at this point, so at() finds each move. Only the first differing move
    // is followed: if e2e4 counts 600 here and 599 there at depth 3, the search goes on after e2e4
    // at depth 2.
    if (theirs.at(move) == count) continue;
    moves.push_back(move);
    const std::string below = FindDifference(stockfish, fen, moves, depth - 1, chess960);
    if (!below.empty()) return below;
    // The divide after this move agreed, although its count one level up did not. That
    // contradiction is still reported, not passed over as agreement.
    return Describe(fen, moves) + ": counts differ, but not below";
  }
  return Describe(fen, moves) + ": counts differ";
}

struct StartPosition {
  const char* fen;
  bool chess960_only;
};

// Several rows test a single rule. With the king on a5 and a rook on h5, e5d6 en passant would
// empty the rank between them and is illegal. With a rook on b8, white may still castle queenside,
// because the king does not cross b1. In "rRK5 w B" the castling rook on b1 shields its king from
// the rook on a1, so castling would leave the king in check.
const StartPosition kStartPositions[] = {
    {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", false},
    {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", false},
    {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", false},
    {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", false},
    {"r2q1rk1/pP1p2pp/Q4n2/bbp1p3/Np6/1B3NBn/pPPP1PPP/R3K2R b KQ - 0 1", false},
    {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", false},
    {"r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10", false},
    {"R6R/3Q4/1Q4Q1/4Q3/2Q4Q/Q4Q2/pp1Q4/kBNN1KB1 w - - 0 1", false},
    {"8/8/8/2k5/3Pp3/8/8/4K3 b - d3 0 1", false},
    {"8/1k6/8/8/3Pp3/8/8/4K2B b - d3 0 1", false},
    {"8/8/8/K2pP2r/8/8/8/7k w - d6 0 1", false},
    {"1r2k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", false},
    {"r3k2r/8/8/8/8/8/8/1R2K2R b Kkq - 0 1", false},
    {"bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9", true},
    {"2nnrbkr/p1qppppp/8/1ppb4/6PP/3PP3/PPP2P2/BQNNRBKR w HEhe - 1 9", true},
    {"b1q1rrkb/pppppppp/3nn3/8/P7/1PPP4/4PPPP/BQNNRKRB w GE - 1 9", true},
    {"qbbnnrkr/2pp2pp/p7/1p2pp2/8/P3PP2/1PPP1KPP/QBBNNR1R w hf - 0 9", true},
    {"1nbbnrkr/p1p1ppp1/3p4/1p3P1p/3Pq2P/8/PPP1P1P1/QNBBNRKR w HFhf - 0 9", true},
    {"4k3/8/8/8/8/8/8/rRK5 w B - 0 1", true},
    {"4k3/8/8/8/8/8/8/5KRr w G - 0 1", true},
    {"rk2r3/8/8/8/8/8/8/RK2R3 w AEae - 0 1", true},
    {"1r2kr2/8/8/8/8/8/8/1R2KR2 w BFbf - 0 1", true},
};

struct WalkPlan {
  int walks_per_position;
  // Moves played at most. The position after the last one is checked too, so a full walk checks
  // plies + 1 positions.
  int plies;
  int divide_every;  // plies between deeper divides; the other plies compare legal moves
  int divide_depth;
};

// Random games from every start position, in both notations where the position allows it.
void RunRandomWalks(const WalkPlan& plan, uint32_t seed) {
  Stockfish stockfish;
  ASSERT_TRUE(stockfish.running()) << "cannot run " << kStockfish << " (scripts/setup installs it)";
  // The standard fixes the output of mt19937 for a seed, but not that of its distributions, hence
  // the plain modulo below. One generator serves both notations, so the second pass plays other
  // games.
  std::mt19937 rng(seed);
  for (const bool chess960 : {false, true}) {
    stockfish.SetChess960(chess960);
    for (const StartPosition& start : kStartPositions) {
      if (start.chess960_only && !chess960) continue;
      for (int walk = 0; walk < plan.walks_per_position; ++walk) {
        std::vector<std::string> moves;
        Board board = Replay(start.fen, moves, chess960);
        for (int ply = 0; ply <= plan.plies; ++ply) {
          // With divide_every 8 and plies 40, the deeper divide runs at plies 0, 8, 16, 24, 32 and
          // 40, and the other 35 positions compare legal moves only.
          const int depth = ply % plan.divide_every == 0 ? plan.divide_depth : 1;
          const std::string difference =
              FindDifference(stockfish, start.fen, moves, depth, chess960);
          ASSERT_EQ(difference, "") << (chess960 ? "Chess960" : "standard") << " notation";
          const MoveVector legal = board.EnumerateLegalMoves();
          // The comparison has already run, so final positions of mate and stalemate are checked
          // as well.
          if (legal.empty()) break;
          const Move move = legal[rng() % legal.size()];
          const std::string text = AbsoluteUci(board, move, chess960);
          // The text comes back as the same move, as UCI input would.
          Move parsed = Move::FromUci(text, board.black_to_move);
          if (!chess960) parsed = board.ToKingTakesRook(parsed);
          ASSERT_EQ(parsed, move) << text;
          // The list and the board must advance together: FindDifference rebuilds the position
          // from the list, while the next move is drawn from the board.
          moves.push_back(text);
          board.PlayMove(move);
          board.FlipSides();
        }
      }
    }
  }
}

TEST(StockfishDifferential, DivideAtStartPositions) {
  Stockfish stockfish;
  ASSERT_TRUE(stockfish.running()) << "cannot run " << kStockfish << " (scripts/setup installs it)";
  for (const bool chess960 : {false, true}) {
    stockfish.SetChess960(chess960);
    for (const StartPosition& start : kStartPositions) {
      if (start.chess960_only && !chess960) continue;
      // EXPECT lets the remaining positions run after a mismatch.
      EXPECT_EQ(FindDifference(stockfish, start.fen, {}, 3, chess960), "");
    }
  }
}

TEST(StockfishDifferential, RandomWalks) {
  // Two walks from 13 positions in standard notation and from all 22 in Chess960 make 70 walks.
  RunRandomWalks({.walks_per_position = 2, .plies = 40, .divide_every = 8, .divide_depth = 2}, 1);
}

// Deeper: the published positions to the depths of their published counts, and many more and
// longer walks with depth-3 divides.
TEST(StockfishDifferentialSlow, DeepPublishedPositions) {
  struct Case {
    const char* fen;
    int depth;
    // Total leaf count at this depth, a check that does not depend on stockfish.
    uint64_t nodes;
    bool chess960;
  };
  const Case cases[] = {
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 6, 119060324, false},
      {"r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 5, 193690690, false},
      {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", 6, 11030083, false},
      {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", 5, 15833292, false},
      {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", 5, 89941194, false},
      {"r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10", 5, 164075551,
       false},
      {"bqnb1rkr/pp3ppp/3ppn2/2p5/5P2/P2P4/NPP1P1PP/BQ1BNRKR w HFhf - 2 9", 5, 8146062, true},
      {"2nnrbkr/p1qppppp/8/1ppb4/6PP/3PP3/PPP2P2/BQNNRBKR w HEhe - 1 9", 5, 16253601, true},
      {"b1q1rrkb/pppppppp/3nn3/8/P7/1PPP4/4PPPP/BQNNRKRB w GE - 1 9", 5, 6417013, true},
      {"qbbnnrkr/2pp2pp/p7/1p2pp2/8/P3PP2/1PPP1KPP/QBBNNR1R w hf - 0 9", 5, 9183776, true},
      {"1nbbnrkr/p1p1ppp1/3p4/1p3P1p/3Pq2P/8/PPP1P1P1/QNBBNRKR w HFhf - 0 9", 5, 34030312, true},
  };
  Stockfish stockfish;
  ASSERT_TRUE(stockfish.running()) << "cannot run " << kStockfish << " (scripts/setup installs it)";
  for (const Case& c : cases) {
    stockfish.SetChess960(c.chess960);
    EXPECT_EQ(FindDifference(stockfish, c.fen, {}, c.depth, c.chess960), "");
    Board board;
    board.ParseFen(c.fen);
    // Also tests Perft's total, which FindDifference does not use.
    EXPECT_EQ(Perft(board, c.depth), c.nodes) << c.fen;
  }
}

TEST(StockfishDifferentialSlow, LongRandomWalks) {
  // Here 21 of the 81 positions in a full walk get the depth-3 divide.
  RunRandomWalks({.walks_per_position = 8, .plies = 80, .divide_every = 4, .divide_depth = 3}, 2);
}

}  // namespace
}  // namespace tamrik
