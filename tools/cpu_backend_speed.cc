// Speed of the CPU backend against the ideal rate of its own matrix products, for any network
// shape that the weights generator makes and any batch size.
//
// The ideal replays, on the same thread count, every library product that one evaluation of
// the batch issues, in the same order: the same calls through the backend's own product
// functions (the Winograd tile products block by block with the backend's blocking, the 1x1
// convolutions sample by sample, the fully connected layers over the batch, the classical value
// head's dot products), with the same M, N, K and leading dimensions, on operands of the same
// sizes (the network's own transformed weights, scratch buffers fitted as the backend fits its
// own). It leaves out everything else the backend does: expanding the planes, the Winograd
// transforms, biases, ReLU, pooling and gating, softmax and tanh, the policy gather, copying
// the results. Both are warmed up and timed the same way: repetitions of a whole evaluation
// (the backend's including making the computation and pushing its inputs), interleaved round
// by round, the median round per position.
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "neural/blas/dense_layers.h"
#include "neural/blas/float_weights.h"
#include "neural/blas/forward_scratch.h"
#include "neural/blas/network_blas.h"
#include "neural/blas/network_shape.h"
#include "neural/blas/winograd.h"
#include "neural/encoder.h"
#include "neural/loader.h"
#include "testlib/weights_writer.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"

#if defined(VARDEL_USE_DNNL)
#include <omp.h>
#endif

namespace tamrik {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPolicyOutputs = 1858;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t half = values.size() / 2;
  return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

struct NamedShape {
  std::string name;
  netgen::NetShape shape;
};

std::string Describe(const netgen::NetShape& shape) {
  std::string text = std::to_string(shape.filters) + "x" + std::to_string(shape.blocks);
  if (shape.se_channels > 0) text += " SE" + std::to_string(shape.se_channels);
  text += shape.policy == 2 ? " convpolicy" : "";
  text += shape.value == 1 ? " classical-value" : "";
  text += shape.moves_left ? " movesleft" : "";
  return text;
}

// The network's weights as the backend holds them: its 3x3 filters Winograd-transformed.
FloatNet TransformedWeights(const pbtamrik::Net& net, const NetworkShape& shape, bool conv_policy) {
  FloatNet weights(net.weights);
  auto transform = [](FloatConv& conv, size_t outputs, size_t inputs) {
    conv.weights = TransformFilters3x3(conv.weights, outputs, inputs);
  };
  transform(weights.input_conv, shape.channels, kInputPlanes);
  for (FloatResidual& block : weights.residual) {
    transform(block.conv1, shape.channels, shape.channels);
    transform(block.conv2, shape.channels, shape.channels);
  }
  if (conv_policy) {
    transform(weights.policy_conv1, shape.channels, shape.channels);
    transform(weights.policy_conv, shape.policy_channels, shape.channels);
  }
  return weights;
}

// The library products of one evaluation, and nothing else (see the top of the file).
template <bool use_eigen>
class ProductReplay {
 public:
  ProductReplay(const FloatNet& weights, const NetworkShape& shape, const netgen::NetShape& kind)
      : w_(weights),
        shape_(shape),
        conv_policy_(kind.policy == 2),
        wdl_(kind.value == 2),
        moves_left_(kind.moves_left) {}

  void Evaluate(size_t count) {
    const size_t capacity = std::min(count, kDefaultBatchSize);
    scratch_.Fit(capacity, count, shape_, conv_policy_, wdl_, moves_left_);
    for (size_t begin = 0; begin < count; begin += capacity)
      Chunk(std::min(capacity, count - begin));
  }

 private:
  // The backend's "batch_size" when none is given.
  static constexpr size_t kDefaultBatchSize = 256;

  void Conv(size_t n, size_t inputs, size_t outputs, const FloatConv& conv) {
    WinogradConv& winograd = *scratch_.conv;
    for (size_t begin = 0; begin < n; begin += winograd.block_samples()) {
      winograd.MultiplyTiles<use_eigen>(std::min(winograd.block_samples(), n - begin),
                                        conv.weights.data(), inputs, outputs);
    }
  }

