// The Winograd input and output transform kernels, one pair per instruction-set variant.
#pragma once

#include <cstddef>

#include "neural/blas/simd_level.h"

namespace tamrik {

// input [samples][channels][64] -> V [16][16 samples][channels].
using WinogradInputKernel = void (*)(size_t samples, size_t channels, const float* input, float* v);
// M [16][16 samples][channels] -> output [samples][channels][64].
using WinogradOutputKernel = void (*)(size_t samples, size_t channels, const float* m,
                                      float* output);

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
