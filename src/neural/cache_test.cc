/*
 * Exercises the cache and the batch built on it, first in one thread, then under contention. The
 * cache tests store values that count their own destruction, which shows exactly when an entry is
 * freed as well as whether it can be found. One test limits its address space to make an
 * allocation fail, and so runs in a child process. The batch tests use a fake backend whose
 * numbers encode sample and slot, so each value read back reveals where it came from.
 */
#include "neural/cache.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <random>
#include <thread>

namespace tamrik {
namespace {

// A value that counts its destruction.
struct Tracked {
  Tracked(int id, int* destroyed) : id(id), destroyed(destroyed) {}
  // The counter is written on destruction, so it has to outlive every cache and pin that holds a
  // value. In the fixture's tests it does, being a member while the caches are locals of the test
  // body.
  ~Tracked() { ++*destroyed; }
  int id;
  int* destroyed;
};

using TrackedCache = LruCache<uint64_t, Tracked>;
using TrackedPin = CachePin<uint64_t, Tracked>;

class LruCacheTest : public ::testing::Test {
 protected:
  void Store(TrackedCache& cache, uint64_t key, int id) {
    cache.Store(key, std::make_unique<Tracked>(id, &destroyed_));
  }
  // The id stored under each key, -1 for an absent key.
  std::vector<int> Ids(TrackedCache& cache, const std::vector<uint64_t>& keys) {
    std::vector<int> ids;
    for (const uint64_t key : keys) {
      // Released at the end of each round, so calling Ids leaves no pins behind that would delay
      // later destructions.
      const TrackedPin pin(cache, key);
      EXPECT_EQ(cache.Contains(key), static_cast<bool>(pin));
      ids.push_back(pin ? pin->id : -1);
    }
    return ids;
  }

