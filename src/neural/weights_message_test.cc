#include "neural/weights_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "testlib/weights_writer.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

using ::testing::ThrowsMessage;

// Bytes from space-separated hex pairs: the fixtures below are encoded by hand from the field
// table, independently of the reader and of the test writer.
std::string Hex(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    bytes += static_cast<char>(std::strtol(std::string(text.substr(i, 2)).c_str(), nullptr, 16));
    i += 2;
  }
  return bytes;
}

pbtamrik::Net Read(std::string_view hex) {
  pbtamrik::Net net;
  net.ReadWire(Hex(hex));
  return net;
}

TEST(WireReaderTest, ScalarFieldsAndWireTypes) {
  // The magic as a 32-bit field is taken; as a varint it is skipped.
  const pbtamrik::Net fixed = Read("0d d9 02 00 00");
  EXPECT_TRUE(fixed.has_magic);
  EXPECT_EQ(fixed.magic, 0x2d9u);
  EXPECT_FALSE(Read("08 d9 05").has_magic);

  // A later occurrence of a scalar replaces the value.
  EXPECT_EQ(Read("0d 01 00 00 00 0d 02 00 00 00").magic, 2u);

  // Unknown fields of every accepted wire type are skipped with their payload: field 7 as a
  // varint, field 8 as 64-bit, field 9 length-delimited, field 15 as 32-bit.
  const pbtamrik::Net skipped = Read(
      "38 ff ff 03  41 01 02 03 04 05 06 07 08  4a 03 0d 0d 0d  7d 09 09 09 09  0d d9 02 00 00");
  EXPECT_EQ(skipped.magic, 0x2d9u);

  // A varint of 12 bytes: only its first 64 bits count, and numbers keep their low 32 bits.
  const pbtamrik::Net version = Read("1a 11 08 ff ff ff ff ff ff ff ff ff ff ff 00  10 85 80 04");
  EXPECT_TRUE(version.has_required_version);
  EXPECT_EQ(version.required_version.major, 0xffffffffu);
  EXPECT_EQ(version.required_version.minor, 0x10005u);
  EXPECT_FALSE(version.required_version.has_patch);
}

TEST(WireReaderTest, EmptyViewLeavesTheMessageAsItWas) {
  pbtamrik::Net net = Read("0d d9 02 00 00 12 02 68 69");
  net.ReadWire("");
  EXPECT_EQ(net.magic, 0x2d9u);
  EXPECT_EQ(net.note, "hi");
  // Reading merges rather than clears; Clear resets values and flags.
  net.ReadWire(Hex("12 01 78"));
  EXPECT_EQ(net.magic, 0x2d9u);
  EXPECT_EQ(net.note, "x");
  net.Clear();
  EXPECT_FALSE(net.has_magic);
  EXPECT_EQ(net.magic, 0u);
  EXPECT_FALSE(net.has_note);
  EXPECT_TRUE(net.note.empty());
}

