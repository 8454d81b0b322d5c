// Speed of the CPU backend on a generated 128x10 SE network: positions per second of "blas" and
// "eigen" on one thread at batch 256, the library product rates at the network's own shapes,
// the ratio to the ideal rate, and the scaling over search threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>

#include "neural/blas/network_blas.h"
#include "neural/blas/winograd.h"
#include "neural/encoder.h"
#include "neural/loader.h"
#include "testlib/weights_writer.h"
#include "utils/optionsdict.h"

#if defined(VARDEL_USE_DNNL)
#include <dnnl.h>
#include <omp.h>
#elif defined(VARDEL_USE_OPENBLAS)
#include <cblas.h>
#endif

namespace tamrik {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// One product of the forward pass, row-major M x N = (M x K)(K x N), how often it occurs, and
// over how many distinct operands the occurrences cycle (16 tile matrices of a convolution,
// one slice per sample of a 1x1 convolution), so that the operands are as cold as in the pass.
struct ProductShape {
  size_t m, n, k;
  int repeats;
  int distinct;
};

// Every matrix product of one forward pass of `batch` samples through a C x B tower with SE,
// a classical policy head of P channels and a WDL value head of V channels and V1 hidden units.
// The 3x3 convolutions multiply their tiles in blocks of `block` samples, as the backend does.
std::vector<ProductShape> ForwardProducts(size_t batch, size_t block, size_t c, size_t blocks,
                                          size_t p, size_t v, size_t v1, size_t se) {
  std::vector<ProductShape> shapes;
  for (size_t begin = 0; begin < batch; begin += block) {
    const size_t rows = 16 * std::min(block, batch - begin);
    shapes.push_back({rows, c, 112, 16, 16});              // input convolution tiles
    shapes.push_back({rows, c, c, int(32 * blocks), 16});  // tower tiles
  }
  const std::vector<ProductShape> rest = {
      {batch, se, c, int(blocks), 1},      // SE first layer
      {batch, 2 * c, se, int(blocks), 1},  // SE second layer
      {p, 64, c, int(batch), int(batch)},  // policy 1x1 convolution, per sample
      {batch, 1858, p * 64, 1, 1},         // policy fully connected
      {v, 64, c, int(batch), int(batch)},  // value 1x1 convolution, per sample
      {batch, v1, v * 64, 1, 1},           // value first layer
      {batch, 3, v1, 1, 1},                // value second layer
  };
  shapes.insert(shapes.end(), rest.begin(), rest.end());
  return shapes;
}

double Flops(const std::vector<ProductShape>& shapes) {
  double flops = 0;
  for (const ProductShape& s : shapes) flops += 2.0 * s.m * s.n * s.k * s.repeats;
  return flops;
}

// All the products on one thread through the library (or Eigen), on scratch operands.
template <bool use_eigen>
class Products {
 public:
  explicit Products(std::vector<ProductShape> shapes) : shapes_(std::move(shapes)) {
    size_t most = 0;
    for (const ProductShape& s : shapes_) {
      most =
          std::max({most, s.m * s.k * s.distinct, s.k * s.n * s.distinct, s.m * s.n * s.distinct});
    }
    a_.assign(most, 0.01f);
    b_.assign(most, 0.02f);
    out_.assign(most, 0.0f);
  }

  void operator()() {
    for (const ProductShape& s : shapes_) {
      for (int r = 0; r < s.repeats; ++r) {
        const size_t slice = size_t(r % s.distinct);
        const float* a = a_.data() + slice * s.m * s.k;
        const float* b = b_.data() + slice * s.k * s.n;
        float* out = out_.data() + slice * s.m * s.n;
        if constexpr (use_eigen) {
          using Map = Eigen::Map<Eigen::MatrixXf>;
          using ConstMap = Eigen::Map<const Eigen::MatrixXf>;
          Map(out, s.n, s.m).noalias() = ConstMap(b, s.n, s.k) * ConstMap(a, s.k, s.m);
        } else {
#if defined(VARDEL_USE_DNNL)
          dnnl_sgemm('N', 'N', s.m, s.n, s.k, 1.0f, a, s.k, b, s.n, 0.0f, out, s.n);
#elif defined(VARDEL_USE_OPENBLAS)
          cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.m, s.n, s.k, 1.0f, a, s.k, b,
                      s.n, 0.0f, out, s.n);
#endif
        }
      }
    }
  }

 private:
  std::vector<ProductShape> shapes_;
  std::vector<float> a_, b_, out_;
};

