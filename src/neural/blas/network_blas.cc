/*
 * Evaluates a convolutional chess network on the CPU, with its matrix products formed by a BLAS
 * library or by Eigen as a template flag selects. The factory checks the format codes, then the
 * network's constructor turns the weights into floats, has their sizes checked and replaces the
 * 3x3 filters by Winograd transforms; computations only read them afterwards. A computation
 * collects inputs, takes a scratch from the shared pool when evaluated, and sends the batch chunk
 * by chunk through the tower and then the heads. The result getters read that same scratch, so
 * they need a finished evaluation first.
 */
#include "neural/blas/network_blas.h"

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "neural/blas/conv_policy_map.h"
#include "neural/blas/dense_layers.h"
#include "neural/blas/winograd.h"
#include "neural/factory.h"
#include "neural/loader.h"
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

// Also the distance between two samples' policies in the result buffer. ForwardScratch::Fit sizes
// that buffer with kPolicySlots, so the two constants have to agree.
constexpr size_t kPolicyOutputs = 1858;
constexpr size_t kPlaneFloats = 64;
// The set-up lines carry the line numbers the log readers know them by.
constexpr const char* kLogSource = "src/neural/blas/network_blas.cc";

const char* BackendName(bool use_eigen) { return use_eigen ? "eigen" : "blas"; }

// The value head's classical output before tanh: its weights times the hidden layer.
template <bool use_eigen>
float ValueDot(size_t length, const float* weights, const float* input) {
  if constexpr (use_eigen) {
    return DenseDot(length, weights, input);
  } else {
    return BlasDot(length, weights, input);
  }
}

// Both allocation failures in Evaluate end here, so its caller sees an Exception with the chunk's
// sample count instead of a standard library type.
[[noreturn]] void ThrowOutOfMemory(size_t samples) {
  throw Exception("Out of memory for a batch of " + std::to_string(samples) + " samples.");
}

// Overwrites the filters with their transforms, so it may run only once per convolution: a second
// call would take transformed values for 3x3 taps.
void TransformConv(FloatConv& conv, size_t outputs, size_t inputs) {
  conv.weights = TransformFilters3x3(conv.weights, outputs, inputs);
}

}  // namespace

void ExpandPlanes(const BitPlanes& planes, float* out) {
  // Square by square with a shift of the whole mask the loop does not vectorise, and it then
  // costs a twentieth of a small network's evaluation. A table of the bits of one half of the
  // mask and integer selects of the value's bits vectorise at the baseline instruction set,
  // and give the same floats.
  static constexpr auto kBits = [] {
    std::array<uint32_t, 32> bits{};
    for (int i = 0; i < 32; ++i) bits[i] = uint32_t{1} << i;
    return bits;
  }();
  for (const BitPlane& plane : planes) {
    // The value travels as its bit pattern, which makes the select below pure integer work and
    // lets the float come out unchanged. The copies through memcpy avoid reading a float through
    // an integer pointer.
    uint32_t value;
    std::memcpy(&value, &plane.value, sizeof(value));
    // Squares 0 to 31 come from the low half of the mask, 32 to 63 from the high half. With only
    // bit 35 set and a value of 1.0, the first half writes 32 zeros and the second puts 1.0 into
    // words[3], which is float 35 of the plane.
    for (int half = 0; half < 2; ++half) {
      const uint32_t mask = uint32_t(plane.mask >> (32 * half));
      uint32_t words[32];
      for (int i = 0; i < 32; ++i) words[i] = (mask & kBits[i]) != 0 ? value : 0;
      std::memcpy(out, words, sizeof(words));
      out += 32;
    }
  }
}

