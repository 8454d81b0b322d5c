#include "neural/proto_wire.h"

#include "utils/exception.h"

namespace tamrik {

uint64_t TakeVarint(const char*& cursor, const char* end) {
  uint64_t value = 0;
  // The weight is 0 once past the 64th bit, so further groups add nothing.
  uint64_t weight = 1;
  int shift = 0;
  while (cursor < end) {
    const uint8_t byte = static_cast<uint8_t>(*cursor++);
    value += (byte & 0x7F) * weight;
    shift += 7;
    weight = shift < 64 ? weight << 7 : 0;
    if (byte < 0x80) return value;
  }
  throw Exception("The file seems truncated.");
}

// The length is compared with what is left, never added to the cursor: a huge length from a
// corrupt file must not wrap around.
void RequireBytes(const char* cursor, uint64_t byte_count, const char* end) {
  if (byte_count > static_cast<uint64_t>(end - cursor)) throw Exception("The file is truncated.");
}

uint64_t TakeFixed(const char*& cursor, size_t byte_count, const char* end) {
  RequireBytes(cursor, byte_count, end);
  uint64_t value = 0;
  for (size_t i = 0; i < byte_count; ++i) {
    value |= static_cast<uint64_t>(static_cast<uint8_t>(cursor[i])) << (8 * i);
  }
  cursor += byte_count;
  return value;
}

void ProtoMessage::ReadWire(std::string_view bytes) {
  const char* cursor = bytes.data();
  const char* const end = bytes.data() + bytes.size();
  while (cursor < end) {
    const uint64_t tag = TakeVarint(cursor, end);
    const uint32_t field = static_cast<uint32_t>(tag >> 3);
    switch (tag & 7) {
      case 0:
        OnVarint(field, TakeVarint(cursor, end));
        break;
      case 1:
        OnFixed64(field, TakeFixed(cursor, 8, end));
        break;
      case 2: {
        const uint64_t length = TakeVarint(cursor, end);
        RequireBytes(cursor, length, end);
        const size_t size = static_cast<size_t>(length);
        OnBytes(field, std::string_view(cursor, size));
        cursor += size;
        break;
      }
      case 5:
        OnFixed32(field, static_cast<uint32_t>(TakeFixed(cursor, 4, end)));
        break;
      default:
        throw Exception("The file seems to be unparseable.");
    }
  }
}

}  // namespace tamrik
