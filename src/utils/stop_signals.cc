#include "utils/stop_signals.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <utility>

#include <pthread.h>
#include <signal.h>

namespace tamrik {
namespace {

// Set by the handler on whichever thread the signal lands, read by the watchers on others: a
// lock-free atomic is safe in a handler and seen across threads.
std::atomic<int> received_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void RecordStopSignal(int signal) { received_signal.store(signal); }

constexpr std::chrono::milliseconds kWatchInterval{20};

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void CatchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = RecordStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int ReceivedStopSignal() { return received_signal.load(); }

void EndByStopSignal(int signal) {
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  // Only when the signal is blocked on this thread.
  std::_Exit(128 + signal);
}

StopSignalWatcher::StopSignalWatcher(std::function<void()> on_signal)
    : on_signal_(std::move(on_signal)) {
  const sigset_t stop_signals = StopSignalSet();
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_mask_);
  thread_ = std::thread([this] { Watch(); });
}

StopSignalWatcher::~StopSignalWatcher() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
  thread_.join();
  // A signal that came meanwhile is handled now, and its flag is still seen.
  ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
}

void StopSignalWatcher::Watch() {
  // The thread started with the maker's mask.
  const sigset_t stop_signals = StopSignalSet();
  ::pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  std::unique_lock lock(mutex_);
  while (!done_) {
    if (ReceivedStopSignal() != 0) {
      lock.unlock();
      on_signal_();
      return;
    }
    done_cv_.wait_for(lock, kWatchInterval);
  }
}

}  // namespace tamrik