  // The tower and a convolutional policy head's convolutions one convolution block at a
  // time, as the backend runs them; then the other heads over the chunk.
  void Chunk(size_t n) {
    const size_t c = shape_.channels, p = shape_.policy_channels;
    float* tower = scratch_.tower_out.data();
    float* head = scratch_.head.data();
    float* hidden = scratch_.hidden.data();
    float* out = scratch_.policies.data();
    const size_t step = scratch_.conv->block_samples();
    for (size_t first = 0; first < n; first += step) {
      const size_t samples = std::min(step, n - first);
      Conv(samples, kInputPlanes, c, w_.input_conv);
      for (const FloatResidual& block : w_.residual) {
        Conv(samples, c, c, block.conv1);
        Conv(samples, c, c, block.conv2);
        if (block.has_se) {
          const size_t s = block.se.fc1_biases.size();
          DenseProduct<use_eigen>(samples, c, s, scratch_.se_work.data(),
                                  block.se.fc1_weights.data(), scratch_.se_hidden.data());
          DenseProduct<use_eigen>(samples, s, 2 * c, scratch_.se_hidden.data(),
                                  block.se.fc2_weights.data(), scratch_.se_work.data());
        }
      }
      if (conv_policy_) {
        Conv(samples, c, c, w_.policy_conv1);
        Conv(samples, c, p, w_.policy_conv);
      }
    }
    if (!conv_policy_) {
      PointwiseConv<use_eigen>(n, c, p, tower, w_.policy_conv.weights.data(), head);
      DenseProduct<use_eigen>(n, p * 64, kPolicyOutputs, head, w_.policy_fc_weights.data(), out);
    }
    const size_t v = shape_.value_channels, v1 = shape_.value_hidden;
    PointwiseConv<use_eigen>(n, c, v, tower, w_.value_conv.weights.data(), head);
    DenseProduct<use_eigen>(n, v * 64, v1, head, w_.value_fc1_weights.data(), hidden);
    if (wdl_) {
      DenseProduct<use_eigen>(n, v1, 3, hidden, w_.value_fc2_weights.data(), scratch_.small.data());
    } else {
      for (size_t i = 0; i < n; ++i) {
        sink_ += use_eigen ? DenseDot(v1, w_.value_fc2_weights.data(), hidden + i * v1)
                           : BlasDot(v1, w_.value_fc2_weights.data(), hidden + i * v1);
      }
    }
    if (moves_left_) {
      const size_t m = shape_.moves_channels, m1 = shape_.moves_hidden;
      PointwiseConv<use_eigen>(n, c, m, tower, w_.moves_left_conv.weights.data(), head);
      DenseProduct<use_eigen>(n, m * 64, m1, head, w_.moves_left_fc1_weights.data(), hidden);
      DenseProduct<use_eigen>(n, m1, 1, hidden, w_.moves_left_fc2_weights.data(),
                              scratch_.moves_left.data());
    }
  }

  const FloatNet& w_;
  const NetworkShape& shape_;
  const bool conv_policy_, wdl_, moves_left_;
  ForwardScratch scratch_;
  float sink_ = 0;
};

// 2 x M x N x K of every product of one position's evaluation (the tiles of 16 per sample).
double FlopsPerPosition(const NetworkShape& shape, const FloatNet& w, bool conv_policy, bool wdl) {
  const double c = double(shape.channels), tile = 2.0 * 16 * 16;
  double flops = tile * kInputPlanes * c;
  for (const FloatResidual& block : w.residual) {
    flops += 2 * tile * c * c;
    if (block.has_se) flops += 2.0 * 3 * c * double(block.se.fc1_biases.size());
  }
  const double p = double(shape.policy_channels);
  flops += conv_policy ? tile * c * (c + p) : 2.0 * 64 * c * p + 2.0 * 64 * p * kPolicyOutputs;
  const double v = double(shape.value_channels), v1 = double(shape.value_hidden);
  flops += 2.0 * 64 * c * v + 2.0 * 64 * v * v1 + 2.0 * v1 * (wdl ? 3 : 1);
  const double m = double(shape.moves_channels), m1 = double(shape.moves_hidden);
  flops += 2.0 * 64 * c * m + 2.0 * 64 * m * m1 + 2.0 * m1;
  return flops;
}

std::vector<BitPlanes> Inputs(size_t count) {
  std::vector<BitPlanes> inputs;
  uint64_t state = 88172645463325252ULL;
  for (size_t i = 0; i < count; ++i) {
    BitPlanes planes = MakeEmptyPlanes();
    for (BitPlane& plane : planes) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      plane.mask = state & (state >> 11);
    }
    inputs.push_back(std::move(planes));
  }
  return inputs;
}

