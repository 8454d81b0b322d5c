/*
 * Gathers one search into a training record: input planes from the history, visit shares from the
 * root's edges, and side, castling and evaluation data from the last position and the head. The
 * encoder runs first, because the board transform it reports decides the policy slots, the
 * en-passant mask and the flags byte. Result and remaining plies stay 0 here; SaveTrainingRecords
 * fills them in.
 */
#include "selfplay/training_record_builder.h"

#include "utils/exception.h"

namespace tamrik {
namespace {

// The byte with its bits in reverse order: file a <-> file h.
uint8_t MirrorByte(uint8_t byte) {
  return static_cast<uint8_t>(MirrorFiles(static_cast<SquareSet>(byte)));
}

// Format 1 marks a right with 1; the later formats name the castling rook's file.
uint8_t CastlingByte(bool right, int rook_file, int input_format) {
  // A missing right is 0 in each format, so a file mask, which has one bit set, cannot be confused
  // with it.
  if (!right) return 0;
  return input_format == 1 ? 1 : static_cast<uint8_t>(1u << rook_file);
}

}  // namespace

TrainingRecord BuildTrainingRecord(const Node& head, const GameHistory& history,
                                   HistorySynthesis fill, int input_format, float best_value,
                                   float best_draw, float best_moves_left) {
  TrainingRecord record;
  record.input_format = static_cast<uint32_t>(input_format);

  BoardTransform transform = kNoTransform;
  const BitPlanes planes = EncodeHistory(input_format, history.Positions(), fill, &transform);
  for (int i = 0; i < kTrainingRecordPlanes; ++i) record.planes[i] = MirrorFiles(planes[i].mask);

  // The root's own first visit went to no child.
  const uint32_t total = head.n > 0 ? head.n - 1 : 0;
  // With a single edge the policy is known without visits: that move gets 1 below, and nothing is
  // divided by 0.
  if (total == 0 && head.num_edges != 1) throw Exception("Search generated invalid data!");
  record.policy.fill(-1.0f);
  for (ConstEdgeCursor cursor(&head); !cursor.AtEnd(); cursor.Next()) {
    // An edge without a node counts as 0 visits, so a legal move gets share 0 and not the -1 of an
    // illegal one.
    const uint32_t visits = cursor.node() ? cursor.node()->n : 0;
    const float share = total == 0 ? 1.0f : static_cast<float>(visits) / static_cast<float>(total);
    record.policy[cursor.edge()->move.PolicyIndex(static_cast<int>(transform))] = share;
  }

  const Position& position = history.Last();
  const Board& board = position.mover;
  const int queenside_file = board.QueensideRookFile();
  const int kingside_file = board.KingsideRookFile();
  // Bits 1 and 2 are the mover's kingside and queenside rights, 4 and 8 the opponent's; both sides
  // share the two rook files.
  record.castle_own_queenside = CastlingByte(board.castle_rights & 2, queenside_file, input_format);
  record.castle_own_kingside = CastlingByte(board.castle_rights & 1, kingside_file, input_format);
  record.castle_enemy_queenside =
      CastlingByte(board.castle_rights & 8, queenside_file, input_format);
  record.castle_enemy_kingside = CastlingByte(board.castle_rights & 4, kingside_file, input_format);
  if (input_format == 3) {
    // Marks outside the pawn ranks are shifted from the top rank into one byte; file c gives 0x04,
    // or 0x20 when mirrored.
    const auto en_passant = static_cast<uint8_t>((board.pawn_marks & ~kPawnRanks) >> 56);
    record.mover_or_en_passant =
        (transform & kMirrorFilesFlag) ? MirrorByte(en_passant) : en_passant;
    record.transform_flags = static_cast<uint8_t>((board.black_to_move ? 0x80 : 0) | transform);
  } else {
    record.mover_or_en_passant = board.black_to_move ? 1 : 0;
  }
  // Only the low eight bits are kept: 300 becomes 44.
  record.plies_since_reset = static_cast<uint8_t>(position.plies_since_reset & 0xFF);
  record.result = 0;

  // The head's value has the opposite sign to the stored one; best_value is stored as passed.
  record.root_value = -head.wl;
  record.best_value = best_value;
  record.root_draw = head.d;
  record.best_draw = best_draw;
  record.root_moves_left = head.m;
  record.best_moves_left = best_moves_left;
  record.plies_remaining = 0.0f;
  return record;
}

}  // namespace tamrik
