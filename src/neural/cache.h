// The NN cache: recent network results by position key, and the batch that consults it before
// the backend.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "neural/network.h"
#include "utils/cache_line.h"
#include "utils/exception.h"
#include "utils/optionsdict.h"
#include "utils/spinning_mutex.h"

namespace tamrik {

template <typename K, typename V>
class LruCache;

// Holds one entry of an LruCache pinned: its value stays alive and unchanged, even when the
// entry is evicted or replaced meanwhile. Empty when it holds nothing.
template <typename K, typename V>
class CachePin {
 public:
  CachePin() = default;
  // Pins the live entry of `key`, if any.
  CachePin(LruCache<K, V>& cache, K key) : cache_(&cache), key_(key), value_(cache.Acquire(key)) {}
  CachePin(CachePin&& other) noexcept
      : cache_(other.cache_), key_(other.key_), value_(other.value_) {
    other.value_ = nullptr;
  }
  CachePin& operator=(CachePin&& other) noexcept {
    if (this != &other) {
      Reset();
      cache_ = other.cache_;
      key_ = other.key_;
      value_ = other.value_;
      other.value_ = nullptr;
    }
    return *this;
  }
  CachePin(const CachePin&) = delete;
  CachePin& operator=(const CachePin&) = delete;
  ~CachePin() { Reset(); }

  explicit operator bool() const { return value_ != nullptr; }
  const V* get() const { return value_; }
  const V* operator->() const { return value_; }
  const V& operator*() const { return *value_; }

  void Reset() {
    if (value_ != nullptr) cache_->Release(key_, value_);
    value_ = nullptr;
  }

