/*
 * Checks the Winograd convolution from the bottom up: the choice of instruction set, then the
 * transform kernels alone, then whole convolutions. Each kernel variant the processor can run is
 * compared bit for bit with plain scalar transforms; its epilogue is then compared with the
 * separate passes, which start from that variant's own plain output. Whole convolutions go through
 * the filter transform and `Run`, once per product library, and are held to a direct sum in double
 * within a rounding tolerance, or to exact closed forms. Inputs come from fixed seeds, and output
 * buffers carry canary values so that stray writes show. The last tests cover cancellation and
 * shapes beyond the scratch.
 */
#include "neural/blas/winograd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "neural/blas/dense_layers.h"
#include "neural/blas/simd_level.h"
#include "neural/blas/winograd_kernels.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

// Selects which of the two expected level columns applies to this build.
constexpr bool kWide = sizeof(void*) == 8;

// ---- Processor level -------------------------------------------------------------------

constexpr uint32_t kSse2 = 1u << 26;                        // EDX1
constexpr uint32_t kSse41 = 1u << 19, kOsxsave = 1u << 27;  // ECX1
constexpr uint32_t kAvx = 1u << 28, kF16c = 1u << 29, kRdrand = 1u << 30;
// Bits 26, 27, 28, 30 and 31 recur in several registers with different meanings, so a constant is
// only valid in the word named beside its line.
constexpr uint32_t kAvx2 = 1u << 5, kF = 1u << 16, kDq = 1u << 17, kPf = 1u << 26, kEr = 1u << 27,
                   kCd = 1u << 28, kBw = 1u << 30, kVl = 1u << 31;  // EBX7
// The AVX-512 mask contains the AVX one (0xE6 & 0x6 = 0x6), so a system that enables the larger
// state also passes the AVX test.
constexpr uint32_t kAvxState = 0x6, kAvx512State = 0xE6;
constexpr uint32_t kAvxCpu = kSse41 | kOsxsave | kAvx | kF16c | kRdrand;

// One processor described by its raw words, in the order ECX1, EDX1, EBX7, enabled register state,
// with the level expected in a 64-bit and in a 32-bit build. The variant is the same for both
// widths.
struct LevelCase {
  const char* name;
  CpuFeatureWords words;
  int level64;
  int level32;
  SimdVariant variant;
};

// The two level columns part at AVX with F16C and RDRAND but no AVX2: 3 in a 64-bit build, 2 in a
// 32-bit one, and higher levels stay one apart. Level 3 therefore means kAvx in one build and
// kAvx2 in the other, so the mapping from level to variant has to follow the build width too.
TEST(SimdLevel, LevelAndVariantFromFeatureWords) {
  const LevelCase cases[] = {
      {"nothing", {0, 0, 0, 0}, -1, -1, SimdVariant::kSse2},
      {"sse2", {0, kSse2, 0, 0}, 0, 0, SimdVariant::kSse2},
      {"sse4.1", {kSse41, kSse2, 0, 0}, 1, 1, SimdVariant::kSse41},
      {"sse4.1, osxsave, no avx",
       {kSse41 | kOsxsave, kSse2, 0, kAvxState},
       1,
       1,
       SimdVariant::kSse41},
      {"avx without enabled state", {kAvxCpu, kSse2, kAvx2, 0x1}, 1, 1, SimdVariant::kSse41},
      {"avx without osxsave",
       {kAvxCpu & ~kOsxsave, kSse2, kAvx2, kAvxState},
       1,
       1,
       SimdVariant::kSse41},
      {"avx, no f16c", {kAvxCpu & ~kF16c, kSse2, kAvx2, kAvxState}, 2, 2, SimdVariant::kAvx},
      {"avx2 without rdrand",
       {kAvxCpu & ~kRdrand, kSse2, kAvx2, kAvxState},
       2,
       2,
       SimdVariant::kAvx},
      {"avx, f16c, rdrand, no avx2", {kAvxCpu, kSse2, 0, kAvxState}, 3, 2, SimdVariant::kAvx},
      {"avx2", {kAvxCpu, kSse2, kAvx2, kAvxState}, 4, 3, SimdVariant::kAvx2},
      {"avx-512 common",
       {kAvxCpu, kSse2, kAvx2 | kF | kDq | kCd | kBw | kVl, kAvx512State},
       6,
       5,
       SimdVariant::kAvx2},
      {"avx-512 knights",
       {kAvxCpu, kSse2, kAvx2 | kF | kPf | kEr | kCd, kAvx512State},
       5,
       4,
       SimdVariant::kAvx2},
      // AVX-512 without its state enabled, or incomplete, falls back to the AVX tests.
      {"avx-512 state off",
       {kAvxCpu, kSse2, kAvx2 | kF | kDq | kCd | kBw | kVl, kAvxState},
       4,
       3,
       SimdVariant::kAvx2},
      {"avx-512 F only", {kAvxCpu, kSse2, kAvx2 | kF, kAvx512State}, 4, 3, SimdVariant::kAvx2},
      {"avx-512 without rdrand",
       {kAvxCpu & ~kRdrand, kSse2, kAvx2 | kF | kDq | kCd | kBw | kVl, kAvx512State},
       6,
       5,
       SimdVariant::kAvx2},
  };
  for (const LevelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int level = SimdLevelFromFeatures(c.words);
    EXPECT_EQ(level, kWide ? c.level64 : c.level32);
    // Level -1, no SSE2, has no kernel variant to check; the variant in that row is only a filler.
    if (level >= 0) {
      EXPECT_EQ(SimdVariantForLevel(level), c.variant);
    }
  }
}

