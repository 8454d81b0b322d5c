#include "neural/blas/conv_policy_map.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "chess/move.h"
#include "chess/policy_table.h"
#include "neural/blas/network_reference_testing.h"

namespace tamrik {
namespace {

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

// Rebuilt from the geometry as move texts (the reference pass's own map), so that a wrong
// direction order, a swapped knight step or a misplaced promotion shows up as a different slot.
TEST(ConvPolicyMap, EveryEntryIsTheMoveItsPlaneDescribes) {
  const std::vector<int> expected = testing::RefConvPolicySlots();
  for (int plane = 0; plane < 73; ++plane) {
    for (int from = 0; from < 64; ++from) {
      ASSERT_EQ(kConvPolicyMap[plane * 64 + from], expected[plane * 64 + from])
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
