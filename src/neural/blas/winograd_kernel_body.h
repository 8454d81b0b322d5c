// The body of the Winograd transform kernels, compiled once per instruction-set variant.
//
// Only the variant files include this. Everything here has internal linkage and uses no
// library templates, so no function built for one instruction set can be linked into code
// built for another. The kernels only add and subtract, in the same order in every variant,
// so all variants give bitwise the same results.
#pragma once

#include <cstddef>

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

// Rows in, columns out: element [a][b] moves to [b][a].
inline void Transpose8(Lanes r[8]) {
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
}

// v = B^T d B for one tile of eight channels: the rows of B^T d are d0 - d2, d1 + d2, d2 - d1
// and d1 - d3, and the same combination of the columns gives v.
inline void InputTile(const Lanes d[4][4], Lanes v[16]) {
  Lanes u[4][4];
  for (int c = 0; c < 4; ++c) {
    u[0][c] = d[0][c] - d[2][c];
    u[1][c] = d[1][c] + d[2][c];
    u[2][c] = d[2][c] - d[1][c];
    u[3][c] = d[1][c] - d[3][c];
  }
  for (int r = 0; r < 4; ++r) {
    v[4 * r + 0] = u[r][0] - u[r][2];
    v[4 * r + 1] = u[r][1] + u[r][2];
    v[4 * r + 2] = u[r][2] - u[r][1];
    v[4 * r + 3] = u[r][1] - u[r][3];
  }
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

void InputTransformKernel(size_t samples, size_t channels, const float* input, float* v) {
  const size_t rows = 16 * samples;
  // The plane padded with one square of zeros all round: grid[r + 1][f + 1] holds square
  // (r, f) of eight channels. The border is never written, so it stays zero.
  Lanes grid[10][10] = {};
  for (size_t s = 0; s < samples; ++s) {
    for (size_t c0 = 0; c0 < channels; c0 += kLanes) {
      const size_t active = channels - c0 < kLanes ? channels - c0 : kLanes;
      const float* planes = input + (s * channels + c0) * 64;
      for (int rank = 0; rank < 8; ++rank) {
        Lanes row[8];
        for (size_t l = 0; l < kLanes; ++l) {
          LoadLanes(row[l], planes + l * 64 + rank * 8, l < active ? kLanes : 0);
        }
        Transpose8(row);
        for (int file = 0; file < 8; ++file) grid[rank + 1][file + 1] = row[file];
      }
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          Lanes d[4][4];
          for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 4; ++b) d[a][b] = grid[2 * i + a][2 * j + b];
          }
          Lanes t[16];
          InputTile(d, t);
          const size_t row = 16 * s + 4 * i + j;
          for (size_t e = 0; e < 16; ++e) {
            StoreLanes(v + (e * rows + row) * channels + c0, t[e], active);
          }
        }
      }
    }
  }
}

void OutputTransformKernel(size_t samples, size_t channels, const float* m, float* output) {
  const size_t rows = 16 * samples;
  for (size_t s = 0; s < samples; ++s) {
    for (size_t c0 = 0; c0 < channels; c0 += kLanes) {
      const size_t active = channels - c0 < kLanes ? channels - c0 : kLanes;
      Lanes plane[8][8];  // [rank][file], eight channels each
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          const size_t row = 16 * s + 4 * i + j;
          Lanes t[16];
          for (size_t e = 0; e < 16; ++e) {
            const float* from = m + (e * rows + row) * channels + c0;
            LoadLanes(t[e], from, active);
          }
          Lanes y[2][2];
          OutputTile(t, y);
          for (int a = 0; a < 2; ++a) {
            for (int b = 0; b < 2; ++b) plane[2 * i + a][2 * j + b] = y[a][b];
          }
        }
      }
      float* planes = output + (s * channels + c0) * 64;
      for (int rank = 0; rank < 8; ++rank) {
        Transpose8(plane[rank]);
        for (size_t l = 0; l < active; ++l)
          StoreLanes(planes + l * 64 + rank * 8, plane[rank][l], kLanes);
      }
    }
  }
}

}  // namespace
}  // namespace tamrik