// The compiler's own reading of the processor, which also checks that the operating system
// saves the wider registers, picks the same kernel variant as the detection.
TEST(SimdLevel, LiveDetectionAgreesWithTheCompiler) {
  __builtin_cpu_init();
  const bool avx = __builtin_cpu_supports("avx") != 0;
  const bool avx2 = __builtin_cpu_supports("avx2") != 0;
  // The foundation bit alone does not count as AVX-512. It needs AVX2 and one of two complete
  // sets: DQ, CD, BW and VL, or PF, ER and CD.
  const bool avx512 = __builtin_cpu_supports("avx512f") && avx2 &&
                      ((__builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512cd") &&
                        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")) ||
                       (__builtin_cpu_supports("avx512pf") && __builtin_cpu_supports("avx512er") &&
                        __builtin_cpu_supports("avx512cd")));
  const bool f16c_and_rdrnd = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("rdrnd");
  // F16C and RDRAND are demanded only on the AVX2 path. With AVX-512 the variant is kAvx2 even
  // without them, while an AVX2 processor lacking either drops to kAvx, as in the table above.
  const SimdVariant expected = avx && (avx512 || (avx2 && f16c_and_rdrnd)) ? SimdVariant::kAvx2
                               : avx                                       ? SimdVariant::kAvx
                               : __builtin_cpu_supports("sse4.1")          ? SimdVariant::kSse41
                                                                           : SimdVariant::kSse2;
  const int level = EnsureSimdLevel();
  EXPECT_EQ(SimdVariantForLevel(level), expected)
      << SimdVariantName(SimdVariantForLevel(level)) << " vs " << SimdVariantName(expected);
  // Detected once: later calls give the same level.
  EXPECT_EQ(EnsureSimdLevel(), level);
}

// ---- Transforms ------------------------------------------------------------------------

// The transforms written out from their definition, with the same order of additions as the
// kernels, so that every variant must match them bit for bit.
void ScalarInputTransform(size_t n, size_t channels, const float* input, float* v, size_t stride) {
  for (size_t s = 0; s < n; ++s) {
    for (size_t c = 0; c < channels; ++c) {
      const float* plane = input + (s * channels + c) * 64;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          float d[4][4];
          for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 4; ++b) {
              // The 4x4 window of tile (i, j) starts one square above and left of the 2x2 outputs
              // it serves. For i = 0 it spans ranks -1 to 2 and for i = 3 ranks 5 to 8, so ranks
              // -1 and 8 are the zero padding; files work alike.
              const int r = 2 * i - 1 + a, f = 2 * j - 1 + b;
              d[a][b] = (r < 0 || r > 7 || f < 0 || f > 7) ? 0.0f : plane[8 * r + f];
            }
          }
          float u[4][4];
          // Ranks are combined first and files second, as in the kernels. The other order is equal
          // in exact arithmetic but may round differently, which would break the bitwise
          // comparison.
          for (int b = 0; b < 4; ++b) {
            u[0][b] = d[0][b] - d[2][b];
            u[1][b] = d[1][b] + d[2][b];
            u[2][b] = d[2][b] - d[1][b];
            u[3][b] = d[1][b] - d[3][b];
          }
          const float t[16] = {
              u[0][0] - u[0][2], u[0][1] + u[0][2], u[0][2] - u[0][1], u[0][1] - u[0][3],
              u[1][0] - u[1][2], u[1][1] + u[1][2], u[1][2] - u[1][1], u[1][1] - u[1][3],
              u[2][0] - u[2][2], u[2][1] + u[2][2], u[2][2] - u[2][1], u[2][1] - u[2][3],
              u[3][0] - u[3][2], u[3][1] + u[3][2], u[3][2] - u[3][1], u[3][1] - u[3][3]};
          // Entry e of a tile goes to matrix e, whose rows are tiles and whose columns are
          // channels. With 10 channels, s = 1, i = 2, j = 3 and c = 4 give offset (16 + 8 + 3) *
          // 10 + 4 = 274 within each matrix.
          for (size_t e = 0; e < 16; ++e)
            v[e * stride + (16 * s + 4 * i + j) * channels + c] = t[e];
        }
      }
    }
  }
}

