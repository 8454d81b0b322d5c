/*
 * Turns training records into their stored bytes and completes a finished game's records on their
 * way to the writer. SaveTrainingRecords puts the result and the remaining plies into copies and
 * passes each to WriteRecord, which calls SerializeTrainingRecord for the bytes. The order of the
 * Put calls is the file layout, so it has to follow the field order of the struct.
 */
#include "selfplay/training_record.h"

#include <bit>
#include <cassert>
#include <type_traits>

#include "selfplay/training_writer.h"

namespace tamrik {
namespace {

// Writes the fields one after another, each little-endian, whatever the build's byte order.
class LittleEndianWriter {
 public:
  explicit LittleEndianWriter(TrainingRecordBytes& bytes) : bytes_(bytes) {}

  // Takes the unsigned type of the value's own size, so a float goes out as its bit pattern and a
  // result of -1 as 0xFF. A two-byte type would fall to uint8_t and stop at the static_assert.
  template <typename T>
  void Put(T value) {
    using Bits = std::conditional_t<sizeof(T) == 8, uint64_t,
                                    std::conditional_t<sizeof(T) == 4, uint32_t, uint8_t>>;
    static_assert(sizeof(T) == sizeof(Bits));
    const Bits bits = std::bit_cast<Bits>(value);
    for (size_t i = 0; i < sizeof(Bits); ++i) {
      bytes_[offset_++] = static_cast<uint8_t>(bits >> (8 * i));
    }
  }

  size_t offset() const { return offset_; }

 private:
  TrainingRecordBytes& bytes_;
  size_t offset_ = 0;
};

// In format 3 the shared byte is an en-passant mask, so a 0x04 there says nothing about the side;
// bit 0x80 of the flags does.
bool BlackToMove(const TrainingRecord& record) {
  return record.input_format == 3 ? (record.transform_flags & 0x80) != 0
                                  : record.mover_or_en_passant != 0;
}

}  // namespace

TrainingRecordBytes SerializeTrainingRecord(const TrainingRecord& record) {
  TrainingRecordBytes bytes;
  LittleEndianWriter out(bytes);
  out.Put(record.version);
  out.Put(record.input_format);
  for (const float value : record.policy) out.Put(value);
  for (const uint64_t plane : record.planes) out.Put(plane);
  out.Put(record.castle_own_queenside);
  out.Put(record.castle_own_kingside);
  out.Put(record.castle_enemy_queenside);
  out.Put(record.castle_enemy_kingside);
  out.Put(record.mover_or_en_passant);
  out.Put(record.plies_since_reset);
  out.Put(record.transform_flags);
  out.Put(record.result);
  out.Put(record.root_value);
  out.Put(record.best_value);
  out.Put(record.root_draw);
  out.Put(record.best_draw);
  out.Put(record.root_moves_left);
  out.Put(record.best_moves_left);
  out.Put(record.plies_remaining);
  // 8 + 1858 * 4 + 104 * 8 + 8 + 7 * 4 = 8308.
  assert(out.offset() == kTrainingRecordSize);
  return bytes;
}

void SaveTrainingRecords(std::span<const TrainingRecord> records, GameOutcome outcome,
                         TrainingRecordWriter& writer) {
  // The call of back() below needs at least one record.
  if (records.empty()) return;
  // The last record's own estimate of the moves left, counted back to the first record.
  float plies = static_cast<float>(records.size()) + records.back().best_moves_left - 1.0f;
  for (const TrainingRecord& kept : records) {
    TrainingRecord record = kept;
    const bool black = BlackToMove(record);
    switch (outcome) {
      case GameOutcome::kWhiteWon:
        record.result = black ? -1 : 1;
        break;
      case GameOutcome::kBlackWon:
        record.result = black ? 1 : -1;
        break;
      default:
        record.result = 0;
    }
    record.plies_remaining = plies;
    // Three records with a last estimate of 2.5 get 4.5, 3.5 and 2.5.
    plies -= 1.0f;
    writer.WriteRecord(record);
  }
}

}  // namespace tamrik
