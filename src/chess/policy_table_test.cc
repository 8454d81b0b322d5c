/*
 * Guards the slot order of the policy table and its inverse. Hashes over all moves detect any
 * change, and the worked slots help to find where it is. The remaining tests check that looking up
 * a table move returns its slot, and that the eight board transforms map plain moves onto plain
 * moves. The hash helper is tested on its own first, so a wrong fingerprint points to the table.
 */
#include "chess/policy_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

namespace tamrik {
namespace {

// A plain SHA-256, enough to fingerprint the table.
std::string Sha256(const std::vector<uint8_t>& input) {
  static constexpr uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::vector<uint8_t> data = input;
  // Taken from the unpadded input, because the hash needs the length of the message itself.
  const uint64_t bits = uint64_t{input.size()} * 8;
  // The marker byte and zeros fill up to 56 bytes modulo 64, leaving eight for the length. For
  // \"abc\" that is 3 + 1 + 52 + 8 = 64, a single block.
  data.push_back(0x80);
  while (data.size() % 64 != 56) data.push_back(0);
  // The length goes in with its highest byte first.
  for (int i = 7; i >= 0; --i) data.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  // The count must be from 1 to 31, as a shift by 32 bits is undefined; the fixed counts below all
  // are.
  const auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t block = 0; block < data.size(); block += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // Widened before the shift: as a plain int, a byte of 0x80 or more shifted by 24 would reach
      // the sign bit.
      w[i] = uint32_t{data[block + 4 * i]} << 24 | uint32_t{data[block + 4 * i + 1]} << 16 |
             uint32_t{data[block + 4 * i + 2]} << 8 | data[block + 4 * i + 3];
    }
    // Stretches the 16 message words to 64, one for each round. The unsigned sums wrap at 32 bits,
    // as the hash requires.
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 =
          hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The variables move up from the last to the first, so each one is read before it is
      // overwritten; e in particular needs the old d.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    const uint32_t add[8] = {a, b, c, d, e, f, g, hh};
    // Adding to the earlier state, rather than replacing it, chains each block to those before it.
    for (int i = 0; i < 8; ++i) h[i] += add[i];
  }
  std::string hex;
  for (const uint32_t word : h) {
    char text[9];
    // The padding to eight digits keeps leading zeros, so the result has 64 digits whatever the
    // words are.
    std::snprintf(text, sizeof(text), "%08x", word);
    hex += text;
  }
  return hex;
}

