// Test-only: a direct double-precision forward pass of a network, with batch normalisation
// applied as such (not folded) and plain 3x3 cross-correlation (no Winograd).
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "chess/move.h"
#include "chess/policy_table.h"
#include "neural/encoder.h"

namespace tamrik::testing {

// An empty vector is a layer the file does not give.
struct RefConv {
  // Runs a network slowly and directly in doubles, giving reference results to hold a faster
  // evaluator against. RefForward expands the bit planes into channel-by-square values, passes
  // them through the input convolution and the residual blocks, then feeds the same final planes
  // to the policy, value and moves-left heads. RefConvolve and RefDense do the arithmetic and take
  // their output counts from the layer's own vectors. The format fields in RefNet choose the shape
  // of the heads, and RefConvPolicySlots maps convolutional policy outputs to policy table slots.
  std::vector<double> weights, biases, means, variances, scales, offsets;
};

struct RefSe {
  std::vector<double> fc1_weights, fc1_biases, fc2_weights, fc2_biases;
};

struct RefBlock {
  RefConv conv1, conv2;
  bool has_se = false;
  RefSe se;
};

struct RefNet {
  // The defaults select a dense policy, a single tanh value and no moves-left head. RefForward
  // tests for policy 2, value 2 and moves left 1; other values take the default path.
  int policy_format = 1, value_format = 1, moves_left_format = 0;
  RefConv input_conv;
  std::vector<RefBlock> blocks;
  RefConv policy_conv1, policy_conv;
  std::vector<double> policy_fc_weights, policy_fc_biases;
  RefConv value_conv;
  std::vector<double> value_fc1_weights, value_fc1_biases, value_fc2_weights, value_fc2_biases;
  RefConv moves_left_conv;
  std::vector<double> moves_left_fc1_weights, moves_left_fc1_biases, moves_left_fc2_weights,
      moves_left_fc2_biases;
};

struct RefOutput {
  // Starts at zero so that slots no convolutional policy entry maps to stay 0. The dense policy
  // replaces the whole vector, so its length then follows the bias count.
  std::vector<double> policy = std::vector<double>(kPolicySlots, 0.0);
  double q = 0, d = 0, m = 0;
};

// Planes [channel][64].
using Planes = std::vector<double>;

inline double Relu(double x) { return x > 0 ? x : 0; }

// Convolution with taps 9 (3x3, zero padding) or 1, then bias and batch normalisation.
inline Planes RefConvolve(const RefConv& conv, const Planes& in, size_t taps, bool relu) {
  // A layer may come without biases, in which case the means give the output count. With both
  // empty the result has no planes.
  const size_t outputs = conv.biases.empty() ? conv.means.size() : conv.biases.size();
  const size_t inputs = in.size() / 64;
  Planes out(outputs * 64, 0.0);
  for (size_t k = 0; k < outputs; ++k) {
    for (int r = 0; r < 8; ++r) {
      for (int f = 0; f < 8; ++f) {
        double sum = 0;
        for (size_t c = 0; c < inputs; ++c) {
          if (taps == 1) {
            sum += conv.weights[k * inputs + c] * in[c * 64 + 8 * r + f];
            continue;
          }
          for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
              // The kernel is centred on the target square. Skipping squares off the board is the
              // zero padding, and testing rank and file apart stops a tap from wrapping from the
              // h-file to the next rank's a-file.
              const int rr = r + a - 1, ff = f + b - 1;
              if (rr < 0 || rr > 7 || ff < 0 || ff > 7) continue;
              // Weights run output, input, kernel row, kernel column. With 2 inputs, k = 1, c = 1,
              // a = 2, b = 0 the index is ((1 * 2 + 1) * 3 + 2) * 3 + 0 = 33.
              sum += conv.weights[((k * inputs + c) * 3 + a) * 3 + b] * in[c * 64 + 8 * rr + ff];
            }
          }
        }
        double y = sum + (conv.biases.empty() ? 0.0 : conv.biases[k]);
        if (!conv.means.empty()) {
          const double scale = conv.scales.empty() ? 1.0 : conv.scales[k];
          const double offset = conv.offsets.empty() ? 0.0 : conv.offsets[k];
          if (!conv.variances.empty()) {
            // The epsilon is the float constant widened to double, which differs slightly from the
            // double literal 1e-5. It also keeps the divisor above zero when a variance is 0.
            y = scale * (y - conv.means[k]) / std::sqrt(conv.variances[k] + double(1e-5f)) + offset;
          } else {
            // Without variances the biases are replaced, not added.
            y = scale * sum + offset - conv.means[k] * scale;
          }
        }
        out[k * 64 + 8 * r + f] = relu ? Relu(y) : y;
      }
    }
  }
  return out;
}

// Weights are stored one output row after another, each row as long as the input. The bias count
// sets the number of outputs.
inline std::vector<double> RefDense(const std::vector<double>& weights,
                                    const std::vector<double>& biases,
                                    const std::vector<double>& in, bool relu) {
  std::vector<double> out(biases.size());
  for (size_t o = 0; o < out.size(); ++o) {
    double sum = biases[o];
    for (size_t i = 0; i < in.size(); ++i) sum += weights[o * in.size() + i] * in[i];
    out[o] = relu ? Relu(sum) : sum;
  }
  return out;
}

