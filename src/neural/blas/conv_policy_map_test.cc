#include "neural/blas/conv_policy_map.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "chess/move.h"
#include "chess/policy_table.h"

namespace tamrik {
namespace {

std::string SquareName(int file, int rank) {
  return std::string(1, char('a' + file)) + char('1' + rank);
}

// The slot of a move given as UCI text, found by a plain search of the move table.
int SlotOfText(const std::string& text) {
  const Move move = Move::FromUciLiteral(text);
  for (int slot = 0; slot < kPolicySlots; ++slot) {
    if (kPolicyMoveTable[slot] == move) return slot;
  }
  return -1;
}

TEST(ConvPolicyMap, HoldsEverySlotOnceAndTheRestIsEmpty) {
  std::set<int> slots;
  int empty = 0;
  for (int16_t entry : kConvPolicyMap) {
    if (entry < 0) {
      ++empty;
      continue;
    }
    EXPECT_TRUE(slots.insert(entry).second) << "slot " << entry << " twice";
  }
  EXPECT_EQ(slots.size(), 1858u);
  EXPECT_EQ(empty, 4672 - 1858);
}

// Rebuilt from the geometry as move texts, so that a wrong direction order, a swapped knight
// step or a misplaced promotion shows up as a different slot.
TEST(ConvPolicyMap, EveryEntryIsTheMoveItsPlaneDescribes) {
  const int queen[8][2] = {{0, 1}, {1, 1}, {1, 0}, {1, -1}, {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}};
  const int knight[8][2] = {{1, 2}, {2, 1}, {2, -1}, {1, -2}, {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
  const char promotion[3] = {'r', 'b', 'q'};
  for (int plane = 0; plane < 73; ++plane) {
    for (int from = 0; from < 64; ++from) {
      const int file = from % 8, rank = from / 8;
      int df, dr;
      std::string suffix;
      if (plane < 56) {
        df = queen[plane / 7][0] * (plane % 7 + 1);
        dr = queen[plane / 7][1] * (plane % 7 + 1);
      } else if (plane < 64) {
        df = knight[plane - 56][0];
        dr = knight[plane - 56][1];
      } else {
        df = (plane - 64) / 3 - 1;
        dr = 1;
        suffix = promotion[(plane - 64) % 3];
      }
      const bool on_board = file + df >= 0 && file + df < 8 && rank + dr >= 0 && rank + dr < 8 &&
                            (plane < 64 || rank == 6);
      const int expected =
          on_board ? SlotOfText(SquareName(file, rank) + SquareName(file + df, rank + dr) + suffix)
                   : -1;
      ASSERT_EQ(kConvPolicyMap[plane * 64 + from], expected)
          << "plane " << plane << " from " << from;
    }
  }
}

TEST(ConvPolicyMap, PinnedEntries) {
  struct Case {
    int plane;
    const char* from;
    const char* move;
  };
  const Case cases[] = {
      {0, "e2", "e2e3"},   {7 * 2 + 6, "a1", "a1h1"}, {56, "g1", "h3"},
      {63, "b1", "a3"},    {64, "b7", "b7a8r"},       {68, "e7", "e7e8b"},
      {72, "g7", "g7h8q"}, {0, "e7", "e7e8"},  // the plain step to rank 8 shares the knight
                                               // promotion's slot
  };
  for (const Case& c : cases) {
    const int from = (c.from[0] - 'a') + 8 * (c.from[1] - '1');
    const std::string move =
        std::string(c.move).size() == 2 ? c.from + std::string(c.move) : c.move;
    EXPECT_EQ(kConvPolicyMap[c.plane * 64 + from], SlotOfText(move)) << c.move;
    EXPECT_GE(kConvPolicyMap[c.plane * 64 + from], 0) << c.move;
  }
  EXPECT_EQ(kConvPolicyMap[64 * 64 + 8], -1);  // promotion plane from rank 2
  EXPECT_EQ(kConvPolicyMap[0 * 64 + 60], -1);  // north from rank 8
  EXPECT_EQ(kConvPolicyMap[0 * 64 + 52], Move::FromUciLiteral("e7e8n").PolicyIndex(0));
}

}  // namespace
}  // namespace tamrik
