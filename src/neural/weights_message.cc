/*
 * Turns the fields of an encoded weights file into members of the message structs.
 * ProtoMessage::ReadWire walks the bytes and calls the override for each wire type, which picks
 * the member by field number. Nested messages arrive as byte ranges and are read by the same walk,
 * one level deeper. A number without a case, or a known number sent with another wire type, leaves
 * the message unchanged. Apart from the repeated residual blocks, each stored field also sets its
 * presence flag, which tells a sent zero from a field that was absent.
 */
#include "neural/weights_message.h"

#include <bit>

namespace pbtamrik {
namespace {

// Numbers are kept as 32-bit values: a varint's low 32 bits.
void SetScalar(uint32_t& value, bool& present, uint64_t wire_value) {
  // A wire value of 0x100000005 is stored as 5. Values from OnFixed32 are widened on the way in
  // and come back unchanged.
  value = static_cast<uint32_t>(wire_value);
  present = true;
}

void SetBytes(std::string& value, bool& present, std::string_view bytes) {
  // Copies the bytes, because the view points into the buffer being read. A repeated field
  // replaces the earlier content, and an empty one still counts as present.
  value.assign(bytes.data(), bytes.size());
  present = true;
}

// The flag is set before reading, so a sub-message that fails half-way is still marked.
void MergeMessage(tamrik::ProtoMessage& message, bool& present, std::string_view bytes) {
  present = true;
  // ReadWire clears nothing, so a sub-message sent twice is merged: the second overwrites the
  // scalars it carries and leaves the others as the first set them.
  message.ReadWire(bytes);
}

}  // namespace

void EngineVersion::OnVarint(uint32_t field, uint64_t value) {
  switch (field) {
    case 1:
      SetScalar(major, has_major, value);
      break;
    case 2:
      SetScalar(minor, has_minor, value);
      break;
    case 3:
      SetScalar(patch, has_patch, value);
      break;
  }
}

void NetworkFormat::OnVarint(uint32_t field, uint64_t value) {
  switch (field) {
    case 1:
      SetScalar(input, has_input, value);
      break;
    case 2:
      SetScalar(output, has_output, value);
      break;
    case 3:
      SetScalar(network, has_network, value);
      break;
    case 4:
      SetScalar(policy, has_policy, value);
      break;
    case 5:
      // The parameter hides the member of the same name, hence `this->`.
      SetScalar(this->value, has_value, value);
      break;
    case 6:
      SetScalar(moves_left, has_moves_left, value);
      break;
  }
}

void Format::OnVarint(uint32_t field, uint64_t value) {
  if (field == 1) SetScalar(weights_encoding, has_weights_encoding, value);
}

void Format::OnBytes(uint32_t field, std::string_view bytes) {
  if (field == 2) MergeMessage(network_format, has_network_format, bytes);
}

void TrainingParams::OnVarint(uint32_t field, uint64_t value) {
  if (field == 1) SetScalar(field1, has_field1, value);
}

void TrainingParams::OnFixed32(uint32_t field, uint32_t value) {
  // Fields 2 to 5 land at indexes 0 to 3 as raw 32-bit patterns. The lower bound must be tested
  // before subtracting: `field` is unsigned, so field 1 would wrap to index 4294967295.
  if (field >= 2 && field <= 5) SetScalar(fixed[field - 2], has_fixed[field - 2], value);
}

void TrainingParams::OnBytes(uint32_t field, std::string_view bytes) {
  if (field == 6) SetBytes(field6, has_field6, bytes);
}

void Weights::Layer::OnFixed32(uint32_t field, uint32_t value) {
  switch (field) {
    case 1:
      // The wire carries the float's bit pattern, so it is reinterpreted and not converted:
      // 0x3F800000 becomes 1.0, where a numeric cast would give 1065353216.0.
      lower_bound = std::bit_cast<float>(value);
      has_lower_bound = true;
      break;
    case 2:
      upper_bound = std::bit_cast<float>(value);
      has_upper_bound = true;
      break;
  }
}

void Weights::Layer::OnBytes(uint32_t field, std::string_view bytes) {
  // The values stay packed as raw bytes here; nothing checks their length or decodes them against
  // the bounds.
  if (field == 3) SetBytes(packed_values, has_packed_values, bytes);
}

void Weights::ConvBlock::OnBytes(uint32_t field, std::string_view bytes) {
  switch (field) {
    case 1:
      MergeMessage(weights, has_weights, bytes);
      break;
    case 2:
      MergeMessage(biases, has_biases, bytes);
      break;
    case 3:
      MergeMessage(bn_means, has_bn_means, bytes);
      break;
    case 4:
      MergeMessage(bn_variances, has_bn_variances, bytes);
      break;
    case 5:
      MergeMessage(bn_scales, has_bn_scales, bytes);
      break;
    case 6:
      MergeMessage(bn_offsets, has_bn_offsets, bytes);
      break;
  }
}

void Weights::SEunit::OnBytes(uint32_t field, std::string_view bytes) {
  switch (field) {
    case 1:
      MergeMessage(fc1_weights, has_fc1_weights, bytes);
      break;
    case 2:
      MergeMessage(fc1_biases, has_fc1_biases, bytes);
      break;
    case 3:
      MergeMessage(fc2_weights, has_fc2_weights, bytes);
      break;
    case 4:
      MergeMessage(fc2_biases, has_fc2_biases, bytes);
      break;
  }
}

void Weights::Residual::OnBytes(uint32_t field, std::string_view bytes) {
  switch (field) {
    case 1:
      MergeMessage(conv1, has_conv1, bytes);
      break;
    case 2:
      MergeMessage(conv2, has_conv2, bytes);
      break;
    case 3:
      MergeMessage(se, has_se, bytes);
      break;
  }
}

void Weights::OnBytes(uint32_t field, std::string_view bytes) {
  switch (field) {
    case 1:
      MergeMessage(input_conv, has_input_conv, bytes);
      break;
    case 2:
      // A repeated field: each occurrence appends a new block, so the vector keeps the order of
      // the file, and two occurrences give two blocks where MergeMessage would fold them into one.
      // The block is added before it is read, so one that fails half-way remains in the vector.
      residual.emplace_back();
      residual.back().ReadWire(bytes);
      break;
    // Cases are matched by number, so their order in this switch has no effect.
    case 11:
      MergeMessage(policy_conv1, has_policy_conv1, bytes);
      break;
    case 3:
      MergeMessage(policy_conv, has_policy_conv, bytes);
      break;
    case 4:
      MergeMessage(policy_fc_weights, has_policy_fc_weights, bytes);
      break;
    case 5:
      MergeMessage(policy_fc_biases, has_policy_fc_biases, bytes);
      break;
    case 6:
      MergeMessage(value_conv, has_value_conv, bytes);
      break;
    case 7:
      MergeMessage(value_fc1_weights, has_value_fc1_weights, bytes);
      break;
    case 8:
      MergeMessage(value_fc1_biases, has_value_fc1_biases, bytes);
      break;
    case 9:
      MergeMessage(value_fc2_weights, has_value_fc2_weights, bytes);
      break;
    case 10:
      MergeMessage(value_fc2_biases, has_value_fc2_biases, bytes);
      break;
    case 12:
      MergeMessage(moves_left_conv, has_moves_left_conv, bytes);
      break;
    case 13:
      MergeMessage(moves_left_fc1_weights, has_moves_left_fc1_weights, bytes);
      break;
    case 14:
      MergeMessage(moves_left_fc1_biases, has_moves_left_fc1_biases, bytes);
      break;
    case 15:
      MergeMessage(moves_left_fc2_weights, has_moves_left_fc2_weights, bytes);
      break;
    case 16:
      MergeMessage(moves_left_fc2_biases, has_moves_left_fc2_biases, bytes);
      break;
  }
}

void Net::OnFixed32(uint32_t field, uint32_t value) {
  if (field == 1) SetScalar(magic, has_magic, value);
}

void Net::OnBytes(uint32_t field, std::string_view bytes) {
  switch (field) {
    case 2:
      SetBytes(note, has_note, bytes);
      break;
    case 3:
      MergeMessage(required_version, has_required_version, bytes);
      break;
    case 4:
      MergeMessage(format, has_format, bytes);
      break;
    case 5:
      MergeMessage(training_params, has_training_params, bytes);
      break;
    case 10:
      // The nested walk reads from the same buffer through a narrower view; bytes are copied only
      // where SetBytes stores them.
      MergeMessage(weights, has_weights, bytes);
      break;
  }
}

}  // namespace pbtamrik
