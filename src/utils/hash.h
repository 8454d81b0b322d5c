// The 64-bit hash combiner used for position digests and the random backend.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

namespace tamrik {

// One step of MixHashes: folds `value` into the running hash `hash`.
constexpr uint64_t MixHash(uint64_t hash, uint64_t value) {
  return hash ^ ((hash >> 2) + (hash << 6) + 0xD2880490DB6B617FULL + value * 0xFAD0D7F2FBB059F1ULL +
                 (value >> 31) * 0x7ACEC0050BF82F43ULL);
}

constexpr uint64_t MixHashes(std::span<const uint64_t> values) {
  uint64_t hash = 0;
  for (const uint64_t value : values) hash = MixHash(hash, value);
  return hash;
}

constexpr uint64_t MixHashes(std::initializer_list<uint64_t> values) {
  return MixHashes(std::span<const uint64_t>(values.begin(), values.size()));
}

}  // namespace tamrik
