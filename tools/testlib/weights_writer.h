// Writes weights files of any shape for tests and tools: a wire encoder, network values,
// random networks, gzip, padding and weights appended to a copy of the program.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrik::netgen {

// Protocol Buffers wire encoding, one field at a time, in the order the calls come.
class WireWriter {
 public:
  WireWriter& Varint(uint32_t field, uint64_t value);
  WireWriter& Fixed32(uint32_t field, uint32_t value);
  WireWriter& Float(uint32_t field, float value);
  WireWriter& Fixed64(uint32_t field, uint64_t value);
  WireWriter& Bytes(uint32_t field, std::string_view bytes);
  WireWriter& Message(uint32_t field, const WireWriter& message);
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

std::string EncodeVarint(uint64_t value);

// One quantised tensor as the file holds it; no codes means the layer is left out.
struct LayerValues {
  float lower = 0;
  float upper = 0;
  std::vector<uint16_t> codes;

  bool present() const { return !codes.empty(); }
  size_t size() const { return codes.size(); }
  // The value that code i stands for, in double precision.
  double Value(size_t i) const;
  std::vector<double> Values() const;
};

// Codes for `values` between their smallest and largest value.
LayerValues Quantise(const std::vector<float>& values);
// `count` copies of one value: lower and upper both equal it, so every code gives it exactly.
LayerValues Constant(size_t count, float value);

struct ConvValues {
  LayerValues weights, biases, bn_means, bn_variances, bn_scales, bn_offsets;
};

struct SeValues {
  LayerValues fc1_weights, fc1_biases, fc2_weights, fc2_biases;
};

struct ResidualValues {
  ConvValues conv1, conv2;
  // Written (and so the block has a squeeze-excitation step) only when set.
  std::optional<SeValues> se;
};

struct WeightsValues {
  ConvValues input_conv;
  std::vector<ResidualValues> residual;
  ConvValues policy_conv1, policy_conv;
  LayerValues policy_fc_weights, policy_fc_biases;
  ConvValues value_conv;
  LayerValues value_fc1_weights, value_fc1_biases, value_fc2_weights, value_fc2_biases;
  ConvValues moves_left_conv;
  LayerValues moves_left_fc1_weights, moves_left_fc1_biases, moves_left_fc2_weights,
      moves_left_fc2_biases;
};

struct FormatCodes {
  uint32_t input = 1;
  uint32_t output = 1;
  uint32_t network = 3;
  uint32_t policy = 1;
  uint32_t value = 2;
  uint32_t moves_left = 0;
};

// A whole file. Fields that are empty optionals are left out.
struct NetFile {
  std::optional<uint32_t> magic = 0x2d9;
  // Written right after the magic: the padding that makes a file large enough to be found.
  std::string note;
  std::optional<std::array<uint32_t, 3>> required_version;
  std::optional<uint32_t> weights_encoding = 1;
  std::optional<FormatCodes> network_format = FormatCodes{};
  WeightsValues weights;
};

std::string Encode(const NetFile& file);

struct NetShape {
  uint32_t input_format = 1;
  int filters = 8;
  int blocks = 2;
  // Channels of the squeeze-excitation steps; 0 for none.
  int se_channels = 0;
  // Which blocks have the step when se_channels is set; empty means every block.
  std::vector<bool> se_blocks;
  // 1 classical, 2 convolutional (its second convolution needs at least 73 channels).
  uint32_t policy = 1;
  int policy_channels = 32;
  // 1 classical, 2 win-draw-loss.
  uint32_t value = 2;
  int value_channels = 32;
  int value_hidden = 128;
  bool moves_left = false;
  int moves_left_channels = 8;
  int moves_left_hidden = 128;
  // Convolutions carry means, variances, scales and offsets besides their biases.
  bool batch_norm = true;
};

// Seeded random values of a runnable network of that shape, sized so activations stay tame.
NetFile RandomNet(const NetShape& shape, uint64_t seed);

// Incompressible bytes for NetFile::note.
std::string RandomBytes(size_t count, uint64_t seed);

std::string Gzip(std::string_view bytes);
void WriteFile(const std::string& path, std::string_view bytes);
std::string ReadFile(const std::string& path);
// The 8 bytes after an appended payload of `length` bytes.
std::string EmbeddedTrailer(uint32_t length);
// A copy of the program file with the payload and its trailer after the program's bytes;
// the copy keeps the program's permissions.
void AppendToProgramCopy(const std::string& program, const std::string& copy,
                         std::string_view payload);

}  // namespace tamrik::netgen
