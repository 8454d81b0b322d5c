// The Winograd transform kernels for the baseline instruction set of the build (SSE2).
#include "neural/blas/winograd_kernel_body.h"
#include "neural/blas/winograd_kernels.h"

namespace tamrik {

WinogradKernels WinogradKernelsSse2() { return {InputTransformKernel, OutputTransformKernel}; }

}  // namespace tamrik
