/*
 * Searches chess positions one after another and turns the summed wall time and playouts into one
 * speed figure. Execute parses the command line and calls the Run that opens a network, which
 * passes it on to the Run that searches; a caller with an open network can start at the latter.
 * Each position gets its own cache, tree and search, so only the network and the two totals carry
 * over. While a search runs, its reports reach the output through callbacks that refer to the
 * caller's stream, which must stay alive until the search is finished.
 */
#include "benchmark/benchmark.h"

#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>

#include "chess/uciloop/responder.h"
#include "mcts/node_tree.h"
#include "mcts/search.h"
#include "mcts/search_settings.h"
#include "mcts/stoppers/stoppers.h"
#include "neural/cache.h"
#include "neural/factory.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

const OptionDescriptor kNodesOption{"nodes", "", "Number of nodes to run as a benchmark."};
const OptionDescriptor kMovetimeOption{"movetime", "",
                                       "Benchmark time allocation, in milliseconds."};
// The backend benchmark has a descriptor with the same name; the unnamed namespaces keep the two
// apart in one program.
const OptionDescriptor kFenOption{"fen", "", "Benchmark position FEN."};
const OptionDescriptor kNumPositionsOption{"num-positions", "",
                                           "The number of benchmark positions to test."};

// The order matters, because "--num-positions" takes that many from the front. Reordering, adding
// or removing entries changes which positions are searched and so makes totals incomparable with
// earlier runs.
const std::vector<std::string> kPositions = {
    "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1",
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 10",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 11",
    "4rrk1/pp1n3p/3q2pQ/2p1pb2/2PP4/2P3N1/P2B2PP/4RRK1 b - - 7 19",
    "rq3rk1/ppp2ppp/1bnpb3/3N2B1/3NP3/7P/PPPQ1PP1/2KR3R w - - 7 14 moves d4e6",
    "r1bq1r1k/1pp1n1pp/1p1p4/4p2Q/4Pp2/1BNP4/PPP2PPP/3R1RK1 w - - 2 14 moves "
    "g2g4",
    "r3r1k1/2p2ppp/p1p1bn2/8/1q2P3/2NPQN2/PPP3PP/R4RK1 b - - 2 15",
    "r1bbk1nr/pp3p1p/2n5/1N4p1/2Np1B2/8/PPP2PPP/2KR1B1R w kq - 0 13",
    "r1bq1rk1/ppp1nppp/4n3/3p3Q/3P4/1BP1B3/PP1N2PP/R4RK1 w - - 1 16",
    "4r1k1/r1q2ppp/ppp2n2/4P3/5Rb1/1N1BQ3/PPP3PP/R5K1 w - - 1 17",
    "2rqkb1r/ppp2p2/2npb1p1/1N1Nn2p/2P1PP2/8/PP2B1PP/R1BQK2R b KQ - 0 11",
    "r1bq1r1k/b1p1npp1/p2p3p/1p6/3PP3/1B2NN2/PP3PPP/R2Q1RK1 w - - 1 16",
    "3r1rk1/p5pp/bpp1pp2/8/q1PP1P2/b3P3/P2NQRPP/1R2B1K1 b - - 6 22",
    "r1q2rk1/2p1bppp/2Pp4/p6b/Q1PNp3/4B3/PP1R1PPP/2K4R w - - 2 18",
    "4k2r/1pb2ppp/1p2p3/1R1p4/3P4/2r1PN2/P4PPP/1R4K1 b - - 3 22",
    "3q2k1/pb3p1p/4pbp1/2r5/PpN2N2/1P2P2P/5PP1/Q2R2K1 b - - 4 26",
    "6k1/6p1/6Pp/ppp5/3pn2P/1P3K2/1PP2P2/3N4 b - - 0 1",
    "3b4/5kp1/1p1p1p1p/pP1PpP1P/P1P1P3/3KN3/8/8 w - - 0 1",
    "2K5/p7/7P/5pR1/8/5k2/r7/8 w - - 0 1 moves g5g6 f3e3 g6g5 e3f3",
    "8/6pk/1p6/8/PP3p1p/5P2/4KP1q/3Q4 w - - 0 1",
    "7k/3p2pp/4q3/8/4Q3/5Kp1/P6b/8 w - - 0 1",
    "8/2p5/8/2kPKp1p/2p4P/2P5/3P4/8 w - - 0 1",
    "8/1p3pp1/7p/5P1P/2k3P1/8/2K2P2/8 w - - 0 1",
    "8/pp2r1k1/2p1p3/3pP2p/1P1P1P1P/P5KR/8/8 w - - 0 1",
    "8/3p4/p1bk3p/Pp6/1Kp1PpPp/2P2P1P/2P5/5B2 b - - 0 1",
    "5k2/7R/4P2p/5K2/p1r2P1p/8/8/8 b - - 0 1",
    "6k1/6p1/P6p/r1N5/5p2/7P/1b3PP1/4R1K1 w - - 0 1",
    "1r3k2/4q3/2Pp3b/3Bp3/2Q2p2/1p1P2P1/1P2KP2/3N4 w - - 0 1",
    "6k1/4pp1p/3p2p1/P1pPb3/R7/1r2P1PP/3B1P2/6K1 w - - 0 1",
    "8/3p3B/5p2/5P2/p7/PP5b/k7/6K1 w - - 0 1",
    "5rk1/q6p/2p3bR/1pPp1rP1/1P1Pp3/P3B1Q1/1K3P2/R7 w - - 93 90",
    "4rrk1/1p1nq3/p7/2p1P1pp/3P2bp/3Q1Bn1/PPPB4/1K2R1NR w - - 40 21",
    "r3k2r/3nnpbp/q2pp1p1/p7/Pp1PPPP1/4BNN1/1P5P/R2Q1RK1 w kq - 0 16",
    "3Qb1k1/1r2ppb1/pN1n2q1/Pp1Pp1Pr/4P2p/4BP2/4B1R1/1R5K b - - 11 40",
};

