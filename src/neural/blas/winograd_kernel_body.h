// The body of the Winograd transform kernels, compiled once per instruction-set variant.
//
// Only the variant files include this. Everything here has internal linkage and uses no
// library templates, so no function built for one instruction set can be linked into code
// built for another. The kernels only add and subtract, in the same order in every variant,
// so all variants give bitwise the same results.
#pragma once

#include <cstddef>

#include "neural/blas/winograd_kernels.h"

namespace tamrik {
namespace {

// Eight channels, one per lane, whatever the register width of the variant.
typedef float Lanes __attribute__((vector_size(32)));
typedef int LaneIndex __attribute__((vector_size(32)));

constexpr size_t kLanes = 8;

// Vectors pass by reference: a 32-byte vector passed by value would depend on the variant's ABI.
// Lanes from `active` up read 0.
inline void LoadLanes(Lanes& x, const float* from, size_t active) {
  if (active == kLanes) {
    __builtin_memcpy(&x, from, sizeof(x));
  } else {
    x = Lanes{};
    __builtin_memcpy(&x, from, active * sizeof(float));
  }
}

// Lanes from `active` up write nothing.
inline void StoreLanes(float* to, const Lanes& x, size_t active) {
  if (active == kLanes) {
    __builtin_memcpy(to, &x, sizeof(x));
  } else {
    __builtin_memcpy(to, &x, active * sizeof(float));
  }
}

typedef float Quad __attribute__((vector_size(16)));
typedef int QuadIndex __attribute__((vector_size(16)));

inline void Transpose4(Quad& a, Quad& b, Quad& c, Quad& d) {
  const Quad t0 = __builtin_shuffle(a, b, QuadIndex{0, 4, 1, 5});
  const Quad t1 = __builtin_shuffle(a, b, QuadIndex{2, 6, 3, 7});
  const Quad t2 = __builtin_shuffle(c, d, QuadIndex{0, 4, 1, 5});
  const Quad t3 = __builtin_shuffle(c, d, QuadIndex{2, 6, 3, 7});
  a = __builtin_shuffle(t0, t2, QuadIndex{0, 1, 4, 5});
  b = __builtin_shuffle(t0, t2, QuadIndex{2, 3, 6, 7});
  c = __builtin_shuffle(t1, t3, QuadIndex{0, 1, 4, 5});
  d = __builtin_shuffle(t1, t3, QuadIndex{2, 3, 6, 7});
}

// Rows in, columns out: element [a][b] moves to [b][a]. Shuffles only move values, so the
// variants may transpose differently and still agree bit for bit.
inline void Transpose8(Lanes r[8]) {
#if defined(__AVX__)
  const LaneIndex lo = {0, 8, 1, 9, 4, 12, 5, 13};
  const LaneIndex hi = {2, 10, 3, 11, 6, 14, 7, 15};
  const Lanes t0 = __builtin_shuffle(r[0], r[1], lo), t1 = __builtin_shuffle(r[0], r[1], hi);
  const Lanes t2 = __builtin_shuffle(r[2], r[3], lo), t3 = __builtin_shuffle(r[2], r[3], hi);
  const Lanes t4 = __builtin_shuffle(r[4], r[5], lo), t5 = __builtin_shuffle(r[4], r[5], hi);
  const Lanes t6 = __builtin_shuffle(r[6], r[7], lo), t7 = __builtin_shuffle(r[6], r[7], hi);
  const LaneIndex pairs_lo = {0, 1, 8, 9, 4, 5, 12, 13};
  const LaneIndex pairs_hi = {2, 3, 10, 11, 6, 7, 14, 15};
  const Lanes s0 = __builtin_shuffle(t0, t2, pairs_lo), s1 = __builtin_shuffle(t0, t2, pairs_hi);
  const Lanes s2 = __builtin_shuffle(t1, t3, pairs_lo), s3 = __builtin_shuffle(t1, t3, pairs_hi);
  const Lanes s4 = __builtin_shuffle(t4, t6, pairs_lo), s5 = __builtin_shuffle(t4, t6, pairs_hi);
  const Lanes s6 = __builtin_shuffle(t5, t7, pairs_lo), s7 = __builtin_shuffle(t5, t7, pairs_hi);
  const LaneIndex halves_lo = {0, 1, 2, 3, 8, 9, 10, 11};
  const LaneIndex halves_hi = {4, 5, 6, 7, 12, 13, 14, 15};
  r[0] = __builtin_shuffle(s0, s4, halves_lo);
  r[1] = __builtin_shuffle(s1, s5, halves_lo);
  r[2] = __builtin_shuffle(s2, s6, halves_lo);
  r[3] = __builtin_shuffle(s3, s7, halves_lo);
  r[4] = __builtin_shuffle(s0, s4, halves_hi);
  r[5] = __builtin_shuffle(s1, s5, halves_hi);
  r[6] = __builtin_shuffle(s2, s6, halves_hi);
  r[7] = __builtin_shuffle(s3, s7, halves_hi);
#else
  // Without 256-bit registers the 8x8 block is four 4x4 blocks of 128-bit halves.
  Quad q[8][2];
  __builtin_memcpy(q, r, sizeof(q));
  Transpose4(q[0][0], q[1][0], q[2][0], q[3][0]);  // top left
  Transpose4(q[4][0], q[5][0], q[6][0], q[7][0]);  // bottom left
  Transpose4(q[0][1], q[1][1], q[2][1], q[3][1]);  // top right
  Transpose4(q[4][1], q[5][1], q[6][1], q[7][1]);  // bottom right
  Quad t[8][2];
  for (int i = 0; i < 4; ++i) {
    t[i][0] = q[i][0];
    t[i][1] = q[4 + i][0];
    t[4 + i][0] = q[i][1];
    t[4 + i][1] = q[4 + i][1];
  }
  __builtin_memcpy(r, t, sizeof(t));
#endif
}

// y = A^T m A for one tile of eight channels: rows (1, 1, 1, 0) and (0, 1, -1, -1).
inline void OutputTile(const Lanes m[16], Lanes y[2][2]) {
  Lanes w[2][4];
  for (int c = 0; c < 4; ++c) {
    w[0][c] = m[c] + m[4 + c] + m[8 + c];
    w[1][c] = m[4 + c] - m[8 + c] - m[12 + c];
  }
  for (int r = 0; r < 2; ++r) {
    y[r][0] = w[r][0] + w[r][1] + w[r][2];
    y[r][1] = w[r][1] - w[r][2] - w[r][3];
  }
}

// The eight ranks of eight channels (the first `active` of them real), each transposed once
// so that a square's eight channels are one vector: ranks[rank][file]. Two tile rows read
// every inner rank, and transposing it for each costs more than the arithmetic of the tiles.
template <bool kFull>
inline void TransposeRanks(const float* planes, size_t active, Lanes ranks[8][8]) {
#pragma GCC unroll 1
  for (int rank = 0; rank < 8; ++rank) {
    Lanes row[8];
#pragma GCC unroll 8
    for (size_t l = 0; l < kLanes; ++l) {
      if (kFull || l < active) {
        __builtin_memcpy(&row[l], planes + l * 64 + rank * 8, sizeof(Lanes));
      } else {
        row[l] = Lanes{};
      }
    }
    Transpose8(row);
#pragma GCC unroll 8
    for (int file = 0; file < 8; ++file) ranks[rank][file] = row[file];
  }
}

// Tile row i of eight channels into V, from their transposed ranks: v = B^T d B for each tile d,
// where the rows of B^T d are d0 - d2, d1 + d2, d2 - d1 and d1 - d3, and the same combination
// of the columns gives v.
template <bool kFull>
inline void InputTileRow(const Lanes ranks[8][8], size_t active, int i, float* v,
                         size_t element_stride, size_t row_stride) {
  const size_t lanes = kFull ? kLanes : active;
  // Ranks 2i - 1 .. 2i + 2 of the plane, padded with a file of zeros on each side.
  Lanes grid[4][10];
#pragma GCC unroll 4
  for (int a = 0; a < 4; ++a) {
    const int rank = 2 * i - 1 + a;
    grid[a][0] = Lanes{};
    grid[a][9] = Lanes{};
#pragma GCC unroll 8
    for (int file = 0; file < 8; ++file) {
      grid[a][file + 1] = rank < 0 || rank > 7 ? Lanes{} : ranks[rank][file];
    }
  }
  // B^T d once per file of the tile row: neighbouring tiles share two files.
  Lanes u[4][10];
#pragma GCC unroll 10
  for (int f = 0; f < 10; ++f) {
    u[0][f] = grid[0][f] - grid[2][f];
    u[1][f] = grid[1][f] + grid[2][f];
    u[2][f] = grid[2][f] - grid[1][f];
    u[3][f] = grid[1][f] - grid[3][f];
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    float* out = v + (4 * i + j) * row_stride;
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
      const Lanes* x = &u[r][2 * j];
      const Lanes t0 = x[0] - x[2], t1 = x[1] + x[2], t2 = x[2] - x[1], t3 = x[1] - x[3];
      StoreLanes(out + (4 * r + 0) * element_stride, t0, lanes);
      StoreLanes(out + (4 * r + 1) * element_stride, t1, lanes);
      StoreLanes(out + (4 * r + 2) * element_stride, t2, lanes);
      StoreLanes(out + (4 * r + 3) * element_stride, t3, lanes);
    }
  }
}

// Eight channels of one sample, the first `active` of them real, into V.
template <bool kFull>
[[gnu::noinline]] void InputChannelGroup(const float* planes, size_t active, float* v,
                                         size_t element_stride, size_t row_stride) {
  Lanes ranks[8][8];
  TransposeRanks<kFull>(planes, active, ranks);
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) InputTileRow<kFull>(ranks, active, i, v, element_stride, row_stride);
}

