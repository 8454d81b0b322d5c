#include "utils/stop_signals.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <utility>

#include <signal.h>

namespace tamrik {
namespace {

// Set by the handler, read by the watchers.
volatile std::sig_atomic_t received_signal = 0;

extern "C" void RecordStopSignal(int signal) { received_signal = signal; }

constexpr std::chrono::milliseconds kWatchInterval{20};

}  // namespace

void CatchStopSignals() {
  struct sigaction action = {};
  action.sa_handler = RecordStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_RESETHAND;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int ReceivedStopSignal() { return received_signal; }

void EndByStopSignal(int signal) {
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  // Only when the signal is blocked on this thread.
  std::_Exit(128 + signal);
}

StopSignalWatcher::StopSignalWatcher(std::function<void()> on_signal)
    : on_signal_(std::move(on_signal)), thread_([this] { Watch(); }) {}

StopSignalWatcher::~StopSignalWatcher() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
  thread_.join();
}

void StopSignalWatcher::Watch() {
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
