/*
 * Pins the packed move down by literal values and exact error texts, then drives all 65536 move
 * values through printing, policy lookup, the king test and play on several positions. The last
 * test takes the move list back and forth between its in-place array and the heap, checking
 * contents after each change of storage.
 */
#include "chess/move.h"

#include <gtest/gtest.h>

#include "chess/board.h"
#include "chess/move_vector.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

TEST(Move, FromUciAndToUci) {
  struct Case {
    const char* text;
    bool black;
    uint16_t value;
    const char* printed;
  };
  // Expected values are from * 64 + to, plus the promotion code shifted by 12: e2e4 is 12 * 64 +
  // 28 = 796. The castling rows show that parsing keeps e1h1 (263) and e1g1 (262) apart.
  const Case cases[] = {
      {"e2e4", false, 796, "e2e4"},
      {"e7e5", true, 796, "e2e4"},  // an absolute black move lands in black's frame
      {"e1h1", false, 263, "e1h1"},
      {"e1g1", false, 262, "e1g1"},
      {"e1a1", false, 256, "e1a1"},
      {"e1c1", false, 258, "e1c1"},
      {"a7a8q", false, 0x1000 | 48 << 6 | 56, "a7a8q"},
      {"a7a8R", false, 0x2000 | 48 << 6 | 56, "a7a8r"},
      {"e7e8B", false, 0x3000 | 52 << 6 | 60, "e7e8b"},
      {"e7e8N", false, 0x4000 | 52 << 6 | 60, "e7e8n"},
      {"e7e8n", false, 0x4000 | 52 << 6 | 60, "e7e8n"},
      {"e2e1q", true, 0x1000 | 52 << 6 | 60, "e7e8q"},
      {"a1a1", false, 0, "a1a1"},
  };
  for (const Case& c : cases) {
    const Move move = Move::FromUci(c.text, c.black);
    EXPECT_EQ(move.value(), c.value) << c.text;
    EXPECT_EQ(move.ToUci(), c.printed) << c.text;
  }
  EXPECT_EQ(Move::FromUciLiteral("g1f3"), Move(6, 21));
  EXPECT_EQ(Move().ToUci(), "a1a1");
}

TEST(Move, BadTextsThrow) {
  // The last text is split in two literals because 2, e and 4 are hex digits and would extend the
  // escape before them.
  for (const char* text : {"", "e2e", "e7e8qq", "e7e8k", "e2e4 ", "e7e8x", "e2e4e2e4", "e2e9",
                           "i2e4", "E2E4", "e0e1", "e2 e4",
                           "\xe9"
                           "2e4"}) {
    try {
      Move::FromUci(text, false);
      ADD_FAILURE() << "no exception for '" << text << "'";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), "Bad move: " + std::string(text));
    }
  }
}

TEST(Move, FieldsAndFrames) {
  const Move move(12, 28, PromotionPiece::kKnight);
  EXPECT_EQ(move.from(), 12);
  EXPECT_EQ(move.to(), 28);
  EXPECT_EQ(move.promotion(), PromotionPiece::kKnight);
  // The flip mirrors both ranks and keeps files and promotion.
  const Move flipped = Move::FlipIf(move, true);
  // The flip toggles the three rank bits of each square, an XOR with 56: 12 becomes 52 and 28
  // becomes 36.
  EXPECT_EQ(flipped, Move(52, 36, PromotionPiece::kKnight));
  EXPECT_EQ(Move::FlipIf(flipped, true), move);
  EXPECT_EQ(Move::FlipIf(move, false), move);
  // Impossible promotion codes print as "Error!"; bit 15 never leaks into a square.
  EXPECT_EQ(Move(0x5000 | 796).ToUci(), "Error!");
  EXPECT_EQ(Move(0x7000 | 796).ToUci(), "Error!");
  EXPECT_EQ(Move(0x8000 | 796).ToUci(), "e2e4");
  EXPECT_EQ(Move(0x8000 | 796).from(), 12);
}

// Any 16-bit value, as a peer could send it, is safe wherever a move goes in. The sanitizer
// builds turn a stray shift or table index into a failure here.
TEST(Move, EveryValueIsSafeToPrintLookUpTestAndPlay) {
  const char* fens[] = {
      kInitialFen,
      "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
      "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
      "4k3/8/8/8/4r3/5n2/8/4K3 w - - 0 1",
  };
  for (const char* fen : fens) {
    Board board;
    board.ParseFen(fen);
    const CheckPinInfo info = board.ComputeCheckPinInfo();
    uint64_t sum = 0;
    for (uint32_t value = 0; value < 65536; ++value) {
      const Move move(static_cast<uint16_t>(value));
      sum += move.ToUci().size();
      for (int transform = 0; transform < 8; ++transform) {
        ASSERT_LT(move.PolicyIndex(transform), 1858);
      }
      sum += board.MoveKeepsKingSafe(move, info);
      // PlayMove changes the board, so each value gets a fresh copy and a nonsense board never
      // carries over to the next value.
      Board copy = board;
      sum += copy.PlayMove(move);
      copy.FlipSides();
      ASSERT_LT(copy.own_king, 64);
      sum += copy.EnumerateMoves().size();
    }
    EXPECT_GT(sum, 0u);
  }
}

TEST(MoveVector, KeepsMovesInPlaceAndGrowsBeyond) {
  MoveVector moves;
  EXPECT_TRUE(moves.empty());
  EXPECT_EQ(moves.capacity(), MoveVector::kInlineCapacity);
  // 600 pushes outgrow 256 and then 512, so the list grows once from the in-place array and once
  // from a heap block.
  for (uint16_t i = 0; i < 600; ++i) moves.push_back(Move(i));
  ASSERT_EQ(moves.size(), 600u);
  EXPECT_GE(moves.capacity(), 600u);
  for (uint16_t i = 0; i < 600; ++i) ASSERT_EQ(moves[i], Move(i));

  MoveVector copy = moves;
  EXPECT_EQ(copy, moves);
  MoveVector moved = std::move(copy);
  EXPECT_EQ(moved, moves);
  // A moved-from list is empty and back on its in-place array, so it can be filled again.
  EXPECT_TRUE(copy.empty());
  copy.push_back(Move(5));
  EXPECT_EQ(copy.size(), 1u);

  MoveVector small = {Move(1), Move(2), Move(3)};
  MoveVector target = moves;
  target = small;
  EXPECT_EQ(target, small);
  target = std::move(moves);
  EXPECT_EQ(target.size(), 600u);
  target.erase(target.begin() + 1, target.end());
  EXPECT_EQ(target, MoveVector{Move(0)});
  // The target holds a heap block here while the source is in place, so the block must be dropped
  // and the moves copied.
  target = std::move(small);
  EXPECT_EQ(target, (MoveVector{Move(1), Move(2), Move(3)}));
  target.pop_back();
  EXPECT_EQ(target.back(), Move(2));
  // Slot 2 still holds Move(3) after pop_back; resize has to overwrite it with an empty move.
  target.resize(4);
  EXPECT_EQ(target, (MoveVector{Move(1), Move(2), Move(0), Move(0)}));
}

}  // namespace
}  // namespace tamrik