 private:
  LruCache<K, V>* cache_ = nullptr;
  K key_{};
  V* value_ = nullptr;
};

// Entries leave in the order in which they were stored (a look-up does not make an entry
// newer); a pinned entry that leaves stays alive until its last pin is released. Every
// operation but Capacity takes the one mutex for a bounded time.
template <typename K, typename V>
class LruCache {
 public:
  explicit LruCache(int32_t capacity)
      : capacity_(capacity),
        buckets_(AllocateBuckets(capacity)),
        bucket_count_(BucketCount(capacity)) {
    PublishBuckets();
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;
  // Every pin must have been released.
  ~LruCache() {
    FreeSlots(TrimTo(0));
    FreeSlots(evicted_);
  }

  void Store(K key, std::unique_ptr<V> value) {
    if (capacity_.load(std::memory_order_relaxed) == 0) return;
    // Memory is taken and given back outside the lock, which the other threads wait for.
    auto fresh =
        std::make_unique<LruSlot>(LruSlot{key, std::move(value), 0, nullptr, nullptr, nullptr});
    const uint64_t hash = Fnv1a(key);
    PrefetchBucket(hash);
    LruSlot* garbage = nullptr;
    {
      std::lock_guard lock(mutex_);
      const int32_t capacity = capacity_.load(std::memory_order_relaxed);
      if (capacity == 0) return;
      LruSlot** const chain = ChainOf(hash);
      if (LruSlot* old = FindInChain(*chain, key)) garbage = Discard(old, garbage);
      while (oldest_ != nullptr && size_ > std::max(capacity - 1, 0)) {
        garbage = Discard(oldest_, garbage);
      }
      ++size_;
      LruSlot* const slot = fresh.release();
      slot->chain_next = *chain;
      *chain = slot;
      slot->older = newest_;
      if (newest_ != nullptr) newest_->newer = slot;
      newest_ = slot;
      if (oldest_ == nullptr) oldest_ = slot;
      // A full cache evicts on every store: fetch the next victim's bucket while the lock is
      // free. The victim itself is in cache, its older neighbour having just been unlinked.
      if (size_ >= capacity) __builtin_prefetch(ChainOf(Fnv1a(oldest_->key)));
    }
    FreeSlots(garbage);
  }

  // Neither pins nor changes the order.
  bool Contains(K key) const {
    if (capacity_.load(std::memory_order_relaxed) == 0) return false;
    const uint64_t hash = Fnv1a(key);
    PrefetchBucket(hash);
    std::lock_guard lock(mutex_);
    return FindInChain(*ChainOf(hash), key) != nullptr;
  }

  // The live value of `key`, pinned, or null. Prefer a CachePin, which releases it.
  V* Acquire(K key) {
    if (capacity_.load(std::memory_order_relaxed) == 0) return nullptr;
    const uint64_t hash = Fnv1a(key);
    PrefetchBucket(hash);
    std::lock_guard lock(mutex_);
    LruSlot* slot = FindInChain(*ChainOf(hash), key);
    if (slot == nullptr) return nullptr;
    ++slot->pins;
    return slot->value.get();
  }

  void Release(K key, V* value) {
    const uint64_t hash = Fnv1a(key);
    std::unique_lock lock(mutex_);
    for (LruSlot** link = &evicted_; *link != nullptr; link = &(*link)->chain_next) {
      LruSlot* slot = *link;
      if (slot->key != key || slot->value.get() != value) continue;
      if (--slot->pins == 0) {
        *link = slot->chain_next;
        lock.unlock();
        slot->chain_next = nullptr;
        FreeSlots(slot);
      }
      return;
    }
    for (LruSlot* slot = *ChainOf(hash); slot != nullptr; slot = slot->chain_next) {
      if (slot->key == key && slot->value.get() == value) {
        --slot->pins;
        return;
      }
    }
  }

  // Throws Exception, keeping the cache as it was, when the buckets cannot be allocated.
  void Resize(int32_t capacity) {
    std::unique_lock lock(mutex_);
    if (capacity == capacity_.load(std::memory_order_relaxed)) return;
    Buckets buckets = AllocateBuckets(capacity);
    const size_t bucket_count = BucketCount(capacity);
    LruSlot* const garbage = TrimTo(capacity);
    capacity_.store(capacity, std::memory_order_relaxed);
    if (size_ != 0) {
      for (size_t bucket = 0; bucket < bucket_count_; ++bucket) {
        for (LruSlot* slot = buckets_[bucket]; slot != nullptr;) {
          LruSlot* const next = slot->chain_next;
          LruSlot** chain = &buckets[Fnv1a(slot->key) % bucket_count];
          slot->chain_next = *chain;
          *chain = slot;
          slot = next;
        }
      }
    }
    std::swap(buckets_, buckets);
    bucket_count_ = bucket_count;
    PublishBuckets();
    lock.unlock();
    FreeSlots(garbage);
  }

  void Clear() {
    LruSlot* garbage;
    {
      std::lock_guard lock(mutex_);
      garbage = TrimTo(0);
    }
    FreeSlots(garbage);
  }

  int32_t Count() const {
    std::lock_guard lock(mutex_);
    return size_;
  }

  int32_t Capacity() const { return capacity_.load(std::memory_order_relaxed); }

 private:
  struct LruSlot {
    // Set before the slot is linked in, never changed.
    K key;
    // Set before the slot is linked in, never changed: a pin holder reads it without the lock.
    std::unique_ptr<V> value;
    // Guarded by mutex_, like the links below.
    int32_t pins;
    // The next entry of the bucket chain, or of the evicted list.
    LruSlot* chain_next;
    LruSlot* newer;
    LruSlot* older;
  };

  struct FreeBuckets {
    void operator()(LruSlot** buckets) const { std::free(buckets); }
  };
  using Buckets = std::unique_ptr<LruSlot*[], FreeBuckets>;

  static size_t BucketCount(int32_t capacity) {
    return static_cast<size_t>(std::max(capacity, 0) * 1.33 + 1);
  }

  // Zeroed pages from calloc are only touched when used, so a large capacity costs memory
  // only as it fills.
  static Buckets AllocateBuckets(int32_t capacity) {
    Buckets buckets(static_cast<LruSlot**>(std::calloc(BucketCount(capacity), sizeof(LruSlot*))));
    if (buckets == nullptr) {
      throw Exception("Not enough memory for an NN cache of " + std::to_string(capacity) +
                      " entries.");
    }
    return buckets;
  }

  static uint64_t Fnv1a(K key) {
    uint64_t hash = 0xCBF29CE484222325ULL;
    const uint64_t bits = static_cast<uint64_t>(key);
    for (int byte = 0; byte < 8; ++byte) {
      hash ^= (bits >> (8 * byte)) & 0xFF;
      hash *= 0x100000001B3ULL;
    }
    return hash;
  }

  // Mutex held: the head of the chain for a key's hash.
  LruSlot** ChainOf(uint64_t hash) const { return &buckets_[hash % bucket_count_]; }

  // Mutex held, or the cache still being built.
  void PublishBuckets() {
    bucket_hint_.store(reinterpret_cast<uintptr_t>(buckets_.get()), std::memory_order_relaxed);
    bucket_count_hint_.store(bucket_count_, std::memory_order_relaxed);
  }

  // Starts loading the key's bucket before the lock is taken, so that the walk under the lock
  // does not wait for memory. Only an address is computed: a stale pair of hints during a
  // Resize prefetches a useless line, which is harmless.
  void PrefetchBucket(uint64_t hash) const {
    const size_t count = bucket_count_hint_.load(std::memory_order_relaxed);
    const uintptr_t base = bucket_hint_.load(std::memory_order_relaxed);
    const uintptr_t offset = static_cast<uintptr_t>(hash % count) * sizeof(LruSlot*);
    __builtin_prefetch(reinterpret_cast<const void*>(base + offset));
  }

  // The hash is taken before the lock, which then guards only the walk itself.
  static LruSlot* FindInChain(LruSlot* chain, K key) {
    for (LruSlot* slot = chain; slot != nullptr; slot = slot->chain_next) {
      if (slot->key == key) return slot;
    }
    return nullptr;
  }

  // Mutex held. Takes the slot out of the cache; a pinned one goes to the evicted list, any
  // other onto `garbage`, the list to free once the lock is released, which it returns.
  LruSlot* Discard(LruSlot* slot, LruSlot* garbage) {
    --size_;
    (slot->newer != nullptr ? slot->newer->older : newest_) = slot->older;
    (slot->older != nullptr ? slot->older->newer : oldest_) = slot->newer;
    for (LruSlot** link = ChainOf(Fnv1a(slot->key)); *link != nullptr;
         link = &(*link)->chain_next) {
      if (*link == slot) {
        *link = slot->chain_next;
        break;
      }
    }
    if (slot->pins != 0) {
      slot->chain_next = evicted_;
      evicted_ = slot;
      return garbage;
    }
    slot->chain_next = garbage;
    return slot;
  }

  // Mutex held. Returns the slots to free.
  LruSlot* TrimTo(int32_t count) {
    LruSlot* garbage = nullptr;
    while (oldest_ != nullptr && size_ > std::max(count, 0)) garbage = Discard(oldest_, garbage);
    return garbage;
  }

  // A list linked through chain_next.
  static void FreeSlots(LruSlot* slots) {
    while (slots != nullptr) delete std::exchange(slots, slots->chain_next);
  }

  // Three cache lines, so that threads on other cores do not take each other's lines away:
  // the read-mostly fields, changed only by Resize; the lock, which waiters spin on; the fields
  // that every Store writes.

  // Written under mutex_; read without it by the quick tests for 0 and by Capacity.
  alignas(kCacheLine) std::atomic<int32_t> capacity_;
  // Guarded by mutex_.
  Buckets buckets_;
  size_t bucket_count_;
  // Copies of the two above for PrefetchBucket, which reads them without the lock; written
  // under mutex_ together with them.
  std::atomic<uintptr_t> bucket_hint_{0};
  std::atomic<size_t> bucket_count_hint_{1};

  // Every search worker of every running game may take it hundreds of thousands of times a
  // second, each time briefly: waiters spin before they sleep.
  alignas(kCacheLine) mutable SpinningMutex mutex_;

  // Guarded by mutex_.
  alignas(kCacheLine) int32_t size_ = 0;
  LruSlot* newest_ = nullptr;
  LruSlot* oldest_ = nullptr;
  LruSlot* evicted_ = nullptr;
};

struct CachedPrior {
  uint16_t slot;
  // The raw policy output of the slot.
  float value;
};

// The network's results for one position: only the policy slots that the search asked for,
// in the order asked. Never changes once stored, so a pinned request is read without a lock.
struct CachedNNRequest {
  float q = 0.0f;
  float d = 0.0f;
  float m = 0.0f;
  uint64_t prior_count = 0;
  std::unique_ptr<CachedPrior[]> priors;
};

using NNCache = LruCache<uint64_t, CachedNNRequest>;
using NNCachePin = CachePin<uint64_t, CachedNNRequest>;

// "nncache": the NN cache's capacity, in positions, in every mode that searches.
extern const OptionDescriptor kNNCacheSizeOption;

// One search iteration's batch: each position is answered from the cache or pushed to the
// backend computation, whose new results Evaluate stores in the cache. Owned by one thread.
class CachedBatch {
 public:
  // Raising `cancel` (may be null; it must outlive the batch) makes the backend give up.
  CachedBatch(std::unique_ptr<NetworkComputation> computation, NNCache& cache,
              const std::atomic<bool>* cancel = nullptr)
      : computation_(std::move(computation)), cache_(cache), cancel_(cancel) {
    computation_->SetCancelFlag(cancel);
  }

