// The "roundrobin" backend: each new computation comes from the next child backend in turn.
#include <atomic>
#include <memory>
#include <vector>

#include "neural/factory.h"
#include "neural/meta_backend.h"

namespace tamrik {
namespace {

// AddChild fills the list while the network is being built. CreateComputation later reads it
// without a lock, so no child may be added once callers use the network.
class RoundRobinNetwork : public Network {
 public:
  void AddChild(const std::string& name, const std::optional<pbtamrik::Net>& weights,
                const OptionsDict& options) {
    std::unique_ptr<Network> child =
        MakeChildBackend(name, weights, options, children_.empty(), io_format_);
    children_.push_back(std::move(child));
  }

  const NetworkIoFormat& IoFormat() const override { return io_format_; }

  std::unique_ptr<NetworkComputation> CreateComputation() override {
    // fetch_add returns the old count, so the first turn is 1: three children serve in the order
    // 1, 2, 0, 1. Relaxed order is enough, as callers need distinct turns and pass no other data
    // through the counter.
    const uint64_t turn = counter_.fetch_add(1, std::memory_order_relaxed) + 1;
    return children_[turn % children_.size()]->CreateComputation();
  }

 private:
  std::vector<std::unique_ptr<Network>> children_;
  // Computations created so far; the only state that callers share.
  std::atomic<uint64_t> counter_{0};
  NetworkIoFormat io_format_;
};

std::unique_ptr<Network> BuildRoundRobinBackend(const std::optional<pbtamrik::Net>& weights,
                                                const OptionsDict& options) {
  // If a later child throws, this pointer destroys the children already added.
  auto network = std::make_unique<RoundRobinNetwork>();
  for (const auto& [name, child_options] : ChildrenOf(options)) {
    network->AddChild(name, weights, *child_options);
  }
  return network;
}

const BackendRegistration kRegistration("roundrobin", BuildRoundRobinBackend, -999);

}  // namespace
}  // namespace tamrik
