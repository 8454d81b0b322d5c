#include "engine/engine_core.h"

#include <mutex>
#include <thread>

#include "chess/uciloop/response_transformers.h"
#include "mcts/search_settings.h"
#include "utils/configfile.h"
#include "utils/exception.h"
#include "utils/logging.h"
#include "utils/platform.h"

namespace tamrik {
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

// Illegal moves are kept for the search to drop, so that a stray search move from the host
// never costs the "bestmove" answer.
MoveVector ConvertSearchMoves(const std::vector<std::string>& texts, const Board& board) {
  MoveVector moves;
  for (const std::string& text : texts) {
    const Move move = Move::FlipIf(Move::FromUci(text, false), board.black_to_move);
    moves.push_back(board.ToKingTakesRook(move));
  }
  return moves;
}

MoveVector ParseGameMoves(const std::vector<std::string>& texts) {
  MoveVector moves;
  for (const std::string& text : texts) moves.push_back(Move::FromUci(text, false));
  return moves;
}

EngineCore::EngineCore(const OptionsDict& option_values, std::unique_ptr<UciResponder> responder)
    : option_values_(option_values), responder_(std::move(responder)) {}

EngineCore::~EngineCore() { DropSearch(); }

void EngineCore::RegisterOptions(OptionsParser& parser) {
  BackendRegistry::DeclareOptions(parser);
  parser.AddOption<IntOption>(kThreadsOption, 1, 128) = 2;
  parser.AddOption<IntOption>(kNNCacheSizeOption, 0, 999999999) = 200000;
  SearchSettings::RegisterOptions(parser);
  parser.AddOption<StringOption>(kSyzygyTablebaseOption);
  parser.AddOption<BoolOption>(kPonderOption) = true;
  parser.AddOption<BoolOption>(kUciChess960Option) = false;
  parser.AddOption<BoolOption>(kShowWdlOption) = false;
  parser.AddOption<StringOption>(ConfigFileReader::kConfigFileOption) =
      ConfigFileReader::kDefaultFileName;
  AddTimeManagerOptions(false, parser);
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

void EngineCore::GetReady() {
  std::unique_lock lock(state_lock_);
  while (pending_count_.load(std::memory_order_acquire) != 0) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
  }
  // Hosts send "isready" after "setoption" to wait for the set-up, and then start their clock:
  // what is pending is loaded now rather than on the next move's time. A search still running
  // for the host (a held one included) is not disturbed; one that answered is done with.
  try {
    if (!search_ || search_->BestMoveSent()) {
      DropSearch();
      ApplyOptions();
    }
  } catch (const Exception&) {
    RestartMoveClock();
    throw;
  }
  RestartMoveClock();
}

// A search that was told to stop still answers here, before it goes.
void EngineCore::DropSearch() { search_.reset(); }

bool EngineCore::Pondering() const { return search_ && last_go_.ponder && search_->WaitsForStop(); }

void EngineCore::ReplaceTimeManager() { time_manager_ = BuildTimeManager(option_values_); }

void EngineCore::StorePosition(const std::string& fen, const std::vector<std::string>& moves) {
  RestartMoveClock();
  CountedReaderLock lock(*this);
  stored_position_ = StoredPosition{fen, moves};
  DropSearch();
}

void EngineCore::BeginNewGame() {
  RestartMoveClock();
  CountedReaderLock lock(*this);
  // The old search goes first, so that it stores nothing in the cache after it is emptied.
  DropSearch();
  nn_cache_.Clear();
  tree_.reset();
  ReplaceTimeManager();
  stored_position_.reset();
  ApplyOptions();
}

void EngineCore::ResizeCache(int capacity) {
  if (capacity == nn_cache_.Capacity()) return;
  // The buckets come at once, the entries (priced as the RAM-limit stopper prices them) as the
  // search fills them: refuse a cache that could never fit, rather than let it run the machine out
  // of memory halfway through a game.
  const uint64_t usable = UsableMemoryBytes();
  if (usable != 0 &&
      static_cast<uint64_t>(capacity) * MemoryWatchingStopper::kCacheEntryBytes > usable) {
    throw Exception("Not enough memory for an NN cache of " + std::to_string(capacity) +
                    " entries.");
  }
  nn_cache_.Resize(capacity);
}

void EngineCore::ApplyOptions() {
  // An empty path leaves loaded tables in place. A failed load leaves none, and nothing counts
  // as loaded: the next non-empty path, whichever, loads again.
  const std::string paths = option_values_.Read<std::string>(kSyzygyTablebaseOption);
  if (!paths.empty() && paths != loaded_tablebase_paths_) {
    tablebase_ = std::make_unique<SyzygyTablebase>();
    CERR << "Loading Syzygy tablebases from " << paths;
    if (tablebase_->LoadPaths(paths)) {
      loaded_tablebase_paths_ = paths;
    } else {
      CERR << "Failed to load Syzygy tablebases!";
      tablebase_.reset();
      loaded_tablebase_paths_.clear();
    }
  }
  const BackendSelection selection(option_values_);
  if (!network_ || !(selection == loaded_selection_)) {
    network_ = OpenNetwork(option_values_);
    loaded_selection_ = selection;
    // The cache holds the old network's results under keys of positions only.
    nn_cache_.Clear();
    tree_from_old_network_ = true;
  }
  ResizeCache(option_values_.Read<int>(kNNCacheSizeOption));
  strict_timing_ = option_values_.Read<bool>(kStrictUciTimingOption);
}

void EngineCore::ForgetOldNetworkValues() {
  // Priors and values of the old network must not steer the new one's search.
  if (tree_from_old_network_ && tree_) tree_->ClearHeadSubtree();
  tree_from_old_network_ = false;
}

void EngineCore::PrepareTree(const std::string& fen, const std::vector<std::string>& moves) {
  CountedReaderLock lock(*this);
  DropSearch();
  ApplyOptions();
  const MoveVector game_moves = ParseGameMoves(moves);
  if (!tree_) tree_ = std::make_unique<NodeTree>();
  const bool continues_game = tree_->SetPosition(fen, game_moves);
  ForgetOldNetworkValues();
  if (!continues_game) ReplaceTimeManager();
}

void EngineCore::StartSearch(const GoRequest& request) {
  if (strict_timing_ || !move_clock_) RestartMoveClock();
  last_go_ = request;
  const std::optional<std::string> ponder_move = PrepareSearchPosition(request);
  LaunchSearch(request, MakeResponderChain(ponder_move));
}

std::optional<std::string> EngineCore::PrepareSearchPosition(const GoRequest& request) {
  if (!stored_position_) {
    // A second "go" without a position searches the same head again, as it stands.
    if (tree_ && tree_->head()) {
      DropSearch();
      // Options are not applied here, but "isready" may have applied them.
      ForgetOldNetworkValues();
    } else {
      PrepareTree(kInitialFen, {});
    }
    return std::nullopt;
  }
  const StoredPosition& stored = *stored_position_;
  if (!request.ponder || stored.moves.empty()) {
    PrepareTree(stored.fen, stored.moves);
    return std::nullopt;
  }
  const std::vector<std::string> before_ponder(stored.moves.begin(), stored.moves.end() - 1);
  PrepareTree(stored.fen, before_ponder);
  // The ponder move is part of the position: refuse it now rather than at "ponderhit".
  LegalMoverMove(tree_->history().Last().mover, Move::FromUci(stored.moves.back(), false));
  return stored.moves.back();
}

std::unique_ptr<UciResponder> EngineCore::MakeResponderChain(
    const std::optional<std::string>& ponder_move) const {
  std::unique_ptr<UciResponder> chain =
      std::make_unique<NonOwningUciRespondForwarder>(responder_.get());
  if (ponder_move) {
    chain = std::make_unique<PonderResponseTransformer>(std::move(chain), *ponder_move);
  }
  if (!option_values_.Read<bool>(kUciChess960Option)) {
    chain = std::make_unique<Chess960Transformer>(std::move(chain), tree_->history().Last().mover);
  }
  if (!option_values_.Read<bool>(kShowWdlOption)) {
    chain = std::make_unique<WDLResponseFilter>(std::move(chain));
  }
  return chain;
}

void EngineCore::LaunchSearch(const GoRequest& request, std::unique_ptr<UciResponder> chain) {
  // Everything that can refuse the request comes before the stopper, which may take time from
  // the time manager's pool. A time manager that failed to build earlier is built again, and
  // its error reported again.
  if (!time_manager_) ReplaceTimeManager();
  const MoveVector search_moves =
      ConvertSearchMoves(request.searchmoves, tree_->history().Last().mover);
  const SearchSettings settings_check(option_values_);
  std::unique_ptr<SearchStopper> stopper = time_manager_->CreateStopper(request, *tree_);
  // A search always has a stopper, if only one that never stops by itself.
  if (!stopper) stopper = MakeChainedSearchStopper();
  search_ = std::make_unique<Search>(
      *tree_, network_.get(), std::move(chain), search_moves, *move_clock_, std::move(stopper),
      request.infinite || request.ponder, option_values_, &nn_cache_, tablebase_.get());
  LOGFILE << "Timer started at "
          << FormatLogTimestamp(std::chrono::system_clock::now() -
                                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    Clock::now() - *move_clock_));
  search_->LaunchThreads(option_values_.Read<int>(kThreadsOption));
}

void EngineCore::StopSearch() {
  if (!search_) return;
  search_->RequestStop();
  // The host pairs answers with its commands in order: whatever it sends after "stop" must be
  // answered after the stopped search's "bestmove". Cancelling a search allowed to answer
  // still lets it answer, and keeps a search without a visit from waiting for one after its
  // workers ended; once the threads are joined the answer is written. A search that answered
  // already only has its threads joined.
  search_->Cancel();
  search_->JoinThreads();
}

void EngineCore::PonderHit() {
  if (!Pondering()) return;
  RestartMoveClock();
  last_go_.ponder = false;
  StartSearch(last_go_);
}

bool EngineCore::EndPondering() {
  if (!Pondering()) return false;
  DropSearch();
  return true;
}

}  // namespace tamrik
