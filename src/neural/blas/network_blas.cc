#include "neural/blas/network_blas.h"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>
#include <string>

#include "neural/blas/conv_policy_map.h"
#include "neural/blas/dense_layers.h"
#include "neural/blas/winograd.h"
#include "neural/factory.h"
#include "utils/exception.h"
#include "utils/logging.h"

#if defined(VARDEL_USE_DNNL)
#include <dnnl.h>
#include <omp.h>
#elif defined(VARDEL_USE_OPENBLAS)
#include <cblas.h>
#endif

namespace tamrik {
namespace {

constexpr size_t kPolicyOutputs = 1858;
constexpr size_t kPlaneFloats = 64;
// The set-up lines carry the line numbers the log readers know them by.
constexpr const char* kLogSource = "src/neural/blas/network_blas.cc";

const char* BackendName(bool use_eigen) { return use_eigen ? "eigen" : "blas"; }

// The scratch of the forward pass. Each thread keeps its own across evaluations, so a search
// thread allocates it once instead of once per batch; it only grows.
struct ForwardScratch {
  std::vector<float> output;   // N x max(V1, M1)
  std::vector<float> input;    // N x max(112, C) x 64, then a tower buffer
  std::vector<float> tower_a;  // N x C x 64
  std::vector<float> tower_b;  // N x C x 64
  std::vector<float> head;     // N x max(P, V, M) x 64
  std::vector<float> small;    // N x 3: the value and moves-left outputs
  std::unique_ptr<WinogradConv> conv;
  size_t conv_samples = 0, conv_inputs = 0, conv_outputs = 0;

