/*
 * Feeds generated layer values through the message types into the float network and compares the
 * result with the same formulas in double. ToLayer and ToBlock build the messages in memory, and
 * ExpectFoldedLike recomputes the batch normalisation from the unfolded layers. The last test
 * instead encodes a whole network and reads it back before converting it, so it also covers the
 * path through the wire format.
 */
#include "neural/blas/float_weights.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "testlib/weights_writer.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

pbtamrik::Weights::Layer ToLayer(const netgen::LayerValues& values) {
  pbtamrik::Weights::Layer layer;
  // An absent layer stays a default message, without bytes or the presence flag, so the
  // constructors take their default paths.
  if (!values.present()) return layer;
  layer.lower_bound = values.lower;
  layer.upper_bound = values.upper;
  for (uint16_t code : values.codes) {
    // Low byte first, as ToFloats assembles them: code 258 becomes the bytes 2 and 1.
    layer.packed_values += static_cast<char>(code & 0xff);
    layer.packed_values += static_cast<char>(code >> 8);
  }
  layer.has_packed_values = true;
  return layer;
}

pbtamrik::Weights::ConvBlock ToBlock(const netgen::ConvValues& conv) {
  pbtamrik::Weights::ConvBlock block;
  block.weights = ToLayer(conv.weights);
  block.biases = ToLayer(conv.biases);
  block.bn_means = ToLayer(conv.bn_means);
  block.bn_variances = ToLayer(conv.bn_variances);
  block.bn_scales = ToLayer(conv.bn_scales);
  block.bn_offsets = ToLayer(conv.bn_offsets);
  return block;
}

TEST(FloatWeightsTest, Dequantisation) {
  // The end codes must hit the bounds exactly. The middle of the range falls between codes 32767
  // and 32768, so they land half a step either side of zero, at about -1/65535 and +1/65535.
  const netgen::LayerValues unit{-1.0f, 1.0f, {0, 65535, 32767, 32768}};
  // The view points into a temporary layer, which lives until the end of this statement. Keeping
  // the view in a variable would leave its pointer dangling.
  const std::vector<float> values = Linear16View(ToLayer(unit)).ToFloats();
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], -1.0f);
  EXPECT_EQ(values[1], 1.0f);
  EXPECT_LT(values[2], 0.0f);
  EXPECT_NEAR(values[2], -1.0 / 65535, 1e-7);
  EXPECT_NEAR(values[3], 1.0 / 65535, 1e-7);

  // An odd last byte is ignored; an absent layer gives nothing.
  pbtamrik::Weights::Layer odd = ToLayer(unit);
  odd.packed_values += '\x01';
  // Nine bytes hold four whole codes.
  EXPECT_EQ(Linear16View(odd).count, 4u);
  EXPECT_TRUE(Linear16View(pbtamrik::Weights::Layer()).ToFloats().empty());

  // Against the double-precision formula over random codes and bounds.
  netgen::NetShape shape;
  const netgen::LayerValues random = netgen::RandomNet(shape, 3).weights.input_conv.weights;
  const std::vector<float> floats = Linear16View(ToLayer(random)).ToFloats();
  ASSERT_EQ(floats.size(), random.size());
  for (size_t i = 0; i < floats.size(); ++i) {
    // The tolerance scales with the layer's range. One code step is about 1.5e-5 of that range,
    // some 76 times the tolerance, so a code off by one fails.
    ASSERT_NEAR(floats[i], random.Value(i), 2e-7 * (random.upper - random.lower)) << i;
  }
}

// scale * (conv + bias - mean) / sqrt(variance + 1e-5) + offset, computed unfolded in double.
void ExpectFoldedLike(const netgen::ConvValues& conv, const FloatConv& folded) {
  // The channel count comes from the biases, or from the means when there are none, as in the
  // constructor.
  const size_t channels = conv.biases.present() ? conv.biases.size() : conv.bn_means.size();
  const size_t per_channel = conv.weights.size() / channels;
  ASSERT_EQ(folded.biases.size(), channels);
  ASSERT_EQ(folded.weights.size(), conv.weights.size());
  for (size_t i = 0; i < channels; ++i) {
    // An absent layer stands for its neutral value: scale 1, and offset and bias 0.
    const double scale = conv.bn_scales.present() ? conv.bn_scales.Value(i) : 1.0;
    const double offset = conv.bn_offsets.present() ? conv.bn_offsets.Value(i) : 0.0;
    const double bias = conv.biases.present() ? conv.biases.Value(i) : 0.0;
    // Variances are read without a presence check, so this helper suits only convolutions that
    // have them.
    const double factor = scale / std::sqrt(conv.bn_variances.Value(i) + 1e-5);
    for (size_t j = 0; j < per_channel; ++j) {
      const size_t k = i * per_channel + j;
      EXPECT_NEAR(folded.weights[k], conv.weights.Value(k) * factor, 1e-6) << k;
    }
    // Expanding the formula leaves conv x factor plus a constant, and that constant is the folded
    // bias.
    EXPECT_NEAR(folded.biases[i], offset - (conv.bn_means.Value(i) - bias) * factor, 1e-6) << i;
  }
  EXPECT_TRUE(folded.bn_scales.empty());
  EXPECT_TRUE(folded.bn_offsets.empty());
  EXPECT_TRUE(folded.bn_means.empty());
  EXPECT_TRUE(folded.bn_variances.empty());
}