TEST(WireReaderTest, Failures) {
  const struct {
    const char* hex;
    const char* message;
  } cases[] = {
      {"80", "The file seems truncated."},                    // tag varint without its last byte
      {"0d d9 02 00 00 08 ff", "The file seems truncated."},  // value varint cut
      {"12 05 61 62", "The file is truncated."},              // length beyond the bytes left
      {"0d d9 02", "The file is truncated."},                 // 32-bit field cut
      {"09 01 02 03 04 05 06 07", "The file is truncated."},  // 64-bit field cut
      // A length near 2^64 must not wrap the bounds check around.
      {"12 f0 ff ff ff ff ff ff ff ff 01 00", "The file is truncated."},
      {"12 ff ff ff ff 0f 00", "The file is truncated."},
      {"0b", "The file seems to be unparseable."},  // group start
      {"0c", "The file seems to be unparseable."},  // group end
      {"0e", "The file seems to be unparseable."},
      {"0f", "The file seems to be unparseable."},
      // A failure inside a sub-message leaves the whole read.
      {"52 04 0a 02 0a 05", "The file is truncated."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    pbtamrik::Net net;
    EXPECT_THAT([&] { net.ReadWire(Hex(c.hex)); }, ThrowsMessage<Exception>(c.message));
  }
}

TEST(WireReaderTest, SubMessagesMergeAndResidualsAppend) {
  // format twice: the second adds the network code and replaces the encoding.
  const pbtamrik::Net format = Read("22 04 08 01 12 00  22 06 08 02 12 02 18 04");
  EXPECT_TRUE(format.has_format);
  EXPECT_EQ(format.format.weights_encoding, 2u);
  EXPECT_TRUE(format.format.has_network_format);
  EXPECT_EQ(format.format.network_format.network, 4u);
  EXPECT_FALSE(format.format.network_format.has_input);

  // weights { input_conv { weights {lower 1.0} } input_conv { weights {upper 2.0} biases {} }
  //           residual { conv1 {} } residual { se {} } }
  const pbtamrik::Net weights = Read(
      "52 1c"
      "  0a 07 0a 05 0d 00 00 80 3f"
      "  0a 09 0a 05 15 00 00 00 40 12 00"
      "  12 02 0a 00"
      "  12 02 1a 00");
  const pbtamrik::Weights& w = weights.weights;
  EXPECT_TRUE(w.has_input_conv);
  EXPECT_TRUE(w.input_conv.has_weights);
  EXPECT_EQ(w.input_conv.weights.lower_bound, 1.0f);
  EXPECT_EQ(w.input_conv.weights.upper_bound, 2.0f);
  EXPECT_TRUE(w.input_conv.has_biases);
  EXPECT_FALSE(w.input_conv.has_bn_means);
  ASSERT_EQ(w.residual.size(), 2u);
  EXPECT_TRUE(w.residual[0].has_conv1);
  EXPECT_FALSE(w.residual[0].has_se);
  EXPECT_FALSE(w.residual[1].has_conv1);
  EXPECT_TRUE(w.residual[1].has_se);
}

TEST(WireReaderTest, BytesFieldsAreReplaced) {
  // moves_left_fc2_biases is field 16, whose tag takes two bytes (82 01).
  const pbtamrik::Net net = Read("52 0f 82 01 05 1a 03 01 02 03  82 01 04 1a 02 04 05");
  const pbtamrik::Weights::Layer& layer = net.weights.moves_left_fc2_biases;
  EXPECT_TRUE(net.weights.has_moves_left_fc2_biases);
  EXPECT_TRUE(layer.has_packed_values);
  EXPECT_EQ(layer.packed_values, Hex("04 05"));
}

// Every field of every message, written by the test writer and read back; a copy and a moved
// message keep them all.
TEST(WireReaderTest, EveryLayerOfAGeneratedNetwork) {
  netgen::NetShape shape;
  shape.filters = 3;
  shape.blocks = 2;
  shape.se_channels = 2;
  shape.se_blocks = {false, true};
  shape.policy = 2;
  shape.policy_channels = 4;
  shape.value_channels = 2;
  shape.value_hidden = 5;
  shape.moves_left = true;
  shape.moves_left_channels = 2;
  shape.moves_left_hidden = 3;
  netgen::NetFile file = netgen::RandomNet(shape, 11);
  file.required_version = {{0, 30, 1}};
  // Fields the random net leaves empty get values too, so each number is exercised.
  file.weights.policy_fc_weights = netgen::Constant(3, 0.5f);
  file.weights.policy_fc_biases = netgen::Constant(2, -0.5f);
  file.note = "note";

  pbtamrik::Net read;
  read.ReadWire(netgen::Encode(file));
  const pbtamrik::Net copy = read;
  const pbtamrik::Net net = std::move(read);

  auto expect_layer = [](const pbtamrik::Weights::Layer& layer, const netgen::LayerValues& want,
                         const std::string& name) {
    SCOPED_TRACE(name);
    ASSERT_EQ(layer.has_packed_values, want.present());
    if (!want.present()) return;
    EXPECT_EQ(layer.lower_bound, want.lower);
    EXPECT_EQ(layer.upper_bound, want.upper);
    ASSERT_EQ(layer.packed_values.size(), 2 * want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const uint16_t code =
          static_cast<uint16_t>(static_cast<uint8_t>(layer.packed_values[2 * i]) |
                                (static_cast<uint8_t>(layer.packed_values[2 * i + 1]) << 8));
      ASSERT_EQ(code, want.codes[i]) << i;
    }
  };
  auto expect_conv = [&](const pbtamrik::Weights::ConvBlock& conv, const netgen::ConvValues& want,
                         const std::string& name) {
    expect_layer(conv.weights, want.weights, name + ".weights");
    expect_layer(conv.biases, want.biases, name + ".biases");
    expect_layer(conv.bn_means, want.bn_means, name + ".bn_means");
    expect_layer(conv.bn_variances, want.bn_variances, name + ".bn_variances");
    expect_layer(conv.bn_scales, want.bn_scales, name + ".bn_scales");
    expect_layer(conv.bn_offsets, want.bn_offsets, name + ".bn_offsets");
  };

  for (const pbtamrik::Net* n : {&net, &copy}) {
    EXPECT_EQ(n->magic, 0x2d9u);
    EXPECT_EQ(n->note, "note");
    EXPECT_EQ(n->required_version.minor, 30u);
    EXPECT_EQ(n->required_version.patch, 1u);
    EXPECT_EQ(n->format.weights_encoding, 1u);
    const pbtamrik::NetworkFormat& f = n->format.network_format;
    EXPECT_EQ(
        std::vector<uint32_t>({f.input, f.output, f.network, f.policy, f.value, f.moves_left}),
        std::vector<uint32_t>({1, 1, 4, 2, 2, 1}));
    const pbtamrik::Weights& w = n->weights;
    const netgen::WeightsValues& want = file.weights;
    expect_conv(w.input_conv, want.input_conv, "input_conv");
    ASSERT_EQ(w.residual.size(), 2u);
    for (size_t b = 0; b < 2; ++b) {
      expect_conv(w.residual[b].conv1, want.residual[b].conv1, "conv1");
      expect_conv(w.residual[b].conv2, want.residual[b].conv2, "conv2");
      EXPECT_EQ(w.residual[b].has_se, want.residual[b].se.has_value());
    }
    const netgen::SeValues& se = *want.residual[1].se;
    expect_layer(w.residual[1].se.fc1_weights, se.fc1_weights, "se.fc1_weights");
    expect_layer(w.residual[1].se.fc1_biases, se.fc1_biases, "se.fc1_biases");
    expect_layer(w.residual[1].se.fc2_weights, se.fc2_weights, "se.fc2_weights");
    expect_layer(w.residual[1].se.fc2_biases, se.fc2_biases, "se.fc2_biases");
    expect_conv(w.policy_conv1, want.policy_conv1, "policy_conv1");
    expect_conv(w.policy_conv, want.policy_conv, "policy_conv");
    expect_layer(w.policy_fc_weights, want.policy_fc_weights, "policy_fc_weights");
    expect_layer(w.policy_fc_biases, want.policy_fc_biases, "policy_fc_biases");
    expect_conv(w.value_conv, want.value_conv, "value_conv");
    expect_layer(w.value_fc1_weights, want.value_fc1_weights, "value_fc1_weights");
    expect_layer(w.value_fc1_biases, want.value_fc1_biases, "value_fc1_biases");
    expect_layer(w.value_fc2_weights, want.value_fc2_weights, "value_fc2_weights");
    expect_layer(w.value_fc2_biases, want.value_fc2_biases, "value_fc2_biases");
    expect_conv(w.moves_left_conv, want.moves_left_conv, "moves_left_conv");
    expect_layer(w.moves_left_fc1_weights, want.moves_left_fc1_weights, "ml_fc1_weights");
    expect_layer(w.moves_left_fc1_biases, want.moves_left_fc1_biases, "ml_fc1_biases");
    expect_layer(w.moves_left_fc2_weights, want.moves_left_fc2_weights, "ml_fc2_weights");
    expect_layer(w.moves_left_fc2_biases, want.moves_left_fc2_biases, "ml_fc2_biases");
  }
}

}  // namespace
}  // namespace tamrik