// The inverse direction: gathers the 16 entries of a tile from the 16 matrices and writes its 2x2
// squares. It has no epilogue, so it serves as reference for the kernels only when they get a null
// one.
void ScalarOutputTransform(size_t n, size_t channels, const float* m, size_t stride,
                           float* output) {
  for (size_t s = 0; s < n; ++s) {
    for (size_t k = 0; k < channels; ++k) {
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
          float t[16];
          for (size_t e = 0; e < 16; ++e)
            t[e] = m[e * stride + (16 * s + 4 * i + j) * channels + k];
          float w[2][4];
          for (int b = 0; b < 4; ++b) {
            // The sums associate from left to right, exactly as in `OutputTile`; regrouping the
            // terms could change the last bit.
            w[0][b] = t[b] + t[4 + b] + t[8 + b];
            w[1][b] = t[4 + b] - t[8 + b] - t[12 + b];
          }
          float* plane = output + (s * channels + k) * 64;
          for (int a = 0; a < 2; ++a) {
            // Tiles do not overlap on output, so each square is written once. Tile i = 3, j = 3
            // with a = 1 gives 8 * 7 + 6 = 62 here and 63 on the next line, the end of the plane.
            plane[8 * (2 * i + a) + 2 * j] = w[a][0] + w[a][1] + w[a][2];
            plane[8 * (2 * i + a) + 2 * j + 1] = w[a][1] - w[a][2] - w[a][3];
          }
        }
      }
    }
  }
}

// A fixed seed repeats the same data in every run of a build. The bound of 2 on the magnitude
// matters elsewhere: the convolution tolerance counts on products of at most 4.
std::vector<float> RandomFloats(size_t count, uint32_t seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  std::vector<float> out(count);
  for (float& x : out) x = value(generator);
  return out;
}

// Guards the calls into kernels built for a wider instruction set, which would stop the test with
// an illegal instruction on a processor without it. SSE2 needs no question because the build
// itself assumes it.
bool CpuRuns(SimdVariant variant) {
  __builtin_cpu_init();
  switch (variant) {
    case SimdVariant::kSse2:
      return true;
    case SimdVariant::kSse41:
      return __builtin_cpu_supports("sse4.1");
    case SimdVariant::kAvx:
      return __builtin_cpu_supports("avx");
    case SimdVariant::kAvx2:
      return __builtin_cpu_supports("avx2");
  }
  return false;
}

// Out of reach of the transforms: from inputs of magnitude 2, the input transform adds four terms
// (at most 8) and the output transform nine (at most 18), so no computed value can pass for a
// canary.
constexpr float kCanary = 12345.0f;
// Floats kept behind the end of a buffer. A full eight-lane store where one channel is left would
// spill seven floats into them.
constexpr size_t kGuard = 64;