template <bool use_eigen>
BlasNetwork<use_eigen>::BlasNetwork(const pbtamrik::Net& net, const OptionsDict& options)
    : weights_(NamingFile(net.file, [&] { return FloatNet(net.weights); })) {
  const pbtamrik::NetworkFormat& format = net.format.network_format;
  io_format_.input_format = int32_t(format.input);
  io_format_.moves_left_format = int32_t(format.moves_left);
  // Read by the blas variant alone, so that the option stays unread for eigen and
  // OptionsDict::VerifyAllRead can report it there.
  if constexpr (!use_eigen) blas_cores_ = options.ReadOr<int>("blas_cores", 1);
  const int batch_size = options.ReadOr<int>("batch_size", 256);
  // BuildBlasBackend lets only the codes 1 and 2 through for value and policy, so false means the
  // single-output value head and the fully connected policy head.
  wdl_ = format.value == 2;
  moves_left_ = format.moves_left == 1;
  conv_policy_ = format.policy == 2;
  // A chunk capacity of 0 could never advance, and no thread count below 1 means anything.
  if (batch_size == 0) {
    throw Exception("The " + std::string(BackendName(use_eigen)) +
                    " backend needs a batch_size of at least 1.");
  }
  // Any negative size asks for the cap: -1 and 4096 both give 2048, while 100 stays 100. A batch
  // larger than this is not refused; Evaluate splits it.
  max_batch_size_ =
      batch_size < 0 ? kMostBatchSize : std::min<size_t>(size_t(batch_size), kMostBatchSize);
  if (!use_eigen && blas_cores_ < 1) {
    throw Exception("The blas backend needs blas_cores of at least 1, not " +
                    std::to_string(blas_cores_) + ".");
  }

  // This check must come before the transforms. It expects nine taps per 3x3 filter, and it yields
  // the channel counts by which the transforms here and the forward pass later index the weights.
  shape_ = NamingFile(net.file,
                      [&] { return CheckNetworkShape(weights_, conv_policy_, wdl_, moves_left_); });
  const size_t c = shape_.channels;
  TransformConv(weights_.input_conv, c, kInputPlanes);
  for (FloatResidual& block : weights_.residual) {
    TransformConv(block.conv1, c, c);
    TransformConv(block.conv2, c, c);
  }
  // Only the convolutional policy head has 3x3 filters. The classical one runs its policy_conv
  // through PointwiseConv as a 1x1 convolution, so those weights must stay untransformed.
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
    // Only the cap is worked out here. The count takes effect in CreateComputation, because
    // omp_set_num_threads acts on the thread that calls it, and that is seldom the one building
    // the network.
    blas_cores_ = std::min(blas_cores_, omp_get_max_threads());
    const dnnl_version_t* version = dnnl_version();
    StderrLogMessage(kLogSource, 503) << "BLAS functions from DNNL version " << version->major
                                      << "." << version->minor << "." << version->patch;
    StderrLogMessage(kLogSource, 505)
        << "DNNL using up to " << blas_cores_ << " core(s) per search thread";
#elif defined(VARDEL_USE_OPENBLAS)
    const int processors = openblas_get_num_procs();
    blas_cores_ = std::min(blas_cores_, processors);
    // OpenBLAS keeps this count for the whole process, so building another blas network later
    // changes it for this one too.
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
  // The computation keeps references to the weights and the shape but shares ownership of the
  // pool. It may therefore be destroyed after the network, but must not be evaluated after it.
  return std::make_unique<BlasComputation<use_eigen>>(weights_, shape_, max_batch_size_, wdl_,
                                                      moves_left_, conv_policy_, scratch_pool_);
}

template <bool use_eigen>
BlasComputation<use_eigen>::BlasComputation(const FloatNet& weights, const NetworkShape& shape,
                                            size_t max_batch_size, bool wdl, bool moves_left,
                                            bool conv_policy, std::shared_ptr<ScratchPool> pool)
    : weights_(weights),
      shape_(shape),
      max_batch_size_(max_batch_size),
      pool_(std::move(pool)),
      wdl_(wdl),
      has_moves_left_(moves_left),
      conv_policy_(conv_policy) {}

// Without a scratch, as after an empty batch, there is nothing to hand back. The buffers are not
// cleared: a later evaluation writes over what this batch left in them.
template <bool use_eigen>
BlasComputation<use_eigen>::~BlasComputation() {
  if (scratch_) pool_->Give(std::move(scratch_));
}

// The push order gives the samples their numbers, from 0, by which the getters are asked for
// results.
template <bool use_eigen>
void BlasComputation<use_eigen>::PushInput(BitPlanes&& input) {
  inputs_.push_back(std::move(input));
}

