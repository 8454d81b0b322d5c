/*
 * Turns activations into layer outputs by matrix products followed by bias, skip and ReLU loops,
 * in arrays the caller owns. The product templates pick Eigen or BLAS at compile time, and both
 * branches read the same row-major weights, which Eigen's column-major maps see transposed.
 * DenseForward is a product followed by AddBiasMaybeRelu. SqueezeExciteFromMeans runs DenseForward
 * twice and ends in SeGate; MeanOverSquares must have filled its work array first.
 */
#include "neural/blas/dense_layers.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <string>

#include "utils/exception.h"

#if defined(VARDEL_USE_DNNL)
#include <dnnl.h>
#elif defined(VARDEL_USE_OPENBLAS)
#include <cblas.h>
#endif

namespace tamrik {
namespace {

using Matrix = Eigen::Map<Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>>;
using ConstMatrix = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic>>;
using Vector = Eigen::Map<Eigen::VectorXf>;
using ConstVector = Eigen::Map<const Eigen::VectorXf>;

// Every value that is not greater than 0, a NaN included, becomes +0.
inline float Relu(float value) { return value > 0.0f ? value : 0.0f; }

Eigen::Index Dim(size_t value) { return static_cast<Eigen::Index>(value); }

}  // namespace

#if defined(VARDEL_USE_DNNL)
void RowMajorSgemm(char transa, char transb, int64_t m, int64_t n, int64_t k, const float* a,
                   int64_t lda, const float* b, int64_t ldb, float* c, int64_t ldc) {
  const dnnl_status_t status =
      dnnl_sgemm(transa, transb, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, c, ldc);
  // PointwiseConv and DenseProduct return no status, so the exception is what keeps an unwritten
  // output from being read as the next layer's input.
  if (status != dnnl_success) {
    throw Exception("dnnl_sgemm failed with status " + std::to_string(static_cast<int>(status)) +
                    ".");
  }
}
#endif

template <bool use_eigen>
void PointwiseConv(size_t batch, size_t input_channels, size_t output_channels, const float* input,
                   const float* weights, float* output) {
  constexpr size_t kSquares = 64;
  for (size_t i = 0; i < batch; ++i) {
    const float* in = input + i * input_channels * kSquares;
    float* out = output + i * output_channels * kSquares;
    if constexpr (use_eigen) {
      // Column c of the input map is the 64 squares of channel c, and column k of the weights map
      // is the weight row of output channel k, so no transpose is needed. noalias() writes
      // straight into the output, which must therefore not overlap the input or the weights.
      Matrix(out, kSquares, Dim(output_channels)).noalias() =
          ConstMatrix(in, kSquares, Dim(input_channels)) *
          ConstMatrix(weights, Dim(input_channels), Dim(output_channels));
    } else {
#if defined(VARDEL_USE_DNNL)
      // Read row-major, the same arrays are [out][in] times [in][64], so the factors stand in the
      // opposite order to the Eigen branch: with 5 input and 3 output channels, 3 x 5 times 5 x 64
      // gives 3 x 64.
      RowMajorSgemm('N', 'N', int64_t(output_channels), kSquares, int64_t(input_channels), weights,
                    int64_t(input_channels), in, kSquares, out, kSquares);
#elif defined(VARDEL_USE_OPENBLAS)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(output_channels), kSquares,
                  int(input_channels), 1.0f, weights, int(input_channels), in, kSquares, 0.0f, out,
                  kSquares);
#endif
    }
  }
}

