/*
 * Turns the quantised layers of a weights message into float vectors and folds batch normalisation
 * into each convolution, leaving only weights and biases to apply. Building a FloatNet converts
 * every layer through Linear16View; each FloatConv then fills in defaults, checks lengths and
 * folds. An inconsistent convolution raises Exception, which abandons the whole network.
 */
#include "neural/blas/float_weights.h"

#include <cmath>
#include <string>

#include "utils/exception.h"

namespace tamrik {
namespace {

// A layer without bytes yields an empty vector, which later code reads as absent.
std::vector<float> Dequantise(const pbtamrik::Weights::Layer& layer) {
  return Linear16View(layer).ToFloats();
}

// The folding reads vector[i] for every i below `needed`; refuse what would read past the end.
void RequireAtLeast(const char* name, const std::vector<float>& vector, size_t needed) {
  // Longer vectors pass; the surplus is not read.
  if (vector.size() < needed) {
    throw Exception(std::string("Invalid weight file: a convolution has ") +
                    std::to_string(needed) + " channels but only " + std::to_string(vector.size()) +
                    " " + name + ".");
  }
}

}  // namespace

// Borrows the layer's bytes, so the layer must outlive the view unchanged.
Linear16View::Linear16View(const pbtamrik::Weights::Layer& layer)
    : codes(reinterpret_cast<const unsigned char*>(layer.packed_values.data())),
      count(layer.packed_values.size() / 2),
      lower(layer.lower_bound),
      range(layer.upper_bound - layer.lower_bound) {}

std::vector<float> Linear16View::ToFloats() const {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) {
    // Assembled byte by byte: the codes need not be aligned for 16-bit reads.
    const unsigned code = codes[2 * i] | (unsigned{codes[2 * i + 1]} << 8);
    // Code 0 gives lower exactly; with bounds -1 and 1, code 32768 gives about 0.0000153.
    values[i] = (static_cast<float>(code) / 65535.0f) * range + lower;
  }
  return values;
}

FloatConv::FloatConv(const pbtamrik::Weights::ConvBlock& block)
    : weights(Dequantise(block.weights)),
      biases(Dequantise(block.biases)),
      bn_scales(Dequantise(block.bn_scales)),
      bn_offsets(Dequantise(block.bn_offsets)),
      bn_means(Dequantise(block.bn_means)),
      bn_variances(Dequantise(block.bn_variances)) {
  // An absent convolution keeps its other vectors as read.
  if (weights.empty()) return;
  if (bn_offsets.empty()) {
    bn_offsets.assign(bn_means.size(), 0.0f);
    // Appends rather than replaces: scales already present stay in front and remain the ones used.
    bn_scales.insert(bn_scales.end(), bn_means.size(), 1.0f);
  }
  // The folding takes its channel count from the biases, so they must be filled first.
  if (biases.empty()) biases.assign(bn_means.size(), 0.0f);
  if (bn_means.empty()) return;

  // Without variances the scales stay undivided and the biases are not taken from the means.
  if (!bn_variances.empty()) {
    RequireAtLeast("batch-norm scales", bn_scales, bn_variances.size());
    RequireAtLeast("batch-norm means", bn_means, bn_variances.size());
    RequireAtLeast("biases", biases, bn_variances.size());
    for (size_t i = 0; i < bn_variances.size(); ++i) {
      // The 1e-5 keeps the factor finite at variance 0. Variance 0.25 with scale 2 gives about 4.
      bn_scales[i] = (1.0f / std::sqrt(bn_variances[i] + 1e-5f)) * bn_scales[i];
      // The bias is added before normalisation, so it is merged into the mean here, before the
      // loop below overwrites it.
      bn_means[i] = bn_means[i] - biases[i];
    }
  }
  if (!biases.empty()) {
    RequireAtLeast("batch-norm scales", bn_scales, biases.size());
    RequireAtLeast("batch-norm offsets", bn_offsets, biases.size());
    RequireAtLeast("batch-norm means", bn_means, biases.size());
    if (weights.size() % biases.size() != 0) {
      throw Exception("Invalid weight file: a convolution has " + std::to_string(weights.size()) +
                      " weights, not a multiple of its " + std::to_string(biases.size()) +
                      " channels.");
    }
    const size_t per_channel = weights.size() / biases.size();
    for (size_t i = 0; i < biases.size(); ++i) {
      // With 4 weights and 2 channels, weights 2 and 3 take scale 1.
      for (size_t j = 0; j < per_channel; ++j) weights[i * per_channel + j] *= bn_scales[i];
      // Offset -1, mean less bias 0.1 and scale 4 give -1.4.
      biases[i] = bn_offsets[i] - bn_means[i] * bn_scales[i];
    }
  }
  // Their effect is now in weights and biases; applying them again would normalise twice.
  bn_scales.clear();
  bn_offsets.clear();
  bn_means.clear();
  bn_variances.clear();
}

FloatSe::FloatSe(const pbtamrik::Weights::SEunit& unit)
    : fc1_weights(Dequantise(unit.fc1_weights)),
      fc1_biases(Dequantise(unit.fc1_biases)),
      fc2_weights(Dequantise(unit.fc2_weights)),
      fc2_biases(Dequantise(unit.fc2_biases)) {}

// The se vectors are converted whatever has_se says; has_se records whether the block uses them.
FloatResidual::FloatResidual(const pbtamrik::Weights::Residual& block)
    : conv1(block.conv1), conv2(block.conv2), se(block.se), has_se(block.has_se) {}

FloatNet::FloatNet(const pbtamrik::Weights& w)
    : input_conv(w.input_conv),
      policy_conv1(w.policy_conv1),
      policy_conv(w.policy_conv),
      policy_fc_weights(Dequantise(w.policy_fc_weights)),
      policy_fc_biases(Dequantise(w.policy_fc_biases)),
      value_conv(w.value_conv),
      value_fc1_weights(Dequantise(w.value_fc1_weights)),
      value_fc1_biases(Dequantise(w.value_fc1_biases)),
      value_fc2_weights(Dequantise(w.value_fc2_weights)),
      value_fc2_biases(Dequantise(w.value_fc2_biases)),
      moves_left_conv(w.moves_left_conv),
      moves_left_fc1_weights(Dequantise(w.moves_left_fc1_weights)),
      moves_left_fc1_biases(Dequantise(w.moves_left_fc1_biases)),
      moves_left_fc2_weights(Dequantise(w.moves_left_fc2_weights)),
      moves_left_fc2_biases(Dequantise(w.moves_left_fc2_biases)) {
  // Reserving first avoids moving finished blocks as the vector grows.
  residual.reserve(w.residual.size());
  for (const pbtamrik::Weights::Residual& block : w.residual) residual.emplace_back(block);
}

}  // namespace tamrik
