/*
 * Builds one batch of positions for evaluation, answering what it can from the NN cache. Adding a
 * position either pins a cached result or pushes the planes to the backend computation and
 * remembers the sample index. Evaluate then runs the backend once and copies its results into the
 * cache. The readers choose their source by backend_index, so Evaluate must come before any read
 * of a backend entry, while cached entries are readable at once through their pins.
 */
#include "neural/cache.h"

namespace tamrik {

const OptionDescriptor kNNCacheSizeOption{"nncache", "NNCacheSize",
                                          "Number of positions to store in a memory cache. A large "
                                          "cache can speed up searching, but takes memory."};

bool CachedBatch::AddCachedInput(uint64_t hash) {
  NNCachePin pin(cache_, hash);
  if (!pin) return false;
  // From here the entry owns the pin, so the result stays readable even if the cache evicts it
  // before the batch is done.
  entries_.push_back({hash, std::move(pin), -1, {}});
  return true;
}

void CachedBatch::AddInput(uint64_t hash, BitPlanes&& planes, std::vector<uint16_t> policy_slots) {
  // Another thread may have stored the position since the caller looked.
  if (AddCachedInput(hash)) return;
  // InputCount is read before PushInput raises it, so it is the index this sample is about to get:
  // 0 for the first, 1 for the second.
  entries_.push_back({hash, NNCachePin(), computation_->InputCount(), std::move(policy_slots)});
  computation_->PushInput(std::move(planes));
}

bool CachedBatch::Evaluate() {
  // A batch made only of hits succeeds here without looking at the cancel flag, since it needs
  // nothing from the backend.
  if (computation_->InputCount() == 0) return true;
  computation_->Evaluate();
  // Raised while the backend ran or just after: either way its results are not kept.
  if (cancel_ && cancel_->load()) return false;
  for (const CachedBatchEntry& entry : entries_) {
    if (entry.backend_index == -1) continue;
    auto request = std::make_unique<CachedNNRequest>();
    request->q = computation_->Q(entry.backend_index);
    request->d = computation_->D(entry.backend_index);
    request->m = computation_->M(entry.backend_index);
    request->prior_count = entry.policy_slots.size();
    request->priors = std::make_unique<CachedPrior[]>(entry.policy_slots.size());
    for (size_t i = 0; i < entry.policy_slots.size(); ++i) {
      const uint16_t slot = entry.policy_slots[i];
      request->priors[i] = {slot, computation_->P(entry.backend_index, slot)};
    }
    cache_.Store(entry.hash, std::move(request));
  }
  return true;
}

float CachedBatch::Q(int entry) const {
  const CachedBatchEntry& e = entries_[entry];
  return e.backend_index == -1 ? e.pin->q : computation_->Q(e.backend_index);
}

float CachedBatch::D(int entry) const {
  const CachedBatchEntry& e = entries_[entry];
  return e.backend_index == -1 ? e.pin->d : computation_->D(e.backend_index);
}

float CachedBatch::M(int entry) const {
  const CachedBatchEntry& e = entries_[entry];
  return e.backend_index == -1 ? e.pin->m : computation_->M(e.backend_index);
}

float CachedBatch::P(int entry, int slot) const {
  const CachedBatchEntry& e = entries_[entry];
  if (e.backend_index != -1) return computation_->P(e.backend_index, slot);
  // The search reads the priors in the order they were stored, so the moving cursor
  // normally finds each at its first try.
  const CachedNNRequest& request = *e.pin;
  const int32_t count = static_cast<int32_t>(request.prior_count);
  for (int32_t examined = 0; examined < count; ++examined) {
    // The cursor carries over between calls and wraps. With slots 5, 9, 1857 stored and 9 just
    // read, asking for 9 again examines 1857, 5, then 9. A slot that was not kept costs one full
    // round and leaves the cursor where it was.
    const CachedPrior& prior = request.priors[e.prior_cursor];
    e.prior_cursor = e.prior_cursor + 1 == count ? 0 : e.prior_cursor + 1;
    if (prior.slot == slot) return prior.value;
  }
  return 0.0f;
}

}  // namespace tamrik