// The fastest of `rounds` runs of each job (after one warm-up run that also compiles the
// library's kernels). The jobs take turns round by round, so a change in the load of a shared
// machine reaches all of them alike and their ratios stay comparable.
std::vector<double> FastestInterleaved(const std::vector<std::function<void()>>& jobs, int rounds) {
  std::vector<double> best(jobs.size(), 1e30);
  for (int r = 0; r <= rounds; ++r) {
    for (size_t j = 0; j < jobs.size(); ++j) {
      const auto start = Clock::now();
      jobs[j]();
      if (r > 0) best[j] = std::min(best[j], Seconds(start));
    }
  }
  return best;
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

// Positions per second of `threads` threads evaluating their own batches on the network at
// once: the sum of each thread's rate in its fastest round.
double PositionsPerSecond(Network& network, const std::vector<BitPlanes>& inputs, int threads,
                          int rounds) {
  std::vector<double> best(threads, 1e30);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r <= rounds; ++r) {  // round 0 warms up the scratch and the library
        const auto start = Clock::now();
        EvaluateOnce(network, inputs);
        if (r > 0) best[t] = std::min(best[t], Seconds(start));
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  double rate = 0;
  for (double seconds : best) rate += double(inputs.size()) / seconds;
  return rate;
}

int Main(int argc, char** argv) {
  const size_t batch = 256, filters = 128, blocks = 10, se = 32, p = 32, v = 32, v1 = 128;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  std::vector<int> thread_counts = {2, 4};
  if (argc > 2) {
    thread_counts.clear();
    for (int i = 2; i < argc; ++i) thread_counts.push_back(std::atoi(argv[i]));
  }

#if defined(VARDEL_USE_DNNL)
  // One thread per product, as each search thread's computation has it ("blas_cores" 1).
  omp_set_num_threads(1);
#endif
  netgen::NetShape shape;
  shape.filters = int(filters);
  shape.blocks = int(blocks);
  shape.se_channels = int(se);
  shape.policy_channels = int(p);
  shape.value_channels = int(v);
  shape.value_hidden = int(v1);
  const pbtamrik::Net net = DecodeWeights(netgen::Encode(netgen::RandomNet(shape, 1)));
  const std::vector<BitPlanes> inputs = Inputs(batch);
  OptionsDict options;
  std::unique_ptr<Network> blas = BuildBlasBackend<false>(net, options);
  std::unique_ptr<Network> eigen = BuildBlasBackend<true>(net, options);

  // The products as the backend issues them, and as one product per tile over the whole
  // batch; both count the same operations.
  const size_t block = WinogradBlockSamples(batch, std::max<size_t>(112, filters));
  const std::vector<ProductShape> products =
      ForwardProducts(batch, block, filters, blocks, p, v, v1, se);
  const std::vector<ProductShape> whole_batch =
      ForwardProducts(batch, batch, filters, blocks, p, v, v1, se);
  const double flops = Flops(products);
  Products<false> blas_products(products), blas_whole_batch(whole_batch);
  Products<true> eigen_products(products);
  const std::vector<double> seconds = FastestInterleaved(
      {blas_products, blas_whole_batch, eigen_products, [&] { EvaluateOnce(*blas, inputs); },
       [&] { EvaluateOnce(*eigen, inputs); }},
      rounds);
  const double blas_ideal = batch / seconds[0], whole_batch_ideal = batch / seconds[1];
  const double eigen_ideal = batch / seconds[2];
  const double blas_nps = batch / seconds[3], eigen_nps = batch / seconds[4];

  std::printf("network 128x10 SE, batch %zu, one thread, %.1f MFLOP per position\n", batch,
              flops / batch / 1e6);
  std::printf(
      "library products alone: %.1f GFLOPS, ideal %.0f positions/s (tiles in blocks of "
      "%zu samples, as the backend issues them)\n",
      flops / seconds[0] / 1e9, blas_ideal, block);
  std::printf(
      "library products alone: %.1f GFLOPS, ideal %.0f positions/s (tiles over the whole "
      "batch)\n",
      flops / seconds[1] / 1e9, whole_batch_ideal);
  std::printf("eigen products alone:   %.1f GFLOPS, ideal %.0f positions/s\n",
              flops / seconds[2] / 1e9, eigen_ideal);
  std::printf("blas:  %.0f positions/s, %.2f of ideal (%.2f of the whole-batch ideal)\n", blas_nps,
              blas_nps / blas_ideal, blas_nps / whole_batch_ideal);
  std::printf("eigen: %.0f positions/s, %.2f of eigen's ideal\n", eigen_nps,
              eigen_nps / eigen_ideal);
  for (int threads : thread_counts) {
    const double nps = PositionsPerSecond(*blas, inputs, threads, rounds);
    std::printf("blas, %d threads: %.0f positions/s, %.2f of %d x one thread\n", threads, nps,
                nps / (threads * blas_nps), threads);
  }
  return 0;
}

}  // namespace
}  // namespace tamrik

// usage: cpu_backend_speed [rounds [threads...]]
int main(int argc, char** argv) { return tamrik::Main(argc, argv); }