void InputTransformKernel(size_t samples, size_t channels, const float* input, float* v,
                          size_t element_stride) {
  for (size_t s = 0; s < samples; ++s) {
    for (size_t c0 = 0; c0 < channels; c0 += kLanes) {
      const float* planes = input + (s * channels + c0) * 64;
      float* out = v + 16 * s * channels + c0;
      if (channels - c0 >= kLanes) {
        InputChannelGroup<true>(planes, kLanes, out, element_stride, channels);
      } else {
        InputChannelGroup<false>(planes, channels - c0, out, element_stride, channels);
      }
    }
  }
}

inline void Relu(Lanes& x) {
  // Not greater than 0, a NaN included, becomes +0.
  const LaneIndex positive = x > Lanes{};
  x = (Lanes)((LaneIndex)x & positive);
}

// Tile row i of one sample, eight channels, from M into ranks 2i and 2i + 1 of their planes,
// with the epilogue (null for none). `planes` and `skip` are the eight channels' planes;
// `means` their eight means, which tile rows 0 to 2 leave as partial sums.
template <bool kFull>
inline void OutputTileRow(const float* m, size_t active, int i, size_t element_stride,
                          size_t row_stride, float* planes, const OutputEpilogue* epilogue,
                          const float* biases, const float* skip, float* means) {
  const size_t lanes = kFull ? kLanes : active;
  Lanes ranks[2][8];  // [rank 2i + r][file], eight channels each
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const float* from = m + (4 * i + j) * row_stride;
    Lanes t[16];
#pragma GCC unroll 16
    for (size_t e = 0; e < 16; ++e) LoadLanes(t[e], from + e * element_stride, lanes);
    Lanes y[2][2];
    OutputTile(t, y);
    ranks[0][2 * j] = y[0][0];
    ranks[0][2 * j + 1] = y[0][1];
    ranks[1][2 * j] = y[1][0];
    ranks[1][2 * j + 1] = y[1][1];
  }
  if (epilogue && !skip) {
    // Lanes are channels here: the bias is one vector, and a plane's sum runs over the
    // squares in order, rank 2i then rank 2i + 1.
    Lanes bias = {}, sum = {};
    if (biases) LoadLanes(bias, biases, lanes);
    if (means && i > 0) LoadLanes(sum, means, lanes);
#pragma GCC unroll 2
    for (int r = 0; r < 2; ++r) {
#pragma GCC unroll 8
      for (int file = 0; file < 8; ++file) {
        Lanes& x = ranks[r][file];
        if (biases) x = x + bias;
        if (epilogue->relu) Relu(x);
        if (means) sum = sum + x;
      }
    }
    if (means) {
      if (i == 3) sum = sum * 0.015625f;
      StoreLanes(means, sum, lanes);
    }
  }
