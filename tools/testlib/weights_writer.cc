/*
 * Builds network weights files in Protocol Buffers wire format and can fill them with seeded
 * random values. `Encode` works from the inside out: each nested message is completed in a
 * `WireWriter` of its own, then copied into its parent behind a tag and a length. Tensors are
 * stored as 16-bit codes between a lower and an upper bound. `RandomNet` draws a whole network
 * from one generator, so the order of its draws is part of what a seed means. The remaining
 * helpers compress, read and write such bytes, or append them to a copy of a program.
 */
#include "testlib/weights_writer.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

namespace tamrik::netgen {

// Emits seven bits at a time, lowest first, with the top bit set on every byte except the last.
// 300 becomes AC 02: its low seven bits are 2C, marked with 80, and 2 remains. Zero still yields
// one byte, because the last byte is written outside the loop.
std::string EncodeVarint(uint64_t value) {
  std::string bytes;
  while (value >= 0x80) {
    bytes += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  bytes += static_cast<char>(value);
  return bytes;
}

namespace {

// The wire type sits in the low three bits, below the field number: field 2 with type 2 gives the
// byte 12 in hex. From field 16 on the tag takes two bytes. Widening before the shift keeps the
// top bits of large field numbers.
std::string Tag(uint32_t field, int wire_type) {
  return EncodeVarint((uint64_t{field} << 3) | static_cast<uint64_t>(wire_type));
}

// Shifts instead of copying memory, so the result does not depend on the host's byte order.
std::string LittleEndian(uint64_t value, int byte_count) {
  std::string bytes;
  for (int i = 0; i < byte_count; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

}  // namespace

WireWriter& WireWriter::Varint(uint32_t field, uint64_t value) {
  bytes_ += Tag(field, 0) + EncodeVarint(value);
  return *this;
}

// Wire type 5 announces exactly four bytes, so no length is written.
WireWriter& WireWriter::Fixed32(uint32_t field, uint32_t value) {
  bytes_ += Tag(field, 5) + LittleEndian(value, 4);
  return *this;
}

WireWriter& WireWriter::Float(uint32_t field, float value) {
  return Fixed32(field, std::bit_cast<uint32_t>(value));
}

WireWriter& WireWriter::Fixed64(uint32_t field, uint64_t value) {
  bytes_ += Tag(field, 1) + LittleEndian(value, 8);
  return *this;
}

// The length in front lets a reader skip the field, and appending by size keeps zero bytes inside
// the data.
WireWriter& WireWriter::Bytes(uint32_t field, std::string_view bytes) {
  bytes_ += Tag(field, 2) + EncodeVarint(bytes.size());
  bytes_.append(bytes.data(), bytes.size());
  return *this;
}

// Copies the child's bytes as they are now, so the child must be finished first; later writes to
// it do not reach the parent.
WireWriter& WireWriter::Message(uint32_t field, const WireWriter& message) {
  return Bytes(field, message.bytes());
}

// Code 0 gives `lower` and 65535 gives `upper`. The bounds are widened before the subtraction, so
// the range is not rounded to float.
double LayerValues::Value(size_t i) const {
  return double{lower} + static_cast<double>(codes[i]) / 65535.0 * (double{upper} - double{lower});
}

std::vector<double> LayerValues::Values() const {
  std::vector<double> values(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) values[i] = Value(i);
  return values;
}

LayerValues Quantise(const std::vector<float>& values) {
  LayerValues layer;
  // An empty input has no smallest element to dereference; the result is a layer that counts as
  // absent.
  if (values.empty()) return layer;
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  layer.lower = *low;
  layer.upper = *high;
  for (float value : values) {
    const double fraction =
        layer.upper == layer.lower ? 0.0 : (value - layer.lower) / (layer.upper - layer.lower);
    // Rounds to the nearest code: 0, 1 and 4 have the fractions 0, 0.25 and 1 and become 0, 16384
    // and 65535.
    layer.codes.push_back(static_cast<uint16_t>(std::lround(fraction * 65535.0)));
  }
  return layer;
}

// The codes could be anything as the range is zero, but their number matters: a count of 0 makes
// the layer absent.
LayerValues Constant(size_t count, float value) {
  return LayerValues{value, value, std::vector<uint16_t>(count, 0)};
}

namespace {

WireWriter EncodeLayer(const LayerValues& layer) {
  std::string packed;
  packed.reserve(layer.codes.size() * 2);
  for (uint16_t code : layer.codes) packed += LittleEndian(code, 2);
  WireWriter writer;
  writer.Float(1, layer.lower).Float(2, layer.upper).Bytes(3, packed);
  return writer;
}

void PutLayer(WireWriter& writer, uint32_t field, const LayerValues& layer) {
  if (layer.present()) writer.Message(field, EncodeLayer(layer));
}

// One present tensor is enough for the convolution to be written; the absent ones are then left
// out individually.
bool Present(const ConvValues& conv) {
  return conv.weights.present() || conv.biases.present() || conv.bn_means.present() ||
         conv.bn_variances.present() || conv.bn_scales.present() || conv.bn_offsets.present();
}

WireWriter EncodeConv(const ConvValues& conv) {
  WireWriter writer;
  PutLayer(writer, 1, conv.weights);
  PutLayer(writer, 2, conv.biases);
  PutLayer(writer, 3, conv.bn_means);
  PutLayer(writer, 4, conv.bn_variances);
  PutLayer(writer, 5, conv.bn_scales);
  PutLayer(writer, 6, conv.bn_offsets);
  return writer;
}

void PutConv(WireWriter& writer, uint32_t field, const ConvValues& conv) {
  if (Present(conv)) writer.Message(field, EncodeConv(conv));
}

// Field numbers need not ascend, since Protocol Buffers readers accept fields in any order.
// Changing a number here changes the format, while moving a line only changes the byte layout.
WireWriter EncodeWeights(const WeightsValues& weights) {
  WireWriter writer;
  PutConv(writer, 1, weights.input_conv);
  for (const ResidualValues& block : weights.residual) {
    WireWriter residual;
    // Unlike `PutConv`, this writes both convolutions even when they are empty, so a block always
    // holds the two messages.
    residual.Message(1, EncodeConv(block.conv1)).Message(2, EncodeConv(block.conv2));
    if (block.se) {
      WireWriter se;
      PutLayer(se, 1, block.se->fc1_weights);
      PutLayer(se, 2, block.se->fc1_biases);
      PutLayer(se, 3, block.se->fc2_weights);
      PutLayer(se, 4, block.se->fc2_biases);
      residual.Message(3, se);
    }
    // Field 2 repeats once per block, and the order of these entries is the order of the blocks.
    writer.Message(2, residual);
  }
  PutConv(writer, 11, weights.policy_conv1);
  PutConv(writer, 3, weights.policy_conv);
  PutLayer(writer, 4, weights.policy_fc_weights);
  PutLayer(writer, 5, weights.policy_fc_biases);
  PutConv(writer, 6, weights.value_conv);
  PutLayer(writer, 7, weights.value_fc1_weights);
  PutLayer(writer, 8, weights.value_fc1_biases);
  PutLayer(writer, 9, weights.value_fc2_weights);
  PutLayer(writer, 10, weights.value_fc2_biases);
  PutConv(writer, 12, weights.moves_left_conv);
  PutLayer(writer, 13, weights.moves_left_fc1_weights);
  PutLayer(writer, 14, weights.moves_left_fc1_biases);
  PutLayer(writer, 15, weights.moves_left_fc2_weights);
  PutLayer(writer, 16, weights.moves_left_fc2_biases);
  return writer;
}

}  // namespace

std::string Encode(const NetFile& file) {
  WireWriter net;
  // The magic first: discovery looks for it at bytes 1 to 4.
  if (file.magic) net.Fixed32(1, *file.magic);
  if (!file.note.empty()) net.Bytes(2, file.note);
  if (file.required_version) {
    WireWriter version;
    version.Varint(1, (*file.required_version)[0])
        .Varint(2, (*file.required_version)[1])
        .Varint(3, (*file.required_version)[2]);
    net.Message(3, version);
  }
  // The format message appears when either part is set, and each part is then written only if it
  // has a value.
  if (file.weights_encoding || file.network_format) {
    WireWriter format;
    if (file.weights_encoding) format.Varint(1, *file.weights_encoding);
    if (file.network_format) {
      const FormatCodes& codes = *file.network_format;
      WireWriter network_format;
      network_format.Varint(1, codes.input)
          .Varint(2, codes.output)
          .Varint(3, codes.network)
          .Varint(4, codes.policy)
          .Varint(5, codes.value)
          .Varint(6, codes.moves_left);
      format.Message(2, network_format);
    }
    net.Message(4, format);
  }
  // Written unconditionally: a file without any tensors still carries a weights message, of length
  // zero.
  net.Message(10, EncodeWeights(file.weights));
  return net.bytes();
}

namespace {

// Wraps the single engine behind all values of a network. Every draw advances it, so adding,
// removing or reordering calls changes everything drawn afterwards for the same seed.
class Generator {
 public:
  explicit Generator(uint64_t seed) : engine_(seed) {}

  // Draws the codes directly instead of quantising floats, so the bounds are stored exactly as
  // given. The standard does not fix the algorithm of `uniform_int_distribution`, so another
  // standard library may give other codes for the same seed.
  LayerValues Uniform(size_t count, float low, float high) {
    LayerValues layer{low, high, {}};
    layer.codes.resize(count);
    std::uniform_int_distribution<int> code(0, 65535);
    for (uint16_t& value : layer.codes) value = static_cast<uint16_t>(code(engine_));
    return layer;
  }

  // Weights of `outputs` x `fan_in`, scaled so that each output keeps the inputs' spread.
  LayerValues Weights(size_t outputs, size_t fan_in) {
    // A uniform value within plus or minus b has variance b²/3, so this bound gives 1/fan_in, and
    // a sum over `fan_in` inputs keeps their variance. For a fan-in of 48 the bound is 0.25.
    const float bound = static_cast<float>(std::sqrt(3.0 / static_cast<double>(fan_in)));
    return Uniform(outputs * fan_in, -bound, bound);
  }

  // Each output sums over `inputs` times `taps` weights, which is the fan-in used for scaling.
  // Callers pass 9 taps for a 3x3 kernel and 1 for a 1x1 kernel.
  ConvValues Conv(size_t outputs, size_t inputs, size_t taps, bool batch_norm) {
    ConvValues conv;
    conv.weights = Weights(outputs, inputs * taps);
    conv.biases = Uniform(outputs, -0.1f, 0.1f);
    if (batch_norm) {
      conv.bn_means = Uniform(outputs, -0.1f, 0.1f);
      // Variances and scales stay at 0.5 or above, well away from zero.
      conv.bn_variances = Uniform(outputs, 0.5f, 1.5f);
      conv.bn_scales = Uniform(outputs, 0.5f, 1.5f);
      conv.bn_offsets = Uniform(outputs, -0.1f, 0.1f);
    }
    return conv;
  }

 private:
  std::mt19937_64 engine_;
};

}  // namespace

NetFile RandomNet(const NetShape& shape, uint64_t seed) {
  Generator random(seed);
  const size_t c = static_cast<size_t>(shape.filters);
  NetFile file;
  // The network code follows `se_channels` alone, whichever blocks `se_blocks` selects.
  file.network_format =
      FormatCodes{shape.input_format, 1,           shape.se_channels > 0 ? 4u : 3u,
                  shape.policy,       shape.value, shape.moves_left ? 1u : 0u};
  WeightsValues& w = file.weights;
  w.input_conv = random.Conv(c, 112, 9, shape.batch_norm);
  for (int b = 0; b < shape.blocks; ++b) {
    ResidualValues block;
    block.conv1 = random.Conv(c, c, 9, shape.batch_norm);
    block.conv2 = random.Conv(c, c, 9, shape.batch_norm);
    // A block beyond the end of a non-empty list goes without the step: with three blocks and the
    // list {true, false}, only block 0 has it.
    const bool with_se = shape.se_channels > 0 &&
                         (shape.se_blocks.empty() ||
                          (static_cast<size_t>(b) < shape.se_blocks.size() && shape.se_blocks[b]));
    if (with_se) {
      const size_t s = static_cast<size_t>(shape.se_channels);
      // Braces evaluate their initialisers from left to right, so the draw order is fixed;
      // function arguments would not guarantee that. The second layer has two outputs per filter.
      block.se = SeValues{random.Weights(s, c), random.Uniform(s, -0.1f, 0.1f),
                          random.Weights(2 * c, s), random.Uniform(2 * c, -0.1f, 0.1f)};
    }
    w.residual.push_back(std::move(block));
  }
  const size_t p = static_cast<size_t>(shape.policy_channels);
  // The convolutional head is two 3x3 convolutions, the last without batch normalisation, and has
  // no fully connected layer. The other head flattens its channels, 64 values each, into one.
  if (shape.policy == 2) {
    w.policy_conv1 = random.Conv(c, c, 9, shape.batch_norm);
    w.policy_conv = random.Conv(p, c, 9, false);
  } else {
    w.policy_conv = random.Conv(p, c, 1, shape.batch_norm);
    w.policy_fc_weights = random.Weights(1858, p * 64);
    w.policy_fc_biases = random.Uniform(1858, -0.1f, 0.1f);
  }
  const size_t v = static_cast<size_t>(shape.value_channels);
  const size_t v1 = static_cast<size_t>(shape.value_hidden);
  // Win, draw and loss need three outputs; the classical head has a single one.
  const size_t value_outputs = shape.value == 2 ? 3 : 1;
  w.value_conv = random.Conv(v, c, 1, shape.batch_norm);
  w.value_fc1_weights = random.Weights(v1, v * 64);
  w.value_fc1_biases = random.Uniform(v1, -0.1f, 0.1f);
  w.value_fc2_weights = random.Weights(value_outputs, v1);
  w.value_fc2_biases = random.Uniform(value_outputs, -0.1f, 0.1f);
  if (shape.moves_left) {
    const size_t m = static_cast<size_t>(shape.moves_left_channels);
    const size_t m1 = static_cast<size_t>(shape.moves_left_hidden);
    w.moves_left_conv = random.Conv(m, c, 1, shape.batch_norm);
    w.moves_left_fc1_weights = random.Weights(m1, m * 64);
    w.moves_left_fc1_biases = random.Uniform(m1, -0.1f, 0.1f);
    w.moves_left_fc2_weights = random.Weights(1, m1);
    // The only bias range without negative values, so this bias never pulls the output below zero.
    w.moves_left_fc2_biases = random.Uniform(1, 0.0f, 10.0f);
  }
  return file;
}

// Has an engine of its own, so making padding does not shift the values of a network built from
// the same seed.
std::string RandomBytes(size_t count, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(engine() & 0xFF);
  return bytes;
}

std::string Gzip(std::string_view bytes) {
  z_stream stream{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // `deflateBound` needs the initialised stream, since the bound depends on its settings. With
  // that much room a single `deflate` call can finish.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&stream, Z_FINISH);
  // Frees zlib's state before the status check, so the throw below does not leak it.
  deflateEnd(&stream);
  if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
  // Cuts the buffer from the upper bound down to the bytes actually produced.
  out.resize(stream.total_out);
  return out;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Also catches a failed open, because writing to a stream that did not open leaves it in a
  // failed state.
  if (!file) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Length first, then a fixed four-byte mark, both lowest byte first. As the trailer ends the file,
// the payload starts at the file size minus 8 minus the length.
std::string EmbeddedTrailer(uint32_t length) {
  return LittleEndian(length, 4) + LittleEndian(0x21726156, 4);
}

// Builds the whole copy in memory: program, payload, trailer. The trailer has to stay last, and
// its length covers the payload alone.
void AppendToProgramCopy(const std::string& program, const std::string& copy,
                         std::string_view payload) {
  std::string bytes = ReadFile(program);
  bytes.append(payload.data(), payload.size());
  bytes += EmbeddedTrailer(static_cast<uint32_t>(payload.size()));
  WriteFile(copy, bytes);
  struct stat status {};
  // A newly created file gets default permissions, without the execute bits the program may have.
  // The mask keeps the permission bits and drops the file type that `st_mode` also holds.
  if (::stat(program.c_str(), &status) == 0) ::chmod(copy.c_str(), status.st_mode & 07777);
}

}  // namespace tamrik::netgen
