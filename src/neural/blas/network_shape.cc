/*
 * Checks that the vectors of a loaded network agree in size with one another and with the chosen
 * head formats, and returns the dimensions found. CheckNetworkShape reads a layer's width from its
 * bias count, bounds it through Dimension, then requires the weight count that width implies.
 * Widths pass forward, so the input convolution's channel count fixes what the blocks and heads
 * must accept. The first mismatch throws an Exception naming the layer.
 */
#include "neural/blas/network_shape.h"

#include <algorithm>
#include <string>

#include "neural/encoder.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

constexpr size_t kPolicyOutputs = 1858;
constexpr size_t kConvPolicyPlanesNeeded = 73;

void ExpectSize(const std::string& layer, size_t actual, size_t expected) {
  if (actual != expected) {
    throw Exception("Network layer " + layer + " has " + std::to_string(actual) +
                    " values, expected " + std::to_string(expected) + ".");
  }
}

// Takes a width from the file rather than comparing it with a known one, so the range test must
// come before the width enters any product. An empty bias vector fails here, because least is 1 or
// more in every call.
size_t Dimension(const std::string& layer, size_t count, size_t least = 1) {
  if (count < least || count > kMostChannels) {
    throw Exception("Network layer " + layer + " has " + std::to_string(count) +
                    " biases, expected " + std::to_string(least) + " to " +
                    std::to_string(kMostChannels) + ".");
  }
  return count;
}

// Taps is the kernel area, 9 for 3x3 and 1 for 1x1. A 3x3 layer from 64 to 64 channels needs 64 *
// 64 * 9 = 36864 weights.
void ExpectConv(const std::string& layer, const FloatConv& conv, size_t outputs, size_t inputs,
                size_t taps) {
  ExpectSize(layer + " biases", conv.biases.size(), outputs);
  ExpectSize(layer + " weights", conv.weights.size(), outputs * inputs * taps);
}

void ExpectDense(const std::string& layer, const std::vector<float>& weights,
                 const std::vector<float>& biases, size_t outputs, size_t inputs) {
  ExpectSize(layer + " biases", biases.size(), outputs);
  ExpectSize(layer + " weights", weights.size(), outputs * inputs);
}

}  // namespace

// The input convolution reads kInputPlanes while the later ones read the channel count, so the
// larger of the two covers both.
size_t NetworkShape::MostInputChannels() const { return std::max<size_t>(kInputPlanes, channels); }

// Covers the 3x3 convolutions only. The policy convolution counts when it is one of them; in the
// dense format it is 1x1 and its width is left out.
size_t NetworkShape::MostOutputChannels(bool conv_policy) const {
  return conv_policy ? std::max(channels, policy_channels) : channels;
}

NetworkShape CheckNetworkShape(const FloatNet& net, bool conv_policy, bool wdl, bool moves_left) {
  NetworkShape shape;
  const size_t c = shape.channels = Dimension("input_conv", net.input_conv.biases.size());
  ExpectConv("input_conv", net.input_conv, c, kInputPlanes, 9);

  for (size_t i = 0; i < net.residual.size(); ++i) {
    const FloatResidual& block = net.residual[i];
    const std::string name = "residual[" + std::to_string(i) + "]";
    ExpectConv(name + ".conv1", block.conv1, c, c, 9);
    ExpectConv(name + ".conv2", block.conv2, c, c, 9);
    if (block.has_se) {
      const size_t s = Dimension(name + ".se.fc1", block.se.fc1_biases.size());
      ExpectDense(name + ".se.fc1", block.se.fc1_weights, block.se.fc1_biases, s, c);
      // The second layer gives two values per channel, a gate and an offset, hence 2 * c outputs.
      // With c = 64 and s = 32 that is 128 biases and 4096 weights.
      ExpectDense(name + ".se.fc2", block.se.fc2_weights, block.se.fc2_biases, 2 * c, s);
      // Hidden widths may differ between blocks, so the largest is kept.
      shape.most_se_hidden = std::max(shape.most_se_hidden, s);
    }
  }

  if (conv_policy) {
    ExpectConv("policy_conv1", net.policy_conv1, c, c, 9);
    // At least 73 planes are needed for the policy mapping, though a wider layer is accepted.
    const size_t p = shape.policy_channels =
        Dimension("policy_conv", net.policy_conv.biases.size(), kConvPolicyPlanesNeeded);
    ExpectConv("policy_conv", net.policy_conv, p, c, 9);
  } else {
    const size_t p = shape.policy_channels =
        Dimension("policy_conv", net.policy_conv.biases.size());
    ExpectConv("policy_conv", net.policy_conv, p, c, 1);
    // The dense layer reads the convolution's planes flattened, 64 squares for each channel.
    ExpectDense("policy_fc", net.policy_fc_weights, net.policy_fc_biases, kPolicyOutputs, p * 64);
  }

  const size_t v = shape.value_channels = Dimension("value_conv", net.value_conv.biases.size());
  ExpectConv("value_conv", net.value_conv, v, c, 1);
  const size_t v1 = shape.value_hidden = Dimension("value_fc1", net.value_fc1_biases.size());
  ExpectDense("value_fc1", net.value_fc1_weights, net.value_fc1_biases, v1, v * 64);
  // Three outputs for win, draw and loss, or a single value otherwise.
  ExpectDense("value_fc2", net.value_fc2_weights, net.value_fc2_biases, wdl ? 3 : 1, v1);

  // Without this head its layers go unchecked and the two moves fields keep their initial values.
  if (moves_left) {
    const size_t m = shape.moves_channels =
        Dimension("moves_left_conv", net.moves_left_conv.biases.size());
    ExpectConv("moves_left_conv", net.moves_left_conv, m, c, 1);
    const size_t m1 = shape.moves_hidden =
        Dimension("moves_left_fc1", net.moves_left_fc1_biases.size());
    ExpectDense("moves_left_fc1", net.moves_left_fc1_weights, net.moves_left_fc1_biases, m1,
                m * 64);
    ExpectDense("moves_left_fc2", net.moves_left_fc2_weights, net.moves_left_fc2_biases, 1, m1);
  }
  return shape;
}

}  // namespace tamrik