// Works in chunks of at most max_batch_size_ samples: 600 inputs with a limit of 256 make passes
// of 256, 256 and 88. The passes reuse the same activation buffers, while the heads' output
// pointers advance with `begin`. An empty batch, or one cancelled beforehand, returns before a
// scratch is taken, so no getter may be called after it.
template <bool use_eigen>
void BlasComputation<use_eigen>::Evaluate() {
  const size_t count = inputs_.size();
  if (count == 0 || Cancelled()) return;
  // The smaller of the two, so that a batch of 3 does not allocate activations for a full chunk.
  const size_t capacity = std::min(count, max_batch_size_);
  try {
    // A repeated call keeps the scratch it already holds. If Fit throws, the partly grown scratch
    // stays with the computation and returns to the pool at destruction.
    if (!scratch_) scratch_ = pool_->Take();
    scratch_->Fit(capacity, count, shape_, conv_policy_, wdl_, has_moves_left_);
  } catch (const std::bad_alloc&) {
    ThrowOutOfMemory(capacity);
  } catch (const std::length_error&) {  // beyond what a vector can hold in the 32-bit build
    ThrowOutOfMemory(capacity);
  }
  ForwardScratch& scratch = *scratch_;
  const size_t value_width = wdl_ ? 3 : 1;
  for (size_t begin = 0; begin < count; begin += capacity) {
    const size_t n = std::min(capacity, count - begin);
    // After a cancellation the chunk's tower output is incomplete, so the heads are skipped, and
    // the results from this chunk onwards are not written.
    if (!Tower(begin, n)) return;
    // The policy head has to come first. With a convolutional policy, Tower has left the policy
    // planes in scratch.head, and the value and moves-left heads write over that buffer.
    PolicyHead(n, scratch.tower_out.data(), scratch.policies.data() + begin * kPolicyOutputs);
    ValueHead(n, scratch.tower_out.data(), scratch.values.data() + begin * value_width);
    if (has_moves_left_) {
      MovesLeftHead(n, scratch.tower_out.data(), scratch.moves_left.data() + begin);
    }
  }
}

template <bool use_eigen>
bool BlasComputation<use_eigen>::Tower(size_t begin, size_t n) {
  ForwardScratch& scratch = *scratch_;
  const FloatNet& w = weights_;
  const size_t c = shape_.channels, p = shape_.policy_channels;
  // The tower runs a convolution block of samples at a time through all its layers, so that
  // their activations stay in the processor's caches from one layer to the next: layer by
  // layer over a batch of 256, every layer sends megabytes of them through main memory.
  // The products are the same either way.
  const size_t step = scratch.conv->block_samples();
  // If a block held 24 samples, a chunk of 88 would start passes at 0, 24, 48 and 72, the last
  // with 16 samples.
  for (size_t first = 0; first < n; first += step) {
    const size_t samples = std::min(step, n - first);
    for (size_t i = 0; i < samples; ++i) {
      ExpandPlanes(inputs_[begin + first + i],
                   scratch.input.data() + i * kInputPlanes * kPlaneFloats);
    }
    // Each pass fills its own stretch of the chunk's output, which the heads then read as one
    // array of n samples.
    float* const out = scratch.tower_out.data() + first * c * kPlaneFloats;
    // x holds the block input until its skip connection, t the first convolution's output,
    // and the block's output goes to o, or to the tower's output for the last block. The
    // expanded planes are not needed after the input convolution, so their buffer is one
    // of them.
    float* x = w.residual.empty() ? out : scratch.tower_a.data();
    float* t = scratch.input.data();
    float* o = scratch.tower_b.data();
    scratch.conv->Run<use_eigen>(samples, kInputPlanes, c, scratch.input.data(),
                                 w.input_conv.weights.data(), x, cancel_,
                                 {.biases = w.input_conv.biases.data(), .relu = true});
    // With three blocks the first goes from tower_a to tower_b, the second back from tower_b to
    // tower_a, and the third from tower_a to the tower output. A block never writes over its own
    // input, which the skip connection still needs at the end.
    for (size_t k = 0; k < w.residual.size(); ++k) {
      if (Cancelled()) return false;
      float* const block_out = k + 1 == w.residual.size() ? out : o;
      ResidualBlock(samples, w.residual[k], x, t, block_out);
      o = x;  // the old input is free now
      x = block_out;
    }
    if (conv_policy_) {
      // Its two convolutions take the same blocks as the tower's, and the free buffers.
      scratch.conv->Run<use_eigen>(samples, c, c, out, w.policy_conv1.weights.data(), t, cancel_,
                                   {.biases = w.policy_conv1.biases.data(), .relu = true});
      // No ReLU here, because these values are the policy itself and may be negative. They go to
      // this pass's place in `head`, p planes per sample, where PolicyHead picks them up.
      scratch.conv->Run<use_eigen>(samples, c, p, t, w.policy_conv.weights.data(),
                                   scratch.head.data() + first * p * kPlaneFloats, cancel_,
                                   {.biases = w.policy_conv.biases.data()});
    }
    // Run also gets the flag but returns nothing that is looked at here. Testing once more after
    // the last layer turns a flag raised meanwhile into a false result.
    if (Cancelled()) return false;
  }
  return true;
}

