/*
 * Runs the blas and eigen backends on small generated networks and compares their outputs with a
 * separate reference calculation or with values worked out by hand. The networks start as
 * quantised layer values and are encoded and decoded again, so the loader is exercised on the way.
 * Further tests cover refused formats, sizes and options, the set-up log lines, threads sharing a
 * network, reuse of scratches and cancellation. The helpers at the top make the inputs, build a
 * backend from an option text and return an evaluated computation.
 */
#include "neural/blas/network_blas.h"

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "neural/blas/network_reference_testing.h"
#include "neural/loader.h"
#include "testlib/weights_writer.h"
#include "utils/exception.h"

#if defined(VARDEL_USE_DNNL)
#include <dnnl.h>
#include <omp.h>
#endif

namespace tamrik {
namespace {

using netgen::ConvValues;
using netgen::LayerValues;
using netgen::NetFile;
using netgen::NetShape;
using testing::RefConv;
using testing::RefNet;
using testing::RefOutput;

// Filled by position, so the order must follow RefConv's fields. Means and variances come before
// scales and offsets here, the other way round than in FloatConv.
RefConv ToRef(const ConvValues& conv) {
  return {conv.weights.Values(),      conv.biases.Values(),    conv.bn_means.Values(),
          conv.bn_variances.Values(), conv.bn_scales.Values(), conv.bn_offsets.Values()};
}

// The reference reads the writer's own values, so the reader and the folding are checked too.
RefNet ToRef(const NetFile& file) {
  const netgen::WeightsValues& w = file.weights;
  RefNet net;
  net.policy_format = int(file.network_format->policy);
  net.value_format = int(file.network_format->value);
  net.moves_left_format = int(file.network_format->moves_left);
  net.input_conv = ToRef(w.input_conv);
  for (const netgen::ResidualValues& block : w.residual) {
    // A block without squeeze-excitation keeps empty unit layers: its optional holds nothing that
    // could be read.
    testing::RefBlock ref{ToRef(block.conv1), ToRef(block.conv2), block.se.has_value(), {}};
    if (block.se) {
      ref.se = {block.se->fc1_weights.Values(), block.se->fc1_biases.Values(),
                block.se->fc2_weights.Values(), block.se->fc2_biases.Values()};
    }
    net.blocks.push_back(ref);
  }
  net.policy_conv1 = ToRef(w.policy_conv1);
  net.policy_conv = ToRef(w.policy_conv);
  net.policy_fc_weights = w.policy_fc_weights.Values();
  net.policy_fc_biases = w.policy_fc_biases.Values();
  net.value_conv = ToRef(w.value_conv);
  net.value_fc1_weights = w.value_fc1_weights.Values();
  net.value_fc1_biases = w.value_fc1_biases.Values();
  net.value_fc2_weights = w.value_fc2_weights.Values();
  net.value_fc2_biases = w.value_fc2_biases.Values();
  net.moves_left_conv = ToRef(w.moves_left_conv);
  net.moves_left_fc1_weights = w.moves_left_fc1_weights.Values();
  net.moves_left_fc1_biases = w.moves_left_fc1_biases.Values();
  net.moves_left_fc2_weights = w.moves_left_fc2_weights.Values();
  net.moves_left_fc2_biases = w.moves_left_fc2_biases.Values();
  return net;
}

// Goes through the encoded bytes instead of filling the message directly, so the network under
// test has passed through the same decoding as a file's contents.
pbtamrik::Net Decode(const NetFile& file) { return DecodeWeights(netgen::Encode(file)); }

// Planes like the encoder's: sparse masks, most values 1, a few other values.
std::vector<BitPlanes> RandomInputs(size_t count, uint32_t seed) {
  // The standard fixes the output of this generator, so a seed gives the same planes on every
  // platform.
  std::mt19937_64 generator(seed);
  std::vector<BitPlanes> inputs;
  for (size_t i = 0; i < count; ++i) {
    BitPlanes planes = MakeEmptyPlanes();
    for (size_t p = 0; p < planes.size(); ++p) {
      // A bit survives the AND of two random words with probability 1/4, which leaves about 16 of
      // the 64 squares set.
      planes[p].mask = generator() & generator();
      // Planes 4, 13, 22 and so on get a value from 0 to 0.999, so a backend that took every
      // plane's value for 1 would fail.
      if (p % 9 == 4) planes[p].value = float(generator() % 1000) / 1000.0f;
    }
    inputs.push_back(std::move(planes));
  }
  return inputs;
}

// Gives both template variants one signature, so that a test can loop over them with a bool.
// Exceptions from the factory and from the option check pass through to the caller.
std::unique_ptr<Network> Build(bool eigen, const pbtamrik::Net& net, const std::string& options) {
  OptionsDict dict;
  dict.MergeFromText(options);
  std::unique_ptr<Network> network =
      eigen ? BuildBlasBackend<true>(net, dict) : BuildBlasBackend<false>(net, dict);
  // Must follow the construction, since an option counts as read only once the backend has asked
  // for it. The name passed here is the prefix in the error text, as in eigen.blas_cores.
  dict.VerifyAllRead(eigen ? "eigen" : "blas");
  return network;
}

std::unique_ptr<NetworkComputation> Evaluate(Network& network,
                                             const std::vector<BitPlanes>& inputs) {
  std::unique_ptr<NetworkComputation> computation = network.CreateComputation();
  // Copies each element on purpose: PushInput consumes its argument, and callers use the same
  // inputs again for the other backend or another round.
  for (BitPlanes planes : inputs) computation->PushInput(std::move(planes));
  computation->Evaluate();
  return computation;
}

// Float rounding in the tower grows with the number of terms in each sum.
constexpr double kTolerance = 2e-5;

// The tolerance is absolute up to a magnitude of 1 and relative above it: an expected 0.01 may be
// off by 2e-5, an expected 50 by 1e-3.
bool Close(double got, double want) {
  return std::abs(got - want) <= kTolerance * std::max(1.0, std::abs(want));
}

// Calculates the reference results once and holds both backends against them. The weights come
// from `seed` and the inputs from seed + 1, so the one number in the call is enough to repeat a
// failing case.
void ExpectMatchesReference(const NetShape& shape, size_t samples, const std::string& options,
                            uint32_t seed) {
  const NetFile file = netgen::RandomNet(shape, seed);
  const RefNet ref = ToRef(file);
  const pbtamrik::Net net = Decode(file);
  const std::vector<BitPlanes> inputs = RandomInputs(samples, seed + 1);
  std::vector<RefOutput> expected;
  for (const BitPlanes& planes : inputs) expected.push_back(testing::RefForward(ref, planes));
  for (bool eigen : {false, true}) {
    SCOPED_TRACE(eigen ? "eigen" : "blas");
    const std::unique_ptr<Network> network = Build(eigen, net, options);
    EXPECT_EQ(network->IoFormat().input_format, int32_t(shape.input_format));
    EXPECT_EQ(network->IoFormat().moves_left_format, shape.moves_left ? 1 : 0);
    const auto computation = Evaluate(*network, inputs);
    ASSERT_EQ(computation->InputCount(), int32_t(samples));
    double worst = 0;
    for (size_t s = 0; s < samples; ++s) {
      const RefOutput& want = expected[s];
      const int i = int(s);
      // ASSERT keeps one wrong network from reporting up to 1858 failures per sample. It leaves
      // only this function, so the calling test still goes on to its next case.
      ASSERT_TRUE(Close(computation->Q(i), want.q))
          << "Q of " << s << ": " << computation->Q(i) << " vs " << want.q;
      ASSERT_TRUE(Close(computation->D(i), want.d)) << "D of " << s;
      ASSERT_TRUE(Close(computation->M(i), want.m)) << "M of " << s;
      for (int slot = 0; slot < 1858; ++slot) {
        const double got = computation->P(i, slot);
        worst = std::max(worst, std::abs(got - want.policy[slot]));
        ASSERT_TRUE(Close(got, want.policy[slot]))
            << "P of " << s << " slot " << slot << ": " << got << " vs " << want.policy[slot];
      }
    }
    // Printed on success too, so that one can see how much of the tolerance is used up before a
    // change makes the comparison fail.
    std::printf("%s, %zu samples: largest policy error %.2e\n", eigen ? "eigen" : "blas", samples,
                worst);
  }
}

// `policy` and `value` are the network's format codes: 1 is the classical form of either head, 2
// the convolutional policy or the win-draw-loss value.
struct HeadCase {
  const char* name;
  uint32_t policy, value;
  bool moves_left, batch_norm;
};

// Every head combination, on small towers mixing blocks with and without squeeze-excitation.
TEST(BlasBackend, EveryHeadAgreesWithTheReference) {
  const HeadCase cases[] = {
      {"classical policy, wdl", 1, 2, false, true},
      {"classical policy, classical value, moves left", 1, 1, true, true},
      {"conv policy, wdl, moves left", 2, 2, true, true},
      {"conv policy, classical value, no batch norm", 2, 1, false, false},
  };
  uint32_t seed = 11;
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    NetShape shape;
    shape.filters = 12;
    shape.blocks = 3;
    shape.se_channels = 4;
    // The middle block goes without the unit, so both branches of ResidualBlock run. Three blocks
    // are also enough to take the tower through both of its alternating buffers and into the final
    // output.
    shape.se_blocks = {true, false, true};
    shape.policy = c.policy;
    // The convolutional policy needs at least 73 planes. The 7 extra ones must be ignored by the
    // backend, just as by the reference.
    shape.policy_channels = c.policy == 2 ? 80 : 8;
    shape.value = c.value;
    shape.value_channels = 4;
    shape.value_hidden = 16;
    shape.moves_left = c.moves_left;
    shape.moves_left_channels = 4;
    shape.moves_left_hidden = 8;
    shape.batch_norm = c.batch_norm;
    ExpectMatchesReference(shape, 7, "", seed++);
  }
}

// With no blocks the input convolution writes straight into the tower output, a path that towers
// with residual blocks never take.
TEST(BlasBackend, NetworkWithoutBlocksAndOneSample) {
  NetShape shape;
  shape.filters = 10;  // a tail of two channels in the kernels
  shape.blocks = 0;
  // The backend's forward pass does not use this code; the point is to see it come back through
  // IoFormat, which ExpectMatchesReference checks.
  shape.input_format = 3;
  ExpectMatchesReference(shape, 1, "", 3);
}

// Batches around the chunk size: 256 in one chunk, 600 as 256 + 256 + 88, results in push order.
TEST(BlasBackendSlow, BatchesAcrossChunks) {
  NetShape shape;
  shape.filters = 8;
  shape.blocks = 1;
  shape.se_channels = 2;
  shape.policy_channels = 4;
  shape.value_channels = 2;
  shape.value_hidden = 8;
  // Exactly the default chunk size, so the whole batch is one full chunk with no remainder.
  ExpectMatchesReference(shape, 256, "", 21);
  ExpectMatchesReference(shape, 600, "batch_size=256", 22);
  // The convolutional head leaves its planes in a buffer that every chunk reuses, so it gets a run
  // over several chunks of its own: 300 samples by 100 make three full ones.
  shape.policy = 2;
  shape.policy_channels = 73;
  ExpectMatchesReference(shape, 300, "batch_size=100", 23);
}

}  // namespace
}  // namespace tamrik
namespace tamrik {
namespace {

// Codes 0 and 65535 only, which dequantise to exactly `low` and `high`.
LayerValues TwoLevels(float low, float high, const std::vector<bool>& highs) {
  // Because both levels come out exactly, tests built on them can compare with ASSERT_EQ and need
  // no tolerance.
  LayerValues layer{low, high, {}};
  for (bool h : highs) layer.codes.push_back(h ? 65535 : 0);
  return layer;
}

// Replaces only layers that the network has and keeps their size, so the zeroed network still
// passes the backend's size check. An absent layer must stay absent, or the network would gain
// part of a head it does not declare.
void ZeroLayer(LayerValues& layer) {
  if (layer.present()) layer = netgen::Constant(layer.size(), 0.0f);
}

// Leaves the batch-normalisation vectors alone, which is enough because ZeroNet asks for a network
// without them.
void ZeroConv(ConvValues& conv) {
  ZeroLayer(conv.weights);
  ZeroLayer(conv.biases);
}

// All weights 0, so every head gives a function of its last biases alone.
NetFile ZeroNet(uint32_t policy, uint32_t value, bool moves_left) {
  NetShape shape;
  shape.blocks = 1;
  shape.se_channels = 2;
  shape.batch_norm = false;
  shape.policy = policy;
  shape.policy_channels = policy == 2 ? 73 : 4;
  shape.value = value;
  shape.moves_left = moves_left;
  // The random network serves only as a source of layers with the right sizes for the chosen
  // formats; its values are replaced below.
  NetFile file = netgen::RandomNet(shape, 5);
  netgen::WeightsValues& w = file.weights;
  ZeroConv(w.input_conv);
  for (netgen::ResidualValues& block : w.residual) {
    ZeroConv(block.conv1);
    ZeroConv(block.conv2);
    // The optional is dereferenced without a test, since the squeeze-excitation channels set above
    // give the network's single block a unit.
    for (LayerValues* l : {&block.se->fc1_weights, &block.se->fc1_biases, &block.se->fc2_weights,
                           &block.se->fc2_biases}) {
      ZeroLayer(*l);
    }
  }
  ZeroConv(w.policy_conv1);
  ZeroConv(w.policy_conv);
  ZeroConv(w.value_conv);
  ZeroConv(w.moves_left_conv);
  for (LayerValues* l :
       {&w.policy_fc_weights, &w.policy_fc_biases, &w.value_fc1_weights, &w.value_fc1_biases,
        &w.value_fc2_weights, &w.value_fc2_biases, &w.moves_left_fc1_weights,
        &w.moves_left_fc1_biases, &w.moves_left_fc2_weights, &w.moves_left_fc2_biases}) {
    ZeroLayer(*l);
  }
  return file;
}

TEST(BlasBackend, ZeroWeightsGiveTheBiases) {
  NetFile file = ZeroNet(1, 2, true);
  std::vector<bool> pattern;
  // Slots 1, 4, 7 and so on get 1 and the others -1. Neighbouring slots therefore often differ,
  // and a policy shifted by one place cannot match.
  for (int slot = 0; slot < 1858; ++slot) pattern.push_back(slot % 3 == 1);
  file.weights.policy_fc_biases = TwoLevels(-1.0f, 1.0f, pattern);
  file.weights.value_fc2_biases = TwoLevels(-0.5f, 1.5f, {true, false, false});
  file.weights.moves_left_fc2_biases = netgen::Constant(1, 7.0f);
  const pbtamrik::Net net = Decode(file);

  NetFile classical = ZeroNet(1, 1, true);
  classical.weights.value_fc2_biases = netgen::Constant(1, 0.5f);
  classical.weights.moves_left_fc2_biases = netgen::Constant(1, -3.0f);  // below 0: ReLU'd
  const pbtamrik::Net classical_net = Decode(classical);

  NetFile even = ZeroNet(2, 2, false);
  // Three equal logits make win, draw and loss one third each, so Q is 0 and D is 1/3 whatever the
  // common bias is.
  even.weights.value_fc2_biases = netgen::Constant(3, 0.25f);
  const pbtamrik::Net even_net = Decode(even);

  // The first network's value logits are 1.5, -0.5 and -0.5. Subtracting the largest leaves 0, -2
  // and -2, so the softmax is 1, e and e over their sum 1.27: about 0.787 for the win and 0.107
  // each for draw and loss, which makes Q about 0.680.
  const double e = std::exp(-2.0), sum = 1 + 2 * e;
  for (bool eigen : {false, true}) {
    SCOPED_TRACE(eigen ? "eigen" : "blas");
    const auto inputs = RandomInputs(3, 8);
    auto network = Build(eigen, net, "");
    auto c = Evaluate(*network, inputs);
    for (int s = 0; s < 3; ++s) {
      for (int slot = 0; slot < 1858; ++slot) ASSERT_EQ(c->P(s, slot), pattern[slot] ? 1 : -1);
      EXPECT_NEAR(c->Q(s), (1 - e) / sum, 1e-6);
      EXPECT_NEAR(c->D(s), e / sum, 1e-6);
      EXPECT_EQ(c->M(s), 7.0f);
    }

    // The computation in c briefly outlives its network here. That is allowed: its destructor
    // touches only the scratch pool, which it owns jointly with the network.
    network = Build(eigen, classical_net, "");
    c = Evaluate(*network, inputs);
    EXPECT_EQ(c->Q(0), float(std::tanh(0.5)));
    EXPECT_EQ(c->D(0), 0.0f);
    EXPECT_EQ(c->M(0), 0.0f);

    network = Build(eigen, even_net, "");
    EXPECT_EQ(network->IoFormat().moves_left_format, 0);
    c = Evaluate(*network, inputs);
    EXPECT_FLOAT_EQ(c->Q(1), 0.0f);
    EXPECT_FLOAT_EQ(c->D(1), 1.0f / 3);
    EXPECT_EQ(c->M(1), 0.0f);
    for (int slot = 0; slot < 1858; ++slot) ASSERT_EQ(c->P(1, slot), 0.0f);
  }
}

// Centre taps copy plane k to channel k through the input convolution and the first policy
// convolution, and the policy convolution copies channel 0 to plane 0 (one step north) and
// channel 1 to plane 57 (knight +2 files, +1 rank): the policy of those moves from a square is
// 1 exactly where the plane has that square. This pins the square order of the expanded planes,
// the Winograd orientation and the map from planes to slots end to end.
TEST(BlasBackend, IdentityPathsReachTheirPolicySlots) {
  const size_t c = 8, p = 80;
  NetFile file;
  file.network_format = netgen::FormatCodes{1, 1, 3, 2, 2, 0};
  netgen::WeightsValues& w = file.weights;
  // Builds a layer of 3x3 filters, nine taps for each pair of output and input, in which the pairs
  // that `connected` accepts get a single 1.
  const auto taps = [](size_t outputs, size_t inputs, auto connected) {
    std::vector<bool> highs(outputs * inputs * 9, false);
    for (size_t k = 0; k < outputs; ++k) {
      // Tap 4 of the nine is the centre, so a connected pair copies its plane square for square.
      // Output 1 from input 1 of 112 lands at (1 * 112 + 1) * 9 + 4 = 1021.
      for (size_t i = 0; i < inputs; ++i) highs[(k * inputs + i) * 9 + 4] = connected(k, i);
    }
    return TwoLevels(0.0f, 1.0f, highs);
  };
  w.input_conv.weights = taps(c, 112, [](size_t k, size_t i) { return k == i; });
  w.input_conv.biases = netgen::Constant(c, 0.0f);
  w.policy_conv1.weights = taps(c, c, [](size_t k, size_t i) { return k == i; });
  w.policy_conv1.biases = netgen::Constant(c, 0.0f);
  w.policy_conv.weights =
      taps(p, c, [](size_t k, size_t i) { return (k == 0 && i == 0) || (k == 57 && i == 1); });
  w.policy_conv.biases = netgen::Constant(p, 0.0f);
  // The value head plays no part in this test but still has to pass the size check: 8 weights for
  // one 1x1 output channel, 64 squares into one hidden unit, and that unit into three outputs.
  w.value_conv.weights = netgen::Constant(c, 0.0f);
  w.value_conv.biases = netgen::Constant(1, 0.0f);
  w.value_fc1_weights = netgen::Constant(64, 0.0f);
  w.value_fc1_biases = netgen::Constant(1, 0.0f);
  w.value_fc2_weights = netgen::Constant(3, 0.0f);
  w.value_fc2_biases = netgen::Constant(3, 0.0f);
  const pbtamrik::Net net = Decode(file);

  BitPlanes planes = MakeEmptyPlanes();
  // A square's bit is 8 * rank + file, both counted from 0: d5 is 8 * 4 + 3 = 35 and g8 is 8 * 7 +
  // 6 = 62.
  planes[0].mask = 0x000000000000FF00ULL | (1ULL << 35);  // rank 2 and d5
  planes[1].mask = (1ULL << 1) | (1ULL << 62);            // b1 and g8
  const auto slot = [](const char* move) { return Move::FromUciLiteral(move).PolicyIndex(0); };
  for (bool eigen : {false, true}) {
    SCOPED_TRACE(eigen ? "eigen" : "blas");
    auto network = Build(eigen, net, "");
    auto computation = Evaluate(*network, {planes});
    // Stops before square 56, because the last rank has no square to its north.
    for (int from = 0; from < 56; ++from) {
      const Move north(Square(from), Square(from + 8));
      EXPECT_EQ(computation->P(0, north.PolicyIndex(0)), (planes[0].mask >> from) & 1)
          << north.ToUci();
    }
    // b1 is set in plane 1, so its knight move reads 1. The next move has the same direction from
    // e1, which is not set, and must read 0.
    EXPECT_EQ(computation->P(0, slot("b1d2")), 1.0f);
    EXPECT_EQ(computation->P(0, slot("e1g2")), 0.0f);
    EXPECT_EQ(computation->P(0, slot("b1c3")), 0.0f);  // another knight plane
  }
}

}  // namespace
}  // namespace tamrik
namespace tamrik {
namespace {

// Catches the project's Exception only, so any other type escapes and fails the test. When nothing
// is thrown, the fixed text turns the missing refusal into an ordinary string mismatch.
std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const Exception& error) {
    return error.what();
  }
  return "(no error)";
}