  int destroyed_ = 0;
};

TEST_F(LruCacheTest, CapacityZeroStoresNothing) {
  TrackedCache cache(0);
  Store(cache, 1, 10);
  // The cache did not take the value, so it died with the argument of Store.
  EXPECT_EQ(destroyed_, 1);
  EXPECT_EQ(cache.Count(), 0);
  EXPECT_EQ(cache.Acquire(1), nullptr);
  EXPECT_FALSE(cache.Contains(1));
}

// Entries leave in store order; reading one does not make it newer.
TEST_F(LruCacheTest, EvictsTheOldestStored) {
  TrackedCache one(1);
  Store(one, 1, 10);
  Store(one, 2, 20);
  EXPECT_EQ(Ids(one, {1, 2}), (std::vector<int>{-1, 20}));

  TrackedCache cache(3);
  Store(cache, 'A', 1);
  Store(cache, 'B', 2);
  Store(cache, 'C', 3);
  // Reading A just before the cache overflows is the point: if a look-up made entries newer, B
  // would leave instead of A.
  EXPECT_EQ(Ids(cache, {'A'}), (std::vector<int>{1}));
  Store(cache, 'D', 4);
  EXPECT_EQ(Ids(cache, {'A', 'B', 'C', 'D'}), (std::vector<int>{-1, 2, 3, 4}));
  EXPECT_EQ(cache.Count(), 3);
  // One value is key 1 of the first cache, the other is A. Neither was pinned when it was evicted,
  // so both were freed at once.
  EXPECT_EQ(destroyed_, 2);
}

TEST_F(LruCacheTest, PinnedValuesOutliveReplacementEvictionAndClear) {
  TrackedCache cache(2);
  Store(cache, 1, 10);
  TrackedPin old_value(cache, 1);
  Store(cache, 1, 11);  // replaces
  EXPECT_EQ(old_value->id, 10);
  // A new look-up finds the replacement, while the older pin still reads 10 from a slot that is
  // now on the evicted list.
  EXPECT_EQ(Ids(cache, {1}), (std::vector<int>{11}));
  EXPECT_EQ(cache.Count(), 1);
  EXPECT_EQ(destroyed_, 0);

  // Pins the second value stored under key 1. Once it is evicted too, the evicted list holds two
  // slots with the same key, and Release can tell them apart only by the value pointer.
  TrackedPin evicted(cache, 1);
  Store(cache, 2, 20);
  Store(cache, 3, 30);  // evicts key 1, pinned
  EXPECT_FALSE(cache.Contains(1));
  EXPECT_EQ(evicted->id, 11);
  EXPECT_EQ(destroyed_, 0);

  TrackedPin cleared(cache, 3);
  cache.Clear();
  EXPECT_EQ(cache.Count(), 0);
  EXPECT_EQ(destroyed_, 1);  // 2 was not pinned
  EXPECT_EQ(cleared->id, 30);

  old_value.Reset();
  EXPECT_EQ(destroyed_, 2);
  // The source is left empty, so its destructor releases nothing and the pin count still matches
  // the number of holders.
  TrackedPin moved = std::move(evicted);
  EXPECT_FALSE(evicted);
  EXPECT_EQ(moved->id, 11);
  // Assigning an empty pin releases the one held before, and as the last pin on value 11 it frees
  // the slot.
  moved = TrackedPin();
  EXPECT_EQ(destroyed_, 3);
  cleared.Reset();
  EXPECT_EQ(destroyed_, 4);
}

TEST_F(LruCacheTest, ResizeKeepsEntriesFindable) {
  TrackedCache cache(8);
  for (int key = 1; key <= 8; ++key) Store(cache, key, key);
  // An unchanged capacity returns early and leaves the buckets alone.
  cache.Resize(8);
  EXPECT_EQ(cache.Count(), 8);
  // The table grows from 11 buckets to about 133,000, so a key is found afterwards only if its
  // slot was moved to the chain of its new bucket.
  cache.Resize(100000);
  EXPECT_EQ(Ids(cache, {1, 2, 3, 4, 5, 6, 7, 8}), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
  TrackedPin pinned(cache, 2);
  cache.Resize(5);  // the three oldest leave
  EXPECT_EQ(Ids(cache, {1, 2, 3, 4, 8}), (std::vector<int>{-1, -1, -1, 4, 8}));
  EXPECT_EQ(pinned->id, 2);
  EXPECT_EQ(cache.Capacity(), 5);
  Store(cache, 9, 9);
  // The cache was full at 5, so storing 9 pushed out 4: store order survives the rebuilding of the
  // chains.
  EXPECT_EQ(Ids(cache, {4, 5, 9}), (std::vector<int>{-1, 5, 9}));
  cache.Resize(0);
  EXPECT_EQ(cache.Count(), 0);
  Store(cache, 10, 10);
  EXPECT_EQ(cache.Count(), 0);
}

// The largest "NNCacheSize" asks for about 10 GB of buckets (more than a 32-bit address space
// holds); when that fails, the cache says so and stays as it was. Runs in a child process,
// whose address space may be limited.
[[maybe_unused]] void ResizeBeyondMemory() {
  int destroyed = 0;
  TrackedCache cache(4);
  cache.Store(1, std::make_unique<Tracked>(1, &destroyed));
  if (sizeof(void*) == 8) {
    // Four GiB is well below the request: about 1.33 billion buckets of 8 bytes each.
    const rlimit limit{rlim_t{4} << 30, rlim_t{4} << 30};
    setrlimit(RLIMIT_AS, &limit);
  }
  try {
    // The buckets are allocated before anything is trimmed or changed, so a throw leaves the
    // entries in place. Unwinding also releases the mutex, which Contains below needs.
    cache.Resize(999999999);
  } catch (const Exception& e) {
    const bool kept = cache.Capacity() == 4 && cache.Contains(1);
    const bool message =
        std::string(e.what()) == "Not enough memory for an NN cache of 999999999 entries.";
    // Exit codes tell the outcomes apart: 0 for the expected failure, 2 for a wrong message or a
    // changed cache, 1 when Resize did not throw.
    std::exit(kept && message ? 0 : 2);
  }
  std::exit(1);
}

TEST(LruCacheDeathTest, FailedAllocationKeepsTheOldCapacity) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not return failure";
#else
  EXPECT_EXIT(ResizeBeyondMemory(), ::testing::ExitedWithCode(0), "");
#endif
}

// A computation whose results name the sample and the slot, and which counts evaluations.
class FakeComputation : public NetworkComputation {
 public:
  explicit FakeComputation(int* evaluations) : evaluations_(evaluations) {}
  // Only the first plane's mask is kept; it serves as the sample's tag in every result.
  void PushInput(BitPlanes&& input) override { inputs_.push_back(input[0].mask); }
  void Evaluate() override { ++*evaluations_; }
  int32_t InputCount() const override { return static_cast<int32_t>(inputs_.size()); }
  float Q(int32_t sample) const override { return 0.5f + inputs_[sample]; }
  float D(int32_t sample) const override { return 0.25f + inputs_[sample]; }
  // Tag 1 with slot 9 gives 1009, so a mix-up of samples or of slots changes the number.
  float P(int32_t sample, int32_t slot) const override { return 1000.0f * inputs_[sample] + slot; }
  float M(int32_t sample) const override { return 7.0f + inputs_[sample]; }

