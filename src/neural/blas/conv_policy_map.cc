/*
 * Fills the plane-by-square table once, during static initialization, by turning each plane and
 * from-square into a concrete move and looking up that move's policy slot. The plane number alone
 * decides the step and, from plane 64 on, the promotion piece. Combinations that leave the board
 * or that the policy table lacks keep -1.
 */
#include "neural/blas/conv_policy_map.h"

#include "chess/move.h"
#include "chess/policy_table.h"

namespace tamrik {
namespace {

struct Step {
  int file;
  int rank;
};

constexpr Step kQueenDirections[8] = {{0, 1},  {1, 1},   {1, 0},  {1, -1},
                                      {0, -1}, {-1, -1}, {-1, 0}, {-1, 1}};
constexpr Step kKnightSteps[8] = {{1, 2},   {2, 1},   {2, -1}, {1, -2},
                                  {-1, -2}, {-2, -1}, {-2, 1}, {-1, 2}};
// Indexed by (plane - 64) % 3. The knight has no plane here: the plain step to the last rank finds
// its slot.
constexpr PromotionPiece kUnderPromotions[3] = {PromotionPiece::kRook, PromotionPiece::kBishop,
                                                PromotionPiece::kQueen};

int16_t SlotOf(Move move) {
  const uint16_t slot = kPolicyIndexByKey[move.PolicyKey()];
  // Key 0 marks moves the table lacks, so a found slot must hold the move itself.
  return kPolicyMoveTable[slot] == move ? int16_t(slot) : int16_t(-1);
}

// The policy table builds before any code runs, so reading it here is safe.
std::array<int16_t, kConvPolicyPlanes * 64> BuildConvPolicyMap() {
  std::array<int16_t, kConvPolicyPlanes * 64> map;
  map.fill(-1);
  for (int plane = 0; plane < kConvPolicyPlanes; ++plane) {
    for (int from = 0; from < 64; ++from) {
      const int file = from % 8, rank = from / 8;
      Step step;
      PromotionPiece promotion = PromotionPiece::kNone;
      if (plane < 56) {
        const Step direction = kQueenDirections[plane / 7];
        const int distance = plane % 7 + 1;
        step = {direction.file * distance, direction.rank * distance};
      } else if (plane < 64) {
        step = kKnightSteps[plane - 56];
      } else {
        if (rank != 6) continue;
        // Plane 68 gives 4 / 3 - 1 = 0, straight ahead, and 4 % 3 = 1, the bishop.
        step = {(plane - 64) / 3 - 1, 1};
        promotion = kUnderPromotions[(plane - 64) % 3];
      }
      const int to_file = file + step.file, to_rank = rank + step.rank;
      // File and rank are checked separately, because a step past the h-file would otherwise wrap
      // onto the next rank.
      if (to_file < 0 || to_file > 7 || to_rank < 0 || to_rank > 7) continue;
      map[plane * 64 + from] = SlotOf(Move(Square(from), Square(to_rank * 8 + to_file), promotion));
    }
  }
  return map;
}

}  // namespace

const std::array<int16_t, kConvPolicyPlanes* 64> kConvPolicyMap = BuildConvPolicyMap();

}  // namespace tamrik
