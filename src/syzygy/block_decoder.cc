/*
 * Turns the index of a position into the value stored for it in a compressed table section. SetUp
 * parses the header, derives the code tables and tells the caller how large the three data areas
 * are; SetAreas then supplies their addresses, and DecodeValue needs both unless the section has a
 * single value. A decode goes from the sparse index to a block, from the block's bit stream to a
 * symbol, and down that symbol's tree of pairs to a leaf. The symbols and areas are pointers into
 * the file's memory, which must outlive the decoder.
 */
#include "syzygy/block_decoder.h"

#include <cstring>

namespace tamrik::syzygy {
namespace {

constexpr uint32_t kLeafMark = 0xFFF;

// A record packs two 12-bit numbers into three bytes: 23 61 05 (hex) gives left 0x123 and right
// 0x056.
inline uint32_t LeftOf(const uint8_t* symbol) {
  return static_cast<uint32_t>((symbol[1] & 0x0F) << 8 | symbol[0]);
}
inline uint32_t RightOf(const uint8_t* symbol) {
  return static_cast<uint32_t>(symbol[2] << 4 | symbol[1] >> 4);
}

inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t LoadU32(const uint8_t* p) {
  uint32_t value;
  std::memcpy(&value, p, 4);
  return value;  // The host is little-endian, as the files are.
}
// Codes are read from the top bit down, so the first byte in the file has to become the most
// significant one.
inline uint32_t LoadBigEndian32(const uint8_t* p) { return __builtin_bswap32(LoadU32(p)); }

}  // namespace

bool BlockDecoder::SetUp(ByteReader& reader, uint64_t positions, bool wdl,
                         std::array<uint64_t, 3>& area_sizes) {
  area_sizes = {0, 0, 0};
  uint8_t head[2];
  if (!reader.U8(head[0]) || !reader.U8(head[1])) return false;
  flags_ = head[0];
  if (flags_ & 0x80) {
    index_bits_ = 0;
    constant_ = wdl ? head[1] : 0;
    return true;
  }
  block_size_log2_ = head[1];
  uint8_t extra_blocks;
  if (!reader.U8(index_bits_) || !reader.U8(extra_blocks) || !reader.U32(real_blocks_) ||
      !reader.U8(max_length_) || !reader.U8(min_length_)) {
    return false;
  }
  // Zero index bits would read as the single-value mark, and DecodeValue shifts by index_bits_ -
  // 1. The limit of 64 on code lengths below keeps them inside the 65-entry tables.
  if (index_bits_ == 0 || index_bits_ > 62 || block_size_log2_ > 30) return false;
  if (min_length_ < 1 || min_length_ > max_length_ || max_length_ > 64) return false;
  block_count_ = real_blocks_ + extra_blocks;
  // The sum is unsigned, so a result below real_blocks_ means that it wrapped.
  if (block_count_ < real_blocks_) return false;
  const int lengths = max_length_ - min_length_ + 1;
  for (int i = 0; i < lengths; ++i) {
    if (!reader.U16(offsets_[i])) return false;
  }
  uint16_t symbol_count;
  if (!reader.U16(symbol_count)) return false;
  symbol_count_ = symbol_count;
  symbols_ = reader.data() + reader.position();
  // An odd number of 3-byte records is followed by one padding byte.
  if (!reader.Skip(3 * size_t{symbol_count_} + (symbol_count_ & 1))) return false;
  for (int i = 0; i < lengths; ++i) {
    if (offsets_[i] > symbol_count_) return false;
  }

  // Symbol lengths, children before parents, with an explicit stack: a pair that refers to
  // itself through its children marks the file as corrupt.
  enum : uint8_t { kUnseen, kOpen, kDone };
  symbol_lengths_.assign(symbol_count_, 0);
  std::vector<uint8_t> state(symbol_count_, kUnseen);
  std::vector<uint32_t> stack;
  for (uint32_t root = 0; root < symbol_count_; ++root) {
    if (state[root] != kUnseen) continue;
    stack.push_back(root);
    state[root] = kOpen;
    while (!stack.empty()) {
      const uint32_t symbol = stack.back();
      const uint8_t* record = symbols_ + 3 * symbol;
      const uint32_t right = RightOf(record);
      if (right == kLeafMark) {
        symbol_lengths_[symbol] = 0;
        state[symbol] = kDone;
        stack.pop_back();
        continue;
      }
      const uint32_t left = LeftOf(record);
      if (left >= symbol_count_ || right >= symbol_count_) return false;
      // Open symbols are exactly those on the stack, the ancestors of this one and itself, so an
      // open child closes a cycle.
      if (state[left] == kOpen || state[right] == kOpen) return false;
      if (state[left] == kUnseen) {
        state[left] = kOpen;
        stack.push_back(left);
        // The parent stays on the stack and is examined again once the child is done.
        continue;
      }
      if (state[right] == kUnseen) {
        state[right] = kOpen;
        stack.push_back(right);
        continue;
      }
      // Lengths are value counts minus one: children of 3 and 2 values give 2 + 1 + 1 = 4, that is
      // 5 values. The limit of 255 lets the result fit its byte.
      const int length = symbol_lengths_[left] + symbol_lengths_[right] + 1;
      if (length > 255) return false;
      symbol_lengths_[symbol] = static_cast<uint8_t>(length);
      state[symbol] = kDone;
      stack.pop_back();
    }
  }

  // Canonical code: the smallest code of each length, from the longest length down.
  bases_[lengths - 1] = 0;
  for (int i = lengths - 2; i >= 0; --i) {
    // With first symbols 4 for length 2 and 0 for length 3, the base of length 2 is (0 + 4 - 0) /
    // 2 = 2: codes 10 and 11 have two bits, 000 to 011 three.
    bases_[i] = (bases_[i + 1] + offsets_[i] - offsets_[i + 1]) / 2;
  }
  // Left-aligned, codes of different lengths compare as plain 64-bit numbers.
  for (int i = 0; i < lengths; ++i) bases_[i] <<= 64 - (min_length_ + i);
  // From here on both tables are indexed by the code length itself.
  for (int i = lengths - 1; i >= 0; --i) {
    // Entries move upwards, so the loop runs from the top; the other way would overwrite entries
    // not yet moved.
    bases_[min_length_ + i] = bases_[i];
    offsets_[min_length_ + i] = offsets_[i];
  }
  // A code is no shorter than the largest code with its top byte needs.
  for (uint64_t prefix = 0; prefix < 256; ++prefix) {
    const uint64_t largest = prefix == 255 ? ~uint64_t{0} : ((prefix + 1) << 56) - 1;
    int length = min_length_;
    while (largest < bases_[length]) ++length;
    // Smaller codes with the same top byte may be longer, so DecodeValue searches on from here.
    // The base of max_length_ is 0, which ends both searches.
    shortest_length_[prefix] = static_cast<uint8_t>(length);
  }

  // Rounds up: 1000 positions with 8 index bits need 4 entries.
  sparse_entries_ = (positions + (uint64_t{1} << index_bits_) - 1) >> index_bits_;
  area_sizes[0] = 6 * sparse_entries_;
  area_sizes[1] = 2 * uint64_t{block_count_};
  area_sizes[2] = uint64_t{real_blocks_} << block_size_log2_;
  return true;
}

void BlockDecoder::SetAreas(const uint8_t* sparse_index, const uint8_t* block_lengths,
                            const uint8_t* blocks, const uint8_t* file_end) {
  sparse_index_ = sparse_index;
  block_lengths_ = block_lengths;
  blocks_ = blocks;
  file_end_ = file_end;
}

int BlockDecoder::Leaf(uint32_t symbol) const {
  const uint8_t* record = symbols_ + 3 * symbol;
  return record[0] | (record[1] & 0x0F) << 8;
}

int BlockDecoder::DecodeValue(uint64_t index) const {
  if (index_bits_ == 0) return constant_;

  const uint64_t main = index >> index_bits_;
  if (main >= sparse_entries_) return -1;
  const uint8_t* entry = sparse_index_ + 6 * main;
  uint32_t block = LoadU32(entry);
  // An entry describes the middle of its span. With 8 index bits, index 300 is entry 1, remainder
  // 44; less 128, plus a stored offset of 50, that is -34, which lies in an earlier block.
  int64_t literal = static_cast<int64_t>(index & ((uint64_t{1} << index_bits_) - 1)) -
                    (int64_t{1} << (index_bits_ - 1)) + LoadU16(entry + 4);
  if (block >= block_count_) return -1;
  while (literal < 0) {
    if (block == 0) return -1;
    --block;
    // Stored block lengths are value counts minus one: 59 turns -34 into 26.
    literal += LoadU16(block_lengths_ + 2 * size_t{block}) + 1;
  }
  for (;;) {
    const int length = LoadU16(block_lengths_ + 2 * size_t{block});
    if (literal <= length) break;
    literal -= length + 1;
    if (++block >= block_count_) return -1;
  }
  // The extra blocks have lengths but no data to decode.
  if (block >= real_blocks_) return -1;

  const uint8_t* next = blocks_ + (size_t{block} << block_size_log2_);
  // Refills read past the block's end into what follows it; at the file's end they read zeros.
  const uint8_t* const last_word = file_end_ - 4;
  auto refill = [&]() -> uint64_t {
    if (next > last_word) return 0;
    const uint64_t word = LoadBigEndian32(next);
    next += 4;
    return word;
  };
  uint64_t code = refill() << 32;
  code |= refill();
  const uint8_t* const lengths = symbol_lengths_.data();
  int spent = 0;
  uint32_t symbol;
  for (;;) {
    int length = shortest_length_[code >> 56];
    while (code < bases_[length]) ++length;
    // Continuing the example in SetUp, code 11 is one above base 10, so its symbol is 4 + 1 = 5.
    symbol = offsets_[length] + static_cast<uint32_t>((code - bases_[length]) >> (64 - length));
    if (symbol >= symbol_count_) return -1;
    if (literal <= lengths[symbol]) break;
    literal -= lengths[symbol] + 1;
    // Two shifts, so that a 64-bit code length needs no branch.
    code = (code << (length - 1)) << 1;
    spent += length;
    if (spent >= 32) {
      spent -= 32;
      // The new word goes right below the bits still unread: 30 bits spent and a code of 5 make
      // 35, so 3 remain and the word is shifted by 3.
      code |= refill() << spent;
    }
  }
  while (lengths[symbol] != 0) {
    const uint8_t* record = symbols_ + 3 * symbol;
    const uint32_t left = LeftOf(record);
    if (literal <= lengths[left]) {
      symbol = left;
    } else {
      // The left child covers lengths[left] + 1 values: with 3 on the left, value 4 is value 1 of
      // the right child.
      literal -= lengths[left] + 1;
      symbol = RightOf(record);
    }
  }
  return Leaf(symbol);
}

}  // namespace tamrik::syzygy