void EvaluateOnce(Network& network, const std::vector<BitPlanes>& inputs) {
  auto computation = network.CreateComputation();
  for (BitPlanes planes : inputs) computation->PushInput(std::move(planes));
  computation->Evaluate();
}

struct Settings {
  int rounds = 9;
  double round_seconds = 0.2;
  bool eigen = false;
  std::vector<int> threads;  // thread counts of the scaling runs
  double profile_seconds = 0;
  bool profile_ideal = false;
  bool digest = false;
};

// One network at one batch size: the backend, the replay of its products, and its inputs.
template <bool use_eigen>
class Cell {
 public:
  Cell(const netgen::NetShape& kind, size_t batch)
      : kind_(kind), batch_(batch), inputs_(Inputs(batch)) {
    const pbtamrik::Net net = DecodeWeights(netgen::Encode(netgen::RandomNet(kind, 1)));
    OptionsDict options;
    network_ = BuildBlasBackend<use_eigen>(net, options);
    const FloatNet plain(net.weights);
    shape_ = CheckNetworkShape(plain, kind.policy == 2, kind.value == 2, kind.moves_left);
    weights_ = std::make_unique<FloatNet>(TransformedWeights(net, shape_, kind.policy == 2));
    flops_ = FlopsPerPosition(shape_, *weights_, kind.policy == 2, kind.value == 2);
  }

  // Seconds per position of the backend and of its products alone, each the median of the
  // rounds, each round `repeats` evaluations, on `threads` threads at once (each with its own
  // computation and replay); with more than one thread, the positions of all threads count.
  std::pair<double, double> Time(int threads, const Settings& settings) {
    std::vector<std::vector<double>> backend(threads), ideal(threads);
    const int repeats = Repeats();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        // Each thread runs its products on one thread, as the backend's computations do.
        OneThreadProducts();
        ProductReplay<use_eigen> replay(*weights_, shape_, kind_);
        replay.Evaluate(batch_);  // warm-up of both, which also fits their scratch
        EvaluateOnce(*network_, inputs_);
        for (int r = 0; r < settings.rounds; ++r) {
          Clock::time_point start = Clock::now();
          for (int i = 0; i < repeats; ++i) replay.Evaluate(batch_);
          ideal[t].push_back(Seconds(start) / repeats / double(batch_));
          start = Clock::now();
          for (int i = 0; i < repeats; ++i) EvaluateOnce(*network_, inputs_);
          backend[t].push_back(Seconds(start) / repeats / double(batch_));
        }
      });
    }
    for (std::thread& worker : workers) worker.join();
    double backend_rate = 0, ideal_rate = 0;
    for (int t = 0; t < threads; ++t) {
      backend_rate += 1 / Median(backend[t]);
      ideal_rate += 1 / Median(ideal[t]);
    }
    return {1 / backend_rate, 1 / ideal_rate};
  }

  // Evaluations of the backend, or of its products alone, and nothing else: for a profiler.
  void Profile(double seconds, bool ideal) {
    OneThreadProducts();
    ProductReplay<use_eigen> replay(*weights_, shape_, kind_);
    const Clock::time_point start = Clock::now();
    long evaluations = 0;
    while (Seconds(start) < seconds) {
      if (ideal) {
        replay.Evaluate(batch_);
      } else {
        EvaluateOnce(*network_, inputs_);
      }
      ++evaluations;
    }
    std::printf("%ld evaluations (%s) of %zu positions in %.1f s\n", evaluations,
                ideal ? "products alone" : "backend", batch_, Seconds(start));
  }

  // A hash of every output bit of one evaluation, to check that a change keeps the results.
  uint64_t Digest() {
    auto computation = network_->CreateComputation();
    for (BitPlanes planes : inputs_) computation->PushInput(std::move(planes));
    computation->Evaluate();
    uint64_t hash = 0xcbf29ce484222325ULL;
    auto add = [&](float value) {
      uint32_t bits;
      std::memcpy(&bits, &value, sizeof(bits));
      hash = (hash ^ bits) * 0x100000001b3ULL;
    };
    for (int32_t i = 0; i < computation->InputCount(); ++i) {
      add(computation->Q(i));
      add(computation->D(i));
      add(computation->M(i));
      for (int32_t slot = 0; slot < int32_t(kPolicyOutputs); ++slot) add(computation->P(i, slot));
    }
    return hash;
  }

  double flops() const { return flops_; }
  void set_round_seconds(double seconds) { round_seconds_ = seconds; }

 private:
  static void OneThreadProducts() {
#if defined(VARDEL_USE_DNNL)
    omp_set_num_threads(1);
#endif
  }

  // Evaluations per round so that a round takes about round_seconds_ on one thread.
  int Repeats() {
    OneThreadProducts();
    EvaluateOnce(*network_, inputs_);
    const Clock::time_point start = Clock::now();
    EvaluateOnce(*network_, inputs_);
    return std::max(1, int(round_seconds_ / std::max(Seconds(start), 1e-6)));
  }

  netgen::NetShape kind_;
  size_t batch_;
  std::vector<BitPlanes> inputs_;
  std::unique_ptr<Network> network_;
  NetworkShape shape_;
  std::unique_ptr<FloatNet> weights_;
  double flops_ = 0;
  double round_seconds_ = 0.2;
};

