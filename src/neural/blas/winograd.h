// F(2x2, 3x3) Winograd convolution on 8x8 planes: filter transform, tile transforms, products.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "neural/blas/winograd_kernels.h"

namespace tamrik {

// filters [K][C][3][3] -> U [16][C][K], U_e[c][k] = (G g G^T)[e / 4][e % 4] for g = filters[k][c].
std::vector<float> TransformFilters3x3(const std::vector<float>& filters, size_t outputs,
                                       size_t inputs);

// The samples of one block of a convolution with at most `channels` input or output channels:
// the block's V and M then take about 2 MiB each and stay in the processor's caches between
// the transforms and the products. Transforming and multiplying the whole batch at once
// sends V and M (64 MiB at 256 samples of 128 channels) through main memory several times
// per convolution, which costs about a third of the convolution's time.
size_t WinogradBlockSamples(size_t max_samples, size_t channels);

// The scratch of the 3x3 convolutions of one computation, sized for one block of samples;
// every convolution uses the leading part of V and M, whose 16 matrices lie
// WinogradElementStride apart. The owner keeps it between evaluations, so it is allocated once.
class WinogradConv {
 public:
  WinogradConv(size_t max_samples, size_t max_inputs, size_t max_outputs);

  // One 3x3 convolution of samples <= max_samples, block by block; output [n][K][64] is
  // overwritten, after the epilogue (biases, skip, ReLU, means: see OutputEpilogue; the
  // default adds nothing). Eigen forms the products when use_eigen, else the BLAS library.
  // Once `*cancel` (when given) holds true, the blocks left are skipped and the output is not
  // to be used.
  template <bool use_eigen>
  void Run(size_t samples, size_t inputs, size_t outputs, const float* input, const float* u,
           float* output, const std::atomic<bool>* cancel = nullptr,
           const OutputEpilogue& epilogue = {});

  // For e = 0..15: M_e (16n x K) = V_e (16n x C) times U_e (C x K), for the samples of one
  // block (at most block_samples()).
  template <bool use_eigen>
  void MultiplyTiles(size_t samples, const float* u, size_t inputs, size_t outputs);

  size_t block_samples() const { return block_samples_; }

 private:
  size_t max_samples_;
  size_t max_inputs_;
  size_t max_outputs_;
  size_t block_samples_;
  std::vector<float> v_;
  std::vector<float> m_;
};

}  // namespace tamrik
