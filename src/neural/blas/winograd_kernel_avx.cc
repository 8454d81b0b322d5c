// The Winograd transform kernels built for one instruction set (the file name gives its flags).
#include "neural/blas/winograd_kernel_body.h"
#include "neural/blas/winograd_kernels.h"

namespace tamrik {

WinogradKernels WinogradKernelsAvx() { return {InputTransformKernel, OutputTransformKernel}; }

}  // namespace tamrik
