// The float form of a network: dequantised layers with batch normalisation folded into each
// convolution's weights and biases.
#pragma once

#include <cstddef>
#include <vector>

#include "neural/weights_message.h"

namespace tamrik {

// A read-only view of one quantised layer of a weights message.
struct Linear16View {
  explicit Linear16View(const pbtamrik::Weights::Layer& layer);

  std::vector<float> ToFloats() const;

  // Little-endian 16-bit codes inside the layer's bytes, in no particular alignment.
  const unsigned char* codes;
  size_t count;
  float lower;
  float range;
};

// One convolution. Weights are ordered by output channel: the i-th block of
// weights.size() / biases.size() values belongs to output channel i.
struct FloatConv {
  FloatConv() = default;
  // Refuses (Exception) a convolution whose batch-normalisation vectors are shorter than its
  // biases or whose weights do not split evenly over them.
  explicit FloatConv(const pbtamrik::Weights::ConvBlock& block);

  std::vector<float> weights;
  std::vector<float> biases;
  // Empty after folding.
  std::vector<float> bn_scales;
  std::vector<float> bn_offsets;
  std::vector<float> bn_means;
  std::vector<float> bn_variances;
};

struct FloatSe {
  FloatSe() = default;
  explicit FloatSe(const pbtamrik::Weights::SEunit& unit);

  std::vector<float> fc1_weights;
  std::vector<float> fc1_biases;
  std::vector<float> fc2_weights;
  std::vector<float> fc2_biases;
};

struct FloatResidual {
  explicit FloatResidual(const pbtamrik::Weights::Residual& block);

  FloatConv conv1;
  FloatConv conv2;
  FloatSe se;
  bool has_se;
};

struct FloatNet {
  explicit FloatNet(const pbtamrik::Weights& weights);

  FloatConv input_conv;
  std::vector<FloatResidual> residual;
  FloatConv policy_conv1;
  FloatConv policy_conv;
  std::vector<float> policy_fc_weights, policy_fc_biases;
  FloatConv value_conv;
  std::vector<float> value_fc1_weights, value_fc1_biases, value_fc2_weights, value_fc2_biases;
  FloatConv moves_left_conv;
  std::vector<float> moves_left_fc1_weights, moves_left_fc1_biases, moves_left_fc2_weights,
      moves_left_fc2_biases;
};

}  // namespace tamrik
