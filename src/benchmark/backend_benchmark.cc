#include "benchmark/backend_benchmark.h"

#include <chrono>
#include <iostream>
#include <memory>

#include "chess/board.h"
#include "mcts/node_tree.h"
#include "mcts/search.h"
#include "neural/encoder.h"
#include "neural/factory.h"
#include "neural/network.h"
#include "utils/exception.h"

namespace tamrik {

namespace {

const OptionDescriptor kBatchesOption{"batches", "", "Number of batches to run as a benchmark."};
const OptionDescriptor kMaxBatchSizeOption{"max-batch-size", "",
                                           "Maximum batch size to benchmark."};
const OptionDescriptor kFenOption{"fen", "", "Benchmark initial position FEN."};

}  // namespace

void RegisterBackendBenchmarkOptions(OptionsParser& parser) {
  BackendRegistry::DeclareOptions(parser);
  // Never read here: the flag is accepted so that one command line serves both benchmarks.
  parser.AddOption<IntOption>(kThreadsOption, 1, 128) = 1;
  parser.AddOption<IntOption>(kBatchesOption, 1, 999999999) = 100;
  parser.AddOption<IntOption>(kMaxBatchSizeOption, 1, 1024) = 256;
  parser.AddOption<StringOption>(kFenOption) = kInitialFen;
}

bool RunBackendBenchmark(const OptionsDict& options, std::ostream& out, std::ostream& err) {
  using Clock = std::chrono::steady_clock;
  try {
    const std::unique_ptr<Network> network = OpenNetwork(options);
    NodeTree tree;
    tree.SetPosition(options.Read<std::string>(kFenOption), {});
    const int batches = options.Read<int>(kBatchesOption);
    const int max_batch_size = options.Read<int>(kMaxBatchSizeOption);
    const int input_format = network->IoFormat().input_format;

    const auto evaluate = [&](int batch_size) {
      const std::unique_ptr<NetworkComputation> computation = network->CreateComputation();
      // Encoding each input anew is part of what a search pays per leaf, so it is timed too.
      for (int j = 0; j < batch_size; ++j) {
        computation->PushInput(
            EncodeHistory(input_format, tree.history().Positions(), HistorySynthesis::kAlways));
      }
      computation->Evaluate();
    };
    for (int batch_size = 1; batch_size <= max_batch_size; ++batch_size) {
      // Untimed: the backend's start-up (threads, code, memory) and the memory that a larger
      // batch needs the first time are no part of a batch's price.
      evaluate(batch_size);
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < batches; ++i) evaluate(batch_size);
      const double seconds =
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1e9;
      out << "Benchmark batch size " << batch_size << " with inference average time "
          << seconds / batches * 1000 << "ms - throughput "
          << static_cast<double>(batch_size) * batches / seconds << " nps." << std::endl;
    }
  } catch (const Exception& e) {
    err << e.what() << std::endl;
    return false;
  }
  return true;
}

int BenchmarkBackend() {
  OptionsParser parser;
  RegisterBackendBenchmarkOptions(parser);
  if (!parser.ApplyAllFlags()) return parser.FlagsRejected() ? 1 : 0;
  const OptionsDict options = parser.ValuesFor("");
  return RunBackendBenchmark(options, std::cout, std::cerr) ? 0 : 1;
}

}  // namespace tamrik
