// A network computation that hands everything to another; fakes override what they change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "neural/network.h"

namespace tamrik {

// Each call goes straight to one owned computation, which gets no pointer back to the wrapper, so
// an override changes only what the wrapper's callers see.
class ForwardingComputation : public NetworkComputation {
 public:
  // Takes ownership; `inner` must not be null, since the methods dereference it unchecked.
  explicit ForwardingComputation(std::unique_ptr<NetworkComputation> inner)
      : inner_(std::move(inner)) {}
  // A named rvalue reference is an lvalue, so the inner call needs its own std::move.
  void PushInput(BitPlanes&& input) override { inner_->PushInput(std::move(input)); }
  void Evaluate() override { inner_->Evaluate(); }
  void SetCancelFlag(const std::atomic<bool>* cancel) override { inner_->SetCancelFlag(cancel); }
  int32_t InputCount() const override { return inner_->InputCount(); }
  float Q(int32_t sample) const override { return inner_->Q(sample); }
  float D(int32_t sample) const override { return inner_->D(sample); }
  float P(int32_t sample, int32_t slot) const override { return inner_->P(sample, slot); }
  float M(int32_t sample) const override { return inner_->M(sample); }

 private:
  // Private, so a subclass reaches it through the base methods, such as
  // ForwardingComputation::Q(sample); const, so it cannot be replaced or moved out.
  const std::unique_ptr<NetworkComputation> inner_;
};

}  // namespace tamrik