// The slot of each conv-policy entry, rebuilt from the geometry through move texts.
inline std::vector<int> RefConvPolicySlots() {
  const int queen[8][2] = {{0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}};
  const int knight[8][2] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
  const char promotion[3] = {'r', 'b', 'q'};
  // Indexed as plane * 64 + from, the same layout as Planes, so an index here also addresses the
  // convolution's output. Entries stay -1 when the move leaves the board or its text matches
  // nothing in the policy table.
  std::vector<int> slots(73 * 64, -1);
  for (int plane = 0; plane < 73; ++plane) {
    for (int from = 0; from < 64; ++from) {
      const int file = from % 8, rank = from / 8;
      int df, dr;
      std::string suffix;
      if (plane < 56) {
        // Seven distances per direction: plane 9 is direction 1, distance 3, so from a1 it gives
        // a1d4.
        df = queen[plane / 7][0] * (plane % 7 + 1);
        dr = queen[plane / 7][1] * (plane % 7 + 1);
      } else if (plane < 64) {
        df = knight[plane - 56][0];
        dr = knight[plane - 56][1];
      } else {
        // Promotion planes apply only from the seventh rank, which is index 6.
        if (rank != 6) continue;
        // Three pieces for each file step: plane 71 gives 7 / 3 - 1 = 1, a capture towards the
        // h-file, and 7 % 3 = 1, a bishop. No plane adds a knight suffix; moves from the first 64
        // planes carry no suffix at all.
        df = (plane - 64) / 3 - 1;
        dr = 1;
        suffix = promotion[(plane - 64) % 3];
      }
      if (file + df < 0 || file + df > 7 || rank + dr < 0 || rank + dr > 7) continue;
      const std::string text = std::string{char('a' + file), char('1' + rank),
                                           char('a' + file + df), char('1' + rank + dr)} +
                               suffix;
      const Move move = Move::FromUciLiteral(text);
      for (int slot = 0; slot < kPolicySlots; ++slot) {
        if (kPolicyMoveTable[slot] == move) slots[plane * 64 + from] = slot;
      }
    }
  }
  return slots;
}

inline RefOutput RefForward(const RefNet& net, const BitPlanes& planes) {
  Planes x(planes.size() * 64);
  for (size_t p = 0; p < planes.size(); ++p) {
    for (int sq = 0; sq < 64; ++sq)
      x[p * 64 + sq] = (planes[p].mask >> sq) & 1 ? planes[p].value : 0;
  }
  x = RefConvolve(net.input_conv, x, 9, true);
  const size_t channels = x.size() / 64;
  for (const RefBlock& block : net.blocks) {
    const Planes t = RefConvolve(block.conv1, x, 9, true);
    Planes u = RefConvolve(block.conv2, t, 9, false);
    // Squeeze and excitation: the mean of each channel goes through two dense layers that yield
    // two values per channel.
    if (block.has_se) {
      std::vector<double> pooled(channels, 0.0);
      for (size_t c = 0; c < channels; ++c) {
        for (int sq = 0; sq < 64; ++sq) pooled[c] += u[c * 64 + sq];
        pooled[c] /= 64;
      }
      const auto hidden = RefDense(block.se.fc1_weights, block.se.fc1_biases, pooled, true);
      const auto z = RefDense(block.se.fc2_weights, block.se.fc2_biases, hidden, false);
      for (size_t c = 0; c < channels; ++c) {
        const double gate = 1 / (1 + std::exp(-z[c]));
        for (int sq = 0; sq < 64; ++sq) {
          // The first half of z becomes a sigmoid gate and the second half is added as it is,
          // without the sigmoid. The skip input is added here too, ungated, so x must still hold
          // the block's input. With z all 0 the result is 0.5 * u + x.
          u[c * 64 + sq] = gate * u[c * 64 + sq] + z[channels + c] + x[c * 64 + sq];
        }
      }
    } else {
      for (size_t i = 0; i < u.size(); ++i) u[i] += x[i];
    }
    // The activation follows the skip addition, which is why conv2 ran without one.
    for (double& value : u) value = Relu(value);
    x = u;
  }

  RefOutput out;
  if (net.policy_format == 2) {
    // Built once on first use, since it compares every on-board entry with the whole policy table.
    static const std::vector<int> slots = RefConvPolicySlots();
    const Planes p1 = RefConvolve(net.policy_conv1, x, 9, true);
    const Planes p2 = RefConvolve(net.policy_conv, p1, 9, false);
    for (size_t k = 0; k < slots.size(); ++k) {
      if (slots[k] >= 0) out.policy[slots[k]] = p2[k];
    }
  } else {
    const Planes p = RefConvolve(net.policy_conv, x, 1, true);
    out.policy = RefDense(net.policy_fc_weights, net.policy_fc_biases, p, false);
  }

  const Planes v = RefConvolve(net.value_conv, x, 1, true);
  const auto v1 = RefDense(net.value_fc1_weights, net.value_fc1_biases, v, true);
  const auto v2 = RefDense(net.value_fc2_weights, net.value_fc2_biases, v1, false);
  if (net.value_format == 2) {
    // Subtracting the largest value leaves the softmax unchanged but keeps the exponents at or
    // below 0, so exp cannot overflow. Three equal outputs give q = 0 and d = 1/3.
    const double top = std::max({v2[0], v2[1], v2[2]});
    const double e0 = std::exp(v2[0] - top), e1 = std::exp(v2[1] - top), e2 = std::exp(v2[2] - top);
    out.q = (e0 - e2) / (e0 + e1 + e2);
    out.d = e1 / (e0 + e1 + e2);
  } else {
    // This format has no draw output, so d keeps its 0.
    out.q = std::tanh(v2[0]);
  }

  if (net.moves_left_format == 1) {
    const Planes m = RefConvolve(net.moves_left_conv, x, 1, true);
    const auto m1 = RefDense(net.moves_left_fc1_weights, net.moves_left_fc1_biases, m, true);
    // The last layer is rectified as well, so m is never negative.
    out.m = RefDense(net.moves_left_fc2_weights, net.moves_left_fc2_biases, m1, true)[0];
  }
  return out;
}

}  // namespace tamrik::testing
