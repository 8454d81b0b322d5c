/*
 * Runs whole tournaments on the "random" backend and checks what reaches the callbacks. The
 * fixture holds an options parser, builds tournaments from it and collects the game records and
 * standings they send, which a test reads once Run has returned. Other tests look only at the
 * constructor: its refusals, and which networks and caches the two players share. Settings must be
 * made before the tournament is built, since it copies them.
 */
#include "selfplay/tournament.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcts/search_settings.h"
#include "mcts/stoppers/stoppers.h"
#include "neural/factory.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

class TournamentFixture : public ::testing::Test {
 protected:
  TournamentFixture() { ResetOptions(); }

  // A fresh parser drops every setting of an earlier case, so loops over cases start alike.
  // Registration comes first because the settings need the options to exist. Two visits per search
  // keep the games quick.
  void ResetOptions() {
    parser_ = std::make_unique<OptionsParser>();
    Tournament::RegisterOptions(*parser_);
    Set("Backend", "random");
    Set("Visits", "2");
    Set("Parallelism", "1");
  }
  ~TournamentFixture() override {
    if (!pgn_path_.empty()) std::remove(pgn_path_.c_str());
  }

  // With an empty `context` the value goes to the root options, which both players fall back on;
  // "player1" or "player2" sets it for that player alone.
  void Set(const std::string& uci_name, const std::string& value, const std::string& context = "") {
    parser_->SetFromUci(uci_name, value, context);
  }

  std::string WritePgn(const std::string& text) {
    // ctest runs this file's tests side by side: each process needs its own book.
    pgn_path_ = testing::TempDir() + "tournament_test_openings_" + std::to_string(getpid()) + ".pgn";
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // tournament opens the path. A second call overwrites the first book.
    std::ofstream(pgn_path_) << text;
    return pgn_path_;
  }

  // The callbacks hold `this`, so the tournament must not outlive the fixture. Records pile up
  // over several tournaments built in one test; nothing clears them in between.
  std::unique_ptr<Tournament> Make() {
    return std::make_unique<Tournament>(
        parser_->ValuesFor(""), [](const BestMoveInfo&) {}, [](const std::vector<ThinkingInfo>&) {},
        [this](const GameInfo& info) {
          // Games running in parallel report from their own worker threads.
          std::lock_guard lock(mutex_);
          games_.push_back(info);
        },
        [this](const TournamentInfo& info) {
          std::lock_guard lock(mutex_);
          standings_.push_back(info);
        });
  }

  // Builds a tournament and drops it without running it. An empty result means that the
  // constructor accepted the options; an exception of another type passes through and fails the
  // test.
  std::string ErrorOf() {
    try {
      Make();
    } catch (const Exception& e) {
      return e.what();
    }
    return "";
  }

  std::unique_ptr<OptionsParser> parser_;
  std::string pgn_path_;
  // Guards the two vectors below while games run. The tests read them without it, after Run has
  // joined the workers.
  std::mutex mutex_;
  std::vector<GameInfo> games_;
  std::vector<TournamentInfo> standings_;
};

TEST_F(TournamentFixture, SelfPlayDefaultsReplaceTheRegisteredOnes) {
  const OptionsDict& values = parser_->ValuesFor("player2");
  EXPECT_EQ(values.Read<int>(SearchSettings::kMinibatchSizeOption), 32);
  EXPECT_FLOAT_EQ(values.Read<float>(SearchSettings::kCpuctOption), 1.2f);
  EXPECT_EQ(values.Read<std::string>(SearchSettings::kHistoryFillOption), "no");
  EXPECT_FLOAT_EQ(values.Read<float>(SearchSettings::kNoiseEpsilonOption), 0.25f);
  EXPECT_FLOAT_EQ(values.Read<float>(kSmartPruningFactorOption), 0.0f);
  EXPECT_EQ(parser_->defaults().Read<std::string>(BackendRegistry::kBackendOption), "multiplexing");
  EXPECT_EQ(values.Read<int>(kNNCacheSizeOption), 200000);
  // Only the stopper options of the time manager's set.
  EXPECT_EQ(parser_->LookupLongFlag("move-overhead"), nullptr);
  EXPECT_NE(parser_->LookupLongFlag("minimum-kldgain-per-node"), nullptr);
}

