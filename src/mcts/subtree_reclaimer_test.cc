/*
 * Checks who frees a subtree, in what order and how many nodes are counted, for the thread, Stop,
 * DrainNow and an enqueue after Stop. Each subtree carries a tag in its top node, which an
 * observer logs just before the free, so the log shows the order while FreedNodes() shows the
 * total. Long wake intervals keep the thread out of the tests that free on the caller.
 */
#include "mcts/subtree_reclaimer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mcts/node.h"

namespace tamrik {
namespace {

using std::chrono::milliseconds;

// A top node with `children` children below it; its index tells the subtrees apart.
std::unique_ptr<Node> Subtree(uint16_t tag, int children) {
  auto top = MakeNode(nullptr, tag);
  // Each child goes in at the front, so counting down leaves the list ascending: for 3 children,
  // 2, 1 and 0 are added and the list reads 0, 1, 2.
  for (int i = children - 1; i >= 0; --i) {
    auto c = MakeNode(top.get(), static_cast<uint16_t>(i));
    c->sibling = std::move(top->child);
    top->child = std::move(c);
  }
  return top;
}

// The observer keeps a pointer to this log and may run on the reclaimer's thread, hence the mutex.
// Declare the log before the reclaimer, whose destructor can still free subtrees and call the
// observer.
struct FreeLog {
  std::mutex mutex;
  std::vector<uint16_t> tags;

  std::function<void(const Node*)> Observer() {
    return [this](const Node* node) {
      std::lock_guard lock(mutex);
      tags.push_back(node->index);
    };
  }
  std::vector<uint16_t> Tags() {
    std::lock_guard lock(mutex);
    return tags;
  }
};

// Polls for about five seconds at least, then returns without failing; the caller's expectations
// report a timeout.
void WaitForFreed(const SubtreeReclaimer& reclaimer, uint64_t nodes) {
  for (int i = 0; i < 500 && reclaimer.FreedNodes() < nodes; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
}

TEST(SubtreeReclaimer, ThreadFreesEachSubtreeOnceNewestFirst) {
  FreeLog log;
  SubtreeReclaimer reclaimer(milliseconds(200));
  reclaimer.SetFreeObserver(log.Observer());
  // All within the first interval: the next wake-up frees them, the last enqueued first.
  reclaimer.Enqueue(Subtree(1, 10));
  reclaimer.Enqueue(nullptr);
  reclaimer.Enqueue(Subtree(2, 0));
  reclaimer.Enqueue(Subtree(3, 100));
  EXPECT_EQ(reclaimer.QueuedSubtrees(), 3u);
  // Each subtree counts its top node as well as its children: 10 + 1, 0 + 1 and 100 + 1 make 113.
  // The null adds nothing.
  WaitForFreed(reclaimer, 11 + 1 + 101);
  EXPECT_EQ(reclaimer.FreedNodes(), 113u);
  EXPECT_EQ(log.Tags(), (std::vector<uint16_t>{3, 2, 1}));
  EXPECT_EQ(reclaimer.QueuedSubtrees(), 0u);
}

TEST(SubtreeReclaimer, StopFreesWhatIsLeftOldestFirstAndLaterEnqueuesAtOnce) {
  FreeLog log;
  // With an hour between wake-ups, the thread frees nothing before Stop() is called.
  SubtreeReclaimer reclaimer(std::chrono::hours(1));
  reclaimer.SetFreeObserver(log.Observer());
  reclaimer.Enqueue(Subtree(1, 1));
  reclaimer.Enqueue(Subtree(2, 2));
  reclaimer.Enqueue(Subtree(3, 3));
  EXPECT_EQ(reclaimer.FreedNodes(), 0u);
  reclaimer.Stop();
  EXPECT_EQ(log.Tags(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(reclaimer.FreedNodes(), 9u);

  // Freed inside the call, so the count can be checked without waiting: 9 nodes before, plus 4
  // children and their top.
  reclaimer.Enqueue(Subtree(4, 4));
  EXPECT_EQ(reclaimer.FreedNodes(), 14u);
  // A second stop finds the thread already joined and the queue empty, so the log stays the same.
  reclaimer.Stop();
  EXPECT_EQ(log.Tags(), (std::vector<uint16_t>{1, 2, 3, 4}));
}

TEST(SubtreeReclaimer, DrainNowFreesOnTheCaller) {
  FreeLog log;
  SubtreeReclaimer reclaimer(std::chrono::hours(1));
  reclaimer.SetFreeObserver(log.Observer());
  for (uint16_t tag = 1; tag <= 4; ++tag) reclaimer.Enqueue(Subtree(tag, tag));
  reclaimer.DrainNow();
  EXPECT_EQ(reclaimer.FreedNodes(), 2u + 3 + 4 + 5);
  EXPECT_EQ(log.Tags(), (std::vector<uint16_t>{4, 3, 2, 1}));
}

TEST(SubtreeReclaimer, ManyThreadsEnqueueWhileItFrees) {
  SubtreeReclaimer reclaimer(milliseconds(1));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) reclaimer.Enqueue(Subtree(0, 5));
    });
  }
  for (auto& thread : threads) thread.join();
  // The producers are joined first, so this stop frees whatever the thread has not reached and the
  // total is exact: 800 subtrees of 6 nodes.
  reclaimer.Stop();
  EXPECT_EQ(reclaimer.FreedNodes(), 4u * 200 * 6);
}

TEST(SubtreeReclaimer, ProcessWideInstanceRuns) {
  SubtreeReclaimer& reclaimer = SubtreeReclaimer::Instance();
  // The counter is shared by the whole process and need not start at zero, so the test looks at
  // the increase.
  const uint64_t before = reclaimer.FreedNodes();
  reclaimer.Enqueue(Subtree(0, 7));
  WaitForFreed(reclaimer, before + 8);
  EXPECT_GE(reclaimer.FreedNodes(), before + 8);
}

}  // namespace
}  // namespace tamrik
