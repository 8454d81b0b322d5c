// The positions that the network evaluates during the "benchmark" mode's searches, per second:
// the nodes that the mode prints also count cache hits, terminal positions and collisions,
// which cost the backend nothing.
//
//   benchmark_evaluations [the benchmark mode's flags...]
//   e.g. --backend=blas --weights=net.pb.gz --threads=1 --num-positions=4 --movetime=10000
//
// Prints the benchmark's own output, then the positions and batches the network evaluated,
// their mean size, positions per second of the searches' total time, and the price per position
// on which the batch plan judged the backend.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "chess/bitboard.h"
#include "mcts/batch_plan.h"
#include "neural/factory.h"
#include "neural/network.h"
#include "testlib/forwarding_computation.h"
#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/optionsparser.h"

namespace tamrik {
namespace {

// The backend's own network, counting what its computations evaluate.
class CountingNetwork : public Network {
 public:
  explicit CountingNetwork(std::unique_ptr<Network> inner) : inner_(std::move(inner)) {}
  const NetworkIoFormat& IoFormat() const override { return inner_->IoFormat(); }
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<Computation>(*this, inner_->CreateComputation());
  }

  std::atomic<int64_t> positions{0};
  std::atomic<int64_t> batches{0};
  std::atomic<int64_t> evaluation_ns{0};

 private:
  class Computation : public ForwardingComputation {
   public:
    Computation(CountingNetwork& network, std::unique_ptr<NetworkComputation> inner)
        : ForwardingComputation(std::move(inner)), network_(network) {}
    void Evaluate() override {
      const auto start = std::chrono::steady_clock::now();
      ForwardingComputation::Evaluate();
      network_.evaluation_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
      network_.positions += InputCount();
      ++network_.batches;
    }

   private:
    CountingNetwork& network_;
  };

  const std::unique_ptr<Network> inner_;
};

int Run(const std::vector<std::string>& args) {
  OptionsParser parser;
  Benchmark::RegisterOptions(parser);
  if (!parser.ApplyFlags(args)) return parser.FlagsRejected() ? 1 : 0;
  const OptionsDict options = parser.ValuesFor("");
  std::unique_ptr<CountingNetwork> network;
  try {
    network = std::make_unique<CountingNetwork>(OpenNetwork(options));
  } catch (const Exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  if (!Benchmark().Run(options, *network, std::cout, std::cerr)) return 1;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int64_t positions = network->positions.load();
  const int64_t batches = network->batches.load();
  std::printf(
      "Network evaluations: %lld positions in %lld batches (%.1f a batch), %.1f s of %.1f s "
      "in the backend\nPositions evaluated/second: %.1f\n",
      static_cast<long long>(positions), static_cast<long long>(batches),
      batches > 0 ? static_cast<double>(positions) / static_cast<double>(batches) : 0.0,
      static_cast<double>(network->evaluation_ns.load()) * 1e-9, seconds,
      static_cast<double>(positions) / seconds);
  // The regime the searches were in: the backend's judged price per position.
  const std::optional<double> price = network->batch_cost().Snapshot().JudgedPositionSeconds();
  if (price) {
    std::printf("Judged price per position: %.1f us (%s)\n", *price * 1e6,
                *price < kCheapPositionSeconds ? "the options' batch sizes" : "planned sizes");
  }
  return 0;
}

}  // namespace
}  // namespace tamrik

int main(int argc, const char** argv) {
  tamrik::InitializeMagicAttackTables();
  tamrik::CommandLineArgs::Initialize(argc, argv);
  return tamrik::Run(std::vector<std::string>(argv + 1, argv + argc));
}
