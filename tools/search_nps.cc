// Speed of the search itself: fixed-visit searches from the start position with the random
// backend, for several thread counts, with the share of wall time the tree lock was held
// exclusively.
//
//   search_nps [--searchers=N] [--minibatch=N] [--prefetch=N] [--delay=MS] [visits] [threads...]
//   (--delay makes every network evaluation of the random backend take that long)
//   (default 200000 visits; 1 2 4 8 15 threads; the options' own defaults)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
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

// Runs one search per thread count from the start position and prints a table row with its
// playouts, time, speed and lock share. The settings and the random backend are made once and
// shared by all rows, while the cache, tree and search are new for each row. Lock timing is
// switched on before the threads start, and the results are read after they have been joined.
int Run(int64_t visits, const std::vector<int>& thread_counts, int searchers, int minibatch,
        int prefetch, int delay_ms) {
  InitializeMagicAttackTables();
  OptionsParser parser;
  SearchSettings::RegisterOptions(parser);
  OptionsDict& values = parser.MutableValuesFor("");
  // A setting is stored only when the caller gave one. Zero can be passed on for searchers and
  // prefetch, so -1 stands for "not given" there, while minibatch uses 0 for that.
  if (searchers >= 0) values.Store<int>(SearchSettings::kMaxConcurrentSearchersOption, searchers);
  if (minibatch > 0) values.Store<int>(SearchSettings::kMinibatchSizeOption, minibatch);
  if (prefetch >= 0) values.Store<int>(SearchSettings::kMaxPrefetchOption, prefetch);
  const OptionsDict& options = values;
  OptionsDict backend_options;
  if (delay_ms > 0) backend_options.Store<int>("delay", delay_ms);
  std::unique_ptr<Network> network =
      BackendRegistry::Instance().Make("random", std::nullopt, backend_options);

  std::printf("%8s %10s %8s %10s %12s\n", "threads", "visits", "seconds", "nodes/s", "lock held");
  for (const int threads : thread_counts) {
    // A fresh cache and tree keep one row from profiting from the evaluations and nodes of the row
    // before. Both are declared ahead of the search that uses them, so they are destroyed after
    // it.
    NNCache cache(2000000);
    NodeTree tree;
    tree.SetPosition(kInitialFen, {});
    // Both callbacks do nothing, so no search output gets mixed into the table.
    auto responder = std::make_unique<CallbackUciResponder>(
        [](const BestMoveInfo&) {}, [](const std::vector<ThinkingInfo>&) {});
    // Taken before the search is constructed, so its setup and the launching of the threads count
    // towards the time.
    const auto start = Search::Clock::now();
    Search search(tree, network.get(), std::move(responder), {}, start,
                  std::make_unique<VisitsStopper>(visits), false, options, &cache, nullptr);
    search.MeasureExclusiveLockTime();
    search.LaunchThreads(threads);
    search.JoinThreads();
    const double seconds = std::chrono::duration<double>(Search::Clock::now() - start).count();
    const int64_t playouts = search.PlayoutCount();
    // The speed uses the playouts the search reports, not the number of visits asked for. For
    // example, 200000 playouts in 2 s with the lock held for 0.5 s print 100000 nodes/s and 25.0%.
    std::printf("%8d %10lld %8.3f %10.0f %11.1f%%\n", threads, static_cast<long long>(playouts),
                seconds, static_cast<double>(playouts) / seconds,
                100.0 * search.ExclusiveLockSeconds() / seconds);
  }
  return 0;
}

}  // namespace
}  // namespace tamrik

int main(int argc, char** argv) {
  int searchers = -1;
  int minibatch = 0;
  int prefetch = -1;
  int delay = 0;
  std::vector<long long> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--searchers=")) {
      // The offset is the length of the prefix, 12 characters for "--searchers="; it has to change
      // along with the option's name, as do the offsets below.
      searchers = std::atoi(arg.c_str() + 12);
    } else if (arg.starts_with("--delay=")) {
      delay = std::atoi(arg.c_str() + 8);
    } else if (arg.starts_with("--prefetch=")) {
      prefetch = std::atoi(arg.c_str() + 11);
    } else if (arg.starts_with("--minibatch=")) {
      minibatch = std::atoi(arg.c_str() + 12);
    } else {
      // Only the order among these numbers matters, so options may stand between them: the first
      // is the visits, the rest are thread counts.
      numbers.push_back(std::atoll(arg.c_str()));
    }
  }
  const int64_t visits = numbers.empty() ? 200000 : numbers[0];
  // With fewer than two numbers the range is empty and the defaults below apply; the size check
  // also avoids stepping past the end of an empty vector. "1000 1 4" gives 1000 visits with 1 and
  // then 4 threads.
  std::vector<int> threads(numbers.size() > 1 ? numbers.begin() + 1 : numbers.end(), numbers.end());
  if (threads.empty()) threads = {1, 2, 4, 8, 15};
  return tamrik::Run(visits, threads, searchers, minibatch, prefetch, delay);
}
