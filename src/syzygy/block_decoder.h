// The compressed value store of one table section: sparse index, blocks and the pair code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tamrik::syzygy {

// Reads little-endian fields of a mapped file with every access inside its bounds.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  size_t position() const { return position_; }
  size_t size() const { return size_; }
  const uint8_t* data() const { return data_; }
  bool Has(size_t count) const { return count <= size_ && position_ <= size_ - count; }
  bool Seek(size_t position) {
    if (position > size_) return false;
    position_ = position;
    return true;
  }
  bool Skip(size_t count) { return Has(count) && Seek(position_ + count); }
  bool AlignTo(size_t alignment) {
    const size_t rest = position_ % alignment;
    return rest == 0 || Skip(alignment - rest);
  }
  bool U8(uint8_t& value) {
    if (!Has(1)) return false;
    value = data_[position_++];
    return true;
  }
  bool U16(uint16_t& value) {
    if (!Has(2)) return false;
    value = static_cast<uint16_t>(data_[position_] | data_[position_ + 1] << 8);
    position_ += 2;
    return true;
  }
  bool U32(uint32_t& value) {
    if (!Has(4)) return false;
    value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | data_[position_ + i];
    position_ += 4;
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

class BlockDecoder {
 public:
  // Reads the decoder header at the reader's position (left after it) for a section of
  // `positions` positions; `wdl` tells the kind of a single-value table. The sizes of the three
  // data areas (sparse index, block lengths, blocks) go to `area_sizes`. False on a header
  // that cannot be right.
  bool SetUp(ByteReader& reader, uint64_t positions, bool wdl, std::array<uint64_t, 3>& area_sizes);
  // Points the decoder at its areas; each must lie within [file, file + file_size).
  void SetAreas(const uint8_t* sparse_index, const uint8_t* block_lengths, const uint8_t* blocks,
                const uint8_t* file_end);

  // The 3-byte leaf value of an index: its first byte is a WDL value, its first 12 bits a DTZ
  // value. -1 when the stored data contradict themselves.
  int DecodeValue(uint64_t index) const;

  // The flags byte that leads the header (DTZ tables keep theirs per section).
  uint8_t flags() const { return flags_; }
  bool single_value() const { return index_bits_ == 0; }

 private:
  int Leaf(uint32_t symbol) const;

  // What every decode reads comes first, to share as few cache lines as possible.
  const uint8_t* sparse_index_ = nullptr;
  const uint8_t* block_lengths_ = nullptr;
  const uint8_t* blocks_ = nullptr;
  const uint8_t* file_end_ = nullptr;
  const uint8_t* symbols_ = nullptr;
  // Each symbol stands for this many values minus one.
  std::vector<uint8_t> symbol_lengths_;
  uint64_t sparse_entries_ = 0;
  uint32_t block_count_ = 0;
  uint32_t real_blocks_ = 0;
  uint32_t symbol_count_ = 0;
  uint8_t flags_ = 0;
  // 0 for a single-value table, whose value is constant_.
  uint8_t index_bits_ = 0;
  uint8_t block_size_log2_ = 0;
  uint8_t constant_ = 0;
  uint8_t min_length_ = 0;
  uint8_t max_length_ = 0;
  // By code length: its first symbol, and its smallest code left-aligned in 64 bits.
  std::array<uint16_t, 65> offsets_{};
  std::array<uint64_t, 65> bases_{};
  // By the top byte of a code: the length the search for its length starts at.
  std::array<uint8_t, 256> shortest_length_{};
};

}  // namespace tamrik::syzygy
