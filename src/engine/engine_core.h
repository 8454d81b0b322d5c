// The state behind the UCI engine's commands: the stored position, the move clock, the tree,
// the network, the NN cache, the tablebases, the time manager and the current search.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/move_vector.h"
#include "chess/uciloop/responder.h"
#include "chess/uciloop/uciloop.h"
#include "mcts/node_tree.h"
#include "mcts/search.h"
#include "mcts/stoppers/timemgr.h"
#include "neural/cache.h"
#include "neural/factory.h"
#include "neural/network.h"
#include "syzygy/syzygy.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace tamrik {

// The "go searchmoves" texts as moves in the frame of `board`, castling as king takes rook.
// Throws "Bad move: " for a malformed text. Legality is not checked here: the search drops the
// illegal ones, and searches every move when none is left.
MoveVector ConvertSearchMoves(const std::vector<std::string>& texts, const Board& board);

// The move texts of "position ... moves" in the absolute frame; "Bad move: " for a malformed
// one. Their legality is checked when the tree plays them.
MoveVector ParseGameMoves(const std::vector<std::string>& texts);

class EngineCore {
 public:
  static const OptionDescriptor kSyzygyTablebaseOption;
  static const OptionDescriptor kPonderOption;
  static const OptionDescriptor kUciChess960Option;
  static const OptionDescriptor kShowWdlOption;
  static const OptionDescriptor kStrictUciTimingOption;

  using Clock = std::chrono::steady_clock;

  // The responder is the inner end of every search's chain and outlives all searches.
  EngineCore(const OptionsDict& option_values, std::unique_ptr<UciResponder> responder);
  // Drops the search first: it refers to the tree, the network and the cache.
  ~EngineCore();
  EngineCore(const EngineCore&) = delete;
  EngineCore& operator=(const EngineCore&) = delete;

  static void RegisterOptions(OptionsParser& parser);

  // "isready": returns once no command holds or waits for the shared state lock, having
  // applied changed options (unless a search is still running for the host) and restarted the
  // move clock. A failure to apply them is thrown after the clock was restarted; it is tried
  // again at the next set-up.
  void GetReady();
  void StorePosition(const std::string& fen, const std::vector<std::string>& moves);
  void BeginNewGame();
  void StartSearch(const GoRequest& request);
  // "stop": lets the current search answer at once, and returns once that answer is written.
  void StopSearch();
  // "ponderhit": the stored request, no longer pondering, on the full stored position; ignored
  // unless a ponder search is running.
  void PonderHit();
  // Drops a ponder search that still waits for "stop" or "ponderhit", without a "bestmove";
  // false when there is none.
  bool EndPondering();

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
  void DropSearch();
  void ReplaceTimeManager();
  void PrepareTree(const std::string& fen, const std::vector<std::string>& moves);
  // Sets the tree to the position that the request searches; for "go ponder" with a stored
  // move that is the position before it, and the move is returned.
  std::optional<std::string> PrepareSearchPosition(const GoRequest& request);
  // The responder chain of a search of the tree's head, from the search out to the host.
  std::unique_ptr<UciResponder> MakeResponderChain(
      const std::optional<std::string>& ponder_move) const;
  void LaunchSearch(const GoRequest& request, std::unique_ptr<UciResponder> chain);
  // A "go ponder" search is current and was neither stopped nor replaced.
  bool Pondering() const;
  // Runs inside the hold of its caller.
  void ApplyOptions();
  // Once the tree is set to the position to search: drops what a replaced network evaluated.
  void ForgetOldNetworkValues();
  void ResizeCache(int capacity);

  const OptionsDict& option_values_;
  const std::unique_ptr<UciResponder> responder_;
  std::shared_mutex state_lock_;
  // Holders and waiters of the shared side of state_lock_; read by "isready" with acquire order
  // under the exclusive side, changed with acq_rel by CountedReaderLock.
  std::atomic<int32_t> pending_count_{0};
  // Everything below is touched by the UCI thread only; searches refer to the tree, the
  // network and the cache, and are always dropped before any of them changes.
  std::unique_ptr<TimeManager> time_manager_;
  std::unique_ptr<Search> search_;
  std::unique_ptr<NodeTree> tree_;
  std::unique_ptr<SyzygyTablebase> tablebase_;
  std::unique_ptr<Network> network_;
  NNCache nn_cache_{128};
  std::string loaded_tablebase_paths_;
  BackendSelection loaded_selection_{"", "", ""};
  std::optional<StoredPosition> stored_position_;
  // The request of the current search, whenever there is one.
  GoRequest last_go_;
  // The start of the current move.
  std::optional<Clock::time_point> move_clock_;
  bool strict_timing_ = false;
  // The network was replaced since the tree's head was last evaluated.
  bool tree_from_old_network_ = false;
};

}  // namespace tamrik
