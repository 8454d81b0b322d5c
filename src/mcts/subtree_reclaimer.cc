/*
 * Moves the cost of freeing whole subtrees from the releasing thread to a background one. Enqueue
 * appends to a queue, the thread wakes at each interval and takes from the back until the queue is
 * empty, and Stop joins the thread before freeing the rest itself. One mutex guards the queue and
 * the observer, and it is not held while a subtree is freed.
 */
#include "mcts/subtree_reclaimer.h"

#include <cstdlib>

#include "mcts/node.h"

namespace tamrik {

SubtreeReclaimer& SubtreeReclaimer::Instance() {
  static SubtreeReclaimer* const instance = [] {
    auto* reclaimer = new SubtreeReclaimer();
    std::atexit([] { Instance().Stop(); });
    return reclaimer;
  }();
  return *instance;
}

void InitSubtreeReclaimer() { SubtreeReclaimer::Instance(); }

namespace {
// The thread runs from before main until exit.
const bool kReclaimerStarted = (InitSubtreeReclaimer(), true);
}  // namespace

// The thread may start running inside this initialiser list. That works because thread_ is the
// last member declared, so the mutex, queue and flag already exist.
SubtreeReclaimer::SubtreeReclaimer(std::chrono::milliseconds wake_interval)
    : wake_interval_(wake_interval), thread_([this] { ThreadMain(); }) {}

SubtreeReclaimer::~SubtreeReclaimer() { Stop(); }

void SubtreeReclaimer::Enqueue(std::unique_ptr<Node> node) {
  if (!node) return;
  {
    std::lock_guard lock(mutex_);
    // Checked under the mutex that Stop() sets the flag under: a node is either queued before
    // Stop() collects the leftovers or freed below, so none is stranded.
    if (!stop_.load()) {
      queue_.push_back(std::move(node));
      return;
    }
  }
  Free(std::move(node));
}

void SubtreeReclaimer::Stop() {
  {
    // Without the lock, the flag could change between the thread's check and its sleep, and the
    // join would wait out the interval.
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::vector<std::unique_ptr<Node>> left;
  {
    std::lock_guard lock(mutex_);
    // Free() locks mutex_ itself, so the leftovers are moved out and freed without it.
    left.swap(queue_);
  }
  for (auto& node : left) Free(std::move(node));
}

void SubtreeReclaimer::DrainNow() {
  while (auto node = PopNewest()) Free(std::move(node));
}

size_t SubtreeReclaimer::QueuedSubtrees() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void SubtreeReclaimer::SetFreeObserver(std::function<void(const Node*)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

void SubtreeReclaimer::ThreadMain() {
  while (!stop_.load()) {
    {
      std::unique_lock lock(mutex_);
      // Enqueue() does not notify, so a subtree may wait a full interval.
      wake_.wait_for(lock, wake_interval_, [this] { return stop_.load(); });
    }
    while (!stop_.load()) {
      auto node = PopNewest();
      if (!node) break;
      Free(std::move(node));
    }
  }
}

std::unique_ptr<Node> SubtreeReclaimer::PopNewest() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return nullptr;
  auto node = std::move(queue_.back());
  queue_.pop_back();
  return node;
}

void SubtreeReclaimer::Free(std::unique_ptr<Node> node) {
  std::function<void(const Node*)> observer;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the observer runs unlocked and may itself call the reclaimer.
    observer = observer_;
  }
  if (observer) observer(node.get());
  freed_nodes_.fetch_add(DeleteSubtree(std::move(node)), std::memory_order_relaxed);
}

}  // namespace tamrik