TEST_F(TournamentFixture, ConstructionRefusals) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> settings;  // (UCI name, "context=value")
    std::string error;
  };
  // The file exists but holds no game. The last case adds a suffix to its path to name a file that
  // was never written.
  const std::string missing = WritePgn("");
  const Case cases[] = {
      {{{"Visits", "-1"}},
       "Please define --visits, --playouts or --movetime, otherwise it's not clear when to stop "
       "search."},
      // Set for player1 only: player2 still has no limit.
      {{{"Visits", "-1"}, {"MoveTime", "player1=100"}},
       "Please define --visits, --playouts or --movetime, otherwise it's not clear when to stop "
       "search."},
      // One visit per search leaves no visited move for a training record.
      {{{"Training", "true"}, {"Visits", "1"}},
       "Training needs searches of more than one visit: set --visits and --playouts to -1 or to "
       "at least 2."},
      {{{"Training", "true"}, {"Visits", "-1"}, {"Playouts", "0"}},
       "Training needs searches of more than one visit: set --visits and --playouts to -1 or to "
       "at least 2."},
      // A book that yields nothing is an error, not games from the start position.
      {{{"OpeningsPgnFile", missing}}, "No openings found in " + missing},
      {{{"OpeningsPgnFile", missing + ".absent"}}, "No openings found in " + missing + ".absent"},
  };
  for (const Case& c : cases) {
    ResetOptions();
    for (const auto& [name, text] : c.settings) {
      // Text before the first '=' is the context: "player1=100" sets 100 for player1, while "-1"
      // has none and goes to the root.
      const size_t equals = text.find('=');
      if (equals == std::string::npos) {
        Set(name, text);
      } else {
        Set(name, text.substr(equals + 1), text.substr(0, equals));
      }
    }
    EXPECT_EQ(ErrorOf(), c.error);
  }
}

TEST_F(TournamentFixture, NoGamesSendsOnlyTheFinalStanding) {
  Set("Games", "0");
  Make()->Run();
  EXPECT_TRUE(games_.empty());
  ASSERT_EQ(standings_.size(), 1u);
  EXPECT_TRUE(standings_[0].finished);
  EXPECT_EQ(standings_[0].move_count, 0);
}

TEST_F(TournamentFixture, BookLengthWithMirroredOpenings) {
  Set("OpeningsPgnFile", WritePgn("1. e4 e5 *\n\n1. d4 *\n\n1. c4 c5 2. Nc3 *\n\n"
                                  "[FEN \"4k3/8/8/8/8/8/4P3/4K2R w K - 0 1\"]\n\n1. O-O Kd7 *\n\n"
                                  "1. Nf3 *\n"));
  // Here -2 plays the book through once: five openings, each played twice because of mirroring,
  // make ten games.
  Set("Games", "-2");
  Set("MirrorOpenings", "true");
  // Resignation is off in every game, which both the threshold check and the move count at the end
  // rely on.
  Set("ResignPlaythrough", "100");
  Set("Parallelism", "3");
  Make()->Run();
  ASSERT_EQ(games_.size(), 10u);
  // With three games at a time they may finish in any order, so they are looked up by id. Ten
  // distinct keys also show that no id was used twice.
  std::map<int, GameInfo> by_id;
  for (const GameInfo& game : games_) by_id[game.game_id] = game;
  ASSERT_EQ(by_id.size(), 10u);
  const std::vector<std::vector<std::string>> openings = {
      {"e2e4", "e7e5"}, {"d2d4"}, {"c2c4", "c7c5", "b1c3"}, {"e1g1", "e8d7"}, {"g1f3"}};
  for (int id = 0; id < 10; ++id) {
    const GameInfo& game = by_id.at(id);
    SCOPED_TRACE(id);
    // Games 2k and 2k + 1 share opening k: ids 6 and 7 both play the fourth one, which starts from
    // its own FEN.
    const std::vector<std::string>& opening = openings[id / 2];
    EXPECT_EQ(game.play_start_ply, static_cast<int>(opening.size()));
    // Stops the test before the loop below could index past the end of a short game.
    ASSERT_GE(game.moves.size(), opening.size());
    for (size_t i = 0; i < opening.size(); ++i) EXPECT_EQ(game.moves[i].ToUci(), opening[i]);
    EXPECT_EQ(game.start_fen, id / 2 == 3 ? "4k3/8/8/8/8/8/4P3/4K2R w K - 0 1" : kInitialFen);
    EXPECT_NE(game.outcome, GameOutcome::kUndecided);
    // Every game ignored resignation, so each reports its threshold.
    EXPECT_TRUE(game.fp_threshold.has_value());
    if (id % 2 == 1) {
      // The second game of a pair repeats the opening with the colours swapped.
      EXPECT_NE(*game.player1_is_black, *by_id.at(id - 1).player1_is_black);
    }
  }
  // One standing per game, then the final one with everything counted.
  ASSERT_EQ(standings_.size(), 11u);
  // The final report is sent after the workers are joined, so it is last even with parallel games.
  const TournamentInfo& final = standings_.back();
  EXPECT_TRUE(final.finished);
  int played = 0;
  for (const auto& result : final.results) played += result[0] + result[1];
  EXPECT_EQ(played, 10);
  int searched = 0;
  for (const GameInfo& game : games_) {
    // Book moves are in `moves` but were not searched: a game of 40 moves after a two-move opening
    // adds 38.
    searched += static_cast<int>(game.moves.size()) - game.play_start_ply;
  }
  // Every searched move was played: no game was ended by resignation.
  EXPECT_EQ(final.move_count, searched);
}