#pragma GCC unroll 2
  for (int r = 0; r < 2; ++r) {
    Transpose8(ranks[r]);
#pragma GCC unroll 8
    for (size_t l = 0; l < kLanes; ++l) {
      if (!kFull && l >= active) continue;
      const size_t offset = l * 64 + (2 * i + r) * 8;
      Lanes& x = ranks[r][l];
      if (skip) {
        // Lanes are squares here: the skip is a row of the channel's plane, the bias one value.
        Lanes from_skip;
        __builtin_memcpy(&from_skip, skip + offset, sizeof(Lanes));
        x = from_skip + x;
        if (biases) x = x + biases[l];
        if (epilogue->relu) Relu(x);
      }
      __builtin_memcpy(planes + offset, &x, sizeof(Lanes));
    }
  }
}

void OutputTransformKernel(size_t samples, size_t channels, const float* m, size_t element_stride,
                           float* output, const OutputEpilogue* epilogue) {
  const float* biases = epilogue ? epilogue->biases : nullptr;
  for (size_t s = 0; s < samples; ++s) {
    const float* skip = epilogue && epilogue->skip ? epilogue->skip + s * channels * 64 : nullptr;
    float* means = epilogue && epilogue->means ? epilogue->means + s * channels : nullptr;
    // All four tile rows of eight channels before the next eight: their planes, and the skip
    // planes, then go by as one run of 2 KiB in place of a line per plane and tile row.
    for (size_t c0 = 0; c0 < channels; c0 += kLanes) {
      const float* from = m + 16 * s * channels + c0;
      float* planes = output + (s * channels + c0) * 64;
      const float* bias = biases ? biases + c0 : nullptr;
      const float* skip_planes = skip ? skip + c0 * 64 : nullptr;
      float* mean = means ? means + c0 : nullptr;
      if (channels - c0 >= kLanes) {
#pragma GCC unroll 4
        for (int i = 0; i < 4; ++i)
          OutputTileRow<true>(from, kLanes, i, element_stride, channels, planes, epilogue, bias,
                              skip_planes, mean);
      } else {
        for (int i = 0; i < 4; ++i)
          OutputTileRow<false>(from, channels - c0, i, element_stride, channels, planes, epilogue,
                               bias, skip_planes, mean);
      }
    }
  }
}

}  // namespace
}  // namespace tamrik
