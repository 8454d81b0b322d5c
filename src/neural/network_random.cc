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
    // One input's hash is a single chain of dependent multiplies: hashing several inputs side
    // by side keeps the multipliers busy.
    size_t next = 0;
    while (next + kLanes <= pending_.size() && SameSizes(next)) {
      HashLanes(next);
      next += kLanes;
    }
    for (; next < pending_.size(); ++next) AddHash(HashOf(pending_[next]));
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
    // Mix(hash, slot), its first step taken once per sample in AddHash.
    const uint64_t k = MixHash(policy_keys_[sample], static_cast<uint32_t>(slot)) % 10000;
    return static_cast<float>(k) * 0.0003f;
  }

  float M(int32_t) const override { return 0.0f; }

 private:
  static constexpr size_t kLanes = 4;

  uint64_t Start() const { return static_cast<uint64_t>(static_cast<int64_t>(seed_)); }

  static uint64_t MixPlane(uint64_t hash, const BitPlane& plane) {
    return Mix(Mix(hash, plane.mask), std::bit_cast<uint32_t>(plane.value));
  }

  uint64_t HashOf(const BitPlanes& input) const {
    uint64_t hash = Start();
    for (const BitPlane& plane : input) hash = MixPlane(hash, plane);
    return hash;
  }

  bool SameSizes(size_t first) const {
    for (size_t lane = 1; lane < kLanes; ++lane) {
      if (pending_[first + lane].size() != pending_[first].size()) return false;
    }
    return true;
  }

  // The hashes of the kLanes inputs from `first` on, all of one size, each as HashOf.
  void HashLanes(size_t first) {
    uint64_t hashes[kLanes];
    for (uint64_t& hash : hashes) hash = Start();
    for (size_t plane = 0; plane < pending_[first].size(); ++plane) {
      for (size_t lane = 0; lane < kLanes; ++lane) {
        hashes[lane] = MixPlane(hashes[lane], pending_[first + lane][plane]);
      }
    }
    for (const uint64_t hash : hashes) AddHash(hash);
  }

  void AddHash(uint64_t hash) {
    hashes_.push_back(hash);
    policy_keys_.push_back(MixHash(0, hash));
  }

  // Inputs pushed since the last Evaluate, and the hash of every evaluated input in order.
  std::vector<BitPlanes> pending_;
  std::vector<uint64_t> hashes_;
  // MixHash(0, hash) of each evaluated input: where every policy output's hash starts.
  std::vector<uint64_t> policy_keys_;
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