  bool CacheContains(uint64_t hash) const { return cache_.Contains(hash); }
  // Adds the position when the cache holds it; false, adding nothing, when not.
  bool AddCachedInput(uint64_t hash);
  // Adds the position, from the cache when another thread stored it meanwhile, else for the
  // backend with the policy slots to keep.
  void AddInput(uint64_t hash, BitPlanes&& planes, std::vector<uint16_t> policy_slots);
  // Takes back the last position added; the backend computation is not touched.
  void PopLastEntry() { entries_.pop_back(); }
  // Positions added so far, and how many of them went to the backend.
  int EntryCount() const { return static_cast<int>(entries_.size()); }
  int BackendInputCount() const { return computation_->InputCount(); }
  // False, storing nothing, when the cancel flag was raised: then only the entries answered
  // from the cache may be read.
  bool Evaluate();

  // Readers by entry number, in the order added; valid after Evaluate.
  float Q(int entry) const;
  float D(int entry) const;
  float M(int entry) const;
  // A cached position answers 0 for a slot that it did not keep.
  float P(int entry, int slot) const;

 private:
  struct CachedBatchEntry {
    uint64_t hash;
    // Set for positions answered from the cache.
    NNCachePin pin;
    // Sample index in the backend computation; -1 for a position answered from the cache.
    int32_t backend_index;
    // Set for positions sent to the backend.
    std::vector<uint16_t> policy_slots;
    // Where the next look-up in the cached priors starts.
    mutable int32_t prior_cursor = 0;
  };

  // Declared first so that it is destroyed last, after the entries' pins.
  std::unique_ptr<NetworkComputation> computation_;
  NNCache& cache_;
  const std::atomic<bool>* const cancel_;
  std::vector<CachedBatchEntry> entries_;
};

}  // namespace tamrik
