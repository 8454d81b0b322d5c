// Search speed on an endgame position with and without the endgame tables: fixed-visit
// searches with the random backend, the two kinds alternating, the median of each reported.
//
//   search_tablebase_nps [--tables=PATHS] [--fen=FEN] [--threads=N] [visits] [rounds]
//   (default: the test tables, a five-piece rook ending, 1 thread, 100000 visits, 5 rounds)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "chess/bitboard.h"
#include "mcts/node_tree.h"
#include "mcts/search.h"
#include "mcts/search_settings.h"
#include "mcts/stoppers/stoppers.h"
#include "neural/cache.h"
#include "neural/factory.h"
#include "syzygy/syzygy.h"
#include "syzygy/syzygy_testing.h"
#include "utils/optionsparser.h"

namespace tamrik {
namespace {

// One timed search: playouts per wall-clock second, and the highest table-hit count the search
// reported along the way.
struct Sample {
  double nps;
  int32_t tbhits;
};

// Runs one search to its visit limit and times it. The cache and tree are built anew on each call,
// so no search profits from evaluations or nodes an earlier one left behind. A null `tablebase`
// selects the kind without tables.
Sample SearchOnce(const std::string& fen, int64_t visits, int threads, Network* network,
                  const OptionsDict& options, SyzygyTablebase* tablebase) {
  NNCache cache(2000000);
  NodeTree tree;
  tree.SetPosition(fen, {});
  int32_t tbhits = 0;
  // The search takes over the responder, but the callback writes to the local `tbhits`, which
  // therefore has to be declared outside the search's block.
  auto responder =
      std::make_unique<CallbackUciResponder>([](const BestMoveInfo&) {},
                                             [&tbhits](const std::vector<ThinkingInfo>& infos) {
                                               for (const ThinkingInfo& info : infos)
                                                 tbhits = std::max(tbhits, info.tbhits);
                                             });
  const auto start = Search::Clock::now();
  int64_t playouts = 0;
  {
    // The inner block destroys the search before the clock is read again, so construction, thread
    // start and teardown all count towards the time. The playout count has to be copied out before
    // that.
    Search search(tree, network, std::move(responder), {}, start,
                  std::make_unique<VisitsStopper>(visits), false, options, &cache, tablebase);
    search.LaunchThreads(threads);
    search.JoinThreads();
    playouts = search.PlayoutCount();
  }
  const double seconds = std::chrono::duration<double>(Search::Clock::now() - start).count();
  return {static_cast<double>(playouts) / seconds, tbhits};
}

// Sorts its own copy, so the caller's order survives. The list must not be empty; with an even
// count the upper middle value wins, for example the third smallest of four.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int Run(const std::string& paths, const std::string& fen, int threads, int64_t visits, int rounds) {
  InitializeMagicAttackTables();
  OptionsParser parser;
  SearchSettings::RegisterOptions(parser);
  // Holds the registered defaults only, since this program's arguments never reach the parser.
  // Both kinds of search thus run with equal settings.
  const OptionsDict& options = parser.ValuesFor("");
  std::unique_ptr<Network> network =
      BackendRegistry::Instance().Make("random", std::nullopt, OptionsDict());
  SyzygyTablebase tablebase;
  if (!tablebase.LoadPaths(paths)) {
    std::fprintf(stderr, "No tables found in %s\n", paths.c_str());
    return 1;
  }
  std::vector<double> with, without;
  int32_t tbhits = 0;
  for (int round = 0; round < rounds; ++round) {
    // Alternate which kind goes first, so that neither always finds the caches warm.
    for (int i = 0; i < 2; ++i) {
      // Round 0 runs with tables and then without, round 1 the other way round. Either way a round
      // adds one sample to each list.
      if ((round + i) % 2 == 0) {
        const Sample sample = SearchOnce(fen, visits, threads, network.get(), options, &tablebase);
        with.push_back(sample.nps);
        // Overwritten each round, so the printed hits belong to the last search with tables and
        // not to the median one.
        tbhits = sample.tbhits;
      } else {
        without.push_back(SearchOnce(fen, visits, threads, network.get(), options, nullptr).nps);
      }
    }
  }
  const double with_median = Median(with), without_median = Median(without);
  std::printf("position %s, %lld visits, %d thread(s), %d rounds\n", fen.c_str(),
              static_cast<long long>(visits), threads, rounds);
  std::printf("without tables: %10.0f nodes/s\n", without_median);
  std::printf("with tables:    %10.0f nodes/s (tbhits %d)\n", with_median, tbhits);
  // Below 1 means that the tables cost speed.
  std::printf("ratio:          %10.3f\n", with_median / without_median);
  return 0;
}

}  // namespace
}  // namespace tamrik

int main(int argc, char** argv) {
  const std::string five = tamrik::syzygy::testing::FivePieceTablesPath();
  std::string paths = tamrik::syzygy::testing::TestTablesPath() + (five.empty() ? "" : ":" + five);
  std::string fen = "8/8/8/4k3/8/2R1P3/8/3K1r2 w - - 0 1";
  int threads = 1;
  std::vector<long long> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // `rfind` with position 0 can match only at the start, which makes it a prefix test; 9 is the
    // length of the prefix to cut off.
    if (arg.rfind("--tables=", 0) == 0) {
      paths = arg.substr(9);
    } else if (arg.rfind("--fen=", 0) == 0) {
      fen = arg.substr(6);
    } else if (arg.rfind("--threads=", 0) == 0) {
      // `atoi` gives 0 for text that is not a number, and the check after the loop turns that into
      // one thread.
      threads = std::atoi(arg.c_str() + 10);
    } else {
      char* end = nullptr;
      const long long value = std::strtoll(arg.c_str(), &end, 10);
      // Accepts only a positive number that fills the whole argument. "5x" stops at the x, and an
      // unknown option such as "--foo" yields no digits, so both end in the usage message.
      if (end == arg.c_str() || *end != '\0' || value <= 0) {
        std::fprintf(stderr,
                     "usage: search_tablebase_nps [--tables=PATHS] [--fen=FEN] "
                     "[--threads=N] [visits] [rounds]\n");
        return 2;
      }
      numbers.push_back(value);
    }
  }
  // Plain numbers count by position, wherever options stand between them: first the visits, then
  // the rounds.
  const int64_t visits = numbers.size() > 0 ? numbers[0] : 100000;
  const int rounds = numbers.size() > 1 ? static_cast<int>(numbers[1]) : 5;
  if (threads <= 0) threads = 1;
  return tamrik::Run(paths, fen, threads, visits, rounds);
}
