// The Protocol Buffers wire reader under every weights-file message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tamrik {

// Base of the message classes: ReadWire walks the encoded fields and hands each to the callback
// of its wire type. A message overrides only the callbacks of the wire types its fields use, so
// unknown fields and known fields sent with another wire type are skipped.
class ProtoMessage {
 public:
  virtual ~ProtoMessage() = default;
  // Every field back to its default and every presence flag to false.
  virtual void Clear() = 0;

  // Merges the encoded fields into the message; nothing is cleared first.
  void ReadWire(std::string_view bytes);

 protected:
  virtual void OnVarint(uint32_t /*field*/, uint64_t /*value*/) {}
  virtual void OnFixed64(uint32_t /*field*/, uint64_t /*value*/) {}
  virtual void OnFixed32(uint32_t /*field*/, uint32_t /*value*/) {}
  virtual void OnBytes(uint32_t /*field*/, std::string_view /*bytes*/) {}
};

// Each advances the cursor past what it took and never past `end`.
uint64_t TakeVarint(const char*& cursor, const char* end);
uint64_t TakeFixed(const char*& cursor, size_t byte_count, const char* end);
void RequireBytes(const char* cursor, uint64_t byte_count, const char* end);

}  // namespace tamrik
