// Counts the leaf nodes of the legal move tree, printed the way stockfish's "go perft" does.
//
//   perft [--chess960] [--divide] --depth N [--fen "FEN"]

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "chess/bitboard.h"
#include "chess/board.h"
#include "chess/perft.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

// Turns the command line into settings, sets up the board from the FEN and prints the number of
// leaf nodes at the requested depth. With divide on, it prints one count per root move first and
// adds these up for the total; otherwise one call yields the total directly. Bad arguments are
// reported by exceptions, which main prints to stderr before returning 2. The attack tables are
// filled before the arguments are parsed and the board is used.
struct PerftArgs {
  bool chess960 = false;
  bool divide = false;
  int depth = 0;
  std::string fen = kInitialFen;
};

// The whole text has to be consumed: "5x" parses as 5 but stops before the x and is refused, as
// are an empty text, a number too large for int, and 0.
int ParseDepth(std::string_view text) {
  int depth = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), depth);
  if (error != std::errc() || end != text.data() + text.size() || depth < 1) {
    throw Exception("perft: --depth needs a whole number of at least 1, not '" + std::string(text) +
                    "'");
  }
  return depth;
}

PerftArgs ParseArgs(int argc, char** argv) {
  PerftArgs args;
  bool have_depth = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Advances the loop's own i, so the value is not read again as an option: for "--depth 5" at
    // index 1 it returns argv[2] and the loop goes on at 3.
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) throw Exception("perft: " + std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--chess960") {
      args.chess960 = true;
    } else if (arg == "--divide") {
      args.divide = true;
    } else if (arg == "--depth") {
      args.depth = ParseDepth(value());
      have_depth = true;
    } else if (arg == "--fen") {
      args.fen = value();
    } else {
      throw Exception("perft: unknown argument '" + std::string(arg) +
                      "'; usage: perft [--chess960] [--divide] --depth N [--fen FEN]");
    }
  }
  if (!have_depth) throw Exception("perft: --depth N is required");
  return args;
}

void Run(const PerftArgs& args) {
  Board board;
  board.ParseFen(args.fen);
  uint64_t total = 0;
  if (args.divide) {
    for (const auto& [move, count] : PerftDivide(board, args.depth)) {
      // chess960 affects only how the moves are written here; the counts do not depend on it.
      std::cout << AbsoluteUci(board, move, args.chess960) << ": " << count << "\n";
      total += count;
    }
    std::cout << "\n";
  } else {
    total = Perft(board, args.depth);
  }
  std::cout << "Nodes searched: " << total << std::endl;
}

}  // namespace
}  // namespace tamrik

int main(int argc, char** argv) {
  try {
    tamrik::InitializeMagicAttackTables();
    tamrik::Run(tamrik::ParseArgs(argc, argv));
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 2;
  }
  return 0;
}