// Calculates relu(x + conv2(relu(conv1(x)))), with the squeeze-excitation unit between the second
// convolution and the addition if the block has one. `out` must not overlap x, which is read until
// the very end; t is only working space.
template <bool use_eigen>
void BlasComputation<use_eigen>::ResidualBlock(size_t n, const FloatResidual& block, const float* x,
                                               float* t, float* out) {
  WinogradConv& conv = *scratch_->conv;
  const size_t c = shape_.channels;
  // The biases, skip connections and ReLUs happen in the convolutions' output transforms.
  conv.Run<use_eigen>(n, c, c, x, block.conv1.weights.data(), t, cancel_,
                      {.biases = block.conv1.biases.data(), .relu = true});
  if (!block.has_se) {
    conv.Run<use_eigen>(n, c, c, t, block.conv2.weights.data(), out, cancel_,
                        {.biases = block.conv2.biases.data(), .skip = x, .relu = true});
    return;
  }
  // The unit adds the skip connection itself, in place; the output transform leaves it the
  // means of its input's planes.
  float* means = scratch_->se_work.data();
  // Neither skip nor ReLU is requested, unlike in the branch above, because the unit has to start
  // from the bare convolution output with its biases.
  conv.Run<use_eigen>(n, c, c, t, block.conv2.weights.data(), out, cancel_,
                      {.biases = block.conv2.biases.data(), .means = means});
  const FloatSe& se = block.se;
  // The width of the unit's hidden layer is its first bias count, so it may differ from block to
  // block; se_hidden is sized for the largest.
  SqueezeExciteFromMeans<use_eigen>(n, c, se.fc1_biases.size(), out, x, se.fc1_weights.data(),
                                    se.fc1_biases.data(), se.fc2_weights.data(),
                                    se.fc2_biases.data(), means, scratch_->se_hidden.data(), out);
}

// The classical form does all its work here: a 1x1 convolution with ReLU, then one dense layer
// without. The convolutional form only gathers values that Tower has already computed, so `tower`
// goes unused.
template <bool use_eigen>
void BlasComputation<use_eigen>::PolicyHead(size_t n, const float* tower, float* out) {
  ForwardScratch& scratch = *scratch_;
  const FloatNet& w = weights_;
  const size_t c = shape_.channels, p = shape_.policy_channels;
  float* head = scratch.head.data();
  if (!conv_policy_) {
    PointwiseConv<use_eigen>(n, c, p, tower, w.policy_conv.weights.data(), head);
    AddBiasSkipRelu(n, p, head, w.policy_conv.biases.data(), nullptr, true);
    DenseForward<use_eigen>(n, p * kPlaneFloats, kPolicyOutputs, head, w.policy_fc_weights.data(),
                            w.policy_fc_biases.data(), false, out);
    return;
  }
  // The tower ran the head's convolutions.
  for (size_t i = 0; i < n; ++i) {
    const float* sample = head + i * p * kPlaneFloats;
    float* policy = out + i * kPolicyOutputs;
    // The map leads from a position in the sample's planes, 64 squares each, to a policy slot; a
    // negative entry has no slot. Square b1 of plane 57, for example, is position 57 * 64 + 1 =
    // 3649. The loop ends with the map, so planes beyond it have no effect.
    for (size_t k = 0; k < kConvPolicyMap.size(); ++k) {
      if (kConvPolicyMap[k] >= 0) policy[kConvPolicyMap[k]] = sample[k];
    }
  }
}

// The result points into the scratch's hidden buffer, which the next call overwrites along with
// `head`. A caller must finish with it before another head runs.
template <bool use_eigen>
const float* BlasComputation<use_eigen>::HiddenLayer(size_t n, const float* tower,
                                                     const FloatConv& conv, size_t channels,
                                                     const std::vector<float>& fc1_weights,
                                                     const std::vector<float>& fc1_biases,
                                                     size_t units) {
  float* head = scratch_->head.data();
  float* hidden = scratch_->hidden.data();
  PointwiseConv<use_eigen>(n, shape_.channels, channels, tower, conv.weights.data(), head);
  AddBiasSkipRelu(n, channels, head, conv.biases.data(), nullptr, true);
  // The planes of a sample enter the dense layer as one flat row: 4 channels make 4 * 64 = 256
  // inputs.
  DenseForward<use_eigen>(n, channels * kPlaneFloats, units, head, fc1_weights.data(),
                          fc1_biases.data(), true, hidden);
  return hidden;
}

