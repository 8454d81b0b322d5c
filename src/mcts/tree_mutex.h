// A reader-writer lock for the search tree that spins briefly before it sleeps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "utils/cache_line.h"

namespace tamrik {

// The search tree is locked for very short descents and backups by many threads at once. A
// futex-based rwlock puts every waiter to sleep and makes the next holder wait for a wake-up
// and a context switch; here a waiter first spins, so the lock passes from one holder to the
// next within nanoseconds. Waiters sleep only when a holder keeps the lock for long (a report
// written to a slow pipe, for instance). Meets the standard Lockable and SharedLockable
// requirements, so std::unique_lock and std::shared_lock work with it.
class TreeMutex {
 public:
  TreeMutex() = default;
  TreeMutex(const TreeMutex&) = delete;
  TreeMutex& operator=(const TreeMutex&) = delete;

  void lock() {
    if (try_lock()) return;
    if (Spin([this] { return state_.load(std::memory_order_relaxed) == 0 && try_lock(); })) {
      return;
    }
    Sleep([this] { return try_lock(); });
  }
  bool try_lock() {
    uint32_t expected = 0;
    return state_.compare_exchange_strong(expected, kWriter, std::memory_order_seq_cst,
                                          std::memory_order_relaxed);
  }
  void unlock() {
    state_.fetch_and(~kWriter, std::memory_order_seq_cst);
    WakeSleepers();
  }

  void lock_shared() {
    if (try_lock_shared()) return;
    if (Spin([this] {
          return (state_.load(std::memory_order_relaxed) & kWriter) == 0 && try_lock_shared();
        })) {
      return;
    }
    Sleep([this] { return try_lock_shared(); });
  }
  bool try_lock_shared() {
    uint32_t current = state_.load(std::memory_order_relaxed);
    while ((current & kWriter) == 0) {
      if (state_.compare_exchange_weak(current, current + 1, std::memory_order_seq_cst,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }
  void unlock_shared() {
    state_.fetch_sub(1, std::memory_order_seq_cst);
    WakeSleepers();
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;
  // Some 10 to 60 microseconds of pauses, depending on the processor's pause latency, then
  // turns given to other threads (the holder may be waiting for this core), then sleep.
  static constexpr int kPauses = 2000;
  static constexpr int kYields = 100;

  // True when the try succeeded before the spinning ended.
  template <typename TryLock>
  static bool Spin(TryLock try_lock_once) {
    for (int pause = 0; pause < kPauses; ++pause) {
#if defined(__i386__) || defined(__x86_64__)
      __builtin_ia32_pause();
#endif
      if (try_lock_once()) return true;
    }
    for (int turn = 0; turn < kYields; ++turn) {
      std::this_thread::yield();
      if (try_lock_once()) return true;
    }
    return false;
  }

  // A sleeper registers before its last try and an unlocker reads the count after releasing,
  // both sequentially consistent: either the try succeeds or the unlocker sees the sleeper and
  // wakes it under sleep_mutex_, which the sleeper holds until it waits.
  template <typename TryLock>
  void Sleep(TryLock try_lock_once) {
    std::unique_lock lock(sleep_mutex_);
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    while (!try_lock_once()) wake_.wait(lock);
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
  }
  void WakeSleepers() {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    std::lock_guard lock(sleep_mutex_);
    wake_.notify_all();
  }

  // Bit 31: held exclusively; the bits below: the number of shared holders. Sequentially
  // consistent read-modify-writes (acquire on taking, release on giving back).
  std::atomic<uint32_t> state_{0};
  // Threads asleep in Sleep; changed under sleep_mutex_, read by unlockers without it.
  std::atomic<uint32_t> sleepers_{0};
  std::mutex sleep_mutex_;
  // Waited on under sleep_mutex_.
  std::condition_variable wake_;
};

}  // namespace tamrik