 private:
  int* evaluations_;
  std::vector<SquareSet> inputs_;
};

BitPlanes PlanesOf(SquareSet tag) {
  BitPlanes planes = MakeEmptyPlanes();
  planes[0].mask = tag;
  return planes;
}

TEST(CachedBatch, StoresBackendResultsAndAnswersHitsFromTheCache) {
  NNCache cache(100);
  int evaluations = 0;
  {
    // The inner scope ends this batch and its backend, so what the second batch reads can only
    // come from the cache.
    CachedBatch batch(std::make_unique<FakeComputation>(&evaluations), cache);
    EXPECT_FALSE(batch.AddCachedInput(11));
    batch.AddInput(11, PlanesOf(1), {5, 9, 1857});
    batch.AddInput(22, PlanesOf(2), {3});
    batch.Evaluate();
    EXPECT_EQ(evaluations, 1);
    EXPECT_EQ(batch.Q(1), 2.5f);
    EXPECT_EQ(batch.P(0, 9), 1009.0f);
    EXPECT_EQ(batch.P(0, 100), 1100.0f);  // the backend still answers every slot
  }
  EXPECT_EQ(cache.Count(), 2);

  CachedBatch batch(std::make_unique<FakeComputation>(&evaluations), cache);
  EXPECT_TRUE(batch.CacheContains(11));
  EXPECT_TRUE(batch.AddCachedInput(11));
  // Had the planes been pushed, the backend would have run and Q(1) below would be 99.5 instead of
  // 2.5.
  batch.AddInput(22, PlanesOf(99), {3});  // stored meanwhile: a hit, the planes are dropped
  EXPECT_TRUE(batch.AddCachedInput(22));
  batch.PopLastEntry();
  batch.Evaluate();
  EXPECT_EQ(evaluations, 1);  // all hits: the backend is not run
  EXPECT_EQ(batch.Q(0), 1.5f);
  EXPECT_EQ(batch.D(0), 1.25f);
  EXPECT_EQ(batch.M(0), 8.0f);
  // In stored order, out of order, repeated, and a slot that was not kept.
  const std::vector<std::pair<int, float>> reads = {{5, 1005.0f},   {9, 1009.0f}, {1857, 2857.0f},
                                                    {9, 1009.0f},   {5, 1005.0f}, {100, 0.0f},
                                                    {1857, 2857.0f}};
  // After 1857 the cursor wraps to the start, so the second 9 passes over 5 first, and the next 5
  // passes over 1857. Slot 100 goes round all three priors before answering 0.
  for (const auto& [slot, value] : reads) EXPECT_EQ(batch.P(0, slot), value) << slot;
  EXPECT_EQ(batch.Q(1), 2.5f);
  EXPECT_EQ(batch.P(1, 3), 2003.0f);
}

// The flag reaches the backend; once raised, whether during the evaluation or just after it,
// nothing of the backend's is stored, while a batch of cache hits alone is still answered.
TEST(CachedBatch, CancelledBatchStoresNothing) {
  NNCache cache(100);
  int evaluations = 0;
  std::atomic<bool> cancel{false};
  {
    CachedBatch batch(std::make_unique<FakeComputation>(&evaluations), cache, &cancel);
    batch.AddInput(11, PlanesOf(1), {5});
    EXPECT_TRUE(batch.Evaluate());
  }
  EXPECT_EQ(cache.Count(), 1);

  // A backend that is cancelled while it runs.
  class CancelledMidWay : public FakeComputation {
   public:
    CancelledMidWay(int* evaluations, std::atomic<bool>* cancel)
        : FakeComputation(evaluations), cancel_(cancel) {}
    void SetCancelFlag(const std::atomic<bool>* given) override { given_ = given; }
    void Evaluate() override {
      // The fake finishes its work before the flag goes up, so results exist and it is CachedBatch
      // that must refuse to store them.
      FakeComputation::Evaluate();
      cancel_->store(true);
    }
    const std::atomic<bool>* given_ = nullptr;

   private:
    std::atomic<bool>* cancel_;
  };
  {
    auto computation = std::make_unique<CancelledMidWay>(&evaluations, &cancel);
    // Taken before the move; it stays valid as long as the batch owns the computation.
    const CancelledMidWay* backend = computation.get();
    CachedBatch batch(std::move(computation), cache, &cancel);
    EXPECT_EQ(backend->given_, &cancel);
    batch.AddInput(22, PlanesOf(2), {3});
    EXPECT_FALSE(batch.Evaluate());
  }
  EXPECT_EQ(evaluations, 2);
  EXPECT_EQ(cache.Count(), 1);
  EXPECT_FALSE(cache.Contains(22));

  // The flag is still raised here, yet with no backend input Evaluate succeeds and the count of
  // evaluations stays at 2.
  CachedBatch hits(std::make_unique<FakeComputation>(&evaluations), cache, &cancel);
  EXPECT_TRUE(hits.AddCachedInput(11));
  EXPECT_TRUE(hits.Evaluate());
  EXPECT_EQ(hits.Q(0), 1.5f);
  EXPECT_EQ(evaluations, 2);
}

// Many threads storing, pinning, clearing and resizing: every pin reads the value of its key.
TEST(LruCacheStress, ConcurrentUse) {
  NNCache cache(64);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      // Local to the thread, so all its pins are released before join returns and thus before the
      // cache is destroyed.
      std::vector<NNCachePin> pins;
      for (int i = 0; i < 20000; ++i) {
        // With 200 keys and a capacity of at most 127, stores keep evicting entries that other
        // threads may have pinned.
        const uint64_t key = random() % 200;
        switch (random() % 16) {
          case 0:
            if (t == 0) cache.Clear();
            break;
          case 1:
            if (t == 1) cache.Resize(static_cast<int32_t>(random() % 128));
            break;
          case 2:
          case 3:
          case 4:
          case 5: {
            auto request = std::make_unique<CachedNNRequest>();
            request->q = static_cast<float>(key);
            request->prior_count = 1;
            request->priors = std::make_unique<CachedPrior[]>(1);
            // Slot, prior and q all repeat the key, so a reader that gets another key's value, or
            // a freed one, is likely to notice.
            request->priors[0] = {static_cast<uint16_t>(key), static_cast<float>(key)};
            cache.Store(key, std::move(request));
            break;
          }
          case 6:
          case 7:
            if (!pins.empty()) pins.erase(pins.begin() + random() % pins.size());
            break;
          default: {
            NNCachePin pin(cache, key);
            if (pin && (pin->q != static_cast<float>(key) || pin->priors[0].slot != key)) ++bad;
            if (pin && pins.size() < 16) pins.push_back(std::move(pin));
            cache.Contains(key);
          }
        }
        for (const NNCachePin& held : pins) {
          // Held pins are read again without the lock on every round, often after their entries
          // were evicted, replaced or cleared.
          if (held->priors[0].value != held->q) ++bad;
        }
        // Count and Capacity are separate calls, and a Resize may shrink the cache between them.
        // The bound is therefore the largest capacity that can occur, rounded up to 128; the exact
        // comparison waits until the threads have joined.
        if (cache.Count() > std::max(cache.Capacity(), 128)) ++bad;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(cache.Count(), cache.Capacity());
}

}  // namespace
}  // namespace tamrik
