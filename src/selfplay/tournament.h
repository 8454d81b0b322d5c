// Self-play games between "player1" and "player2": networks, caches, openings, colours, worker
// threads and the running score.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "chess/pgn/pgn.h"
#include "chess/uciloop/responder.h"
#include "neural/cache.h"
#include "neural/network.h"
#include "selfplay/game.h"
#include "selfplay/tournament_report.h"
#include "utils/optionsdict.h"
#include "utils/optionsparser.h"

namespace tamrik {

using GameCallback = std::function<void(const GameInfo&)>;
using TournamentCallback = std::function<void(const TournamentInfo&)>;

// A percentage in [0, 100) from `uniform`, which gives values in [0, 100] as
// RandomSource::UniformFloat(100) does, so that a chance of 100 covers every game.
float DrawPercent(const std::function<float()>& uniform);

class Tournament {
 public:
  static const OptionDescriptor kShareTreesOption;
  static const OptionDescriptor kTotalGamesOption;
  static const OptionDescriptor kParallelismOption;
  static const OptionDescriptor kPlayoutsOption;
  static const OptionDescriptor kVisitsOption;
  static const OptionDescriptor kMovetimeOption;
  static const OptionDescriptor kTrainingOption;
  static const OptionDescriptor kVerboseThinkingOption;
  static const OptionDescriptor kMoveThinkingOption;
  static const OptionDescriptor kResignPlaythroughOption;
  static const OptionDescriptor kDiscardedStartChanceOption;
  static const OptionDescriptor kOpeningsPgnOption;
  static const OptionDescriptor kMirrorOpeningsOption;
  static const OptionDescriptor kOpeningsModeOption;

  static constexpr size_t kDiscardedOpeningsLimit = 10000;

  // The contexts "player1" and "player2", the network, search, tournament and game options,
  // then the self-play defaults over the registered ones.
  static void RegisterOptions(OptionsParser& parser);

  // Reads the options (each player's context is copied whole, so later changes to `values` do
  // not reach the games), loads the openings and opens the networks. Throws on bad options,
  // openings or networks; nothing runs then.
  Tournament(const OptionsDict& values, BestMoveCallback best_move_callback,
             ThinkingCallback thinking_callback, GameCallback game_callback,
             TournamentCallback tournament_callback);
  // Aborts, then joins the workers.
  ~Tournament();
  Tournament(const Tournament&) = delete;
  Tournament& operator=(const Tournament&) = delete;

  // Plays to the end of the games limit or until aborted; the final report comes last. An
  // exception that leaves a game stops the other games and is thrown here once all have ended.
  void Run();
  // No new game starts, and the running games stop at their current search.
  void Abort();
  // No new game starts; the running games play to their end.
  void StopStartingGames();
  // Joins the worker threads; then, unless aborted, sends the final report.
  void JoinWorkers();

  // For tests: the network and the NN cache that player 0 or 1 searches with.
  const Network* network(int player) const { return networks_[player].get(); }
  const NNCache* cache(int player) const { return caches_[player].get(); }

 private:
  void StartWorkers();
  void WorkerLoop();
  void PlayGame(int32_t game_number);
  void RelayThinking(int32_t game_number, int player, bool black, bool verbose,
                     std::vector<ThinkingInfo>& kept, const std::vector<ThinkingInfo>& infos);
  void RelayBestMove(int32_t game_number, int player, bool black, bool verbose, bool move_thinking,
                     std::vector<ThinkingInfo>& kept, const BestMoveInfo& info);
  void KeepDiscardedOpening(const Opening& opening);
  void ReportFinal();  // mutex_ held

  std::mutex mutex_;
  // Written only by the constructor.
  bool flip_colours_ = false;
  // Guarded by mutex_.
  std::vector<Opening> discarded_openings_;
  int32_t next_game_ = 0;
  bool abort_ = false;
  // The first exception that left a game.
  std::exception_ptr failure_;
  // Filled by the constructor, read under mutex_.
  std::vector<Opening> openings_;
  // Guarded by mutex_; new games at the front.
  std::list<std::unique_ptr<TournamentGame>> running_games_;
  TournamentInfo info_;

  std::mutex workers_mutex_;
  // Guarded by workers_mutex_.
  std::vector<std::thread> workers_;

  // Everything below is set by the constructor and read-only afterwards.
  std::shared_ptr<Network> networks_[2];
  std::shared_ptr<NNCache> caches_[2];
  OptionsDict player_options_[2];
  MoveLimits limits_[2];
  const BestMoveCallback best_move_callback_;
  const ThinkingCallback thinking_callback_;
  const GameCallback game_callback_;
  const TournamentCallback tournament_callback_;
  int32_t search_threads_[2] = {1, 1};
  int32_t total_games_ = -1;
  bool share_trees_ = true;
  size_t parallelism_ = 1;
  bool training_ = false;
  float resign_playthrough_ = 0.0f;
  float discarded_start_chance_ = 0.0f;
};

}  // namespace tamrik
