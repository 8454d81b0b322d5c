// SIGINT and SIGTERM as a request to stop: the work in progress ends cleanly, then the process
// ends by the signal.
#pragma once

#include <signal.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tamrik {

// From now on SIGINT and SIGTERM only record that they arrived; a second one ends the process
// at once, for a stop that takes too long. System calls that they interrupt are restarted, so
// that no file write fails because of them.
void CatchStopSignals();

// The stop signal that has arrived, or 0.
int ReceivedStopSignal();

// Ends the process by `signal` with its default action, so that the parent sees why it ended.
[[noreturn]] void EndByStopSignal(int signal);

// Calls `on_signal` once, on a thread of its own, soon after a stop signal arrives. A handler
// can only set a flag, so the thread looks at it several times a second. While the watcher
// lives, the thread that made it (and the threads that one makes) block the stop signals, so
// that they land on the watcher's thread: a handler is never held back on a thread that waits
// for input (as the thread sanitizer holds back one inside a wrapped read).
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(std::function<void()> on_signal);
  // Waits for a call of `on_signal` that is under way, then unblocks the signals again.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  void Watch();

  const std::function<void()> on_signal_;
  // The making thread's signal mask before the watcher.
  sigset_t previous_mask_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  // Guarded by mutex_.
  bool done_ = false;
  std::thread thread_;
};

}  // namespace tamrik