TEST_F(TournamentFixture, OneGamePutsPlayer1OnWhite) {
  Set("Games", "1");
  Set("ResignPercentage", "0");
  // Repeated so that a colour drawn at random would be likely to show up.
  for (int i = 0; i < 3; ++i) {
    Make()->Run();
    ASSERT_EQ(games_.size(), static_cast<size_t>(i + 1));
    EXPECT_FALSE(*games_.back().player1_is_black);
    EXPECT_FALSE(games_.back().fp_threshold.has_value());
    // Without a book every move was searched. Each tournament starts its own count, so the last
    // standing covers this one game only.
    EXPECT_EQ(games_.back().moves.size(), static_cast<size_t>(standings_.back().move_count));
  }
}

TEST_F(TournamentFixture, AbortStopsEndlessGames) {
  Set("Games", "-1");
  Set("Parallelism", "4");
  // Without a visit limit and with a move time far beyond the test's length, only the abort can
  // end the searches soon.
  Set("Visits", "-1");
  Set("MoveTime", "100000");
  auto tournament = Make();
  std::thread runner([&] { tournament->Run(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tournament->Abort();
  // Run has to return before the vectors are read without the lock and before `tournament` is
  // destroyed.
  runner.join();
  // The searches were cancelled: no game finished and no final standing was sent.
  EXPECT_TRUE(games_.empty());
  EXPECT_TRUE(standings_.empty());
}

// UniformFloat(100) can give 100 itself: a resign playthrough of 100 must still cover it.
TEST(DrawPercent, DrawsAgainAtTheUpperBound) {
  // The first two draws are outside [0, 100) and must be thrown away. The third is the largest
  // float below 100, so it must be kept as it is.
  const float draws[] = {100.0f, 100.0f, 99.99999f};
  size_t next = 0;
  EXPECT_EQ(DrawPercent([&] { return draws[next++]; }), 99.99999f);
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(DrawPercent([] { return 0.0f; }), 0.0f);
}

TEST_F(TournamentFixture, OneNetworkPerSelectionAndOneCachePerNetwork) {
  struct Case {
    const char* share_trees;
    const char* player2_backend_options;
    bool same_network;
    bool same_cache;
  };
  // A null entry leaves player2 with the root's backend options, the same as player1's.
  const Case cases[] = {
      {"true", nullptr, true, true},
      // A cache filled by one network must not answer for another, even with shared trees.
      {"true", "seed=1", false, false},
      {"false", nullptr, true, false},
      {"false", "seed=1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.share_trees) + " " +
                 (c.player2_backend_options ? c.player2_backend_options : "-"));
    ResetOptions();
    Set("ShareTrees", c.share_trees);
    if (c.player2_backend_options) Set("BackendOptions", c.player2_backend_options, "player2");
    const auto tournament = Make();
    // Compares addresses, which tells a shared object from two equal ones.
    EXPECT_EQ(tournament->network(0) == tournament->network(1), c.same_network);
    EXPECT_EQ(tournament->cache(0) == tournament->cache(1), c.same_cache);
  }
}

TEST_F(TournamentFixture, OptionsChangedAfterConstructionDoNotReachTheGames) {
  // The `true` round is the control: it shows that the option does produce thinking output,
  // without which the silence of the other round would prove nothing.
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before);
    ResetOptions();
    Set("Games", "1");
    if (before) Set("VerboseThinking", "true");
    // Atomic because the callback runs on threads of the tournament, not on this one.
    std::atomic<int> thinking{0};
    Tournament tournament(
        parser_->ValuesFor(""), [](const BestMoveInfo&) {},
        [&](const std::vector<ThinkingInfo>&) { ++thinking; }, [](const GameInfo&) {},
        [](const TournamentInfo&) {});
    if (!before) Set("VerboseThinking", "true");
    tournament.Run();
    EXPECT_EQ(thinking > 0, before);
  }
}

// A worker thread has no caller to take its exception: the process reports it and ends.
TEST_F(TournamentFixture, ExceptionOnAWorkerReachesTheCallerOfRunAndStopsTheGames) {
  // When the first game fails, at least four of the six have not started, so going on regardless
  // would push the count above two.
  Set("Games", "6");
  Set("Parallelism", "2");
  std::atomic<int> reported{0};
  Tournament tournament(
      parser_->ValuesFor(""), [](const BestMoveInfo&) {}, [](const std::vector<ThinkingInfo>&) {},
      [&](const GameInfo&) {
        ++reported;
        // Thrown from the game callback, so the exception leaves the game on a worker thread and
        // must be carried over to the thread that called Run.
        throw Exception("no room for the game");
      },
      [](const TournamentInfo&) {});
  EXPECT_THAT([&] { tournament.Run(); },
              ::testing::ThrowsMessage<Exception>(::testing::StrEq("no room for the game")));
  // Only the games already running when the first one failed end at all.
  EXPECT_LE(reported.load(), 2);
}

}  // namespace
}  // namespace tamrik