// Every variant, every channel count that leaves a different tail, against the scalar
// transforms bit for bit, both with packed matrices and with the backend's padded stride. The
// output buffers start filled with canaries, so writes into the gaps between the matrices or
// past the last channel of the last sample show up.
TEST(WinogradKernels, EveryVariantMatchesTheScalarTransformsBitwise) {
  for (SimdVariant variant :
       {SimdVariant::kSse2, SimdVariant::kSse41, SimdVariant::kAvx, SimdVariant::kAvx2}) {
    if (!CpuRuns(variant)) {
      std::printf("skipping the %s variant: this processor cannot run it\n",
                  SimdVariantName(variant));
      continue;
    }
    const WinogradKernels kernels = WinogradKernelsFor(variant);
    for (size_t n : {1, 3}) {
      // Counts 1 and 7 run only the partial group, 8, 16 and 112 only full groups, and 10 and 13 a
      // full group followed by tails of 2 and 5.
      for (size_t channels : {1, 7, 8, 10, 16, 112, 13}) {
        SCOPED_TRACE(std::string(SimdVariantName(variant)) + " n=" + std::to_string(n) +
                     " C=" + std::to_string(channels));
        // In the packed layout a store that is too wide runs into the next matrix; in the padded
        // one it hits the 16 canaries in between.
        for (size_t stride : {16 * n * channels, WinogradElementStride(n, channels)}) {
          const size_t size = 16 * stride;
          const std::vector<float> input = RandomFloats(n * channels * 64, 7 + channels);
          std::vector<float> expected_v(size + kGuard, kCanary), v(size + kGuard, kCanary);
          ScalarInputTransform(n, channels, input.data(), expected_v.data(), stride);
          kernels.input(n, channels, input.data(), v.data(), stride);
          // Comparing bytes is stricter than comparing floats: +0 and -0 differ, and the gaps and
          // the guard are included.
          ASSERT_EQ(0, std::memcmp(v.data(), expected_v.data(), v.size() * sizeof(float)));

          // The gaps between the matrices hold random numbers too, so a kernel that let a gap
          // value into its result would miss the reference.
          const std::vector<float> m = RandomFloats(size, 99 + channels);
          std::vector<float> expected_out(n * channels * 64 + kGuard, kCanary);
          std::vector<float> out(expected_out.size(), kCanary);
          ScalarOutputTransform(n, channels, m.data(), stride, expected_out.data());
          kernels.output(n, channels, m.data(), stride, out.data(), nullptr);
          ASSERT_EQ(0, std::memcmp(out.data(), expected_out.data(), out.size() * sizeof(float)));
        }
      }
    }
  }
}

// The output transform's epilogue against the plain transform and the separate passes it
// replaces, bit for bit, in every variant and tail: biases, ReLU (with values that are
// negative, -0 and NaN), the skip connection, and the planes' means.
TEST(WinogradKernels, EpilogueMatchesTheSeparatePassesBitwise) {
  struct Case {
    bool skip, relu, means;
  };
  // Means are never combined with a skip, because the epilogue defines them only without one. The
  // biases are given in every case.
  const Case cases[] = {{false, false, false}, {false, true, false}, {true, true, false},
                        {true, false, false},  {false, false, true}, {false, true, true}};
  for (SimdVariant variant :
       {SimdVariant::kSse2, SimdVariant::kSse41, SimdVariant::kAvx, SimdVariant::kAvx2}) {
    if (!CpuRuns(variant)) continue;
    const WinogradKernels kernels = WinogradKernelsFor(variant);
    for (size_t n : {1, 3}) {
      for (size_t channels : {1, 7, 8, 10, 16, 13}) {
        const size_t stride = WinogradElementStride(n, channels), planes = n * channels;
        std::vector<float> m = RandomFloats(16 * stride, 5 + channels);
        m[3] = -0.0f;
        // This is entry 1 of a tile in the top row, which feeds both squares of the tile's upper
        // rank. With two or more channels, squares 0 and 1 of channel 1 become NaN; the ReLU must
        // turn them into +0, and without it they carry through to the mean.
        m[stride + 1] = std::numeric_limits<float>::quiet_NaN();
        const std::vector<float> biases = RandomFloats(channels, 11 + channels);
        const std::vector<float> skip = RandomFloats(planes * 64, 13 + channels);
        for (const Case& c : cases) {
          SCOPED_TRACE(std::string(SimdVariantName(variant)) + " n=" + std::to_string(n) +
                       " C=" + std::to_string(channels) + " skip=" + std::to_string(c.skip) +
                       " relu=" + std::to_string(c.relu) + " means=" + std::to_string(c.means));
          std::vector<float> expected(planes * 64 + kGuard, kCanary), out(expected);
          std::vector<float> expected_means(planes + kGuard, kCanary), means(expected_means);
          // The reference begins with the same variant's plain transform, so a mismatch here
          // points to the epilogue and not to the tile arithmetic.
          kernels.output(n, channels, m.data(), stride, expected.data(), nullptr);
          AddBiasSkipRelu(n, channels, expected.data(), biases.data(),
                          c.skip ? skip.data() : nullptr, c.relu);
          // Runs after the biases and the ReLU, since the epilogue's means are taken over the
          // finished values.
          if (c.means) MeanOverSquares(planes, expected.data(), expected_means.data());
          const OutputEpilogue epilogue{.biases = biases.data(),
                                        .skip = c.skip ? skip.data() : nullptr,
                                        .relu = c.relu,
                                        .means = c.means ? means.data() : nullptr};
          kernels.output(n, channels, m.data(), stride, out.data(), &epilogue);
          ASSERT_EQ(0, std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)));
          // Also compared when no means were asked for; both buffers must then still hold nothing
          // but canaries.
          ASSERT_EQ(0,
                    std::memcmp(means.data(), expected_means.data(), means.size() * sizeof(float)));
        }
      }
    }
  }
}

