#include "mcts/tree_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace tamrik {
namespace {

TEST(TreeMutex, ExclusiveAndSharedHoldsExcludeEachOther) {
  TreeMutex mutex;
  mutex.lock_shared();
  EXPECT_TRUE(mutex.try_lock_shared());  // readers share
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock_shared();
  EXPECT_FALSE(mutex.try_lock());  // one reader is left
  mutex.unlock_shared();
  ASSERT_TRUE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock());
  EXPECT_FALSE(mutex.try_lock_shared());
  mutex.unlock();
  EXPECT_TRUE(mutex.try_lock_shared());
  mutex.unlock_shared();
}

// Writers bump two counters that readers must always see equal; under contention most waits
// end in spinning, some in sleeping.
TEST(TreeMutex, ContendedCountsStayExact) {
  TreeMutex mutex;
  int64_t first = 0;   // guarded by mutex
  int64_t second = 0;  // guarded by mutex
  std::atomic<bool> torn{false};
  constexpr int kWriters = 6;
  constexpr int kIncrements = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIncrements; ++i) {
        std::unique_lock lock(mutex);
        ++first;
        ++second;
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        std::shared_lock lock(mutex);
        if (first != second) torn = true;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(first, int64_t{kWriters} * kIncrements);
  EXPECT_EQ(second, first);
}

// A holder that keeps the lock far longer than the spinning lasts: the waiter goes to sleep
// and must be woken by the release, whichever kind of hold each side has.
TEST(TreeMutex, SleepingWaitersAreWokenByTheRelease) {
  using namespace std::chrono_literals;
  struct Case {
    bool holder_shared;
    bool waiter_shared;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}}) {
    TreeMutex mutex;
    if (c.holder_shared) {
      mutex.lock_shared();
    } else {
      mutex.lock();
    }
    std::atomic<bool> acquired{false};
    std::future<void> waiter = std::async(std::launch::async, [&] {
      if (c.waiter_shared) {
        mutex.lock_shared();
        acquired = true;
        mutex.unlock_shared();
      } else {
        mutex.lock();
        acquired = true;
        mutex.unlock();
      }
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(acquired) << c.holder_shared << c.waiter_shared;
    if (c.holder_shared) {
      mutex.unlock_shared();
    } else {
      mutex.unlock();
    }
    EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready)
        << c.holder_shared << c.waiter_shared;
    EXPECT_TRUE(acquired);
  }
}

}  // namespace
}  // namespace tamrik
