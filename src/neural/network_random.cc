// The "random" backend: needs no weights; its outputs are a fixed function of the input planes
// and a seed, so a position always gets the same evaluation.
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "neural/factory.h"
#include "utils/hash.h"
#include "utils/object_pool.h"

namespace tamrik {
namespace {

uint64_t Mix(uint64_t a, uint64_t b) { return MixHashes({a, b}); }

constexpr size_t kLanes = 4;
using LaneInputs = std::array<BitPlanes, kLanes>;

// The inputs that wait for their lanes fill several kilobytes: a computation made for every
// batch takes them from its network's pool rather than from the allocator, whose large blocks
// are slow.
using LaneInputsPool = ObjectPool<LaneInputs>;

class RandomNetworkComputation : public NetworkComputation {
 public:
  // The pool is shared so that a computation may outlive its network.
  RandomNetworkComputation(int32_t delay, int32_t seed, bool uniform,
                           std::shared_ptr<LaneInputsPool> pool)
      : delay_(delay),
        seed_(seed),
        uniform_(uniform),
        pool_(std::move(pool)),
        waiting_(pool_->Take()) {}
  ~RandomNetworkComputation() override { pool_->Give(std::move(waiting_)); }

  // One input's hash is a single chain of dependent multiplies: inputs wait until kLanes of
  // them can be hashed side by side, which keeps the multipliers busy. Keeping every input
  // until Evaluate instead would make each batch page in a fresh block of planes.
  void PushInput(BitPlanes&& input) override {
    (*waiting_)[waiting_count_++] = input;
    if (waiting_count_ == kLanes) {
      HashLanes();
      waiting_count_ = 0;
    }
  }

  void Evaluate() override {
    for (size_t lane = 0; lane < waiting_count_; ++lane) AddHash(HashOf((*waiting_)[lane]));
    waiting_count_ = 0;
    if (delay_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_));
  }

  int32_t InputCount() const override {
    return static_cast<int32_t>(hashes_.size() + waiting_count_);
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
  uint64_t Start() const { return static_cast<uint64_t>(static_cast<int64_t>(seed_)); }

  static uint64_t MixPlane(uint64_t hash, const BitPlane& plane) {
    return Mix(Mix(hash, plane.mask), std::bit_cast<uint32_t>(plane.value));
  }

  uint64_t HashOf(const BitPlanes& input) const {
    uint64_t hash = Start();
    for (const BitPlane& plane : input) hash = MixPlane(hash, plane);
    return hash;
  }

  // The hashes of the waiting inputs, each as HashOf.
  void HashLanes() {
    uint64_t hashes[kLanes];
    for (uint64_t& hash : hashes) hash = Start();
    for (size_t plane = 0; plane < kInputPlanes; ++plane) {
      for (size_t lane = 0; lane < kLanes; ++lane) {
        hashes[lane] = MixPlane(hashes[lane], (*waiting_)[lane][plane]);
      }
    }
    for (const uint64_t hash : hashes) AddHash(hash);
  }

  void AddHash(uint64_t hash) {
    hashes_.push_back(hash);
    policy_keys_.push_back(MixHash(0, hash));
  }

  std::vector<uint64_t> hashes_;
  // MixHash(0, hash) of each evaluated input: where every policy output's hash starts.
  std::vector<uint64_t> policy_keys_;
  const int32_t delay_;
  const int32_t seed_;
  const bool uniform_;
  const std::shared_ptr<LaneInputsPool> pool_;
  // The first waiting_count_ of them are the inputs not hashed yet.
  std::unique_ptr<LaneInputs> waiting_;
  size_t waiting_count_ = 0;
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
    return std::make_unique<RandomNetworkComputation>(delay_, seed_, uniform_, pool_);
  }

 private:
  const int32_t delay_;
  const int32_t seed_;
  const bool uniform_;
  const NetworkIoFormat io_format_;
  const std::shared_ptr<LaneInputsPool> pool_ = std::make_shared<LaneInputsPool>();
};

std::unique_ptr<Network> BuildRandomBackend(const std::optional<pbtamrik::Net>& /*weights*/,
                                            const OptionsDict& options) {
  return std::make_unique<RandomNetwork>(options);
}

const BackendRegistration kRegistration("random", BuildRandomBackend, 0);

}  // namespace
}  // namespace tamrik
