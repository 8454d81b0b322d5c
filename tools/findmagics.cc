// Searches fixed-shift magic multipliers for the rook and bishop tables and prints them as the
// source of src/chess/magics.cc. Deterministic: the same seed gives the same numbers.
//
//   findmagics [--seed N] > src/chess/magics.cc

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "chess/bitboard.h"

namespace tamrik {
namespace {

// A ray walk of its own, independent of the program's table filler.
SquareSet SlowAttacks(Square square, SquareSet occupancy, std::span<const Direction> directions) {
  SquareSet attacks = 0;
  for (const Direction& d : directions) {
    int file = FileOf(square) + d.file_step;
    int rank = RankOf(square) + d.rank_step;
    for (; internal::OnBoard(file, rank); file += d.file_step, rank += d.rank_step) {
      attacks |= SquareBit(MakeSquare(file, rank));
      if (Contains(occupancy, MakeSquare(file, rank))) break;
    }
  }
  return attacks;
}

uint64_t FindMagic(Square square, std::span<const Direction> directions, std::mt19937_64& rng) {
  const SquareSet mask = RelevantMask(square, directions);
  const int bits = CountSquares(mask);
  const int shift = 64 - bits;
  std::vector<SquareSet> occupancies;
  std::vector<SquareSet> attacks;
  // Every subset of the mask (carry-rippler enumeration).
  SquareSet subset = 0;
  do {
    occupancies.push_back(subset);
    attacks.push_back(SlowAttacks(square, subset, directions));
    subset = (subset - mask) & mask;
  } while (subset != 0);

  std::vector<SquareSet> slots(size_t{1} << bits);
  std::vector<uint32_t> stamp(slots.size(), 0);
  for (uint32_t attempt = 1;; ++attempt) {
    // Sparse candidates collide far less often.
    const uint64_t magic = rng() & rng() & rng();
    if (CountSquares((mask * magic) & 0xFF00000000000000ULL) < 6) continue;
    bool ok = true;
    for (size_t i = 0; i < occupancies.size() && ok; ++i) {
      const size_t index = (occupancies[i] * magic) >> shift;
      if (stamp[index] != attempt) {
        stamp[index] = attempt;
        slots[index] = attacks[i];
      } else if (slots[index] != attacks[i]) {
        ok = false;
      }
    }
    if (ok) return magic;
  }
}

void PrintTable(const char* name, std::span<const Direction> directions, std::mt19937_64& rng) {
  std::printf("const std::array<uint64_t, 64> %s = {\n", name);
  for (int s = 0; s < 64; s += 2) {
    // Two statements, so the draws happen in square order.
    const uint64_t a = FindMagic(static_cast<Square>(s), directions, rng);
    const uint64_t b = FindMagic(static_cast<Square>(s + 1), directions, rng);
    std::printf("    0x%016llXULL, 0x%016llXULL,\n", static_cast<unsigned long long>(a),
                static_cast<unsigned long long>(b));
  }
  std::printf("};\n");
}

}  // namespace
}  // namespace tamrik

int main(int argc, char** argv) {
  uint64_t seed = 20240601;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
      seed = std::stoull(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: findmagics [--seed N]\n");
      return 2;
    }
  }
  std::mt19937_64 rng(seed);
  std::printf(
      "// The slider multipliers, found by tools/findmagics --seed %llu.\n"
      "#include \"chess/bitboard.h\"\n\nnamespace tamrik {\n\n",
      static_cast<unsigned long long>(seed));
  tamrik::PrintTable("kRookMagics", tamrik::kRookDirections, rng);
  std::printf("\n");
  tamrik::PrintTable("kBishopMagics", tamrik::kBishopDirections, rng);
  std::printf("\n}  // namespace tamrik\n");
  return 0;
}
