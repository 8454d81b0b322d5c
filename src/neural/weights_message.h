// The messages of a weights file, each field with its presence flag beside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "neural/proto_wire.h"

namespace pbtamrik {

// A part that the file leaves out stays 0 with its flag false, so the flag tells a missing part
// from a written 0.
class EngineVersion : public tamrik::ProtoMessage {
 public:
  // Assigning a freshly built object resets values and flags together, and a new member with a
  // default initialiser is covered without touching this line. ReadWire merges into what is there,
  // so an object that is reused for another file needs this call first.
  void Clear() override { *this = EngineVersion(); }

  uint32_t major = 0;
  bool has_major = false;
  uint32_t minor = 0;
  bool has_minor = false;
  uint32_t patch = 0;
  bool has_patch = false;

 protected:
  void OnVarint(uint32_t field, uint64_t value) override;
};

// The codes are plain numbers rather than enums, so the type can also hold a code that the program
// has no name for.
class NetworkFormat : public tamrik::ProtoMessage {
 public:
  void Clear() override { *this = NetworkFormat(); }

  uint32_t input = 0;
  bool has_input = false;
  uint32_t output = 0;
  bool has_output = false;
  uint32_t network = 0;
  bool has_network = false;
  uint32_t policy = 0;
  bool has_policy = false;
  uint32_t value = 0;
  bool has_value = false;
  uint32_t moves_left = 0;
  bool has_moves_left = false;

 protected:
  void OnVarint(uint32_t field, uint64_t value) override;
};

// Two hooks are needed because the encoding is a varint while the nested message arrives as
// length-delimited bytes.
class Format : public tamrik::ProtoMessage {
 public:
  void Clear() override { *this = Format(); }

  uint32_t weights_encoding = 0;
  bool has_weights_encoding = false;
  NetworkFormat network_format;
  // An empty sub-message (12 00) sets this flag and leaves the flags inside network_format false.
  bool has_network_format = false;

 protected:
  void OnVarint(uint32_t field, uint64_t value) override;
  void OnBytes(uint32_t field, std::string_view bytes) override;
};

// Kept as read; nothing uses it.
class TrainingParams : public tamrik::ProtoMessage {
 public:
  void Clear() override { *this = TrainingParams(); }

  uint32_t field1 = 0;
  bool has_field1 = false;
  // Fields 2 to 5, 32-bit values.
  uint32_t fixed[4] = {0, 0, 0, 0};
  bool has_fixed[4] = {false, false, false, false};
  std::string field6;
  bool has_field6 = false;

 protected:
  void OnVarint(uint32_t field, uint64_t value) override;
  void OnFixed32(uint32_t field, uint32_t value) override;
  void OnBytes(uint32_t field, std::string_view bytes) override;
};

class Weights : public tamrik::ProtoMessage {
 public:
  // One 16-bit linearly quantised tensor.
  class Layer : public tamrik::ProtoMessage {
   public:
    void Clear() override { *this = Layer(); }

    // The values of code 0 and of code 65535.
    float lower_bound = 0;
    bool has_lower_bound = false;
    // A code c stands for lower_bound + c * (upper_bound - lower_bound) / 65535. With bounds 0 and
    // 2, the bytes 00 80 are code 32768, or about 1.00002.
    float upper_bound = 0;
    bool has_upper_bound = false;
    // Consecutive little-endian 16-bit codes; an odd last byte is ignored.
    std::string packed_values;
    // A second occurrence replaces the bytes instead of appending: 01 02 03 followed by 04 05
    // leaves 04 05.
    bool has_packed_values = false;

   protected:
    // The bounds arrive as the bit pattern of a float, not as an integer to convert: 00 00 80 3f
    // is 0x3f800000, which means 1.0.
    void OnFixed32(uint32_t field, uint32_t value) override;
    void OnBytes(uint32_t field, std::string_view bytes) override;
  };