TEST(FloatWeightsTest, BatchNormFolding) {
  // Two output channels of two weights each, with every batch-norm layer.
  netgen::ConvValues full;
  full.weights = netgen::Quantise({0.5f, -0.25f, 1.5f, 2.0f});
  full.biases = netgen::Quantise({0.1f, -0.3f});
  full.bn_means = netgen::Quantise({0.2f, 0.4f});
  full.bn_variances = netgen::Quantise({0.25f, 4.0f});
  full.bn_scales = netgen::Quantise({2.0f, 0.5f});
  full.bn_offsets = netgen::Quantise({-1.0f, 1.0f});
  // Channel 0 has factor 2 / sqrt(0.25), about 4, so its weights become about 2 and -1 and its
  // bias -1 - (0.2 - 0.1) x 4 = -1.4. Channel 1 has factor 0.25 and bias 1 - (0.4 + 0.3) x 0.25 =
  // 0.825.
  ExpectFoldedLike(full, FloatConv(ToBlock(full)));

  // Means and variances only: biases start at 0, scales at 1, offsets at 0.
  netgen::ConvValues bare = full;
  bare.biases = bare.bn_scales = bare.bn_offsets = {};
  const FloatConv folded_bare(ToBlock(bare));
  ExpectFoldedLike(bare, folded_bare);
  // Repeats one value without the helper: about -0.4 / 2 = -0.2.
  EXPECT_NEAR(folded_bare.biases[1], -full.bn_means.Value(1) / std::sqrt(4.0 + 1e-5), 1e-6);

  // Random convolutions as the writer makes them, 8 channels of 9 x 4 weights.
  netgen::NetShape shape;
  shape.filters = 8;
  const netgen::NetFile net = netgen::RandomNet(shape, 9);
  ExpectFoldedLike(net.weights.residual[0].conv1,
                   FloatConv(ToBlock(net.weights.residual[0].conv1)));
}

TEST(FloatWeightsTest, ConvolutionsWithoutFolding) {
  // Weights and biases without means stay as read.
  netgen::ConvValues plain;
  plain.weights = netgen::Quantise({0.5f, -0.25f, 1.5f, 2.0f});
  plain.biases = netgen::Quantise({0.1f, -0.3f});
  const FloatConv kept(ToBlock(plain));
  // Exact equality holds because without means the constructor returns before any scaling.
  EXPECT_EQ(kept.weights, Linear16View(ToLayer(plain.weights)).ToFloats());
  EXPECT_EQ(kept.biases, Linear16View(ToLayer(plain.biases)).ToFloats());

  // Means without variances: the scales are not divided and the biases are replaced by
  // offset - mean x scale.
  netgen::ConvValues no_variances = plain;
  no_variances.bn_means = netgen::Quantise({0.5f, 1.0f});
  no_variances.bn_scales = netgen::Quantise({2.0f, 3.0f});
  no_variances.bn_offsets = netgen::Quantise({1.0f, -1.0f});
  const FloatConv folded(ToBlock(no_variances));
  // The expected numbers are the literals before quantisation, hence the looser 1e-4.
  EXPECT_NEAR(folded.weights[0], 0.5 * 2.0, 1e-4);
  EXPECT_NEAR(folded.weights[3], 2.0 * 3.0, 1e-4);
  EXPECT_NEAR(folded.biases[0], 1.0 - 0.5 * 2.0, 1e-4);
  // -1 - 1 x 3 = -4. The stored bias of -0.3 plays no part, because only the variance step merges
  // biases into the means.
  EXPECT_NEAR(folded.biases[1], -1.0 - 1.0 * 3.0, 1e-4);

  // No weights: nothing is done, whatever else is there.
  netgen::ConvValues no_weights = no_variances;
  no_weights.weights = {};
  const FloatConv untouched(ToBlock(no_weights));
  EXPECT_TRUE(untouched.weights.empty());
  // The means survive because the early return comes before the vectors are cleared.
  EXPECT_EQ(untouched.bn_means.size(), 2u);
}