// Leaves either one value between -1 and 1 per sample or its win, draw and loss probabilities, in
// the layout that Q and D read.
template <bool use_eigen>
void BlasComputation<use_eigen>::ValueHead(size_t n, const float* tower, float* out) {
  const FloatNet& w = weights_;
  const size_t v1 = shape_.value_hidden;
  const float* hidden = HiddenLayer(n, tower, w.value_conv, shape_.value_channels,
                                    w.value_fc1_weights, w.value_fc1_biases, v1);
  if (!wdl_) {
    for (size_t i = 0; i < n; ++i) {
      const float sum = ValueDot<use_eigen>(v1, w.value_fc2_weights.data(), hidden + i * v1) +
                        w.value_fc2_biases[0];
      out[i] = float(std::tanh(double(sum)));
    }
    return;
  }
  float* logits = scratch_->small.data();
  DenseForward<use_eigen>(n, v1, 3, hidden, w.value_fc2_weights.data(), w.value_fc2_biases.data(),
                          false, logits);
  for (size_t i = 0; i < n; ++i) SoftmaxWdl(logits + 3 * i, out + 3 * i);
}

// The last layer has a ReLU as well, so the estimate never falls below 0: a sum of -3 comes out as
// 0.
template <bool use_eigen>
void BlasComputation<use_eigen>::MovesLeftHead(size_t n, const float* tower, float* out) {
  const FloatNet& w = weights_;
  const float* hidden =
      HiddenLayer(n, tower, w.moves_left_conv, shape_.moves_channels, w.moves_left_fc1_weights,
                  w.moves_left_fc1_biases, shape_.moves_hidden);
  DenseForward<use_eigen>(n, shape_.moves_hidden, 1, hidden, w.moves_left_fc2_weights.data(),
                          w.moves_left_fc2_biases.data(), true, out);
}

// Win minus loss, so probabilities of 0.6, 0.3 and 0.1 give 0.5. The sample number is not checked
// against the batch.
template <bool use_eigen>
float BlasComputation<use_eigen>::Q(int32_t sample) const {
  const std::vector<float>& values = scratch_->values;
  return wdl_ ? values[3 * sample] - values[3 * sample + 2] : values[sample];
}

template <bool use_eigen>
float BlasComputation<use_eigen>::D(int32_t sample) const {
  return wdl_ ? scratch_->values[3 * sample + 1] : 0.0f;
}

// The policy head's raw output, with no softmax applied. Slot 5 of sample 2 lies at 2 * 1858 + 5 =
// 3721.
template <bool use_eigen>
float BlasComputation<use_eigen>::P(int32_t sample, int32_t slot) const {
  return scratch_->policies[size_t(sample) * kPolicyOutputs + slot];
}

// Without the head Fit leaves moves_left empty, so the flag has to be tested before the element is
// read.
template <bool use_eigen>
float BlasComputation<use_eigen>::M(int32_t sample) const {
  return has_moves_left_ ? scratch_->moves_left[sample] : 0.0f;
}

// The codes are checked before the constructor runs, so an unsupported network is refused before
// its weights are converted. Network, policy and value are tested in that order, and only the
// first mismatch is reported.
template <bool use_eigen>
std::unique_ptr<Network> BuildBlasBackend(const std::optional<pbtamrik::Net>& weights,
                                          const OptionsDict& options) {
  if (!weights) {
    throw Exception("The " + std::string(BackendName(use_eigen)) +
                    " backend requires a network file.");
  }
  NamingFile(weights->file, [&] {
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
  });
  return std::make_unique<BlasNetwork<use_eigen>>(*weights, options);
}

// The template members are defined in this source file, so other files can link only against the
// variants instantiated here.
template class BlasNetwork<true>;
template class BlasNetwork<false>;
template class BlasComputation<true>;
template class BlasComputation<false>;
template std::unique_ptr<Network> BuildBlasBackend<true>(const std::optional<pbtamrik::Net>&,
                                                         const OptionsDict&);
template std::unique_ptr<Network> BuildBlasBackend<false>(const std::optional<pbtamrik::Net>&,
                                                          const OptionsDict&);

namespace {
// Nothing here reads these two objects; they exist for what their construction does during static
// initialisation.
const BackendRegistration kBlasRegistration("blas", BuildBlasBackend<false>, 50);
const BackendRegistration kEigenRegistration("eigen", BuildBlasBackend<true>, 49);
}  // namespace

}  // namespace tamrik