TEST(BlasBackend, RefusesWhatItCannotRun) {
  NetShape shape;
  shape.blocks = 2;
  const NetFile good = netgen::RandomNet(shape, 4);
  // The codes are set after decoding: the loader's defaults would replace some of them.
  const auto with_codes = [&](uint32_t network, uint32_t policy, uint32_t value) {
    // Decodes anew on each call, so changing the codes of one case leaves the others as they were.
    std::optional<pbtamrik::Net> net = Decode(good);
    net->format.network_format.network = network;
    net->format.network_format.policy = policy;
    net->format.network_format.value = value;
    return net;
  };
  const OptionsDict none;
  struct Case {
    std::optional<pbtamrik::Net> net;
    const char* blas;
    // Null where both backends give the same text; of these messages only the one about a missing
    // file names the backend.
    const char* eigen;
  };
  // The second case has three unsupported codes and the third has two, so they also pin which one
  // is reported: network before policy, policy before value.
  const Case cases[] = {
      {std::nullopt, "The blas backend requires a network file.",
       "The eigen backend requires a network file."},
      {with_codes(2, 3, 0), "Network format 2 is not supported by BLAS backend.", nullptr},
      {with_codes(4, 3, 0), "Policy format 3 is not supported by BLAS backend.", nullptr},
      {with_codes(3, 2, 0), "Value format 0 is not supported by BLAS backend.", nullptr},
      {with_codes(3, 1, 7), "Value format 7 is not supported by BLAS backend.", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorOf([&] { BuildBlasBackend<false>(c.net, none); }), c.blas);
    EXPECT_EQ(ErrorOf([&] { BuildBlasBackend<true>(c.net, none); }), c.eigen ? c.eigen : c.blas);
  }
}

