// Speed of the CPU backend on a generated 128x10 SE network: positions per second of "blas" and
// "eigen" on one thread at batch 256, the library product rates at the network's own shapes,
// the ratio to the ideal rate, and the scaling over search threads.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>

#include "neural/blas/network_blas.h"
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
std::vector<ProductShape> ForwardProducts(size_t batch, size_t c, size_t blocks, size_t p, size_t v,
                                          size_t v1, size_t se) {
  const size_t rows = 16 * batch;
  return {
      {rows, c, 112, 16, 16},              // input convolution tiles
      {rows, c, c, int(32 * blocks), 16},  // tower tiles
      {batch, se, c, int(blocks), 1},      // SE first layer
      {batch, 2 * c, se, int(blocks), 1},  // SE second layer
      {p, 64, c, int(batch), int(batch)},  // policy 1x1 convolution, per sample
      {batch, 1858, p * 64, 1, 1},         // policy fully connected
      {v, 64, c, int(batch), int(batch)},  // value 1x1 convolution, per sample
      {batch, v1, v * 64, 1, 1},           // value first layer
      {batch, 3, v1, 1, 1},                // value second layer
  };
}

double Flops(const std::vector<ProductShape>& shapes) {
  double flops = 0;
  for (const ProductShape& s : shapes) flops += 2.0 * s.m * s.n * s.k * s.repeats;
  return flops;
}

// Time of all the products on one thread through the library (or Eigen), on scratch operands.
template <bool use_eigen>
double ProductSeconds(const std::vector<ProductShape>& shapes, int rounds) {
  size_t most = 0;
  for (const ProductShape& s : shapes) {
    most = std::max({most, s.m * s.k * s.distinct, s.k * s.n * s.distinct, s.m * s.n * s.distinct});
  }
  std::vector<float> a_arena(most, 0.01f), b_arena(most, 0.02f), out_arena(most);
  const auto run = [&] {
    for (const ProductShape& s : shapes) {
      for (int r = 0; r < s.repeats; ++r) {
        const size_t slice = size_t(r % s.distinct);
        const float* a = a_arena.data() + slice * s.m * s.k;
        const float* b = b_arena.data() + slice * s.k * s.n;
        float* out = out_arena.data() + slice * s.m * s.n;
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
  };
  run();  // the first call compiles the library's kernels
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, Seconds(start));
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

// Positions per second of `threads` threads evaluating their own batches on the network at
// once: the sum of each thread's rate in its fastest round. The fastest round (here and for
// the products) keeps the figures comparable on a machine that others share.
double PositionsPerSecond(Network& network, const std::vector<BitPlanes>& inputs, int threads,
                          int rounds) {
  std::vector<double> best(threads, 1e30);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r <= rounds; ++r) {  // round 0 warms up the scratch and the library
        const auto start = Clock::now();
        auto computation = network.CreateComputation();
        for (BitPlanes planes : inputs) computation->PushInput(std::move(planes));
        computation->Evaluate();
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

  const std::vector<ProductShape> products = ForwardProducts(batch, filters, blocks, p, v, v1, se);
  const double flops_per_position = Flops(products) / batch;
  const double blas_product_s = ProductSeconds<false>(products, rounds);
  const double eigen_product_s = ProductSeconds<true>(products, rounds);
  const double blas_ideal = batch / blas_product_s, eigen_ideal = batch / eigen_product_s;
  const double blas_nps = PositionsPerSecond(*blas, inputs, 1, rounds);
  const double eigen_nps = PositionsPerSecond(*eigen, inputs, 1, rounds);

  std::printf("network 128x10 SE, batch %zu, one thread, %.1f MFLOP per position\n", batch,
              flops_per_position / 1e6);
  std::printf("library products alone: %.1f GFLOPS, ideal %.0f positions/s\n",
              Flops(products) / blas_product_s / 1e9, blas_ideal);
  std::printf("eigen products alone:   %.1f GFLOPS, ideal %.0f positions/s\n",
              Flops(products) / eigen_product_s / 1e9, eigen_ideal);
  std::printf("blas:  %.0f positions/s, %.2f of ideal\n", blas_nps, blas_nps / blas_ideal);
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