// ---- Convolution -----------------------------------------------------------------------

// Direct cross-correlation in double: out[s][k][r][f] = sum over c, a, b of
// filter[k][c][a][b] * in[s][c][r + a - 1][f + b - 1], zero outside the plane.
std::vector<double> DirectConv(size_t n, size_t inputs, size_t outputs,
                               const std::vector<float>& input, const std::vector<float>& filters) {
  std::vector<double> out(n * outputs * 64, 0.0);
  for (size_t s = 0; s < n; ++s) {
    for (size_t k = 0; k < outputs; ++k) {
      for (int r = 0; r < 8; ++r) {
        for (int f = 0; f < 8; ++f) {
          double sum = 0;
          for (size_t c = 0; c < inputs; ++c) {
            for (int a = 0; a < 3; ++a) {
              for (int b = 0; b < 3; ++b) {
                const int rr = r + a - 1, ff = f + b - 1;
                // Leaving out a term is the same as reading zero outside the plane.
                if (rr < 0 || rr > 7 || ff < 0 || ff > 7) continue;
                // Filters are laid out [k][c][a][b]: with 8 inputs, k = 1, c = 2, a = 1, b = 0 is
                // element ((8 + 2) * 3 + 1) * 3 = 93. Widening one factor first makes the product
                // exact, as two 24-bit significands fit in a double's 53 bits.
                sum += double(filters[((k * inputs + c) * 3 + a) * 3 + b]) *
                       input[(s * inputs + c) * 64 + 8 * rr + ff];
              }
            }
          }
          out[(s * outputs + k) * 64 + 8 * r + f] = sum;
        }
      }
    }
  }
  return out;
}

template <bool use_eigen>
std::vector<float> WinogradConvolve(size_t n, size_t inputs, size_t outputs,
                                    const std::vector<float>& input,
                                    const std::vector<float>& filters) {
  // Mind the argument order: the filter transform takes outputs before inputs, `Run` takes inputs
  // before outputs. Swapped counts would still compile.
  const std::vector<float> u = TransformFilters3x3(filters, outputs, inputs);
  // The scratch is larger than the call needs: a convolution uses its leading part only.
  WinogradConv conv(n + 2, inputs + 3, outputs + 5);
  std::vector<float> out(n * outputs * 64 + kGuard, kCanary);
  conv.Run<use_eigen>(n, inputs, outputs, input.data(), u.data(), out.data());
  for (size_t i = n * outputs * 64; i < out.size(); ++i) EXPECT_EQ(out[i], kCanary);
  // Drops the guard once it is checked, so that callers can compare the whole vector with their
  // expected planes.
  out.resize(n * outputs * 64);
  return out;
}

template <bool use_eigen>
void ExpectMatchesDirectConv(size_t n, size_t inputs, size_t outputs) {
  SCOPED_TRACE("n=" + std::to_string(n) + " C=" + std::to_string(inputs) +
               " K=" + std::to_string(outputs));
  const std::vector<float> input = RandomFloats(n * inputs * 64, 1 + inputs);
  const std::vector<float> filters = RandomFloats(outputs * inputs * 9, 2 + outputs);
  const std::vector<double> expected = DirectConv(n, inputs, outputs, input, filters);
  const std::vector<float> got = WinogradConvolve<use_eigen>(n, inputs, outputs, input, filters);
  // Terms of size up to 4, about 9C of them: the rounding grows with sqrt(9C).
  const double tolerance = 2e-5 * std::sqrt(9.0 * inputs) * 4;
  // The tolerance is about 2.4e-4 for one input channel and 5.4e-3 for 512.
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(got[i], expected[i], tolerance) << "at " << i;
  }
}

