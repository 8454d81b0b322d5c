// Speed of the search itself: fixed-visit searches from the start position with the random
// backend, for several thread counts, with the share of wall time the tree lock was held
// exclusively.
//
//   search_nps [visits] [threads...]     (default 200000 visits; 1 2 4 8 15 threads)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "chess/bitboard.h"
#include "chess/board.h"
#include "mcts/node_tree.h"
#include "mcts/search.h"
#include "mcts/search_settings.h"
#include "mcts/stoppers/stoppers.h"
#include "neural/cache.h"
#include "neural/factory.h"
#include "utils/optionsparser.h"

namespace tamrik {
namespace {

int Run(int64_t visits, const std::vector<int>& thread_counts) {
  InitializeMagicAttackTables();
  OptionsParser parser;
  SearchSettings::RegisterOptions(parser);
  const OptionsDict& options = parser.ValuesFor("");
  std::unique_ptr<Network> network =
      BackendRegistry::Instance().Make("random", std::nullopt, OptionsDict());

  std::printf("%8s %10s %8s %10s %12s\n", "threads", "visits", "seconds", "nodes/s", "lock held");
  for (const int threads : thread_counts) {
    NNCache cache(2000000);
    NodeTree tree;
    tree.SetPosition(kInitialFen, {});
    auto responder = std::make_unique<CallbackUciResponder>(
        [](const BestMoveInfo&) {}, [](const std::vector<ThinkingInfo>&) {});
    const auto start = Search::Clock::now();
    Search search(tree, network.get(), std::move(responder), {}, start,
                  std::make_unique<VisitsStopper>(visits), false, options, &cache, nullptr);
    search.MeasureExclusiveLockTime();
    search.LaunchThreads(threads);
    search.JoinThreads();
    const double seconds = std::chrono::duration<double>(Search::Clock::now() - start).count();
    const int64_t playouts = search.PlayoutCount();
    std::printf("%8d %10lld %8.3f %10.0f %11.1f%%\n", threads, static_cast<long long>(playouts),
                seconds, static_cast<double>(playouts) / seconds,
                100.0 * search.ExclusiveLockSeconds() / seconds);
  }
  return 0;
}

}  // namespace
}  // namespace tamrik

int main(int argc, char** argv) {
  const int64_t visits = argc > 1 ? std::atoll(argv[1]) : 200000;
  std::vector<int> threads;
  for (int i = 2; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
  if (threads.empty()) threads = {1, 2, 4, 8, 15};
  return tamrik::Run(visits, threads);
}