template <bool use_eigen>
void RunCell(const NamedShape& network, size_t batch, const Settings& settings) {
  Cell<use_eigen> cell(network.shape, batch);
  cell.set_round_seconds(settings.round_seconds);
  if (settings.profile_seconds > 0) {
    cell.Profile(settings.profile_seconds, settings.profile_ideal);
    return;
  }
  if (settings.digest) {
    std::printf("%-28s %6zu outputs %016llx\n", network.name.c_str(), batch,
                static_cast<unsigned long long>(cell.Digest()));
    return;
  }
  const auto [backend, ideal] = cell.Time(1, settings);
  std::printf("%-28s %6zu %9.1f %8.1f %9.0f %9.0f %6.3f\n", network.name.c_str(), batch,
              cell.flops() / 1e6, cell.flops() / ideal / 1e9, 1 / ideal, 1 / backend,
              ideal / backend);
  for (int threads : settings.threads) {
    // Threads pinned together (taskset) share cores, and then scale by the cores, not the
    // threads.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0 && CPU_COUNT(&allowed) < threads) {
      std::printf("note: %d threads on the %d core(s) this process may run on\n", threads,
                  CPU_COUNT(&allowed));
    }
    const auto [backend_t, ideal_t] = cell.Time(threads, settings);
    std::printf(
        "%-28s %6zu   %d threads: ideal %.0f positions/s (%.2f of %d x one thread), "
        "backend %.0f positions/s (%.2f of %d x one thread), %.3f of the ideal\n",
        network.name.c_str(), batch, threads, 1 / ideal_t, ideal / ideal_t / threads, threads,
        1 / backend_t, backend / backend_t / threads, threads, ideal_t / backend_t);
  }
  std::fflush(stdout);
}

std::vector<int> Numbers(const std::string& text) {
  std::vector<int> numbers;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const int value = std::atoi(text.substr(start, comma - start).c_str());
    if (value < 1) throw Exception("bad number list: " + text);
    numbers.push_back(value);
    start = comma + 1;
  }
  return numbers;
}

constexpr const char* kUsage = R"(usage: cpu_backend_speed [options]
  --table              64x6, 128x10 SE and 256x20 SE at batches 8, 16 and 256 (the default
                       when no shape flag is given)
  network (as weightsgen): --filters=N --blocks=N --se=N --policy=classical|conv
      --policy-channels=N --value=wdl|classical --value-channels=N --value-hidden=N
      --moves-left
  --batches=8,16,256   batch sizes
  --rounds=N           timed rounds per figure (9); each round about --round-ms=200 of work
  --threads=2,4        also run that many threads at once, each evaluating its own batches
  --eigen              the eigen backend and Eigen's products in place of blas
  --profile=SECONDS    only evaluate the backend at the first batch size, for a profiler
  --profile-ideal=SECONDS  the same with the products alone
  --digest             only a hash of every output bit of each network and batch
)";

