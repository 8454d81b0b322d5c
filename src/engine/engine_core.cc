#include "engine/engine_core.h"

#include <mutex>
#include <thread>

#include "chess/board.h"
#include "engine/host_moves.h"
#include "utils/configfile.h"
#include "utils/exception.h"
#include "utils/logging.h"

namespace tamrik {

const OptionDescriptor EngineCore::kThreadsOption{"threads", "Threads",
                                                  "Number of (CPU) worker threads to use.", 't'};
const OptionDescriptor EngineCore::kNNCacheSizeOption{
    "nncache", "NNCacheSize",
    "Number of positions to store in a memory cache. A large cache can speed up searching, but "
    "takes memory."};
const OptionDescriptor EngineCore::kSyzygyTablebaseOption{
    "syzygy-paths", "SyzygyPath",
    "List of Syzygy tablebase directories, list entries separated by system separator (\";\" "
    "for Windows, \":\" for Linux).",
    's'};
const OptionDescriptor EngineCore::kPonderOption{
    "ponder", "Ponder", "This option is ignored. Here to please chess GUIs."};
const OptionDescriptor EngineCore::kUciChess960Option{
    "chess960", "UCI_Chess960", "Castling moves are encoded as \"king takes rook\"."};
const OptionDescriptor EngineCore::kShowWdlOption{"show-wdl", "UCI_ShowWDL",
                                                  "Show win, draw and lose probability."};
const OptionDescriptor EngineCore::kStrictUciTimingOption{
    "strict-uci-timing", "StrictTiming",
    "The UCI host compensates for lag, waits for the 'readyok' reply before sending 'go' and "
    "only then starts timing."};

EngineCore::EngineCore(const OptionsDict& option_values, std::unique_ptr<UciResponder> responder)
    : option_values_(option_values), responder_(std::move(responder)) {}

EngineCore::~EngineCore() = default;

void EngineCore::RegisterOptions(OptionsParser& parser) {
  parser.AddOption<IntOption>(kThreadsOption, 1, 128) = 2;
  parser.AddOption<IntOption>(kNNCacheSizeOption, 0, 999999999) = 200000;
  parser.AddOption<StringOption>(kSyzygyTablebaseOption);
  parser.AddOption<BoolOption>(kPonderOption) = true;
  parser.AddOption<BoolOption>(kUciChess960Option) = false;
  parser.AddOption<BoolOption>(kShowWdlOption) = false;
  parser.AddOption<StringOption>(ConfigFileReader::kConfigFileOption) =
      ConfigFileReader::kDefaultFileName;
  parser.AddOption<BoolOption>(kStrictUciTimingOption) = false;
  parser.MarkHidden(kStrictUciTimingOption);
}

EngineCore::CountedReaderLock::CountedReaderLock(EngineCore& core) : core_(core) {
  core_.pending_count_.fetch_add(1, std::memory_order_acq_rel);
  core_.state_lock_.lock_shared();
}

EngineCore::CountedReaderLock::~CountedReaderLock() {
  core_.pending_count_.fetch_sub(1, std::memory_order_acq_rel);
  core_.state_lock_.unlock_shared();
}

void EngineCore::RestartMoveClock() { move_clock_ = Clock::now(); }

void EngineCore::WaitUntilIdleAndRestartClock() {
  std::unique_lock lock(state_lock_);
  while (pending_count_.load(std::memory_order_acquire) != 0) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  RestartMoveClock();
}

void EngineCore::StorePosition(const std::string& fen, const std::vector<std::string>& moves) {
  RestartMoveClock();
  CountedReaderLock lock(*this);
  stored_position_ = StoredPosition{fen, moves};
}

void EngineCore::BeginNewGame() {
  RestartMoveClock();
  CountedReaderLock lock(*this);
  stored_position_.reset();
  ApplyOptions();
}

void EngineCore::ApplyOptions() {
  strict_timing_ = option_values_.Read<bool>(kStrictUciTimingOption);
}

void EngineCore::PrepareTree(const std::string& fen, const std::vector<std::string>& moves) {
  CountedReaderLock lock(*this);
  ApplyOptions();
  ParseGameMoves(fen, moves);
}

void EngineCore::StartSearch(const GoRequest& request) {
  if (strict_timing_ || !move_clock_) RestartMoveClock();
  last_go_ = request;
  if (stored_position_) {
    PrepareTree(stored_position_->fen, stored_position_->moves);
  } else {
    PrepareTree(kInitialFen, {});
  }
  throw Exception("Not supported");
}

void EngineCore::StopSearch() {}

void EngineCore::PonderHit() {}

}  // namespace tamrik
