// The "random" backend: needs no weights; its outputs are a fixed function of the input planes
// and a seed, so a position always gets the same evaluation.
#include <bit>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "neural/factory.h"
#include "utils/hash.h"

namespace tamrik {
namespace {

uint64_t Mix(uint64_t a, uint64_t b) { return MixHashes({a, b}); }

class RandomNetworkComputation : public NetworkComputation {
 public:
  RandomNetworkComputation(int32_t delay, int32_t seed, bool uniform)
      : delay_(delay), seed_(seed), uniform_(uniform) {}

  // The inputs are only kept here: like a real network, this backend does its work in Evaluate,
  // which the search runs outside its gathering.
  void PushInput(BitPlanes&& input) override { pending_.push_back(std::move(input)); }

  void Evaluate() override {
    for (const BitPlanes& input : pending_) {
      uint64_t hash = static_cast<uint64_t>(static_cast<int64_t>(seed_));
      for (const BitPlane& plane : input) {
        hash = Mix(Mix(hash, plane.mask), std::bit_cast<uint32_t>(plane.value));
      }
      hashes_.push_back(hash);
    }
    pending_.clear();
    if (delay_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
  }

  int32_t InputCount() const override {
    return static_cast<int32_t>(hashes_.size() + pending_.size());
  }

  float Q(int32_t sample) const override {
    if (uniform_) return 0.0f;
    const int32_t r = static_cast<int32_t>(hashes_[sample] % 200000) - 100000;
    return static_cast<float>(r / 100000.0);
  }

  float D(int32_t sample) const override {
    if (uniform_) return 0.0f;
    const float q = Q(sample);
    const uint64_t k = Mix(hashes_[sample], 1234) % 10000;
    const float t = static_cast<float>(k) * (1.0f - std::fabs(q));
    return static_cast<float>(t / 10000.0);
  }

  float P(int32_t sample, int32_t slot) const override {
    if (uniform_) return 1.0f;
    const uint64_t k = Mix(hashes_[sample], static_cast<uint32_t>(slot)) % 10000;
    return static_cast<float>(k) * 0.0003f;
  }

  float M(int32_t) const override { return 0.0f; }

 private:
  // Inputs pushed since the last Evaluate, and the hash of every evaluated input in order.
  std::vector<BitPlanes> pending_;
  std::vector<uint64_t> hashes_;
  const int32_t delay_;
  const int32_t seed_;
  const bool uniform_;
};

class RandomNetwork : public Network {
 public:
  explicit RandomNetwork(const OptionsDict& options)
      : delay_(options.ReadOr<int>("delay", 0)),
        seed_(options.ReadOr<int>("seed", 0)),
        uniform_(options.ReadOr<bool>("uniform", false)),
        io_format_{options.ReadOr<int>("input_mode", 1), 0} {}

  const NetworkIoFormat& IoFormat() const override { return io_format_; }

  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<RandomNetworkComputation>(delay_, seed_, uniform_);
  }

 private:
  const int32_t delay_;
  const int32_t seed_;
  const bool uniform_;
  const NetworkIoFormat io_format_;
};

std::unique_ptr<Network> BuildRandomBackend(const std::optional<pbtamrik::Net>& /*weights*/,
                                            const OptionsDict& options) {
  return std::make_unique<RandomNetwork>(options);
}

const BackendRegistration kRegistration("random", BuildRandomBackend, 0);

}  // namespace
}  // namespace tamrik