template <bool use_eigen>
void DenseProduct(size_t batch, size_t inputs, size_t outputs, const float* input,
                  const float* weights, float* output) {
  // One sample is a matrix-vector product and several are a matrix product, so the two may differ
  // in the last bits. A batch of 0 meets neither condition and leaves the output as it was.
  if (batch == 1) {
    if constexpr (use_eigen) {
      Vector out(output, Dim(outputs));
      // The product is added to the output, so old contents, which may be NaN, have to be cleared
      // first.
      out.setZero();
      out.noalias() += ConstMatrix(weights, Dim(inputs), Dim(outputs)).transpose() *
                       ConstVector(input, Dim(inputs));
    } else {
#if defined(VARDEL_USE_DNNL)
      RowMajorSgemm('N', 'N', int64_t(outputs), 1, int64_t(inputs), weights, int64_t(inputs), input,
                    1, output, 1);
#elif defined(VARDEL_USE_OPENBLAS)
      cblas_sgemv(CblasRowMajor, CblasNoTrans, int(outputs), int(inputs), 1.0f, weights,
                  int(inputs), input, 1, 0.0f, output, 1);
#endif
    }
  } else if (batch > 1) {
    if constexpr (use_eigen) {
      Matrix(output, Dim(outputs), Dim(batch)).noalias() =
          ConstMatrix(weights, Dim(inputs), Dim(outputs)).transpose() *
          ConstMatrix(input, Dim(inputs), Dim(batch));
    } else {
#if defined(VARDEL_USE_DNNL)
      // The result is [batch][outputs] row-major, so the input comes first and the
      // [outputs][inputs] weights are transposed.
      RowMajorSgemm('N', 'T', int64_t(batch), int64_t(outputs), int64_t(inputs), input,
                    int64_t(inputs), weights, int64_t(inputs), output, int64_t(outputs));
#elif defined(VARDEL_USE_OPENBLAS)
      cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, int(outputs), int(batch), int(inputs),
                  1.0f, weights, int(inputs), input, int(inputs), 0.0f, output, int(outputs));
#endif
    }
  }
}

template <bool use_eigen>
void DenseForward(size_t batch, size_t inputs, size_t outputs, const float* input,
                  const float* weights, const float* biases, bool relu, float* output) {
  DenseProduct<use_eigen>(batch, inputs, outputs, input, weights, output);
  AddBiasMaybeRelu(batch, outputs, biases, relu, output);
}

void AddBiasMaybeRelu(size_t rows, size_t width, const float* biases, bool relu, float* data) {
  for (size_t b = 0; b < rows; ++b) {
    float* row = data + b * width;
    for (size_t o = 0; o < width; ++o) {
      const float value = row[o] + biases[o];
      row[o] = relu ? Relu(value) : value;
    }
  }
}

void AddBiasSkipRelu(size_t batch, size_t channels, float* data, const float* biases,
                     const float* skip, bool relu) {
  constexpr size_t kSquares = 64;
  for (size_t plane = 0; plane < batch * channels; ++plane) {
    // Planes run through the channels sample by sample, so the remainder is the channel: with 2
    // channels, plane 3 is sample 1, channel 1.
    const float bias = biases[plane % channels];
    float* out = data + plane * kSquares;
    const float* in_skip = skip == nullptr ? nullptr : skip + plane * kSquares;
    for (size_t s = 0; s < kSquares; ++s) {
      const float value = in_skip != nullptr ? in_skip[s] + out[s] + bias : out[s] + bias;
      out[s] = relu ? Relu(value) : value;
    }
  }
}

float DenseDot(size_t length, const float* weights, const float* input) {
  return ConstVector(weights, Dim(length)).dot(ConstVector(input, Dim(length)));
}

float BlasDot(size_t length, const float* weights, const float* input) {
#if defined(VARDEL_USE_DNNL)
  float result = 0.0f;
  // The weights go in as a length x 1 matrix, whose transpose is the single row that multiplies
  // the input column; hence the leading dimensions of 1.
  RowMajorSgemm('T', 'N', 1, 1, int64_t(length), weights, 1, input, 1, &result, 1);
  return result;
#elif defined(VARDEL_USE_OPENBLAS)
  return cblas_sdot(int(length), weights, 1, input, 1);
#endif
}

void MeanOverSquares(size_t planes, const float* input, float* output) {
  for (size_t p = 0; p < planes; ++p) {
    float sum = 0.0f;
    for (size_t s = 0; s < 64; ++s) sum += input[p * 64 + s];
    // 0.015625 is 1/64, a power of two, so the multiplication gives the same result as a division:
    // squares of 0 to 63 sum to 2016 and give 31.5.
    output[p] = sum * 0.015625f;
  }
}

