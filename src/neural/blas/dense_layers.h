// The layer operations of the CPU backend other than the 3x3 convolution. The products are
// formed with Eigen when use_eigen is set, else with the BLAS library (DNNL in the 64-bit
// build, OpenBLAS in the 32-bit one); the element-wise steps are shared.
//
// Activations are [sample][channel][64 squares]; weights are [out][in] row-major; nothing is
// checked here, so the caller passes arrays of the sizes named.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tamrik {

#if defined(VARDEL_USE_DNNL)
// C = op(A) op(B) for row-major matrices through dnnl_sgemm (alpha 1, beta 0); a product that
// the library refuses raises Exception.
void RowMajorSgemm(char transa, char transb, int64_t m, int64_t n, int64_t k, const float* a,
                   int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc);
#endif

// Per sample: output[k][s] = sum over c of weights[k][c] x input[c][s]. No bias, no ReLU.
template <bool use_eigen>
void PointwiseConv(size_t batch, size_t input_channels, size_t output_channels, const float* input,
                   const float* weights, float* output);

// output[b][o] = sum over i of weights[o][i] x input[b][i]: the product of DenseForward alone.
template <bool use_eigen>
void DenseProduct(size_t batch, size_t inputs, size_t outputs, const float* input,
                  const float* weights, float* output);

// output[b][o] = sum over i of weights[o][i] x input[b][i], plus biases[o], then the ReLU when
// `relu` is set.
template <bool use_eigen>
void DenseForward(size_t batch, size_t inputs, size_t outputs, const float* input,
                  const float* weights, const float* biases, bool relu, float* output);

// data[b][o] += biases[o], then the ReLU when `relu` is set.
void AddBiasMaybeRelu(size_t rows, size_t width, const float* biases, bool relu, float* data);

// data = skip + data + biases[channel] (skip may be null), then the ReLU when `relu` is set.
void AddBiasSkipRelu(size_t batch, size_t channels, float* data, const float* biases,
                     const float* skip, bool relu);

// The dot product of the eigen variant's classical value head.
float DenseDot(size_t length, const float* weights, const float* input);
// The same dot product as the blas variant issues it, through the BLAS library.
float BlasDot(size_t length, const float* weights, const float* input);

// The squeeze-excitation step of a residual block: x is the second convolution's output with
// its biases, r the block input; the skip connection and the block's ReLU happen inside.
// fc1 is [hidden][channels], fc2 is [2 channels][hidden]. The means of x's planes
// (MeanOverSquares) are already in the first batch x channels floats of `work`, which holds
// batch x 2 channels floats and is overwritten; `hidden_work` holds batch x hidden floats.
// Nothing is allocated.
template <bool use_eigen>
void SqueezeExciteFromMeans(size_t batch, size_t channels, size_t hidden, const float* x,
                            const float* r, const float* fc1_weights, const float* fc1_biases,
                            const float* fc2_weights, const float* fc2_biases, float* work,
                            float* hidden_work, float* output);

// Per plane of 64 values: their sum in square order times 1/64.
void MeanOverSquares(size_t planes, const float* input, float* output);

// Per sample and channel c: output = ReLU(sigmoid(z[c]) x x + z[C + c] + r).
void SeGate(size_t channels, size_t batch, const float* x, const float* r, const float* z,
            float* output);

// Win, draw and loss from three logits.
void SoftmaxWdl(const float* logits, float* output);

}  // namespace tamrik