  void Fit(size_t samples, const NetworkShape& shape, bool conv_policy) {
    const auto grow = [](std::vector<float>& buffer, size_t size) {
      if (buffer.size() < size) buffer.resize(size);
    };
    const size_t c = shape.channels;
    grow(output, samples * std::max(shape.value_hidden, shape.moves_hidden));
    grow(input, samples * shape.MostInputChannels() * kPlaneFloats);
    grow(tower_a, samples * c * kPlaneFloats);
    grow(tower_b, samples * c * kPlaneFloats);
    grow(head, samples *
                   std::max({shape.policy_channels, shape.value_channels, shape.moves_channels}) *
                   kPlaneFloats);
    grow(small, samples * 3);
    const size_t inputs = shape.MostInputChannels(),
                 outputs = shape.MostOutputChannels(conv_policy);
    if (!conv || conv_samples < samples || conv_inputs < inputs || conv_outputs < outputs) {
      conv_samples = std::max(conv_samples, samples);
      conv_inputs = std::max(conv_inputs, inputs);
      conv_outputs = std::max(conv_outputs, outputs);
      conv.reset();
      conv = std::make_unique<WinogradConv>(conv_samples, conv_inputs, conv_outputs);
    }
  }
};

ForwardScratch& ThreadScratch() {
  thread_local ForwardScratch scratch;
  return scratch;
}

// The value head's classical output before tanh: its weights times the hidden layer.
template <bool use_eigen>
float ValueDot(size_t length, const float* weights, const float* input) {
  if constexpr (use_eigen) {
    return DenseDot(length, weights, input);
  } else {
    return BlasDot(length, weights, input);
  }
}

[[noreturn]] void ThrowOutOfMemory(size_t samples) {
  throw Exception("Out of memory for a batch of " + std::to_string(samples) + " samples.");
}

void TransformConv(FloatConv& conv, size_t outputs, size_t inputs) {
  conv.weights = TransformFilters3x3(conv.weights, outputs, inputs);
}

}  // namespace

void ExpandPlanes(const BitPlanes& planes, float* out) {
  for (const BitPlane& plane : planes) {
    for (int square = 0; square < 64; ++square) {
      *out++ = (plane.mask >> square) & 1 ? plane.value : 0.0f;
    }
  }
}

template <bool use_eigen>
BlasNetwork<use_eigen>::BlasNetwork(const pbtamrik::Net& net, const OptionsDict& options)
    : weights_(net.weights) {
  const pbtamrik::NetworkFormat& format = net.format.network_format;
  io_format_.input_format = int32_t(format.input);
  io_format_.moves_left_format = int32_t(format.moves_left);
  if constexpr (!use_eigen) blas_cores_ = options.ReadOr<int>("blas_cores", 1);
  const int batch_size = options.ReadOr<int>("batch_size", 256);
  wdl_ = format.value == 2;
  moves_left_ = format.moves_left == 1;
  conv_policy_ = format.policy == 2;
  // A chunk capacity of 0 could never advance, and no thread count below 1 means anything.
  if (batch_size == 0) {
    throw Exception("The " + std::string(BackendName(use_eigen)) +
                    " backend needs a batch_size of at least 1.");
  }
  max_batch_size_ =
      batch_size < 0 ? kMostBatchSize : std::min<size_t>(size_t(batch_size), kMostBatchSize);
  if (!use_eigen && blas_cores_ < 1) {
    throw Exception("The blas backend needs blas_cores of at least 1, not " +
                    std::to_string(blas_cores_) + ".");
  }

  shape_ = CheckNetworkShape(weights_, conv_policy_, wdl_, moves_left_);
  const size_t c = shape_.channels;
  TransformConv(weights_.input_conv, c, kInputPlanes);
  for (FloatResidual& block : weights_.residual) {
    TransformConv(block.conv1, c, c);
    TransformConv(block.conv2, c, c);
  }
  if (conv_policy_) {
    TransformConv(weights_.policy_conv1, c, c);
    TransformConv(weights_.policy_conv, shape_.policy_channels, c);
  }

  if constexpr (use_eigen) {
    StderrLogMessage(kLogSource, 466) << "Using Eigen version " << EIGEN_WORLD_VERSION << "."
                                      << EIGEN_MAJOR_VERSION << "." << EIGEN_MINOR_VERSION;
    StderrLogMessage(kLogSource, 468) << "Eigen max batch size is " << max_batch_size_ << ".";
  } else {
#if defined(VARDEL_USE_DNNL)
    blas_cores_ = std::min(blas_cores_, omp_get_max_threads());
    const dnnl_version_t* version = dnnl_version();
    StderrLogMessage(kLogSource, 503) << "BLAS functions from DNNL version " << version->major
                                      << "." << version->minor << "." << version->patch;
    StderrLogMessage(kLogSource, 505)
        << "DNNL using up to " << blas_cores_ << " core(s) per search thread";
#elif defined(VARDEL_USE_OPENBLAS)
    const int processors = openblas_get_num_procs();
    blas_cores_ = std::min(blas_cores_, processors);
    openblas_set_num_threads(blas_cores_);
    StderrLogMessage(kLogSource, 476) << "BLAS vendor: OpenBLAS.";
    StderrLogMessage(kLogSource, 477) << "OpenBLAS [" << openblas_get_config() << "].";
    StderrLogMessage(kLogSource, 478)
        << "OpenBLAS found " << processors << " " << openblas_get_corename() << " core(s).";
    StderrLogMessage(kLogSource, 479)
        << "OpenBLAS using " << blas_cores_ << " core(s) for this backend.";
#endif
    StderrLogMessage(kLogSource, 513) << "BLAS max batch size is " << max_batch_size_ << ".";
  }
}

template <bool use_eigen>
std::unique_ptr<NetworkComputation> BlasNetwork<use_eigen>::CreateComputation() {
#if defined(VARDEL_USE_DNNL)
  // The products of this computation run on the creating thread, which also evaluates it.
  if constexpr (!use_eigen) omp_set_num_threads(blas_cores_);
#endif
  return std::make_unique<BlasComputation<use_eigen>>(weights_, shape_, max_batch_size_, wdl_,
                                                      moves_left_, conv_policy_);
}

template <bool use_eigen>
BlasComputation<use_eigen>::BlasComputation(const FloatNet& weights, const NetworkShape& shape,
                                            size_t max_batch_size, bool wdl, bool moves_left,
                                            bool conv_policy)
    : weights_(weights),
      shape_(shape),
      max_batch_size_(max_batch_size),
      wdl_(wdl),
      has_moves_left_(moves_left),
      conv_policy_(conv_policy) {}

template <bool use_eigen>
void BlasComputation<use_eigen>::PushInput(BitPlanes&& input) {
  if (input.size() != size_t(kInputPlanes)) {
    throw Exception("A network input has " + std::to_string(input.size()) + " planes, not " +
                    std::to_string(kInputPlanes) + ".");
  }
  inputs_.push_back(std::move(input));
}

template <bool use_eigen>
void BlasComputation<use_eigen>::Evaluate() {
  const size_t count = inputs_.size();
  if (count == 0) return;
  const size_t capacity = std::min(count, max_batch_size_);
  ForwardScratch& scratch = ThreadScratch();
  try {
    scratch.Fit(capacity, shape_, conv_policy_);
    policies_.resize(count * kPolicyOutputs);
    values_.reserve(count * (wdl_ ? 3 : 1));
    if (has_moves_left_) moves_left_.reserve(count);
  } catch (const std::bad_alloc&) {
    ThrowOutOfMemory(capacity);
  } catch (const std::length_error&) {  // beyond what a vector can hold in the 32-bit build
    ThrowOutOfMemory(capacity);
  }
  WinogradConv& conv = *scratch.conv;
  const FloatNet& w = weights_;
  const size_t c = shape_.channels;

  for (size_t begin = 0; begin < count; begin += capacity) {
    const size_t n = std::min(capacity, count - begin);
    for (size_t i = 0; i < n; ++i) {
      ExpandPlanes(inputs_[begin + i], scratch.input.data() + i * kInputPlanes * kPlaneFloats);
    }

    // The block input x survives until its skip connection; the other two buffers take the
    // block's convolutions, then the three change roles, so nothing is copied.
    float* x = scratch.tower_a.data();
    float* a = scratch.input.data();
    float* b = scratch.tower_b.data();
    conv.Run<use_eigen>(n, kInputPlanes, c, scratch.input.data(), w.input_conv.weights.data(), x);
    AddBiasSkipRelu(n, c, x, w.input_conv.biases.data(), nullptr, true);
    for (const FloatResidual& block : w.residual) {
      conv.Run<use_eigen>(n, c, c, x, block.conv1.weights.data(), a);
      AddBiasSkipRelu(n, c, a, block.conv1.biases.data(), nullptr, true);
      conv.Run<use_eigen>(n, c, c, a, block.conv2.weights.data(), b);
      if (block.has_se) {
        AddBiasSkipRelu(n, c, b, block.conv2.biases.data(), nullptr, false);
        const FloatSe& se = block.se;
        SqueezeExcite<use_eigen>(n, c, se.fc1_biases.size(), b, x, se.fc1_weights.data(),
                                 se.fc1_biases.data(), se.fc2_weights.data(), se.fc2_biases.data(),
                                 a);
        std::swap(x, a);
      } else {
        AddBiasSkipRelu(n, c, b, block.conv2.biases.data(), x, true);
        std::swap(x, b);
      }
    }
    const float* tower = x;

    float* head = scratch.head.data();
    float* policies = policies_.data() + begin * kPolicyOutputs;
    const size_t p = shape_.policy_channels;
    if (conv_policy_) {
      conv.Run<use_eigen>(n, c, c, tower, w.policy_conv1.weights.data(), a);
      AddBiasSkipRelu(n, c, a, w.policy_conv1.biases.data(), nullptr, true);
      conv.Run<use_eigen>(n, c, p, a, w.policy_conv.weights.data(), head);
      AddBiasSkipRelu(n, p, head, w.policy_conv.biases.data(), nullptr, false);
      for (size_t i = 0; i < n; ++i) {
        const float* planes = head + i * p * kPlaneFloats;
        float* policy = policies + i * kPolicyOutputs;
        for (size_t k = 0; k < kConvPolicyMap.size(); ++k) {
          if (kConvPolicyMap[k] >= 0) policy[kConvPolicyMap[k]] = planes[k];
        }
      }
    } else {
      PointwiseConv<use_eigen>(n, c, p, tower, w.policy_conv.weights.data(), head);
      AddBiasSkipRelu(n, p, head, w.policy_conv.biases.data(), nullptr, true);
      DenseForward<use_eigen>(n, p * kPlaneFloats, kPolicyOutputs, head, w.policy_fc_weights.data(),
                              w.policy_fc_biases.data(), false, policies);
    }

    const size_t v = shape_.value_channels, v1 = shape_.value_hidden;
    float* hidden = scratch.output.data();
    PointwiseConv<use_eigen>(n, c, v, tower, w.value_conv.weights.data(), head);
    AddBiasSkipRelu(n, v, head, w.value_conv.biases.data(), nullptr, true);
    DenseForward<use_eigen>(n, v * kPlaneFloats, v1, head, w.value_fc1_weights.data(),
                            w.value_fc1_biases.data(), true, hidden);
    if (wdl_) {
      float* logits = scratch.small.data();
      DenseForward<use_eigen>(n, v1, 3, hidden, w.value_fc2_weights.data(),
                              w.value_fc2_biases.data(), false, logits);
      for (size_t i = 0; i < n; ++i) {
        float wdl[3];
        SoftmaxWdl(logits + 3 * i, wdl);
        values_.insert(values_.end(), wdl, wdl + 3);
      }
    } else {
      for (size_t i = 0; i < n; ++i) {
        const float sum = ValueDot<use_eigen>(v1, w.value_fc2_weights.data(), hidden + i * v1) +
                          w.value_fc2_biases[0];
        values_.push_back(float(std::tanh(double(sum))));
      }
    }

    if (has_moves_left_) {
      const size_t m = shape_.moves_channels, m1 = shape_.moves_hidden;
      PointwiseConv<use_eigen>(n, c, m, tower, w.moves_left_conv.weights.data(), head);
      AddBiasSkipRelu(n, m, head, w.moves_left_conv.biases.data(), nullptr, true);
      DenseForward<use_eigen>(n, m * kPlaneFloats, m1, head, w.moves_left_fc1_weights.data(),
                              w.moves_left_fc1_biases.data(), true, hidden);
      float* out = scratch.small.data();
      DenseForward<use_eigen>(n, m1, 1, hidden, w.moves_left_fc2_weights.data(),
                              w.moves_left_fc2_biases.data(), true, out);
      moves_left_.insert(moves_left_.end(), out, out + n);
    }
  }
}

template <bool use_eigen>
float BlasComputation<use_eigen>::Q(int32_t sample) const {
  return wdl_ ? values_[3 * sample] - values_[3 * sample + 2] : values_[sample];
}

template <bool use_eigen>
float BlasComputation<use_eigen>::D(int32_t sample) const {
  return wdl_ ? values_[3 * sample + 1] : 0.0f;
}

template <bool use_eigen>
float BlasComputation<use_eigen>::P(int32_t sample, int32_t slot) const {
  return policies_[size_t(sample) * kPolicyOutputs + slot];
}

template <bool use_eigen>
float BlasComputation<use_eigen>::M(int32_t sample) const {
  return has_moves_left_ ? moves_left_[sample] : 0.0f;
}

template <bool use_eigen>
std::unique_ptr<Network> BuildBlasBackend(const std::optional<pbtamrik::Net>& weights,
                                          const OptionsDict& options) {
  if (!weights) {
    throw Exception("The " + std::string(BackendName(use_eigen)) +
                    " backend requires a network file.");
  }
  const pbtamrik::NetworkFormat& format = weights->format.network_format;
  if (format.network != 3 && format.network != 4) {
    throw Exception("Network format " + std::to_string(format.network) +
                    " is not supported by BLAS backend.");
  }
  if (format.policy != 1 && format.policy != 2) {
    throw Exception("Policy format " + std::to_string(format.policy) +
                    " is not supported by BLAS backend.");
  }
  if (format.value != 1 && format.value != 2) {
    throw Exception("Value format " + std::to_string(format.value) +
                    " is not supported by BLAS backend.");
  }
  return std::make_unique<BlasNetwork<use_eigen>>(*weights, options);
}

template class BlasNetwork<true>;
template class BlasNetwork<false>;
template class BlasComputation<true>;
template class BlasComputation<false>;
template std::unique_ptr<Network> BuildBlasBackend<true>(const std::optional<pbtamrik::Net>&,
                                                         const OptionsDict&);
template std::unique_ptr<Network> BuildBlasBackend<false>(const std::optional<pbtamrik::Net>&,
                                                          const OptionsDict&);

namespace {
const BackendRegistration kBlasRegistration("blas", BuildBlasBackend<false>, 50);
const BackendRegistration kEigenRegistration("eigen", BuildBlasBackend<true>, 49);
}  // namespace

}  // namespace tamrik
