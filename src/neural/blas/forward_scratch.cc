/*
 * Sizes one scratch for a forward pass. The convolution object is rebuilt only when a call exceeds
 * the largest chunk or channel counts requested so far, and its block size then decides how long
 * the per-block activation buffers must be.
 */
#include "neural/blas/forward_scratch.h"

#include <algorithm>

#include "chess/policy_table.h"

namespace tamrik {
namespace {

constexpr size_t kPlaneFloats = 64;

void Grow(std::vector<float>& buffer, size_t size) {
  if (buffer.size() < size) buffer.resize(size);
}

}  // namespace

void ForwardScratch::Fit(size_t chunk, size_t batch, const NetworkShape& shape, bool conv_policy,
                         bool wdl, bool has_moves_left) {
  const size_t c = shape.channels;
  const size_t inputs = shape.MostInputChannels(), outputs = shape.MostOutputChannels(conv_policy);
  if (!conv || conv_samples < chunk || conv_inputs < inputs || conv_outputs < outputs) {
    // The old object goes before its larger replacement is allocated, so the two never take up
    // memory together. If that allocation throws, conv stays null, and the null test above makes
    // the next call build it again.
    conv.reset();
    conv_samples = std::max(conv_samples, chunk);
    conv_inputs = std::max(conv_inputs, inputs);
    conv_outputs = std::max(conv_outputs, outputs);
    conv = std::make_unique<WinogradConv>(conv_samples, conv_inputs, conv_outputs);
  }
  const size_t block = conv->block_samples();
  Grow(input, block * inputs * kPlaneFloats);
  Grow(tower_a, block * c * kPlaneFloats);
  Grow(tower_b, block * c * kPlaneFloats);
  if (shape.most_se_hidden > 0) {
    Grow(se_work, block * 2 * c);
    Grow(se_hidden, block * shape.most_se_hidden);
  }
  Grow(tower_out, chunk * c * kPlaneFloats);
  Grow(head, chunk * std::max({shape.policy_channels, shape.value_channels, shape.moves_channels}) *
                 kPlaneFloats);
  Grow(hidden, chunk * std::max(shape.value_hidden, shape.moves_hidden));
  Grow(small, chunk * 3);
  Grow(policies, batch * kPolicySlots);
  Grow(values, batch * (wdl ? 3 : 1));
  if (has_moves_left) Grow(moves_left, batch);
}

}  // namespace tamrik
