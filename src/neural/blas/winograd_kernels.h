// The Winograd input and output transform kernels, one pair per instruction-set variant.
#pragma once

#include <cstddef>

#include "neural/blas/simd_level.h"

namespace tamrik {

// input [samples][channels][64] -> V [16][16 samples][channels], V_e starting at
// v + e * element_stride (at least 16 samples x channels floats; the gap is not written).
using WinogradInputKernel = void (*)(size_t samples, size_t channels, const float* input, float* v,
                                     size_t element_stride);
// M [16][16 samples][channels], M_e at m + e * element_stride -> output [samples][channels][64].
using WinogradOutputKernel = void (*)(size_t samples, size_t channels, const float* m,
                                      size_t element_stride, float* output);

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