template <bool use_eigen>
void ExpectMatchesDirectConv() {
  for (size_t n : {1, 3}) {
    for (size_t inputs : {1, 8, 10, 112}) {
      // 17 outputs are two full groups of eight lanes and a tail of one in the output transform; 1
      // and 3 are tails only.
      for (size_t outputs : {1, 3, 17}) ExpectMatchesDirectConv<use_eigen>(n, inputs, outputs);
    }
  }
  // Wide enough that the samples run in blocks of 3, the last one short: every block must
  // read and write its own samples. (WinogradConvolve's scratch is a little larger.)
  ASSERT_EQ(WinogradConv(12, 515, 13).block_samples(), 3u);
  // Ten samples run as blocks of 3, 3, 3 and 1. `WinogradConvolve` builds its scratch as (10 + 2,
  // 512 + 3, 8 + 5), the shape asserted above; if those margins or these sizes change, the
  // assertion must change with them.
  ExpectMatchesDirectConv<use_eigen>(10, 512, 8);
}

TEST(WinogradConv, BlasProductsMatchTheDirectConvolution) { ExpectMatchesDirectConv<false>(); }
TEST(WinogradConv, EigenProductsMatchTheDirectConvolution) { ExpectMatchesDirectConv<true>(); }

// Integer data keeps every step exact, so the closed forms hold to the bit.
TEST(WinogradConv, ClosedFormFilters) {
  std::vector<float> centre(9, 0.0f);
  // Element 4 is the middle of the 3x3 filter, so the convolution must return its input.
  centre[4] = 1.0f;
  std::vector<float> plane(64);
  // The values run from -6 to 6 with period 13, which is no multiple of the 8 files: rank 0 starts
  // at -6 and rank 1 at 2. A result shifted by a square or a rank would therefore differ.
  for (int sq = 0; sq < 64; ++sq) plane[sq] = float(sq % 13) - 6.0f;
  EXPECT_EQ(WinogradConvolve<false>(1, 1, 1, plane, centre), plane);
  EXPECT_EQ(WinogradConvolve<true>(1, 1, 1, plane, centre), plane);

  const std::vector<float> ones_filter(9, 1.0f), ones(64, 1.0f);
  std::vector<float> expected(64);
  for (int r = 0; r < 8; ++r) {
    for (int f = 0; f < 8; ++f) {
      const int rows = (r == 0 || r == 7) ? 2 : 3, cols = (f == 0 || f == 7) ? 2 : 3;
      expected[8 * r + f] = float(rows * cols);  // corner 4, edge 6, inner 9
    }
  }
  EXPECT_EQ(WinogradConvolve<false>(1, 1, 1, ones, ones_filter), expected);
  EXPECT_EQ(WinogradConvolve<true>(1, 1, 1, ones, ones_filter), expected);
}

// A raised cancel flag skips the blocks: the output keeps what it held.
TEST(WinogradConv, CancelledConvolutionWritesNothing) {
  WinogradConv conv(2, 8, 8);
  const std::vector<float> input(2 * 8 * 64, 1.0f), u(16 * 8 * 8, 1.0f);
  // Raised before the call, so even the first block is skipped; a flag raised halfway through a
  // run is not exercised here.
  const std::atomic<bool> raised{true};
  std::vector<float> out(2 * 8 * 64, -7.0f);
  conv.Run<false>(2, 8, 8, input.data(), u.data(), out.data(), &raised);
  conv.Run<true>(2, 8, 8, input.data(), u.data(), out.data(), &raised);
  EXPECT_EQ(out, std::vector<float>(2 * 8 * 64, -7.0f));
}

TEST(WinogradConv, RefusesMisfitShapes) {
  // Two outputs of one input need 2 * 1 * 9 = 18 weights, one more than given.
  EXPECT_THROW(TransformFilters3x3(std::vector<float>(17), 2, 1), Exception);
  WinogradConv conv(2, 8, 8);
  // The buffers are large enough for the call with three samples, so there only the scratch limit
  // is exceeded. The two calls with 9 channels would need 16 * 9 * 8 = 1152 floats of `u` where
  // 1024 exist, so the refusal has to come before any product is formed.
  const std::vector<float> input(3 * 8 * 64), u(16 * 8 * 8);
  std::vector<float> out(3 * 8 * 64);
  EXPECT_THROW(conv.Run<false>(3, 8, 8, input.data(), u.data(), out.data()), Exception);
  EXPECT_THROW(conv.Run<true>(1, 9, 8, input.data(), u.data(), out.data()), Exception);
  EXPECT_THROW(conv.Run<true>(1, 8, 9, input.data(), u.data(), out.data()), Exception);
}

}  // namespace
}  // namespace tamrik
