// The CPU backend: "blas" forms its products with the BLAS library, "eigen" with Eigen.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "neural/blas/float_weights.h"
#include "neural/blas/forward_scratch.h"
#include "neural/blas/network_shape.h"
#include "neural/encoder.h"
#include "neural/network.h"
#include "neural/weights_message.h"
#include "utils/optionsdict.h"

namespace tamrik {

// The most samples one pass of the forward computation takes.
constexpr size_t kMostBatchSize = 2048;

// Read-only after construction but for its scratch pool, which has its own lock, so every
// search thread creates computations from it at once.
template <bool use_eigen>
class BlasNetwork : public Network {
 public:
  BlasNetwork(const pbtamrik::Net& net, const OptionsDict& options);

  const NetworkIoFormat& IoFormat() const override { return io_format_; }
  std::unique_ptr<NetworkComputation> CreateComputation() override;

 private:
  NetworkIoFormat io_format_;
  FloatNet weights_;  // the 3x3 filters replaced by their Winograd transforms
  NetworkShape shape_;
  size_t max_batch_size_ = 256;
  bool wdl_ = false;
  bool moves_left_ = false;
  bool conv_policy_ = false;
  int blas_cores_ = 1;  // "blas" only
  // Shared with the computations, so that one that outlives the network can still hand back
  // its scratch.
  const std::shared_ptr<ScratchPool> scratch_pool_ = std::make_shared<ScratchPool>();
};

// Used by one thread: the one that creates, fills, evaluates and reads it. It holds a scratch of
// its network's pool from its evaluation until it is destroyed.
template <bool use_eigen>
class BlasComputation : public NetworkComputation {
 public:
  BlasComputation(const FloatNet& weights, const NetworkShape& shape, size_t max_batch_size,
                  bool wdl, bool moves_left, bool conv_policy, std::shared_ptr<ScratchPool> pool);
  ~BlasComputation() override;

  void PushInput(BitPlanes&& input) override;
  void Evaluate() override;
  void SetCancelFlag(const std::atomic<bool>* cancel) override { cancel_ = cancel; }
  int32_t InputCount() const override { return int32_t(inputs_.size()); }
  float Q(int32_t sample) const override;
  float D(int32_t sample) const override;
  float P(int32_t sample, int32_t slot) const override;
  float M(int32_t sample) const override;

 private:
  bool Cancelled() const { return cancel_ && cancel_->load(std::memory_order_relaxed); }
  // The tower of the chunk of n samples from `begin` into the scratch's tower output, and with
  // a convolutional policy head the head's convolutions; false once cancelled.
  bool Tower(size_t begin, size_t n);
  // Block input x, the first convolution's output t, the block's output `out`.
  void ResidualBlock(size_t n, const FloatResidual& block, const float* x, float* t, float* out);
  // The 1x1 convolution with its ReLU and the dense hidden layer with its ReLU that the value
  // and moves-left heads begin with; returns the hidden layer's output.
  const float* HiddenLayer(size_t n, const float* tower, const FloatConv& conv, size_t channels,
                           const std::vector<float>& fc1_weights,
                           const std::vector<float>& fc1_biases, size_t units);
  // Each head writes its results for the chunk's samples at `out`.
  void PolicyHead(size_t n, const float* tower, float* out);
  void ValueHead(size_t n, const float* tower, float* out);
  void MovesLeftHead(size_t n, const float* tower, float* out);

  const FloatNet& weights_;
  const NetworkShape& shape_;
  const size_t max_batch_size_;
  const std::shared_ptr<ScratchPool> pool_;
  std::vector<BitPlanes> inputs_;
  // From the pool at the first Evaluate; back to it at destruction. Holds the results.
  std::unique_ptr<ForwardScratch> scratch_;
  const std::atomic<bool>* cancel_ = nullptr;
  const bool wdl_;
  const bool has_moves_left_;
  const bool conv_policy_;
};

// The factory of both registrations; refuses missing weights and formats it cannot run.
template <bool use_eigen>
std::unique_ptr<Network> BuildBlasBackend(const std::optional<pbtamrik::Net>& weights,
                                          const OptionsDict& options);

// Each plane's value where its mask has a bit, 0 elsewhere: 64 floats per plane, in order.
void ExpandPlanes(const BitPlanes& planes, float* out);

}  // namespace tamrik