  // Repeated occurrences merge layer by layer. If the first gives weights a lower bound of 1.0 and
  // the second an upper bound of 2.0, weights ends up with both.
  class ConvBlock : public tamrik::ProtoMessage {
   public:
    void Clear() override { *this = ConvBlock(); }

    Layer weights;
    bool has_weights = false;
    Layer biases;
    bool has_biases = false;
    Layer bn_means;
    bool has_bn_means = false;
    Layer bn_variances;
    bool has_bn_variances = false;
    Layer bn_scales;
    bool has_bn_scales = false;
    Layer bn_offsets;
    bool has_bn_offsets = false;

   protected:
    void OnBytes(uint32_t field, std::string_view bytes) override;
  };

  class SEunit : public tamrik::ProtoMessage {
   public:
    void Clear() override { *this = SEunit(); }

    Layer fc1_weights;
    bool has_fc1_weights = false;
    Layer fc1_biases;
    bool has_fc1_biases = false;
    Layer fc2_weights;
    bool has_fc2_weights = false;
    Layer fc2_biases;
    bool has_fc2_biases = false;

   protected:
    void OnBytes(uint32_t field, std::string_view bytes) override;
  };

  class Residual : public tamrik::ProtoMessage {
   public:
    void Clear() override { *this = Residual(); }

    ConvBlock conv1;
    bool has_conv1 = false;
    ConvBlock conv2;
    bool has_conv2 = false;
    // The block has a squeeze-excitation step exactly when this flag is set.
    SEunit se;
    bool has_se = false;

   protected:
    void OnBytes(uint32_t field, std::string_view bytes) override;
  };

  // This also drops the residual blocks. Without it, a second read would append its blocks after
  // the old ones.
  void Clear() override { *this = Weights(); }

  ConvBlock input_conv;
  bool has_input_conv = false;
  // Each occurrence of the field appends one block, in file order.
  std::vector<Residual> residual;
  ConvBlock policy_conv1;
  bool has_policy_conv1 = false;
  ConvBlock policy_conv;
  bool has_policy_conv = false;
  Layer policy_fc_weights;
  bool has_policy_fc_weights = false;
  Layer policy_fc_biases;
  bool has_policy_fc_biases = false;
  ConvBlock value_conv;
  bool has_value_conv = false;
  Layer value_fc1_weights;
  bool has_value_fc1_weights = false;
  Layer value_fc1_biases;
  bool has_value_fc1_biases = false;
  Layer value_fc2_weights;
  bool has_value_fc2_weights = false;
  Layer value_fc2_biases;
  bool has_value_fc2_biases = false;
  ConvBlock moves_left_conv;
  bool has_moves_left_conv = false;
  Layer moves_left_fc1_weights;
  bool has_moves_left_fc1_weights = false;
  Layer moves_left_fc1_biases;
  bool has_moves_left_fc1_biases = false;
  Layer moves_left_fc2_weights;
  bool has_moves_left_fc2_weights = false;
  Layer moves_left_fc2_biases;
  bool has_moves_left_fc2_biases = false;

 protected:
  // Each field here is a sub-message, so this is the only hook. Field numbers from 16 up take a
  // two-byte tag: (16 << 3) | 2 = 130, written 82 01.
  void OnBytes(uint32_t field, std::string_view bytes) override;
};

// A whole weights file.
class Net : public tamrik::ProtoMessage {
 public:
  void Clear() override { *this = Net(); }

  uint32_t magic = 0;
  bool has_magic = false;
  std::string note;
  bool has_note = false;
  // The lowest program version that may load the file.
  EngineVersion required_version;
  bool has_required_version = false;
  Format format;
  bool has_format = false;
  TrainingParams training_params;
  bool has_training_params = false;
  Weights weights;
  bool has_weights = false;
  // Not on the wire: the file the message was read from, which the backends' checks of its
  // content name; empty for bytes decoded in memory.
  std::string file;

 protected:
  void OnFixed32(uint32_t field, uint32_t value) override;
  void OnBytes(uint32_t field, std::string_view bytes) override;
};

}  // namespace pbtamrik
