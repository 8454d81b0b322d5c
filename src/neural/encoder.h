// The network's input: a game history encoded as 112 planes of 64 squares.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "chess/bitboard.h"
#include "chess/board.h"
#include "chess/position.h"

namespace tamrik {

constexpr int kInputPlanes = 112;
// History steps of 13 planes each; the planes from 104 on describe the current position only.
constexpr int kHistorySteps = 8;
constexpr int kPlanesPerStep = 13;
constexpr int kAuxiliaryPlaneBase = kHistorySteps * kPlanesPerStep;

// A set bit stands for `value` on that square, a clear bit for 0.
struct BitPlane {
  SquareSet mask = 0;
  float value = 1.0f;
};

// A value, not a heap block: every position the search sends to the network is encoded into
// one, and an allocation per position costs more than the encoding.
using BitPlanes = std::array<BitPlane, kInputPlanes>;

// How missing history (fewer than eight positions) is filled with copies of the oldest one.
enum class HistorySynthesis : uint8_t { kNever = 0, kFenOnly = 1, kAlways = 2 };

// Flag bits, applied in this order: files mirrored, ranks mirrored, reflection about a8-h1.
using BoardTransform = unsigned;
constexpr BoardTransform kNoTransform = 0;
constexpr BoardTransform kMirrorFilesFlag = 1;
constexpr BoardTransform kMirrorRanksFlag = 2;
constexpr BoardTransform kFlipAntiDiagonalFlag = 4;

BitPlanes MakeEmptyPlanes();

// `history` holds the positions oldest first and is not empty. Input format 1 is classical,
// 2 has castling-rook planes, 3 canonical planes; any other throws. The transform chosen (0
// unless format 3) goes to `transform` when given.
BitPlanes EncodeHistory(int input_format, std::span<const Position> history, HistorySynthesis fill,
                        BoardTransform* transform = nullptr);

BoardTransform PickCanonicalTransform(const Board& board);
// Compares the set, after the mirrors of `transform`, with its reflection: -1 when the set is
// smaller, 1 when the reflection is, 0 when they are equal.
int CompareWithFlipped(SquareSet set, BoardTransform transform);

// File a <-> h.
constexpr SquareSet MirrorFiles(SquareSet set) {
  set = ((set >> 1) & 0x5555555555555555ULL) | ((set & 0x5555555555555555ULL) << 1);
  set = ((set >> 2) & 0x3333333333333333ULL) | ((set & 0x3333333333333333ULL) << 2);
  return ((set >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((set & 0x0F0F0F0F0F0F0F0FULL) << 4);
}

// Rank 1 <-> 8.
constexpr SquareSet MirrorRanks(SquareSet set) { return __builtin_bswap64(set); }

// (file f, rank r) -> (file 7 - r, rank 7 - f): a1 <-> h8, while h1 and a8 stay.
constexpr SquareSet FlipAntiDiagonal(SquareSet set) {
  constexpr struct {
    int shift;
    SquareSet moved;
    SquareSet kept;
  } kSteps[] = {{9, 0x0055005500550055ULL, 0x55AA55AA55AA55AAULL},
                {18, 0x0000333300003333ULL, 0x3333CCCC3333CCCCULL},
                {36, 0x000000000F0F0F0FULL, 0x0F0F0F0FF0F0F0F0ULL}};
  for (const auto& step : kSteps) {
    set =
        ((set & step.moved) << step.shift) | ((set >> step.shift) & step.moved) | (set & step.kept);
  }
  return set;
}

constexpr SquareSet ApplyTransform(SquareSet set, BoardTransform transform) {
  if (transform & kMirrorFilesFlag) set = MirrorFiles(set);
  if (transform & kMirrorRanksFlag) set = MirrorRanks(set);
  if (transform & kFlipAntiDiagonalFlag) set = FlipAntiDiagonal(set);
  return set;
}

}  // namespace tamrik
