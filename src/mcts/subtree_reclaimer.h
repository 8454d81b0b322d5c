// The background thread that frees released subtrees of the search tree.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tamrik {

struct Node;

class SubtreeReclaimer {
 public:
  static constexpr std::chrono::milliseconds kWakeInterval{100};

  // The process-wide instance: started during static initialisation and deliberately never
  // destroyed, so that trees destroyed late at exit still find it; its thread is stopped and
  // joined by an exit handler.
  static SubtreeReclaimer& Instance();

  // Starts the thread. Tests make instances of their own with a short interval.
  explicit SubtreeReclaimer(std::chrono::milliseconds wake_interval = kWakeInterval);
  SubtreeReclaimer(const SubtreeReclaimer&) = delete;
  SubtreeReclaimer& operator=(const SubtreeReclaimer&) = delete;
  // Stop().
  ~SubtreeReclaimer();

  // Takes over a subtree (the node, its children and the siblings behind it); null is ignored.
  // Once stopped, the subtree is freed at once on the calling thread.
  void Enqueue(std::unique_ptr<Node> node);
  // Joins the thread, then frees what is still queued, oldest first. Idempotent.
  void Stop();

  // For tests: frees everything queued on the calling thread, newest first.
  void DrainNow();
  // Nodes freed so far (by the thread, a drain, a stop or a late enqueue).
  uint64_t FreedNodes() const { return freed_nodes_.load(std::memory_order_relaxed); }
  size_t QueuedSubtrees() const;
  // For tests: called with each subtree's top node just before the subtree is freed.
  void SetFreeObserver(std::function<void(const Node*)> observer);

 private:
  void ThreadMain();
  // Takes the newest queued subtree; null when the queue is empty.
  std::unique_ptr<Node> PopNewest();
  void Free(std::unique_ptr<Node> node);

  const std::chrono::milliseconds wake_interval_;
  mutable std::mutex mutex_;
  // Guarded by mutex_: wakes the thread early when stopping.
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::vector<std::unique_ptr<Node>> queue_;
  // Guarded by mutex_.
  std::function<void(const Node*)> observer_;
  // Written under mutex_ (sequentially consistent), read by the thread without it.
  std::atomic<bool> stop_{false};
  // Relaxed: a statistic.
  std::atomic<uint64_t> freed_nodes_{0};
  // Started in the constructor, joined by Stop() on the thread that stops the reclaimer.
  std::thread thread_;
};

// Builds the process-wide instance; runs during static initialisation.
void InitSubtreeReclaimer();

}  // namespace tamrik