TEST(PolicyTable, Sha256OfKnownText) {
  const std::string abc = "abc";
  EXPECT_EQ(Sha256({abc.begin(), abc.end()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The network's output order: a slot in the wrong place gives no error anywhere else.
TEST(PolicyTable, WholeTableFingerprints) {
  std::vector<uint8_t> values;
  std::string texts;
  uint64_t sum = 0;
  for (int slot = 0; slot < kPolicySlots; ++slot) {
    const uint16_t value = kPolicyMoveTable[slot].value();
    // Low byte first by explicit shifts, so the fingerprint does not depend on the machine's byte
    // order.
    values.push_back(static_cast<uint8_t>(value));
    values.push_back(static_cast<uint8_t>(value >> 8));
    // The sum ignores order: if it holds while the hashes fail, moves that merely changed places
    // are a likely cause.
    sum += value;
    // Newlines stand between the moves with none at the end; the expected hash depends on that.
    if (slot) texts += "\n";
    texts += kPolicyMoveTable[slot].ToUci();
  }
  EXPECT_EQ(sum, 4431255u);
  EXPECT_EQ(Sha256(values), "2562093a643b063f92b3162459ecd6c035de791dc5f9b76696bfffd4811574d8");
  EXPECT_EQ(Sha256({texts.begin(), texts.end()}),
            "4a901f49851725496e39e34648dd58f240950fa6b72a0bbf6b2816b9af767cc7");
}

TEST(PolicyTable, WorkedSlots) {
  // From a1 there are 21 queen-line and 2 knight targets, so a1h8 ends that run at slot 22 and
  // b1a1 starts the next at 23. Among the promotions, file a takes 6 slots and files b and c 9
  // each, so d7c8q is 1816 and d7d8q is 1819.
  const std::pair<const char*, int> cases[] = {
      {"a1b1", 0},
      {"a1h8", 22},
      {"b1a1", 23},
      {"b1c3", 36},
      {"e1a1", 97},
      {"e1c1", 99},
      {"e1g1", 102},
      {"e1h1", 103},
      {"e1e2", 106},
      {"g1f3", 159},
      {"h1h2", 180},
      {"a2a3", 204},
      {"d2d4", 293},
      {"e2e4", 322},
      {"a7a8", 1401},
      {"e7e5", 1498},
      {"g8f6", 1755},
      {"h8g8", 1791},
      {"a7a8q", 1792},
      {"a7a8r", 1793},
      {"a7a8b", 1794},
      {"a7b8q", 1795},
      {"d7d8q", 1819},
      {"d7d8r", 1820},
      {"d7d8b", 1821},
      {"e7e8q", 1828},
      {"h7g8q", 1852},
      {"h7h8q", 1855},
      {"h7h8b", 1857},
      // Knight promotions share the slot of the plain pawn move.
      {"a7a8n", 1401},
      {"a7b8n", 1402},
      {"h7g8n", 1596},
      {"e7e8n", 1515},
  };
  for (const auto& [text, slot] : cases) {
    EXPECT_EQ(Move::FromUciLiteral(text).PolicyIndex(0), slot) << text;
  }
  // The first slot of some from-squares.
  const std::pair<const char*, int> firsts[] = {
      {"a1", 0},   {"b1", 23},   {"e1", 97},   {"g1", 147},  {"a2", 194},
      {"e2", 303}, {"a7", 1380}, {"h7", 1574}, {"a8", 1598}, {"h8", 1769}};
  for (const auto& [square, slot] : firsts) {
    const Square from = ParseSquare(square, false);
    EXPECT_EQ(kPolicyMoveTable[slot].from(), from) << square;
    // The table is sorted by from-square, so a different square just before shows that the run
    // starts here. Slot 0 has nothing before it.
    if (slot > 0) {
      EXPECT_NE(kPolicyMoveTable[slot - 1].from(), from) << square;
    }
  }
  // A black move is looked up in black's own frame; a move no slot holds maps to 0.
  EXPECT_EQ(Move::FromUci("e7e5", true).PolicyIndex(0), 322);
  EXPECT_EQ(Move().PolicyIndex(0), 0);
  // Two files and three ranks are neither a queen line nor a knight's step.
  EXPECT_EQ(Move::FromUciLiteral("a1c4").PolicyIndex(0), 0);
}

TEST(PolicyTable, InverseCoversExactlyTheTable) {
  int keys = 0;
  for (uint32_t key = 0; key < 16384; ++key) keys += kPolicyIndexByKey[key] != 0;
  EXPECT_EQ(keys, kPolicySlots - 1);  // every slot but slot 0 leaves a non-zero entry
  for (int slot = 0; slot < kPolicySlots; ++slot) {
    const Move move = kPolicyMoveTable[slot];
    // Holds for all slots only if no two moves in the table share a key, since the later one would
    // overwrite the earlier.
    ASSERT_EQ(move.PolicyIndex(0), slot) << move.ToUci();
    // Ranks count from 0, so these are the moves from rank 7 to rank 8. The loop includes moves no
    // pawn can make, such as a7h8's neighbour a7c8, because the look-up uses the key alone.
    if (move.promotion() == PromotionPiece::kNone && RankOf(move.from()) == 6 &&
        RankOf(move.to()) == 7) {
      EXPECT_EQ(Move(move.from(), move.to(), PromotionPiece::kKnight).PolicyIndex(0), slot);
    }
  }
}

TEST(PolicyTable, Transforms) {
  const Move e2e4 = Move::FromUciLiteral("e2e4");
  // Transform 1 mirrors the files, so e2e4 becomes d2d4 in slot 293; transform 2 mirrors the
  // ranks, giving e7e5 in slot 1498.
  const int expected[8] = {322, 293, 1498, 1469, 856, 1102, 689, 935};
  for (int transform = 0; transform < 8; ++transform) {
    EXPECT_EQ(e2e4.PolicyIndex(transform), expected[transform]) << transform;
  }
  // Transform 4 reflects the board in the a8-h1 diagonal: its ends stay in place, while a1 goes to
  // h8 and b1 to h7.
  EXPECT_EQ(TransformSquare(ParseSquare("a1", false), 4), ParseSquare("h8", false));
  EXPECT_EQ(TransformSquare(ParseSquare("h1", false), 4), ParseSquare("h1", false));
  EXPECT_EQ(TransformSquare(ParseSquare("a8", false), 4), ParseSquare("a8", false));
  EXPECT_EQ(TransformSquare(ParseSquare("b1", false), 4), ParseSquare("h7", false));
  // Promotions keep their piece under the file mirror.
  EXPECT_EQ(Move::FromUciLiteral("a7a8q").PolicyIndex(1), 1855);

  // Each transform is a bijection on the 1792 plain slots, and each slot's image holds the
  // transformed move itself.
  for (int transform = 0; transform < 8; ++transform) {
    std::set<int> images;
    for (int slot = 0; slot < 1792; ++slot) {
      const Move move = kPolicyMoveTable[slot];
      const int image = move.PolicyIndex(transform);
      // Comparing the moves also catches a failed look-up, whose slot 0 would hold a1b1 instead of
      // the transformed move.
      ASSERT_EQ(kPolicyMoveTable[image], Move(TransformSquare(move.from(), transform),
                                              TransformSquare(move.to(), transform)))
          << move.ToUci() << " " << transform;
      images.insert(image);
    }
    // 1792 different slots, none above 1791, must be exactly the slots 0 to 1791.
    EXPECT_EQ(images.size(), 1792u) << transform;
    EXPECT_EQ(*images.rbegin(), 1791) << transform;
  }
}

}  // namespace
}  // namespace tamrik
