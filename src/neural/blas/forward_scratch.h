// The buffers of the CPU backend's forward pass and its results, and the pool in which a
// network keeps them from one computation to the next.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "neural/blas/network_shape.h"
#include "neural/blas/winograd.h"
#include "utils/object_pool.h"

namespace tamrik {

// Activations are sized for one convolution block or one chunk of samples, results for the
// whole batch. Buffers only grow, so a scratch that served a batch serves any batch up to that
// size without allocating.
struct ForwardScratch {
  // Activations of one convolution block of B samples: the tower runs block by block.
  std::vector<float> input;      // B x max(112, C) x 64, then a tower buffer
  std::vector<float> tower_a;    // B x C x 64
  std::vector<float> tower_b;    // B x C x 64
  std::vector<float> se_work;    // B x 2C: the squeeze-excitation means, then its logits
  std::vector<float> se_hidden;  // B x the largest S
  // Activations of one chunk of N samples.
  std::vector<float> tower_out;  // N x C x 64
  std::vector<float> head;       // N x max(P, V, M) x 64
  std::vector<float> hidden;     // N x max(V1, M1)
  std::vector<float> small;      // N x 3: the value logits
  std::unique_ptr<WinogradConv> conv;
  size_t conv_samples = 0, conv_inputs = 0, conv_outputs = 0;
  // Results of the whole batch.
  std::vector<float> policies;    // 1858 per sample
  std::vector<float> values;      // win, draw, loss per sample with wdl, else one
  std::vector<float> moves_left;  // one per sample, with the head only

  // Grows the buffers for chunks of `chunk` samples and results of `batch` samples. Throws
  // what the allocation throws, keeping what it grew so far.
  void Fit(size_t chunk, size_t batch, const NetworkShape& shape, bool conv_policy, bool wdl,
           bool has_moves_left);
};

// The scratches that ended computations handed back. A search makes a computation for every
// batch and new threads for every move: multi-megabyte buffers made anew each time are what
// the allocator keeps back and the resident memory grows by, so each lives for the network.
using ScratchPool = ObjectPool<ForwardScratch>;

}  // namespace tamrik
