// The training-data record of one self-play move, and its fixed little-endian byte layout.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "chess/policy_table.h"
#include "chess/position.h"

namespace tamrik {

class TrainingRecordWriter;

inline constexpr size_t kTrainingRecordSize = 8308;
inline constexpr uint32_t kTrainingRecordVersion = 5;
// Input planes 0..103, the eight history steps; the auxiliary planes are not stored.
inline constexpr int kTrainingRecordPlanes = 104;

// "Side to move" is the side that searched the record's position. The layout in memory matches
// the file's field order and offsets; the bytes on disk are written field by field.
struct TrainingRecord {
  uint32_t version = kTrainingRecordVersion;
  uint32_t input_format = 0;
  // Share of the root's visits per policy slot; -1 for slots that are no legal move.
  std::array<float, kPolicySlots> policy{};
  // Square masks of the encoder's planes, with the bits of every byte reversed.
  std::array<uint64_t, kTrainingRecordPlanes> planes{};
  // Format 1: 1 for a right; formats 2 and 3: the castling rook's file as a one-bit mask.
  uint8_t castle_own_queenside = 0;
  uint8_t castle_own_kingside = 0;
  uint8_t castle_enemy_queenside = 0;
  uint8_t castle_enemy_kingside = 0;
  // Formats 1 and 2: 1 when black is to move; format 3: the en-passant file mask.
  uint8_t mover_or_en_passant = 0;
  uint8_t plies_since_reset = 0;
  // Format 3: the encoder's board transform, | 0x80 when black is to move; else 0.
  uint8_t transform_flags = 0;
  // 1 won, -1 lost, 0 drawn, from the side to move; 0 until the game has ended.
  int8_t result = 0;
  float root_value = 0;
  float best_value = 0;
  float root_draw = 0;
  float best_draw = 0;
  float root_moves_left = 0;
  float best_moves_left = 0;
  // Plies from this record to the end of the game; 0 until the game has ended.
  float plies_remaining = 0;
};

static_assert(offsetof(TrainingRecord, policy) == 8);
static_assert(offsetof(TrainingRecord, planes) == 7440);
static_assert(offsetof(TrainingRecord, castle_own_queenside) == 8272);
static_assert(offsetof(TrainingRecord, result) == 8279);
static_assert(offsetof(TrainingRecord, root_value) == 8280);
static_assert(offsetof(TrainingRecord, plies_remaining) + sizeof(float) == kTrainingRecordSize);

using TrainingRecordBytes = std::array<uint8_t, kTrainingRecordSize>;

// The record as it is stored: every field at its offset, little-endian, floats as IEEE-754
// single precision, the same bytes from every build.
TrainingRecordBytes SerializeTrainingRecord(const TrainingRecord& record);

// Completes copies of a finished game's records with the result and the plies still to come,
// and writes them in order; the records themselves stay as they are.
void SaveTrainingRecords(std::span<const TrainingRecord> records, GameOutcome outcome,
                         TrainingRecordWriter& writer);

}  // namespace tamrik
