// A mutex for short critical sections that many threads contend for.
#pragma once

#include <atomic>
#include <cstdint>

namespace tamrik {

// A waiter first spins for a bounded time and only then sleeps, so that a lock held for a few
// hundred nanoseconds changes hands without a system call, which costs far more than the
// section it guards. Not recursive; meets the Lockable requirements (std::lock_guard,
// std::unique_lock).
class SpinningMutex {
 public:
  SpinningMutex() = default;
  SpinningMutex(const SpinningMutex&) = delete;
  SpinningMutex& operator=(const SpinningMutex&) = delete;

  void lock() {
    for (int spin = 0; spin < kSpinsBeforeSleeping; ++spin) {
      if (try_lock()) return;
      Pause();
    }
    // From here on the lock is marked as having sleepers, so that its holder wakes one.
    while (state_.exchange(kLockedWithSleepers, std::memory_order_acquire) != kFree) {
      state_.wait(kLockedWithSleepers, std::memory_order_relaxed);
    }
  }

  bool try_lock() {
    int32_t expected = kFree;
    return state_.load(std::memory_order_relaxed) == kFree &&
           state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }

  void unlock() {
    if (state_.exchange(kFree, std::memory_order_release) == kLockedWithSleepers) {
      state_.notify_one();
    }
  }

 private:
  static constexpr int32_t kFree = 0;
  static constexpr int32_t kLocked = 1;
  static constexpr int32_t kLockedWithSleepers = 2;
  // About a microsecond or two of waiting: longer than the sections this lock is meant for.
  static constexpr int kSpinsBeforeSleeping = 64;

  static void Pause() { __builtin_ia32_pause(); }

  // The lock word itself: acquire on taking, release on giving back.
  std::atomic<int32_t> state_{kFree};
};

}  // namespace tamrik