void SeGate(size_t channels, size_t batch, const float* x, const float* r, const float* z,
            float* output) {
  // The sigmoids of a run of channels come first: each waits on an exp and a division, which
  // overlap when nothing depends on them, and left in the plane loop they cost as much as it.
  constexpr size_t kRun = 16;
  // One run of gates is held at a time, so the stack use is fixed for any channel count: 37
  // channels take runs of 16, 16 and 5.
  float gates[kRun];
  for (size_t b = 0; b < batch; ++b) {
    const float* logits = z + b * 2 * channels;
    for (size_t first = 0; first < channels; first += kRun) {
      const size_t run = std::min(kRun, channels - first);
      // Infinite logits still give a finite gate: -inf makes the exp infinite and the gate 0, +inf
      // makes the exp 0 and the gate 1.
      for (size_t i = 0; i < run; ++i) gates[i] = 1.0f / (1.0f + std::exp(-logits[first + i]));
      for (size_t i = 0; i < run; ++i) {
        const size_t c = first + i;
        const float gate = gates[i];
        const float bias = logits[channels + c];
        const size_t plane = (b * channels + c) * 64;
        for (size_t s = 0; s < 64; ++s) {
          output[plane + s] = Relu(gate * x[plane + s] + bias + r[plane + s]);
        }
      }
    }
  }
}

template <bool use_eigen>
void SqueezeExciteFromMeans(size_t batch, size_t channels, size_t hidden, const float* x,
                            const float* r, const float* fc1_weights, const float* fc1_biases,
                            const float* fc2_weights, const float* fc2_biases, float* work,
                            float* hidden_work, float* output) {
  // `work` is input and then output: this layer reads batch x channels means from it, and the next
  // writes batch x 2 channels logits over them. The hidden values need an array of their own,
  // since a product must not write over its input.
  DenseForward<use_eigen>(batch, channels, hidden, work, fc1_weights, fc1_biases, true,
                          hidden_work);
  DenseForward<use_eigen>(batch, hidden, 2 * channels, hidden_work, fc2_weights, fc2_biases, false,
                          work);
  SeGate(channels, batch, x, r, work, output);
}

void SoftmaxWdl(const float* logits, float* output) {
  float largest = logits[0];
  if (logits[1] > largest) largest = logits[1];
  if (logits[2] > largest) largest = logits[2];
  // For finite logits, subtracting the largest keeps the ratios and makes the exponents 0 or less,
  // so no exp overflows and the sum is at least 1. Logits 1000, 0, 0 give the terms 1, 0, 0.
  const float e0 = std::exp(logits[0] - largest);
  const float e1 = std::exp(logits[1] - largest);
  const float e2 = std::exp(logits[2] - largest);
  const float sum = e0 + e1 + e2;
  output[0] = e0 / sum;
  output[1] = e1 / sum;
  output[2] = e2 / sum;
}

// The template bodies are in this source file, so other files can link only to the instantiations
// listed here.
template void PointwiseConv<true>(size_t, size_t, size_t, const float*, const float*, float*);
template void PointwiseConv<false>(size_t, size_t, size_t, const float*, const float*, float*);
template void DenseProduct<true>(size_t, size_t, size_t, const float*, const float*, float*);
template void DenseProduct<false>(size_t, size_t, size_t, const float*, const float*, float*);
template void DenseForward<true>(size_t, size_t, size_t, const float*, const float*, const float*,
                                 bool, float*);
template void DenseForward<false>(size_t, size_t, size_t, const float*, const float*, const float*,
                                  bool, float*);

template void SqueezeExciteFromMeans<true>(size_t, size_t, size_t, const float*, const float*,
                                           const float*, const float*, const float*, const float*,
                                           float*, float*, float*);
template void SqueezeExciteFromMeans<false>(size_t, size_t, size_t, const float*, const float*,
                                            const float*, const float*, const float*, const float*,
                                            float*, float*, float*);

}  // namespace tamrik
