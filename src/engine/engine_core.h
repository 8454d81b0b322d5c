// The state behind the UCI engine's commands: the stored position, the move clock, and what a
// search is set up from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "chess/uciloop/responder.h"
#include "chess/uciloop/uciloop.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace tamrik {

class EngineCore {
 public:
  static const OptionDescriptor kThreadsOption;
  static const OptionDescriptor kNNCacheSizeOption;
  static const OptionDescriptor kSyzygyTablebaseOption;
  static const OptionDescriptor kPonderOption;
  static const OptionDescriptor kUciChess960Option;
  static const OptionDescriptor kShowWdlOption;
  static const OptionDescriptor kStrictUciTimingOption;

  using Clock = std::chrono::steady_clock;

  // The responder is the inner end of every search's chain and outlives all searches.
  EngineCore(const OptionsDict& option_values, std::unique_ptr<UciResponder> responder);
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  static void RegisterOptions(OptionsParser& parser);

  // "isready": answers only when no command holds or waits for the shared state lock.
  void WaitUntilIdleAndRestartClock();
  void StorePosition(const std::string& fen, const std::vector<std::string>& moves);
  void BeginNewGame();
  void StartSearch(const GoRequest& request);
  // "stop": lets the current search answer at once.
  void StopSearch();
  // "ponderhit": the stored request, no longer pondering, on the full stored position.
  void PonderHit();

  std::optional<Clock::time_point> move_clock() const { return move_clock_; }

 private:
  struct StoredPosition {
    std::string fen;
    std::vector<std::string> moves;
  };

  // A shared hold on the state lock that "isready" can see while it is held or awaited.
  class CountedReaderLock {
   public:
    explicit CountedReaderLock(EngineCore& core);
    ~CountedReaderLock();
    CountedReaderLock(const CountedReaderLock&) = delete;
    CountedReaderLock& operator=(const CountedReaderLock&) = delete;

   private:
    EngineCore& core_;
  };

  void RestartMoveClock();
  void PrepareTree(const std::string& fen, const std::vector<std::string>& moves);
  // Runs inside the shared hold of its caller.
  void ApplyOptions();

  const OptionsDict& option_values_;
  const std::unique_ptr<UciResponder> responder_;
  std::shared_mutex state_lock_;
  // Holders and waiters of the shared side of state_lock_; read by "isready" with acquire order
  // under the exclusive side, changed with acq_rel by CountedReaderLock.
  std::atomic<int32_t> pending_count_{0};
  std::string loaded_tablebase_paths_;
  std::optional<StoredPosition> stored_position_;
  GoRequest last_go_;
  // The start of the current move. This and strict_timing_ are touched by the UCI thread only.
  std::optional<Clock::time_point> move_clock_;
  bool strict_timing_ = false;
};

}  // namespace tamrik
