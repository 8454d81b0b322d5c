// The seam between the search and the backends: a network makes computations, and each
// computation evaluates one batch of encoded positions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "neural/batch_cost_model.h"
#include "neural/encoder.h"

namespace tamrik {

struct NetworkIoFormat {
  // The encoder's input format for this network: 1, 2 or 3.
  int32_t input_format = 1;
  // Non-zero when the network has a moves-left output.
  int32_t moves_left_format = 0;
};

// One batch: filled with PushInput, evaluated once, then read. Used by one thread at a time.
class NetworkComputation {
 public:
  virtual ~NetworkComputation() = default;

  // The sample's index is InputCount before the call.
  virtual void PushInput(BitPlanes&& input) = 0;
  // Returns when every result is available, or sooner once a cancel flag is raised.
  virtual void Evaluate() = 0;
  // Lets Evaluate give up once `*cancel` holds true: the results are then not to be read, and
  // the caller, who raised the flag, knows it. The flag must outlive every Evaluate call. A
  // backend that is never slow may ignore it.
  virtual void SetCancelFlag(const std::atomic<bool>* cancel) { static_cast<void>(cancel); }
  virtual int32_t InputCount() const = 0;
  // The readers are valid after Evaluate, for indices below InputCount.
  // Value for the side to move, -1..1.
  virtual float Q(int32_t sample) const = 0;
  // Draw probability; 0 without a win-draw-loss head.
  virtual float D(int32_t sample) const = 0;
  // Raw policy output of slot 0..1857, before any softmax.
  virtual float P(int32_t sample, int32_t slot) const = 0;
  // Expected moves left; 0 without a moves-left output.
  virtual float M(int32_t sample) const = 0;
};

// A backend. IoFormat and CreateComputation may be called from many threads at once. A network
// outlives every computation it made.
class Network {
 public:
  virtual ~Network() = default;

  // Fixed when the network is built.
  virtual const NetworkIoFormat& IoFormat() const = 0;
  virtual std::unique_ptr<NetworkComputation> CreateComputation() = 0;

  // What this network's evaluations cost, as the searches that use it measured them; kept with
  // the network so that every search, and its first batch, knows it.
  BatchCostModel& batch_cost() const { return batch_cost_; }

 private:
  mutable BatchCostModel batch_cost_;
};

}  // namespace tamrik
