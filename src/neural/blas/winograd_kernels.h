// The Winograd input and output transform kernels, one pair per instruction-set variant.
#pragma once

#include <cstddef>

#include "neural/blas/simd_level.h"

namespace tamrik {

// input [samples][channels][64] -> V [16][16 samples][channels], V_e starting at
// v + e * element_stride (at least 16 samples x channels floats; the gap is not written).
using WinogradInputKernel = void (*)(size_t samples, size_t channels, const float* input, float* v,
                                     size_t element_stride);
// What the output transform does to each value y that it writes, so that no pass over the
// output follows it: value = skip + y + biases[channel] (each term when given, in that order),
// then the ReLU when set; with `means` (and no skip), also each plane's mean of those values,
// summed in square order and times 1/64. The same arithmetic as the separate passes, so the
// same floats.
struct OutputEpilogue {
  const float* biases = nullptr;  // [channels]
  const float* skip = nullptr;    // [samples][channels][64]
  bool relu = false;
  float* means = nullptr;  // [samples][channels]
};

// M [16][16 samples][channels], M_e at m + e * element_stride -> output [samples][channels][64],
// with the epilogue when not null.
using WinogradOutputKernel = void (*)(size_t samples, size_t channels, const float* m,
                                      size_t element_stride, float* output,
                                      const OutputEpilogue* epilogue);

// The stride between the 16 matrices of V or M in the backend's scratch: whole rows would put
// the 16 entries of one tile 2^k bytes apart, into one cache set, and the stores would thrash
// the first-level cache.
constexpr size_t WinogradElementStride(size_t samples, size_t channels) {
  return 16 * samples * channels + 16;
}

struct WinogradKernels {
  WinogradInputKernel input;
  WinogradOutputKernel output;
};

WinogradKernels WinogradKernelsSse2();
WinogradKernels WinogradKernelsSse41();
WinogradKernels WinogradKernelsAvx();
WinogradKernels WinogradKernelsAvx2();

WinogradKernels WinogradKernelsFor(SimdVariant variant);

}  // namespace tamrik