// The stoppers of one position: the time limit, then the visits limit; empty without either.
std::unique_ptr<SearchStopper> MakeStopper(int nodes, int movetime_ms) {
  // A negative value leaves that limit out, while 0 is a real limit. With the defaults, nodes -1
  // and movetime 10000, the chain holds only the time limit.
  std::unique_ptr<ChainedSearchStopper> chain = MakeChainedSearchStopper();
  if (movetime_ms >= 0) chain->Append(std::make_unique<TimeLimitStopper>(movetime_ms));
  if (nodes >= 0) chain->Append(std::make_unique<VisitsStopper>(nodes));
  return chain;
}

}  // namespace

// The list is filled during static initialization, so a Benchmark that is itself a static object
// in another source file could copy it while it is still empty.
Benchmark::Benchmark() : positions_(kPositions) {}

void Benchmark::RegisterOptions(OptionsParser& parser) {
  BackendRegistry::DeclareOptions(parser);
  parser.AddOption<IntOption>(kThreadsOption, 1, 128) = 2;
  parser.AddOption<IntOption>(kNNCacheSizeOption, 0, 999999999) = 200000;
  SearchSettings::RegisterOptions(parser);
  parser.AddOption<IntOption>(kNodesOption, -1, 999999999) = -1;
  parser.AddOption<IntOption>(kMovetimeOption, -1, 999999999) = 10000;
  // Empty means that the built-in positions are searched.
  parser.AddOption<StringOption>(kFenOption) = "";
  // The upper limit is the length of the list, which keeps the range that Run takes from its front
  // inside the vector.
  parser.AddOption<IntOption>(kNumPositionsOption, 1, static_cast<int>(kPositions.size())) =
      static_cast<int>(kPositions.size());
}

int Benchmark::Execute() {
  OptionsParser parser;
  RegisterOptions(parser);
  // False covers both a rejected flag and a request for help; FlagsRejected tells them apart for
  // the exit status.
  if (!parser.ApplyAllFlags()) return parser.FlagsRejected() ? 1 : 0;
  const OptionsDict options = parser.ValuesFor("");
  return Run(options, std::cout, std::cerr) ? 0 : 1;
}

bool Benchmark::Run(const OptionsDict& options, std::ostream& out, std::ostream& err) const {
  // Declared outside the try block so that the network outlives it and stays open for the whole
  // call below, which handles its own failures.
  std::unique_ptr<Network> network;
  try {
    network = OpenNetwork(options);
  } catch (const Exception& e) {
    err << e.what() << std::endl;
    return false;
  }
  return Run(options, *network, out, err);
}