int Main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  const std::set<std::string> flags = {"table", "moves-left", "eigen", "digest", "help"};
  const std::set<std::string> valued = {
      "filters",  "blocks",         "se",           "policy",       "policy-channels",
      "value",    "value-channels", "value-hidden", "batches",      "rounds",
      "round-ms", "threads",        "profile",      "profile-ideal"};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const size_t equals = arg.find('=');
    const std::string key = arg.rfind("--", 0) == 0 ? arg.substr(2, equals - 2) : "";
    if (equals == std::string::npos ? !flags.count(key) : !valued.count(key)) {
      std::fprintf(stderr, "unknown or malformed argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
    args[key] = equals == std::string::npos ? "" : arg.substr(equals + 1);
  }
  if (args.count("help")) {
    std::printf("%s", kUsage);
    return 0;
  }
  auto number = [&](const std::string& key, int fallback) {
    return args.count(key) ? std::atoi(args[key].c_str()) : fallback;
  };

  Settings settings;
  settings.rounds = std::max(1, number("rounds", 9));
  settings.round_seconds = number("round-ms", 200) / 1000.0;
  settings.eigen = args.count("eigen") > 0;
  settings.digest = args.count("digest") > 0;
  if (args.count("threads")) settings.threads = Numbers(args["threads"]);
  if (args.count("profile")) settings.profile_seconds = std::atof(args["profile"].c_str());
  if (args.count("profile-ideal")) {
    settings.profile_seconds = std::atof(args["profile-ideal"].c_str());
    settings.profile_ideal = true;
  }
  std::vector<int> batches = {8, 16, 256};
  if (args.count("batches")) batches = Numbers(args["batches"]);

  std::vector<NamedShape> networks;
  if (args.count("table") || !args.count("filters")) {
    netgen::NetShape small;
    small.filters = 64, small.blocks = 6;
    netgen::NetShape medium;
    medium.filters = 128, medium.blocks = 10, medium.se_channels = 32;
    netgen::NetShape large;
    large.filters = 256, large.blocks = 20, large.se_channels = 64;
    for (const netgen::NetShape& shape : {small, medium, large}) {
      networks.push_back({Describe(shape), shape});
    }
  } else {
    netgen::NetShape shape;
    shape.filters = number("filters", shape.filters);
    shape.blocks = number("blocks", shape.blocks);
    shape.se_channels = number("se", 0);
    shape.policy = args.count("policy") && args["policy"] == "conv" ? 2 : 1;
    shape.policy_channels = number("policy-channels", shape.policy == 2 ? 80 : 32);
    shape.value = args.count("value") && args["value"] == "classical" ? 1 : 2;
    shape.value_channels = number("value-channels", shape.value_channels);
    shape.value_hidden = number("value-hidden", shape.value_hidden);
    shape.moves_left = args.count("moves-left") > 0;
    networks.push_back({Describe(shape), shape});
  }

  std::printf("%s, one thread per computation; median of %d rounds\n",
              settings.eigen ? "eigen" : "blas", settings.rounds);
  if (settings.profile_seconds <= 0) {
    std::printf("%-28s %6s %9s %8s %9s %9s %6s\n", "network", "batch", "MFLOP/pos", "GFLOPS",
                "ideal/s", "backend/s", "ratio");
  }
  for (const NamedShape& network : networks) {
    for (const int batch : batches) {
      if (settings.eigen) {
        RunCell<true>(network, size_t(batch), settings);
      } else {
        RunCell<false>(network, size_t(batch), settings);
      }
      if (settings.profile_seconds > 0) return 0;
    }
  }
  return 0;
}

}  // namespace
}  // namespace tamrik

int main(int argc, char** argv) {
  try {
    return tamrik::Main(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "cpu_backend_speed: %s\n", error.what());
    return 1;
  }
}