// Each case spoils one aspect of a valid convolution with three channels of two weights.
TEST(FloatWeightsTest, MalformedConvolutionsAreRefused) {
  netgen::ConvValues good;
  good.weights = netgen::Constant(6, 0.5f);
  good.biases = netgen::Constant(3, 0.1f);
  good.bn_means = netgen::Constant(3, 0.2f);
  good.bn_variances = netgen::Constant(3, 1.0f);
  good.bn_scales = netgen::Constant(3, 2.0f);
  good.bn_offsets = netgen::Constant(3, 0.0f);
  // Shows that the base is accepted, so each refusal below is due to the change alone.
  ASSERT_NO_THROW(FloatConv{ToBlock(good)});

  const struct {
    const char* name;
    // A plain function pointer is enough, since the lambdas capture nothing.
    void (*change)(netgen::ConvValues&);
  } cases[] = {
      {"short scales", [](netgen::ConvValues& c) { c.bn_scales = netgen::Constant(2, 1.0f); }},
      {"short offsets", [](netgen::ConvValues& c) { c.bn_offsets = netgen::Constant(1, 0.0f); }},
      {"short means", [](netgen::ConvValues& c) { c.bn_means = netgen::Constant(2, 0.0f); }},
      {"long variances", [](netgen::ConvValues& c) { c.bn_variances = netgen::Constant(4, 1.0f); }},
      {"weights not a multiple", [](netgen::ConvValues& c) { c.weights = netgen::Constant(7, 1); }},
      // Without offsets the scales are padded from the means; too few means stay too few.
      {"no offsets, short means",
       [](netgen::ConvValues& c) {
         // Offsets and scales are both filled to the two means, and two variances pass the first
         // checks. The three biases then ask for three scales, and the convolution is refused.
         c.bn_offsets = c.bn_scales = {};
         c.bn_means = c.bn_variances = netgen::Constant(2, 1.0f);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a fresh copy, so changes do not pile up from case to case.
    netgen::ConvValues conv = good;
    c.change(conv);
    // Matches only the opening words shared by the length and the divisibility errors, so the test
    // does not tell which check fired.
    EXPECT_THAT([&] { FloatConv{ToBlock(conv)}; },
                ThrowsMessage<Exception>(HasSubstr("Invalid weight file: a convolution has ")));
  }
}

TEST(FloatWeightsTest, WholeNetwork) {
  netgen::NetShape shape;
  shape.filters = 4;
  shape.blocks = 2;
  shape.se_channels = 2;
  // One block with the squeeze-excitation step and one without, to cover both in the same network.
  shape.se_blocks = {true, false};
  shape.value_channels = 2;
  shape.value_hidden = 3;
  const netgen::NetFile file = netgen::RandomNet(shape, 4);
  pbtamrik::Net message;
  // Goes through encoded bytes, so field order or presence lost in transit would show up below.
  message.ReadWire(netgen::Encode(file));
  const FloatNet net(message.weights);

  EXPECT_EQ(net.input_conv.weights.size(), 4u * 112 * 9);
  EXPECT_EQ(net.input_conv.biases.size(), 4u);
  ASSERT_EQ(net.residual.size(), 2u);
  EXPECT_TRUE(net.residual[0].has_se);
  // Two hidden units by four channels. The second layer's outputs come in pairs per channel, a
  // gate logit and a bias, hence 2 x 4 = 8 biases.
  EXPECT_EQ(net.residual[0].se.fc1_weights.size(), 2u * 4);
  EXPECT_EQ(net.residual[0].se.fc2_biases.size(), 8u);
  // A block without the step: its vectors are empty.
  EXPECT_FALSE(net.residual[1].has_se);
  EXPECT_TRUE(net.residual[1].se.fc1_weights.empty());
  EXPECT_TRUE(net.residual[1].se.fc2_biases.empty());
  EXPECT_EQ(net.residual[1].conv2.weights.size(), 4u * 4 * 9);
  // Compares values as well as lengths, in the last block, so blocks stored in the wrong order
  // would be noticed.
  ExpectFoldedLike(file.weights.residual[1].conv2, net.residual[1].conv2);
  // Classical policy head: no first policy convolution.
  EXPECT_TRUE(net.policy_conv1.weights.empty());
  EXPECT_EQ(net.policy_conv.biases.size(), 32u);
  // Each of the 1858 outputs has a weight for every one of the 64 squares in 32 channels.
  EXPECT_EQ(net.policy_fc_weights.size(), 1858u * 32 * 64);
  EXPECT_EQ(net.policy_fc_biases.size(), 1858u);
  EXPECT_EQ(net.value_fc1_weights.size(), 3u * 2 * 64);
  EXPECT_EQ(net.value_fc2_biases.size(), 3u);
  // No moves-left head.
  EXPECT_TRUE(net.moves_left_conv.weights.empty());
  // No zero biases are made up for an absent head, because the constructor returns as soon as the
  // weights are empty.
  EXPECT_TRUE(net.moves_left_conv.biases.empty());
  EXPECT_TRUE(net.moves_left_fc1_weights.empty());
  EXPECT_TRUE(net.moves_left_fc2_biases.empty());
}

}  // namespace
}  // namespace tamrik