bool Benchmark::Run(const OptionsDict& options, Network& network, std::ostream& out,
                    std::ostream& err) const {
  using Clock = std::chrono::steady_clock;
  try {
    const int nodes = options.Read<int>(kNodesOption);
    const int movetime_ms = options.Read<int>(kMovetimeOption);
    const std::string fen = options.Read<std::string>(kFenOption);
    const int threads = options.Read<int>(kThreadsOption);
    // A given FEN replaces the list, and the number of positions is then ignored. Otherwise that
    // number must not exceed the list's length; the parser checks this, so options built by other
    // means have to respect it too.
    const std::vector<std::string> texts =
        fen.empty()
            ? std::vector<std::string>(positions_.begin(),
                                       positions_.begin() + options.Read<int>(kNumPositionsOption))
            : std::vector<std::string>{fen};

    // 64 bits are needed because one position may be allowed 999999999 nodes, and three such
    // positions already exceed a 32-bit int.
    int64_t total_ms = 0;
    int64_t total_playouts = 0;
    for (size_t i = 0; i < texts.size(); ++i) {
      out << "\nPosition: " << i + 1 << "/" << texts.size() << " " << texts[i] << std::endl;
      // A new cache for each position keeps evaluations from an earlier one from speeding up the
      // next. Cache and tree are declared before the search that uses them, so they are destroyed
      // after it.
      NNCache cache(128);
      cache.Resize(options.Read<int>(kNNCacheSizeOption));
      NodeTree tree;
      // A " moves ..." tail is past the FEN's six fields, so it is not played.
      tree.SetPosition(texts[i], {});
      if (tree.history().Last().mover.EnumerateLegalMoves().empty()) {
        // Mate or stalemate: nothing to search, and a search would count visits of the decided
        // root as nodes.
        PrintBestMove(BestMoveInfo(), out);
        continue;
      }

      // The clock starts after the network, cache and tree are ready, so their setup is not
      // counted, but building the search and starting its threads is. The search gets the same
      // start time.
      const Clock::time_point start = Clock::now();
      auto responder = std::make_unique<CallbackUciResponder>(
          [&out](const BestMoveInfo& info) { PrintBestMove(info, out); },
          [&out](const std::vector<ThinkingInfo>& infos) { PrintSearchInfo(infos, out); });
      Search search(tree, &network, std::move(responder), {}, start,
                    MakeStopper(nodes, movetime_ms), false, options, &cache, nullptr);
      search.LaunchThreads(threads);
      // Waits for the threads to end, so the time covers the whole search and the playout count
      // read below is final.
      search.JoinThreads();
      // Each position's time is cut to whole milliseconds before it is added, so the total can
      // fall short by almost 1 ms per position.
      total_ms +=
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      total_playouts += search.PlayoutCount();
    }

    // The added millisecond prevents a division by zero when no time was counted, as when every
    // position is already decided: 0 playouts then give 0 nodes per second. It hardly affects long
    // runs: 50000 playouts in 9999 ms give 5000.
    out << "\n==========================="
        << "\nTotal time (ms) : " << total_ms << "\nNodes searched  : " << total_playouts
        << "\nNodes/second    : "
        << std::llround(static_cast<double>(total_playouts) * 1000.0 /
                        static_cast<double>(total_ms + 1))
        << std::endl;
  } catch (const Exception& e) {
    // Lines already printed for earlier positions stay in `out`, but the totals are missing.
    err << e.what() << std::endl;
    return false;
  }
  return true;
}

void Benchmark::PrintBestMove(const BestMoveInfo& info, std::ostream& out) {
  // No move is written as the UCI null move, as the engine writes it.
  out << "bestmove " << (info.bestmove == Move() ? "0000" : info.bestmove.ToUci()) << std::endl;
}

void Benchmark::PrintSearchInfo(const std::vector<ThinkingInfo>& infos, std::ostream& out) {
  // Taking the front of an empty vector is undefined, so this test has to come first; the pv is
  // guarded in the same way below.
  if (infos.empty()) return;
  const ThinkingInfo& info = infos.front();
  out << "Benchmark time " << info.time << "ms, " << info.nodes << " nodes, " << info.nps << " nps";
  if (!info.pv.empty()) out << ", move " << info.pv.front().ToUci();
  out << std::endl;
}

}  // namespace tamrik
