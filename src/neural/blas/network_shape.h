// The layer sizes of a network for the CPU backend, taken from its biases and checked whole.
#pragma once

#include <cstddef>

#include "neural/blas/float_weights.h"

namespace tamrik {

// Every dimension of the forward pass. The backend reads nothing outside these.
struct NetworkShape {
  size_t channels = 0;         // C: filters of the tower
  size_t policy_channels = 0;  // P
  size_t value_channels = 0;   // V
  size_t value_hidden = 0;     // V1
  size_t moves_channels = 0;   // M, 0 without the moves-left head
  size_t moves_hidden = 0;     // M1
  size_t most_se_hidden = 0;   // the largest S of the tower's squeeze-excitation units

  size_t MostInputChannels() const;  // max(112, C): the widest input of a 3x3 convolution
  size_t MostOutputChannels(bool conv_policy) const;
};

// The largest channel count of any layer: with 2048 samples the scratch then stays within
// 2^21 sample-channels, and sizes stay far from overflow in the 32-bit build.
constexpr size_t kMostChannels = 1024;

// Infers every dimension from the bias counts and checks each layer's sizes against them:
// weights of a runnable network only. Throws Exception naming the first layer that does not fit.
NetworkShape CheckNetworkShape(const FloatNet& net, bool conv_policy, bool wdl, bool moves_left);

}  // namespace tamrik
