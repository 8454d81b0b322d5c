// SIGINT and SIGTERM as a request to stop: the work in progress ends cleanly, then the process
// ends by the signal.
#pragma once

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
// can only set a flag, so the thread looks at it several times a second.
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(std::function<void()> on_signal);
  // Waits for a call of `on_signal` that is under way.
  ~StopSignalWatcher();
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

 private:
  void Watch();

  const std::function<void()> on_signal_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  // Guarded by mutex_.
  bool done_ = false;
  std::thread thread_;
};

}  // namespace tamrik
