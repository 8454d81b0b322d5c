/*
 * Runs 3x3 convolutions on 8x8 planes by the Winograd method, in blocks of samples that share one
 * scratch. TransformFilters3x3 prepares the weights once; Run then takes each block through the
 * input transform into v_, sixteen matrix products into m_, and the output transform into the
 * caller's array. Each step reads what the one before left in v_ or m_, so two threads must not
 * run the same WinogradConv at once. The transforms come from the kernel set matching the
 * processor's level, the products from Eigen or a BLAS library.
 */
#include "neural/blas/winograd.h"

#include <Eigen/Core>
#include <algorithm>
#include <string>

#include "neural/blas/dense_layers.h"
#include "neural/blas/simd_level.h"
#include "neural/blas/winograd_kernels.h"
#include "utils/exception.h"

#if defined(VARDEL_USE_OPENBLAS)
#include <cblas.h>
#endif

namespace tamrik {
namespace {

// The first call in a process may detect the processor; later ones read the stored level. Ends the
// process if SSE2 is missing.
WinogradKernels ProcessKernels() {
  return WinogradKernelsFor(SimdVariantForLevel(EnsureSimdLevel()));
}

using ConstMatrix = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>>;
using Matrix = Eigen::Map<Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>>;

}  // namespace

WinogradKernels WinogradKernelsFor(SimdVariant variant) {
  switch (variant) {
    case SimdVariant::kSse2:
      return WinogradKernelsSse2();
    case SimdVariant::kSse41:
      return WinogradKernelsSse41();
    case SimdVariant::kAvx:
      return WinogradKernelsAvx();
    case SimdVariant::kAvx2:
      return WinogradKernelsAvx2();
  }
  // Reached only by a value outside the enumerators; SSE2 is the lowest level the program accepts.
  return WinogradKernelsSse2();
}

// Computes G g G^T for each output and input pair. Filters arrive as [output][input][9] and leave
// as [element][input][output], so that each of the 16 elements is one contiguous matrix for
// MultiplyTiles.
std::vector<float> TransformFilters3x3(const std::vector<float>& filters, size_t outputs,
                                       size_t inputs) {
  if (filters.size() != outputs * inputs * 9) {
    throw Exception("3x3 filters hold " + std::to_string(filters.size()) + " weights, not " +
                    std::to_string(outputs * inputs * 9) + ".");
  }
  static constexpr float kG[4][3] = {{1, 0, 0}, {0.5f, 0.5f, 0.5f}, {0.5f, -0.5f, 0.5f}, {0, 0, 1}};
  std::vector<float> u(16 * inputs * outputs);
  for (size_t k = 0; k < outputs; ++k) {
    for (size_t c = 0; c < inputs; ++c) {
      const float* g = &filters[(k * inputs + c) * 9];
      float gg[4][3];  // G g
      for (int r = 0; r < 4; ++r) {
        for (int col = 0; col < 3; ++col) {
          gg[r][col] = kG[r][0] * g[col] + kG[r][1] * g[3 + col] + kG[r][2] * g[6 + col];
        }
      }
      for (int r = 0; r < 4; ++r) {
        for (int col = 0; col < 4; ++col) {
          // Multiplies by G^T from the right, hence kG is indexed by col first. A filter with only
          // its centre at 1 gives 0.25 at elements 5 and 10, -0.25 at 6 and 9, and 0 elsewhere.
          const float value = gg[r][0] * kG[col][0] + gg[r][1] * kG[col][1] + gg[r][2] * kG[col][2];
          u[(size_t(4 * r + col) * inputs + c) * outputs + k] = value;
        }
      }
    }
  }
  return u;
}

size_t WinogradBlockSamples(size_t max_samples, size_t channels) {
  constexpr size_t kBlockFloats = 16 * 128 * 256;  // 16 samples of 128 channels
  // A sample takes 256 floats per channel: 16 tiles of 16 elements. 128 channels give 16 samples,
  // 1024 give 2; above 2048 the quotient is 0 and the clamp raises it to 1. The upper bound is
  // kept at 1 or more because std::clamp needs ordered bounds.
  return std::clamp<size_t>(kBlockFloats / (256 * std::max<size_t>(channels, 1)), 1,
                            std::max<size_t>(max_samples, 1));
}

// v_ and m_ are sized from block_samples_, so the class must declare it before them: members
// initialize in declaration order. The wider side sets the block, as both arrays hold the same
// samples.
WinogradConv::WinogradConv(size_t max_samples, size_t max_inputs, size_t max_outputs)
    : max_samples_(max_samples),
      max_inputs_(max_inputs),
      max_outputs_(max_outputs),
      block_samples_(WinogradBlockSamples(max_samples, std::max(max_inputs, max_outputs))),
      v_(16 * WinogradElementStride(block_samples_, max_inputs)),
      m_(16 * WinogradElementStride(block_samples_, max_outputs)) {}

// On a cancel this returns normally with the remaining blocks of output unwritten, so the caller
// must check the flag itself before using the result.
template <bool use_eigen>
void WinogradConv::Run(size_t samples, size_t inputs, size_t outputs, const float* input,
                       const float* u, float* output, const std::atomic<bool>* cancel,
                       const OutputEpilogue& epilogue) {
  if (samples > max_samples_ || inputs > max_inputs_ || outputs > max_outputs_) {
    throw Exception("Convolution of " + std::to_string(samples) + " samples and " +
                    std::to_string(inputs) + " to " + std::to_string(outputs) +
                    " channels exceeds its scratch.");
  }
  if (epilogue.skip && epilogue.means) {
    throw Exception("A convolution's output transform takes means only without a skip.");
  }
  const bool fused = epilogue.biases || epilogue.skip || epilogue.relu || epilogue.means;
  const WinogradKernels kernels = ProcessKernels();
  for (size_t begin = 0; begin < samples; begin += block_samples_) {
    // A block takes a millisecond or two: a cancel is seen well within a layer's time.
    if (cancel && cancel->load(std::memory_order_relaxed)) return;
    // The last block may be shorter: 40 samples in blocks of 16 run as 16, 16 and 8. Strides
    // follow n, and MultiplyTiles derives the same ones from it.
    const size_t n = std::min(block_samples_, samples - begin);
    kernels.input(n, inputs, input + begin * inputs * 64, v_.data(),
                  WinogradElementStride(n, inputs));
    MultiplyTiles<use_eigen>(n, u, inputs, outputs);
    // Skip and means hold data per sample and move with the block, by 64 squares per channel and
    // one value per channel; the other fields apply unchanged to every block.
    OutputEpilogue block = epilogue;
    if (block.skip) block.skip += begin * outputs * 64;
    if (block.means) block.means += begin * outputs;
    kernels.output(n, outputs, m_.data(), WinogradElementStride(n, outputs),
                   output + begin * outputs * 64, fused ? &block : nullptr);
  }
}

template <bool use_eigen>
void WinogradConv::MultiplyTiles(size_t samples, const float* u, size_t inputs, size_t outputs) {
  // The limit is block_samples_, not max_samples_ as in Run, because v_ and m_ hold a single
  // block.
  if (samples > block_samples_ || inputs > max_inputs_ || outputs > max_outputs_) {
    throw Exception("Tile products of " + std::to_string(samples) + " samples and " +
                    std::to_string(inputs) + " to " + std::to_string(outputs) +
                    " channels exceed their scratch.");
  }
  const size_t rows = 16 * samples;
  const size_t v_stride = WinogradElementStride(samples, inputs);
  const size_t m_stride = WinogradElementStride(samples, outputs);
  for (size_t e = 0; e < 16; ++e) {
    const float* u_e = u + e * inputs * outputs;
    const float* v_e = v_.data() + e * v_stride;
    float* m_e = m_.data() + e * m_stride;
    if constexpr (use_eigen) {
      // Column-major views of the row-major arrays: M_e (K x 16n) = U_e (K x C) V_e (C x 16n).
      Matrix(m_e, outputs, rows).noalias() =
          ConstMatrix(u_e, outputs, inputs) * ConstMatrix(v_e, inputs, rows);
    } else {
#if defined(VARDEL_USE_DNNL)
      RowMajorSgemm('N', 'N', rows, outputs, inputs, v_e, inputs, u_e, outputs, m_e, outputs);
#elif defined(VARDEL_USE_OPENBLAS)
      // Beta 0 overwrites m_, so results of the previous block need no clearing.
      cblas_sgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, outputs, rows, inputs, 1.0f, u_e,
                  outputs, v_e, inputs, 0.0f, m_e, outputs);
#endif
    }
  }
}

// The template bodies are in this source file, so other units link against these instantiations.
template void WinogradConv::Run<true>(size_t, size_t, size_t, const float*, const float*, float*,
                                      const std::atomic<bool>*, const OutputEpilogue&);
template void WinogradConv::Run<false>(size_t, size_t, size_t, const float*, const float*, float*,
                                       const std::atomic<bool>*, const OutputEpilogue&);
template void WinogradConv::MultiplyTiles<true>(size_t, const float*, size_t, size_t);
template void WinogradConv::MultiplyTiles<false>(size_t, const float*, size_t, size_t);

}  // namespace tamrik
