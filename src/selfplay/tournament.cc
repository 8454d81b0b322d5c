/*
 * Plays a series of games between two configured players on a pool of worker threads and reports
 * games and running totals through callbacks. The constructor reads the options, opening book,
 * networks and caches once; Run then has workers take game numbers in turn, and PlayGame derives
 * the opening and colours from the number, plays, writes the training file and adds the result.
 * mutex_ guards the game counter, abort flag, first failure, totals, running games and discarded
 * openings, but is not held while a game plays, so that Abort can reach it. workers_mutex_ guards
 * just the threads. An abort is final: nothing here clears the flag.
 */
#include "selfplay/tournament.h"

#include <exception>
#include <iterator>
#include <utility>

#include "mcts/search.h"
#include "mcts/search_settings.h"
#include "mcts/stoppers/stoppers.h"
#include "neural/factory.h"
#include "selfplay/training_writer.h"
#include "utils/exception.h"
#include "utils/random.h"

namespace tamrik {

const OptionDescriptor Tournament::kShareTreesOption{
    "share-trees", "ShareTrees",
    "When on, game tree is shared for two players; when off, each side has a separate tree."};
const OptionDescriptor Tournament::kTotalGamesOption{
    "games", "Games",
    "Number of games to play. -1 to play forever, -2 to play equal to book length, or double "
    "book length if mirrored."};
const OptionDescriptor Tournament::kParallelismOption{"parallelism", "Parallelism",
                                                      "Number of games to play in parallel."};
const OptionDescriptor Tournament::kPlayoutsOption{"playouts", "Playouts",
                                                   "Number of playouts per move to search."};
const OptionDescriptor Tournament::kVisitsOption{"visits", "Visits",
                                                 "Number of visits per move to search."};
const OptionDescriptor Tournament::kMovetimeOption{"movetime", "MoveTime",
                                                   "Time per move, in milliseconds."};
const OptionDescriptor Tournament::kTrainingOption{
    "training", "Training",
    "Enables writing training data. The training data is stored into a temporary subdirectory "
    "that the engine creates."};
const OptionDescriptor Tournament::kVerboseThinkingOption{"verbose-thinking", "VerboseThinking",
                                                          "Show verbose thinking messages."};
const OptionDescriptor Tournament::kMoveThinkingOption{"move-thinking", "MoveThinking",
                                                       "Show all the per-move thinking."};
const OptionDescriptor Tournament::kResignPlaythroughOption{
    "resign-playthrough", "ResignPlaythrough", "The percentage of games which ignore resign."};
const OptionDescriptor Tournament::kDiscardedStartChanceOption{
    "discarded-start-chance", "DiscardedStartChance",
    "The percentage chance each game will attempt to start from a position discarded due to "
    "not getting enough visits."};
const OptionDescriptor Tournament::kOpeningsPgnOption{
    "openings-pgn", "OpeningsPgnFile", "A path name to a pgn file containing openings to use."};
const OptionDescriptor Tournament::kMirrorOpeningsOption{
    "mirror-openings", "MirrorOpenings",
    "If true, each opening will be played in pairs. Not really compatible with openings mode "
    "random."};
const OptionDescriptor Tournament::kOpeningsModeOption{
    "openings-mode", "OpeningsMode", "A choice of sequential, shuffled, or random."};

// Draws again while the result is 100 or more, since rounding in a float generator can yield its
// upper bound. With a result below 100, a chance of 100 holds on every "draw < chance" test, and
// with no negative draws a chance of 0 holds on none.
float DrawPercent(const std::function<float()>& uniform) {
  float draw;
  do {
    draw = uniform();
  } while (draw >= 100.0f);
  return draw;
}

namespace {

// The index is the player index used throughout: 0 is reported as player 1 and 1 as player 2,
// whichever colour they have in a game.
constexpr const char* kPlayerContexts[2] = {"player1", "player2"};

float RandomPercent() {
  return DrawPercent([] { return RandomSource::Instance().UniformFloat(100.0f); });
}

}  // namespace

void Tournament::RegisterOptions(OptionsParser& parser) {
  // The constructor looks up both subdictionaries by these names, so they have to exist even when
  // no option is set for one player alone.
  for (const char* context : kPlayerContexts) {
    parser.MutableValuesFor("").CreateSubdictionary(context);
  }
  BackendRegistry::DeclareOptions(parser);
  parser.AddOption<IntOption>(kThreadsOption, 1, 8) = 1;
  parser.SetHelpText(kThreadsOption, "Number of (CPU) worker threads to use for every game,");
  parser.AddOption<IntOption>(kNNCacheSizeOption, 0, 999999999) = 200000;
  SearchSettings::RegisterOptions(parser);
  parser.AddOption<BoolOption>(kShareTreesOption) = true;
  parser.AddOption<IntOption>(kTotalGamesOption, -2, 999999) = -1;
  parser.AddOption<IntOption>(kParallelismOption, 1, 256) = 8;
  // For the three search limits -1 means not set. The constructor refuses a player who has all
  // three at -1, so these defaults alone do not start a tournament.
  parser.AddOption<IntOption>(kPlayoutsOption, -1, 999999999) = -1;
  parser.AddOption<IntOption>(kVisitsOption, -1, 999999999) = -1;
  parser.AddOption<IntOption>(kMovetimeOption, -1, 999999999) = -1;
  parser.AddOption<BoolOption>(kTrainingOption) = false;
  parser.AddOption<BoolOption>(kVerboseThinkingOption) = false;
  parser.AddOption<BoolOption>(kMoveThinkingOption) = false;
  parser.AddOption<FloatOption>(kResignPlaythroughOption, 0.0f, 100.0f) = 0.0f;
  parser.AddOption<FloatOption>(kDiscardedStartChanceOption, 0.0f, 100.0f) = 0.0f;
  parser.AddOption<StringOption>(kOpeningsPgnOption) = "";
  parser.AddOption<BoolOption>(kMirrorOpeningsOption) = false;
  parser.AddOption<ChoiceOption>(kOpeningsModeOption, {"sequential", "shuffled", "random"}) =
      "sequential";
  TournamentGame::RegisterOptions(parser);

  // Stored after the registrations above, so that the self-play values are the last ones written
  // for options that the search and the backend share with other modes.
  OptionsDict& defaults = parser.defaults();
  defaults.Store<int>(SearchSettings::kMinibatchSizeOption, 32);
  defaults.Store<float>(SearchSettings::kCpuctOption, 1.2f);
  defaults.Store<float>(SearchSettings::kCpuctFactorOption, 0.0f);
  defaults.Store<float>(SearchSettings::kPolicySoftmaxTempOption, 1.0f);
  defaults.Store<int>(SearchSettings::kMaxCollisionVisitsOption, 1);
  defaults.Store<int>(SearchSettings::kMaxCollisionEventsOption, 1);
  defaults.Store<int>(SearchSettings::kCacheHistoryLengthOption, 7);
  defaults.Store<bool>(SearchSettings::kOutOfOrderEvalOption, false);
  defaults.Store<float>(SearchSettings::kTemperatureOption, 1.0f);
  defaults.Store<float>(SearchSettings::kNoiseEpsilonOption, 0.25f);
  defaults.Store<float>(SearchSettings::kFpuValueOption, 0.0f);
  defaults.Store<std::string>(SearchSettings::kHistoryFillOption, "no");
  defaults.Store<std::string>(BackendRegistry::kBackendOption, "multiplexing");
  defaults.Store<bool>(SearchSettings::kStickyEndgamesOption, false);
  defaults.Store<bool>(SearchSettings::kLogitQOption, false);
}

// Starts no thread: a book without openings or a set of limits that cannot work throws from here,
// before any game exists.
Tournament::Tournament(const OptionsDict& values, BestMoveCallback best_move_callback,
                       ThinkingCallback thinking_callback, GameCallback game_callback,
                       TournamentCallback tournament_callback)
    : player_options_{values.FindSubdictionary(kPlayerContexts[0]).Snapshot(),
                      values.FindSubdictionary(kPlayerContexts[1]).Snapshot()},
      best_move_callback_(std::move(best_move_callback)),
      thinking_callback_(std::move(thinking_callback)),
      game_callback_(std::move(game_callback)),
      tournament_callback_(std::move(tournament_callback)) {
  for (int i = 0; i < 2; ++i) search_threads_[i] = player_options_[i].Read<int>(kThreadsOption);
  total_games_ = values.Read<int>(kTotalGamesOption);
  share_trees_ = values.Read<bool>(kShareTreesOption);
  parallelism_ = static_cast<size_t>(values.Read<int>(kParallelismOption));
  training_ = values.Read<bool>(kTrainingOption);
  resign_playthrough_ = values.Read<float>(kResignPlaythroughOption);
  discarded_start_chance_ = values.Read<float>(kDiscardedStartChanceOption);

  if (const std::string path = values.Read<std::string>(kOpeningsPgnOption); !path.empty()) {
    OpeningBookReader reader;
    reader.ReadFile(path);
    openings_ = reader.Openings();
    // Playing from the start position instead would look like a working book.
    if (openings_.empty()) throw Exception("No openings found in " + path);
    // Shuffles once for the whole tournament. PlayGame then walks the permuted book in order, so
    // an opening comes back only after all the others have been used, unlike in "random" mode,
    // which draws anew for a game.
    if (values.Read<std::string>(kOpeningsModeOption) == "shuffled") {
      RandomSource::Instance().Permute(openings_.begin(), openings_.end());
    }
  }
  // Decides which player has white in game 0; the colours alternate from there. A single game
  // skips the coin flip and keeps the initial value of flip_colours_.
  if (total_games_ != 1) flip_colours_ = RandomSource::Instance().CoinFlip();

  // Players with equal backend selections share one network object instead of loading it twice.
  const bool same_network =
      BackendSelection(player_options_[0]) == BackendSelection(player_options_[1]);
  networks_[0] = OpenNetwork(player_options_[0]);
  networks_[1] =
      same_network ? networks_[0] : std::shared_ptr<Network>(OpenNetwork(player_options_[1]));

  // A cache holds one network's outputs: another network must not read them.
  caches_[0] = std::make_shared<NNCache>(player_options_[0].Read<int>(kNNCacheSizeOption));
  // Both conditions are needed for one common cache: with separate trees the players keep separate
  // caches even on the same network. When the cache is shared, player 1's size option decides and
  // player 2's is not read.
  caches_[1] = share_trees_ && same_network
                   ? caches_[0]
                   : std::make_shared<NNCache>(player_options_[1].Read<int>(kNNCacheSizeOption));

  for (int i = 0; i < 2; ++i) {
    const OptionsDict& options = player_options_[i];
    MoveLimits& limits = limits_[i];
    limits.visits = options.Read<int>(kVisitsOption);
    limits.playouts = options.Read<int>(kPlayoutsOption);
    limits.movetime_ms = options.Read<int>(kMovetimeOption);
    // Checked per player, so a limit given to just one of them does not cover the other.
    if (limits.visits == -1 && limits.playouts == -1 && limits.movetime_ms == -1) {
      throw Exception(
          "Please define --visits, --playouts or --movetime, otherwise it's not clear when to "
          "stop search.");
    }
    // A search of one visit leaves no visited move to learn from: every record would fail.
    const auto one_visit = [](int64_t limit) { return limit == 0 || limit == 1; };
    // Either limit at 0 or 1 is enough to refuse, even beside a larger one, because the smaller
    // limit would end the search first. With visits 800 and playouts 1, training is refused.
    if (training_ && (one_visit(limits.visits) || one_visit(limits.playouts))) {
      throw Exception(
          "Training needs searches of more than one visit: set --visits and "
          "--playouts to -1 or to at least 2.");
    }
  }
}

// Aborting first makes running games end early and also keeps JoinWorkers from sending the final
// report a second time after a completed Run.
Tournament::~Tournament() {
  Abort();
  JoinWorkers();
}

void Tournament::Run() {
  // A single game at a time is played on the caller's own thread. No worker exists then, so the
  // final report is made here instead of in JoinWorkers.
  if (parallelism_ == 1) {
    WorkerLoop();
    std::lock_guard lock(mutex_);
    ReportFinal();
  } else {
    StartWorkers();
    JoinWorkers();
  }
  // Reached once the games have ended. A failure has also set abort_, so the caller gets the
  // exception and no final report.
  std::lock_guard lock(mutex_);
  if (failure_) std::rethrow_exception(failure_);
}

// Running games are told to stop, and workers leave at their next check of abort_. The flag and
// the list change under one lock, the same one under which PlayGame adds its game.
void Tournament::Abort() {
  std::lock_guard lock(mutex_);
  abort_ = true;
  for (const auto& game : running_games_) game->Abort();
}

// Unlike Abort, lets running games play to their end, be reported and be counted. The final report
// is still left out, since ReportFinal looks at the same flag.
void Tournament::StopStartingGames() {
  std::lock_guard lock(mutex_);
  abort_ = true;
}

void Tournament::JoinWorkers() {
  {
    // Held during the joins, so a second caller waits here until the first has joined everyone and
    // then finds the list empty. Workers need mutex_ to finish, which is why it is taken only
    // afterwards; a worker itself must not call this method.
    std::lock_guard lock(workers_mutex_);
    while (!workers_.empty()) {
      workers_.back().join();
      workers_.pop_back();
    }
  }
  std::lock_guard lock(mutex_);
  ReportFinal();
}

// The caller holds mutex_. An aborted tournament gets no final report, whatever it has played.
void Tournament::ReportFinal() {
  if (abort_) return;
  info_.finished = true;
  tournament_callback_(info_);
}

void Tournament::StartWorkers() {
  std::lock_guard lock(workers_mutex_);
  while (workers_.size() < parallelism_) {
    workers_.emplace_back([this] { WorkerLoop(); });
  }
}

void Tournament::WorkerLoop() {
  try {
    while (true) {
      int32_t game_number;
      {
        // Checking the limits and taking the number happen under one lock, so no two workers get
        // the same game and none goes past the end.
        std::lock_guard lock(mutex_);
        if (abort_) return;
        if (total_games_ >= 0 && next_game_ >= total_games_) return;
        // With a book of 3 openings this ends after game 2, or after game 5 when mirrored. Without
        // a book neither this test nor the one above applies, and games go on until an abort, as
        // with -1.
        if (total_games_ == -2 && !openings_.empty()) {
          const bool mirrored = player_options_[0].Read<bool>(kMirrorOpeningsOption);
          if (next_game_ >= static_cast<int64_t>(openings_.size()) * (mirrored ? 2 : 1)) return;
        }
        game_number = next_game_++;
      }
      PlayGame(game_number);
    }
  } catch (...) {
    // The run has failed: the other games stop too, and Run hands the first failure to its
    // caller once every game has ended, so that none is cut off in the middle of its file.
    {
      // Only the first failure is kept; later ones are dropped. The lock has its own scope because
      // Abort takes mutex_ again.
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
    Abort();
  }
}

void Tournament::PlayGame(int32_t game_number) {
  Opening opening;
  {
    std::lock_guard lock(mutex_);
    if (!openings_.empty()) {
      const int count = static_cast<int>(openings_.size());
      int index;
      // Mirroring is tested first and so takes precedence over "random". Dividing by 2 gives games
      // 0 and 1 opening 0, games 2 and 3 opening 1, and so on; as colours alternate with the game
      // number, each player gets both sides of an opening. With 3 openings, game 6 starts again at
      // opening 0.
      if (player_options_[0].Read<bool>(kMirrorOpeningsOption)) {
        index = (game_number / 2) % count;
      } else if (player_options_[0].Read<std::string>(kOpeningsModeOption) == "random") {
        index = RandomSource::Instance().IntInRange(0, count - 1);
      } else {
        index = game_number % count;
      }
      opening = openings_[static_cast<size_t>(index)];
    }
    // A discarded position replaces the book opening chosen above. It is taken out of the pool, so
    // it is used once unless a game discards it again. No percentage is drawn while the pool is
    // empty.
    if (!discarded_openings_.empty() && RandomPercent() < discarded_start_chance_) {
      const int i =
          RandomSource::Instance().IntInRange(0, static_cast<int>(discarded_openings_.size()) - 1);
      std::swap(discarded_openings_[static_cast<size_t>(i)], discarded_openings_.back());
      opening = std::move(discarded_openings_.back());
      discarded_openings_.pop_back();
    }
  }

  // Without the flip, player 1 is white in even games and black in odd ones; with it, the other
  // way round.
  const bool player1_black = (game_number % 2 == 1) != flip_colours_;
  // Both players' relays of one game share it; only one of its searches runs at a time.
  auto kept = std::make_shared<std::vector<ThinkingInfo>>();
  PlayerSetup setups[2];
  for (int i = 0; i < 2; ++i) {
    // The loop goes by player but the setups are ordered by colour, white at 0. If player 1 is
    // black, i = 0 gives true and fills setups[1], and i = 1 gives false and fills setups[0].
    const bool black = (i == 0) == player1_black;
    const OptionsDict& options = player_options_[i];
    const bool verbose = options.Read<bool>(kVerboseThinkingOption);
    const bool move_thinking = options.Read<bool>(kMoveThinkingOption);
    PlayerSetup& setup = setups[black ? 1 : 0];
    setup.network = networks_[i].get();
    setup.cache = caches_[i].get();
    setup.options = &options;
    setup.limits = limits_[i];
    // The lambdas copy the shared pointer to the kept lines, so these live as long as the game's
    // callbacks do, not just as long as this call.
    setup.best_move_callback = [=, this](const BestMoveInfo& info) {
      RelayBestMove(game_number, i, black, verbose, move_thinking, *kept, info);
    };
    setup.thinking_callback = [=, this](const std::vector<ThinkingInfo>& infos) {
      RelayThinking(game_number, i, black, verbose, *kept, infos);
    };
    setup.discarded_opening_callback = [this](const Opening& discarded) {
      KeepDiscardedOpening(discarded);
    };
  }

  TournamentGame* game;
  std::list<std::unique_ptr<TournamentGame>>::iterator entry;
  {
    std::lock_guard lock(mutex_);
    // List iterators stay valid while other workers add and remove their games, so the entry can
    // be erased at the end without a search.
    running_games_.push_front(
        std::make_unique<TournamentGame>(setups[0], setups[1], share_trees_, opening));
    entry = running_games_.begin();
    game = entry->get();
    // An abort that came after the worker loop's check must not miss this game: it would be
    // played whole while its tournament waits to end.
    if (abort_) game->Abort();
  }
  // With a playthrough of 20, draws from 0 up to 20 forbid resignation, about one game in five.
  const bool resign_allowed = RandomPercent() >= resign_playthrough_;
  // Threads are passed white first, so the player index is swapped when player 1 is black. mutex_
  // is free during play: other workers go on, and the discarded-opening callback can take it.
  game->Play(search_threads_[player1_black ? 1 : 0], search_threads_[player1_black ? 0 : 1],
             training_, resign_allowed);

  // An aborted game stays undecided and leaves no report, no training file and no trace in the
  // totals.
  if (game->outcome() != GameOutcome::kUndecided) {
    GameInfo game_info;
    game_info.outcome = game->outcome();
    game_info.start_fen = opening.start_fen;
    game_info.moves = game->PlayedMoves();
    // The played moves begin with those of the opening, so this is also the index of the first
    // move that was searched: 1 after a one-move opening.
    game_info.play_start_ply = static_cast<int32_t>(opening.moves.size());
    game_info.game_id = game_number;
    game_info.player1_is_black = player1_black;
    // Only games that had to ignore resignation tell how low the eventual winner, or either side
    // in a draw, once stood; elsewhere the field keeps its initial value.
    if (!resign_allowed) game_info.fp_threshold = game->FalsePositiveThreshold();
    // The file is written and closed before the game is reported, so whoever receives the name can
    // read it whole. If writing throws, the game is neither reported nor counted.
    if (training_) {
      TrainingRecordWriter writer(game_number);
      game->SaveTrainingRecords(writer);
      writer.Close();
      game_info.training_file = writer.file_name();
    }
    // Called without mutex_, so games that end together may report at the same time on different
    // threads. The tournament callback below runs under the lock, one call at a time, with totals
    // that include this game.
    game_callback_(game_info);

    std::lock_guard lock(mutex_);
    const GameOutcome player1_win = player1_black ? GameOutcome::kBlackWon : GameOutcome::kWhiteWon;
    // Seen from player 1: 0 is a win, 1 a draw, 2 a loss. The second index is player 1's colour,
    // so a win with black is counted in results[0][1].
    const int result = game->outcome() == GameOutcome::kDraw ? 1
                       : game->outcome() == player1_win      ? 0
                                                             : 2;
    info_.results[result][player1_black ? 1 : 0] += 1;
    info_.move_count += game->move_count();
    info_.node_count += game->node_count();
    tournament_callback_(info_);
  }
  std::lock_guard lock(mutex_);
  running_games_.erase(entry);
}

void Tournament::RelayThinking(int32_t game_number, int player, bool black, bool verbose,
                               std::vector<ThinkingInfo>& kept,
                               const std::vector<ThinkingInfo>& infos) {
  std::vector<ThinkingInfo> stamped = infos;
  for (ThinkingInfo& info : stamped) {
    info.player = player + 1;
    info.gameid = game_number;
    info.side = black;
  }
  if (verbose) {
    thinking_callback_(stamped);
  } else {
    // Replaces what was kept before, so only the last thinking of a search remains for
    // RelayBestMove to send.
    kept = std::move(stamped);
  }
}

void Tournament::RelayBestMove(int32_t game_number, int player, bool black, bool verbose,
                               bool move_thinking, std::vector<ThinkingInfo>& kept,
                               const BestMoveInfo& info) {
  // Without move thinking the best move is not reported either. The kept lines are dropped so that
  // they don't pass to the next search, which may be the opponent's.
  if (!move_thinking) {
    kept.clear();
    return;
  }
  // The kept thinking goes out before the move it led to. In verbose mode it has been sent already
  // and nothing is kept.
  if (!verbose && !kept.empty()) {
    thinking_callback_(kept);
    kept.clear();
  }
  BestMoveInfo stamped = info;
  stamped.player = player + 1;
  stamped.gameid = game_number;
  stamped.side = black;
  best_move_callback_(stamped);
}

void Tournament::KeepDiscardedOpening(const Opening& opening) {
  // At a chance of 0 no game would ever draw from the pool, so nothing is collected.
  if (discarded_start_chance_ == 0.0f) return;
  std::lock_guard lock(mutex_);
  discarded_openings_.push_back(opening);
  // The new opening is added first and takes part in the draw, so it may be the one dropped.
  // Swapping with the last entry avoids moving the rest; the order of the pool does not matter, as
  // openings are taken from it at random.
  if (discarded_openings_.size() > kDiscardedOpeningsLimit) {
    const int i =
        RandomSource::Instance().IntInRange(0, static_cast<int>(discarded_openings_.size()) - 1);
    std::swap(discarded_openings_[static_cast<size_t>(i)], discarded_openings_.back());
    discarded_openings_.pop_back();
  }
}

}  // namespace tamrik