// Layer sizes that do not fit the channel counts would send the forward pass outside its
// buffers; each is refused when the network is built, naming the layer.
TEST(BlasBackend, RefusesLayersOfTheWrongSize) {
  NetShape shape;
  shape.filters = 8;
  shape.blocks = 2;
  shape.se_channels = 2;
  // Folding batch normalisation has refusals of its own, uneven weights among them. Leaving it out
  // lets the malformed layers reach the size check whose messages are compared here.
  shape.batch_norm = false;
  struct Case {
    const char* name;
    std::function<void(NetFile&)> spoil;
    const char* message;
  };
  // The expected sizes follow from the 8 filters: 8 * 8 * 9 = 576 for a residual convolution, 8 *
  // 112 * 9 = 8064 for the input convolution, and 2 * 8 = 16 outputs for the second
  // squeeze-excitation layer.
  const Case cases[] = {
      {"short residual filters",
       [](NetFile& f) { f.weights.residual[1].conv1.weights.codes.pop_back(); },
       "Network layer residual[1].conv1 weights has 575 values, expected 576."},
      {"input filters for 111 planes",
       [](NetFile& f) { f.weights.input_conv.weights = netgen::Constant(8 * 111 * 9, 0.1f); },
       "Network layer input_conv weights has 7992 values, expected 8064."},
      {"se second layer",
       [](NetFile& f) { f.weights.residual[0].se->fc2_biases = netgen::Constant(8, 0.1f); },
       "Network layer residual[0].se.fc2 biases has 8 values, expected 16."},
      {"policy fully connected",
       [](NetFile& f) { f.weights.policy_fc_biases = netgen::Constant(1857, 0.1f); },
       "Network layer policy_fc biases has 1857 values, expected 1858."},
      {"wdl head with one output",
       [](NetFile& f) { f.weights.value_fc2_biases = netgen::Constant(1, 0.1f); },
       "Network layer value_fc2 biases has 1 values, expected 3."},
      {"conv policy with 72 planes",
       [](NetFile& f) {
         // Switching the format makes the head's first convolution necessary too. A residual one
         // has the right 8-to-8 size and is borrowed, so that the 72 planes remain the only thing
         // wrong.
         f.network_format->policy = 2;
         f.weights.policy_conv1 = f.weights.residual[0].conv1;
         f.weights.policy_conv = {};
         f.weights.policy_conv.weights = netgen::Constant(72 * 8 * 9, 0.1f);
         f.weights.policy_conv.biases = netgen::Constant(72, 0.0f);
       },
       "Network layer policy_conv has 72 biases, expected 73 to 1024."},
      {"moves-left head missing", [](NetFile& f) { f.network_format->moves_left = 1; },
       "Network layer moves_left_conv has 0 biases, expected 1 to 1024."},
      {"too many filters",
       [](NetFile& f) { f.weights.input_conv.biases = netgen::Constant(1025, 0.1f); },
       "Network layer input_conv has 1025 biases, expected 1 to 1024."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, because `spoil` changes the file and each case is to carry one
    // defect only.
    NetFile file = netgen::RandomNet(shape, 9);
    c.spoil(file);
    const std::optional<pbtamrik::Net> net = Decode(file);
    EXPECT_EQ(ErrorOf([&] { BuildBlasBackend<false>(net, OptionsDict()); }), c.message);
    EXPECT_EQ(ErrorOf([&] { BuildBlasBackend<true>(net, OptionsDict()); }), c.message);
  }
}

TEST(BlasBackend, OptionsCapsAndSetUpLines) {
  NetShape shape;
  shape.blocks = 1;
  const std::optional<pbtamrik::Net> net = Decode(netgen::RandomNet(shape, 2));
  // The network is dropped as soon as it is built, since these lines are written by its
  // constructor. If construction throws, the capture is not ended, so this helper is for valid
  // options only.
  const auto log_of = [&](bool eigen, const std::string& options) {
    ::testing::internal::CaptureStderr();
    Build(eigen, *net, options);
    return ::testing::internal::GetCapturedStderr();
  };
  // Includes the newline in the search, so the text must end its log line. What stands before it
  // on the line, such as a prefix, does not matter.
  const auto has = [](const std::string& text, const std::string& line) {
    return text.find(line + "\n") != std::string::npos;
  };
  const std::string eigen_version = std::to_string(EIGEN_WORLD_VERSION) + "." +
                                    std::to_string(EIGEN_MAJOR_VERSION) + "." +
                                    std::to_string(EIGEN_MINOR_VERSION);
  // 4096 is above the cap and the -1 below stands for no limit of the user's own; both end at
  // 2048, while no option at all gives 256.
  std::string log = log_of(true, "batch_size=4096");
  EXPECT_TRUE(has(log, "Using Eigen version " + eigen_version)) << log;
  EXPECT_TRUE(has(log, "Eigen max batch size is 2048.")) << log;
  log = log_of(false, "batch_size=-1");
  EXPECT_TRUE(has(log, "BLAS max batch size is 2048.")) << log;
  log = log_of(false, "");
  EXPECT_TRUE(has(log, "BLAS max batch size is 256.")) << log;
#if defined(VARDEL_USE_DNNL)
  // The constructor caps blas_cores at the OpenMP thread limit, so fixing that limit at 8 makes
  // the logged number the same on every machine. It is restored before the checks, and later tests
  // find it as it was.
  const int saved = omp_get_max_threads();
  omp_set_num_threads(8);
  log = log_of(false, "blas_cores=64");
  omp_set_num_threads(saved);
  EXPECT_TRUE(has(log, "DNNL using up to 8 core(s) per search thread")) << log;
  const dnnl_version_t* v = dnnl_version();
  EXPECT_TRUE(has(log, "BLAS functions from DNNL version " + std::to_string(v->major) + "." +
                           std::to_string(v->minor) + "." + std::to_string(v->patch)))
      << log;
#elif defined(VARDEL_USE_OPENBLAS)
  // One core cannot exceed the processor count, so the cap leaves it alone and the expected line
  // holds on any machine.
  log = log_of(false, "blas_cores=1");
  EXPECT_TRUE(has(log, "BLAS vendor: OpenBLAS.")) << log;
  EXPECT_TRUE(has(log, "OpenBLAS using 1 core(s) for this backend.")) << log;
#endif

  // The eigen backend never reads blas_cores, so the option check refuses it.
  EXPECT_EQ(ErrorOf([&] { Build(true, *net, "blas_cores=2"); }),
            "Unknown integer option: eigen.blas_cores");
  EXPECT_EQ(ErrorOf([&] { Build(false, *net, "batch_size=0"); }),
            "The blas backend needs a batch_size of at least 1.");
  EXPECT_EQ(ErrorOf([&] { Build(true, *net, "batch_size=0"); }),
            "The eigen backend needs a batch_size of at least 1.");
  EXPECT_EQ(ErrorOf([&] { Build(false, *net, "blas_cores=0"); }),
            "The blas backend needs blas_cores of at least 1, not 0.");
}

// One network serves many search threads, each with its own computations and scratch: their
// results match those of a single thread bit for bit. Each thread has inputs of its own, so a
// scratch that they shared would mix their values.
TEST(BlasBackend, ThreadsShareOneNetwork) {
  NetShape shape;
  shape.blocks = 2;
  shape.se_channels = 2;
  shape.moves_left = true;
  const std::optional<pbtamrik::Net> net = Decode(netgen::RandomNet(shape, 12));
  constexpr int kThreads = 4;
  std::vector<std::vector<BitPlanes>> inputs;
  for (int t = 0; t < kThreads; ++t) inputs.push_back(RandomInputs(20, 13 + t));
    // DNNL's OpenMP runtime is not instrumented for the thread sanitizer.
#if defined(__SANITIZE_THREAD__)
  const bool variants[] = {true};
#else
  const bool variants[] = {false, true};
#endif
  for (bool eigen : variants) {
    SCOPED_TRACE(eigen ? "eigen" : "blas");
    // Chunks of 8 split the 20 samples into 8, 8 and 4, so the threads also overlap at different
    // places within their batches.
    auto network = Build(eigen, *net, "batch_size=8");
    const auto results = [&](const std::vector<BitPlanes>& planes) {
      auto computation = Evaluate(*network, planes);
      std::vector<float> out;
      for (int s = 0; s < 20; ++s) {
        out.insert(out.end(), {computation->Q(s), computation->D(s), computation->M(s)});
        // A sample of the slots is enough to notice mixed values: steps of 7 keep 266 of the 1858
        // and make the repeated rounds cheaper.
        for (int slot = 0; slot < 1858; slot += 7) out.push_back(computation->P(s, slot));
      }
      return out;
    };
    std::vector<std::vector<float>> expected;
    // Calculated one after another before any thread starts, which gives the single-threaded
    // results to compare with.
    for (const auto& planes : inputs) expected.push_back(results(planes));
    // Each thread writes only its own element and the main thread reads them after the joins, so
    // no lock is needed.
    std::vector<int> mismatches(kThreads, 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the thread runs. The
      // rest is held by reference and stays alive until the joins below.
      threads.emplace_back([&, t] {
        // All start together, so that their evaluations overlap.
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        // Each comparison adds 0 or 1, so the final number says how many of the 20 rounds went
        // wrong. The expectations themselves are left to the main thread.
        for (int round = 0; round < 20; ++round) mismatches[t] += results(inputs[t]) != expected[t];
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << t;
  }
}

// Every output of a computation, bit for bit.
std::vector<float> AllOutputs(const NetworkComputation& computation) {
  // Three values and 1858 policies make 1861 floats per sample. The computation must have been
  // evaluated, as the getters read its scratch.
  std::vector<float> out;
  for (int s = 0; s < computation.InputCount(); ++s) {
    out.insert(out.end(), {computation.Q(s), computation.D(s), computation.M(s)});
    for (int slot = 0; slot < 1858; ++slot) out.push_back(computation.P(s, slot));
  }
  return out;
}

// Computations take their scratch from the network and hand it back: batches of every size,
// one after another, while earlier ones are still held, and after a cancelled one, give what
// a fresh network gives, whatever a scratch held before.
TEST(BlasBackend, ReusedScratchGivesFreshResults) {
  NetShape shape;
  shape.blocks = 2;
  shape.se_channels = 2;
  shape.policy = 2;
  shape.policy_channels = 80;
  shape.moves_left = true;
  const std::optional<pbtamrik::Net> net = Decode(netgen::RandomNet(shape, 31));
  for (bool eigen : {false, true}) {
    SCOPED_TRACE(eigen ? "eigen" : "blas");
    auto shared = Build(eigen, *net, "batch_size=16");
    // Already up when Evaluate is called, so that call returns without results, and no getter is
    // used on the computation.
    const std::atomic<bool> raised{true};
    {
      auto cancelled = shared->CreateComputation();
      cancelled->SetCancelFlag(&raised);
      for (BitPlanes planes : RandomInputs(40, 1)) cancelled->PushInput(std::move(planes));
      cancelled->Evaluate();
    }
    // Declared outside the loop so that a computation outlives its iteration. Assigning the next
    // one destroys it, which hands its scratch back to the pool.
    std::unique_ptr<NetworkComputation> held;
    uint32_t seed = 40;
    // With chunks of 16, 40 samples run as 16, 16 and 8, and 17 as 16 and 1. The small batches
    // between the large ones can meet buffers longer than they need, with old values in them.
    for (size_t samples : {40, 3, 17, 1, 40}) {
      SCOPED_TRACE(samples);
      const std::vector<BitPlanes> inputs = RandomInputs(samples, ++seed);
      // A network of its own has a pool of its own, so the wanted values come from a scratch that
      // no other batch has used.
      auto fresh = Build(eigen, *net, "batch_size=16");
      const std::vector<float> want = AllOutputs(*Evaluate(*fresh, inputs));
      // Having a flag that stays down must not change any result. A held computation keeps its
      // pointer to this flag after the iteration ends, but its destructor does not look at it.
      const std::atomic<bool> lowered{false};
      std::unique_ptr<NetworkComputation> computation = shared->CreateComputation();
      computation->SetCancelFlag(&lowered);
      for (BitPlanes planes : inputs) computation->PushInput(std::move(planes));
      computation->Evaluate();
      EXPECT_EQ(AllOutputs(*computation), want);
      // Every other one stays alive over the next, so two scratches take turns.
      if (samples != 3) held = std::move(computation);
    }
  }
}

// A flag raised while a batch is evaluated ends the evaluation within a layer or so; the whole
// batch would take half a minute and more. The limit only turns running on into a failure.
TEST(BlasBackend, RaisedCancelFlagStopsTheEvaluation) {
  NetShape shape;
  shape.filters = 128;
  shape.blocks = 10;
  const std::optional<pbtamrik::Net> net = Decode(netgen::RandomNet(shape, 5));
  // What the samples contain is irrelevant, only the amount of work counts: 16384 copies of one
  // input make 64 chunks of the default 256.
  const BitPlanes input = RandomInputs(1, 5).front();
  for (bool eigen : {false, true}) {
    SCOPED_TRACE(eigen ? "eigen" : "blas");
    auto network = Build(eigen, *net, "");
    std::atomic<bool> cancel{false};
    auto computation = network->CreateComputation();
    computation->SetCancelFlag(&cancel);
    for (int i = 0; i < 16384; ++i) computation->PushInput(BitPlanes(input));
    // The delay lets the evaluation get under way first, so that it is stopped in the middle and
    // not by the test at its very beginning.
    std::thread raiser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      cancel.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    computation->Evaluate();
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined after the time is taken, so waiting for the thread does not count. Destroying a
    // std::thread that is still joinable would end the program.
    raiser.join();
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

// With no inputs Evaluate returns before it takes a scratch. The test asks only that the call
// succeeds and the count is 0, since there is no sample whose results could be read.
TEST(BlasBackend, EmptyBatch) {
  const std::optional<pbtamrik::Net> net = Decode(netgen::RandomNet(NetShape{}, 6));
  for (bool eigen : {false, true}) {
    auto network = Build(eigen, *net, "");
    auto computation = network->CreateComputation();
    computation->Evaluate();
    EXPECT_EQ(computation->InputCount(), 0);
  }
}

}  // namespace
}  // namespace tamrik
