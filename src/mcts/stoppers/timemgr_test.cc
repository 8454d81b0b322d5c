/*
 * Checks the time managers from option text to stop decision, without running a real search. The
 * tests make up a request and a tree summary, ask a manager for a stopper, then feed it hand-made
 * progress and compare deadlines, log lines and the estimates kept between moves. Option and chain
 * tests go through BuildTimeManager, while the budget tables construct the legacy or smooth
 * manager directly to look at its state. That state changes in a fixed order: CreateStopper,
 * ReachedLimit, SearchEnded, then the next CreateStopper. A last group plays whole simulated games
 * and reads a real tree.
 */
#include "mcts/stoppers/timemgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "mcts/stoppers/legacy.h"
#include "mcts/stoppers/log_capture_testing.h"
#include "mcts/stoppers/smooth.h"
#include "neural/cache.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

SearchProgress Measured(int64_t elapsed, int64_t since_first_batch, int64_t playouts,
                        int64_t tree_visits) {
  SearchProgress progress;
  progress.elapsed_ms = elapsed;
  progress.time_since_first_batch_ms = since_first_batch;
  progress.playouts = playouts;
  progress.tree_visits = tree_visits;
  return progress;
}

// Leaves the time since the first batch at 0, so the smooth manager takes no speed measurement
// from it and keeps its initial speed.
SearchProgress Elapsed(int64_t elapsed) { return Measured(elapsed, 0, 0, 0); }

class TimeManagerTest : public ::testing::Test {
 protected:
  TimeManagerTest() {
    AddTimeManagerOptions(false, parser_);
    parser_.AddOption<IntOption>(kNNCacheSizeOption, 0, 999999999) = 200000;
    // Without smart pruning the chains hold only the clock and the request's limits.
    Set("SmartPruningFactor", "0");
  }
  void Set(const std::string& name, const std::string& value) {
    parser_.SetFromUci(name, value, "");
  }
  // The manager keeps a reference to the option values it is given, so it must not outlive the
  // fixture's parser. A second call overwrites the TimeManager text in that same parser.
  std::unique_ptr<TimeManager> Build(const std::string& text) {
    Set("TimeManager", text);
    return BuildTimeManager(parser_.ValuesFor(""));
  }
  OptionsParser parser_;
};

TEST_F(TimeManagerTest, OptionLinesAndSelfPlayRegistration) {
  const std::vector<std::string> lines = parser_.UciOptionLines();
  ASSERT_GE(lines.size(), 3u);
  // The stopper options are registered first, so adding or removing one of them shifts this index
  // and the next.
  EXPECT_EQ(lines[5], "option name MoveOverheadMs type spin default 200 min 0 max 100000000");
  EXPECT_EQ(lines[6], "option name TimeManager type string default legacy");
  EXPECT_EQ(parser_.LookupLongFlag("time-manager")->HelpEntry(parser_.defaults()),
            "       --time-manager=STRING\n"
            "               Name and config of atime manager.\n"
            "               [UCI: TimeManager  DEFAULT: legacy]\n\n");
  EXPECT_EQ(parser_.LookupLongFlag("move-overhead")->HelpEntry(parser_.defaults()),
            "       --move-overhead=0..100000000\n"
            "               Amount of time, in milliseconds, that the engine subtracts from it's "
            "total\n"
            "               available time (to compensate for slow connection, interprocess "
            "communication,\n"
            "               etc).\n"
            "               [UCI: MoveOverheadMs  DEFAULT: 200  MIN: 0  MAX: 100000000]\n\n");
  // A fresh parser is needed, because the fixture has already registered the options for normal
  // play in its own.
  OptionsParser self_play;
  AddTimeManagerOptions(true, self_play);
  EXPECT_EQ(self_play.LookupLongFlag("move-overhead"), nullptr);
  EXPECT_EQ(self_play.LookupLongFlag("time-manager"), nullptr);
  EXPECT_NE(self_play.LookupLongFlag("smart-pruning-factor"), nullptr);
}

TEST_F(TimeManagerTest, BadTextsAndParameters) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The cases follow the stages of BuildTimeManager: the number of groups, the name of the group,
  // the ranges checked while the child is constructed, and last the parameters nobody read. A
  // range error gives the bare parameter name, while an unread one comes with its path, as in
  // "legacy.steepnes". The bounds are strict, so max-tree-reuse fails at exactly 1.0 and steepness
  // at exactly 0.0. The last case shows that a parameter known to the legacy manager is unknown to
  // the smooth one.
  const Case cases[] = {
      {"legacy,smooth-experimental",
       "Exactly one time manager should be specified, 2 specified instead."},
      {"slowmover=1.2", "Exactly one time manager should be specified, 0 specified instead."},
      {"", "Exactly one time manager should be specified, 0 specified instead."},
      {"fancy", "Unknown time manager: [fancy]"},
      {"legacy(steepnes=6.0)", "Unknown floating point option: legacy.steepnes"},
      // Typed maps are apart: an integer literal is not the float parameter.
      {"legacy(steepness=7)", "Unknown integer option: legacy.steepness"},
      {"legacy(steepness=0.0)", "Time manager parameter steepness must be greater than 0."},
      {"legacy(midpoint-move=-1.0)",
       "Time manager parameter midpoint-move must be greater than 0."},
      {"smooth-experimental(max-tree-reuse=1.0)",
       "Time manager parameter max-tree-reuse must be less than 1."},
      {"smooth-experimental(init-tree-reuse=1.5)",
       "Time manager parameter init-tree-reuse must be less than 1."},
      {"smooth-experimental(nps-update-rate=-3.0)",
       "Time manager parameter nps-update-rate must be greater than 0."},
      {"smooth-experimental(min-timeuse=0.0)",
       "Time manager parameter min-timeuse must be greater than 0."},
      {"smooth-experimental(init-timeuse=0.0)",
       "Time manager parameter init-timeuse must be greater than 0."},
      {"smooth-experimental(timeuse-update-rate=0.0)",
       "Time manager parameter timeuse-update-rate must be greater than 0."},
      {"smooth-experimental(tree-reuse-update-rate=0.0)",
       "Time manager parameter tree-reuse-update-rate must be greater than 0."},
      {"smooth-experimental(mle-legacy(midpoint=0.0))",
       "Time manager parameter midpoint must be greater than 0."},
      {"smooth-experimental(midpoint-move=40.0)",
       "Unknown floating point option: smooth-experimental.midpoint-move"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      Build(c.text);
      // Reached only if nothing was thrown. The failure is recorded without leaving the loop, so
      // the remaining texts are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      // The whole message is compared, so a change of wording in the factory or in
      // ReadTimeParameter has to be made in the table too.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  for (const char* good :
       {"legacy", "legacy(slowmover=1.2)", "legacy(slowmover=1.2,steepness=6.5)",
        "smooth-experimental", "smooth-experimental(max-move-budget=0.25)",
        "smooth-experimental(mle-legacy(midpoint=40.0))", "smooth-experimental(steepness=5.0)"}) {
    // Covers a bare name, one or two parameters, and the estimator's values given both in the
    // nested group and directly in the manager's own.
    EXPECT_NO_THROW(Build(good)) << good;
  }
}

// From tools/search_formulas_reference.py; the library pow may differ in the last bit.
TEST(EstimateMovesLeft, ReferenceTable) {
  // The estimate is not monotonic. It falls to about 7.71 at ply 126 and then grows again, because
  // far past the midpoint it follows move × (2^(1/7) − 1): at ply 400 that is 200 × 0.10409, or
  // about 20.82.
  const std::pair<int, float> cases[] = {{0, 51.5f},       {1, 51.0f},       {40, 31.519577f},
                                         {100, 9.116783f}, {126, 7.710640f}, {200, 10.484581f},
                                         {400, 20.819092f}};
  for (const auto& [ply, expected] : cases) {
    EXPECT_NEAR(EstimateMovesLeft(ply, 51.5f, 7.0f), expected, expected * 2e-6f) << ply;
  }
  // Far past the midpoint with a steep curve the power overflows; the estimate stays finite.
  const float far = EstimateMovesLeft(100000, 51.5f, 60.0f);
  // Move 50000 over 51.5 is about 971, and its 60th power is far beyond a float. The direct form
  // gives about 581 moves instead.
  EXPECT_TRUE(std::isfinite(far));
  EXPECT_NEAR(far, 50000.0f * (std::pow(2.0f, 1.0f / 60.0f) - 1.0f), 1.0f);
  // Parameters at odd extremes stay within one move and a million moves, so that the budgets
  // built on them stay finite.
  EXPECT_EQ(EstimateMovesLeft(10, 51.5f, 0.01f), 1e6f);
  // At move 100 the power overflows and 2^(1e-8) rounds to 1 in a float, so the direct form yields
  // 0 moves and the lower bound lifts it to 1. At ply 0 the power is 0, the root is 1 and the
  // midpoint comes back unchanged.
  EXPECT_EQ(EstimateMovesLeft(200, 51.5f, 1e8f), 1.0f);
  EXPECT_EQ(EstimateMovesLeft(0, 51.5f, 1e8f), 51.5f);
}

// Takes the budget as text because the log prints it with the stream's default six significant
// digits, such as 1161.17. The place prefix is part of the match, so the string must follow any
// change to it.
std::string BudgetLine(const std::string& budget, int squander, int64_t own, int overhead) {
  std::ostringstream line;
  line << "src/mcts/stoppers/legacy:138] Budgeted time for the move: " << budget << "ms(+"
       << squander << "ms to squander). Remaining time " << own << "ms(-" << overhead
       << "ms overhead)";
  return line.str();
}

TEST_F(TimeManagerTest, LegacyBudgetTable) {
  struct Case {
    int64_t own, inc;
    int movestogo, ply;
    const char* slowmover;
    // Time saved by earlier moves is taken out of the shared budget and added whole to this move:
    // (59800 − 1000) / 51.5 = 1141.75, and 1000 more gives the deadline 2141. The pool is then
    // empty.
    int64_t pool_before;
    const char* budget_text;  // as the log prints it
    int squander;
    // A slowmover other than 1 also moves the pool, by the scaled budget times (1 − slowmover).
    // For 0.5 that is 95.1456 × 0.5, cut to 47; for 1.5 it is 1741.75 × −0.5, cut to −870, a debt
    // for later moves.
    int64_t deadline, pool_after;
  };
  // The numbers come from tools/search_formulas_reference.py.
  const Case cases[] = {
      {60000, 0, 0, 0, "1.0", 0, "1161.17", 0, 1161, 0},
      {60000, 1000, 0, 0, "1.0", 0, "2141.75", 0, 2141, 0},
      {5000, 0, 1, 0, "1.0", 0, "4800", 0, 4800, 0},
      {100, 0, 0, 0, "1.0", 0, "0", 0, -100, 0},
      {60000, 0, 0, 0, "1.0", 1000, "1141.75", 1000, 2141, 0},
      {60000, 500, 20, 80, "1.0", 0, "4826.96", 0, 4826, 0},
      {10000, 0, 0, 0, "1.0", 0, "190.291", 0, 190, 0},
      {10000, 0, 0, 0, "0.5", 0, "95.1456", 0, 95, 47},
      {60000, 0, 0, 0, "1.5", 0, "1741.75", 0, 1741, -870},
      {7000, 100, 0, 150, "1.0", 0, "914.486", 0, 914, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index++);
    OptionsDict parameters;
    parameters.MergeFromText(std::string("slowmover=") + c.slowmover);
    LegacyTimeManager manager(200, parameters);
    // Fill the pool through a search that ended early (the first move's deadline is 1161).
    if (c.pool_before > 0) {
      // For a pool of 1000 the search ends at 161 ms of its 1161, and SearchEnded banks the
      // difference.
      GoRequest first;
      first.wtime = 60000;
      manager.CreateStopper(first, TreeSummary{0, false, 0})
          ->SearchEnded(Elapsed(1161 - c.pool_before));
    }
    ASSERT_EQ(manager.spare_time_pool_ms(), c.pool_before);
    GoRequest request;
    const bool black = c.ply % 2 == 1;
    (black ? request.btime : request.wtime) = c.own;
    (black ? request.binc : request.winc) = c.inc;
    (black ? request.wtime : request.btime) = 1;  // the opponent's clock plays no part
    // Zero in the table means that the request carries no movestogo at all.
    if (c.movestogo) request.movestogo = c.movestogo;
    // Starts after the pool has been filled, so the budget line of that first move is not among
    // the captured ones.
    LogCapture log;
    auto stopper = manager.CreateStopper(request, TreeSummary{c.ply, black, 0});
    ASSERT_NE(stopper, nullptr);
    EXPECT_THAT(log.Take(), ElementsAre(BudgetLine(c.budget_text, c.squander, c.own, 200)));
    EXPECT_EQ(manager.spare_time_pool_ms(), c.pool_after);
    StopEstimates estimates;
    // The two questions pin the deadline to the millisecond: one before it the search goes on with
    // 1 ms remaining, and at it the search stops.
    EXPECT_FALSE(stopper->ReachedLimit(Elapsed(c.deadline - 1), &estimates));
    EXPECT_EQ(estimates.remaining_time_ms, 1);
    EXPECT_TRUE(stopper->ReachedLimit(Elapsed(c.deadline), &estimates));
    // What is left of the deadline goes back to the pool.
    stopper->SearchEnded(Elapsed(c.deadline - 400));
    // The pool gets deadline − elapsed whatever the signs: the row with deadline −100 ends at −500
    // and still returns 400.
    EXPECT_EQ(manager.spare_time_pool_ms(), c.pool_after + 400);
  }
}

// A clock counts only for the side to move, so a request with White's time alone sets no limit for
// Black. Infinite and ponder searches get none even when the time is there.
TEST_F(TimeManagerTest, NoClockStopperWithoutOwnTimeOrWhenHeld) {
  LegacyTimeManager legacy(200, OptionsDict());
  SmoothTimeManager smooth(200, OptionsDict());
  GoRequest white_only;
  white_only.wtime = 60000;
  GoRequest infinite = white_only;
  infinite.infinite = true;
  GoRequest ponder = white_only;
  ponder.ponder = true;
  for (TimeManager* manager : std::initializer_list<TimeManager*>{&legacy, &smooth}) {
    EXPECT_EQ(manager->CreateStopper(white_only, TreeSummary{1, true, 0}), nullptr);
    EXPECT_EQ(manager->CreateStopper(infinite, TreeSummary{0, false, 0}), nullptr);
    EXPECT_EQ(manager->CreateStopper(ponder, TreeSummary{0, false, 0}), nullptr);
  }
  // Requests that yield no stopper must not disturb the learned estimates, so this is still the
  // initial value.
  EXPECT_EQ(smooth.time_use(), 0.5f);
}

TEST_F(TimeManagerTest, CommonManagerPutsTheClockFirstThenTheRequestLimits) {
  auto manager = Build("legacy");
  GoRequest request;
  request.wtime = 100;  // deadline -100
  request.nodes = 5;
  LogCapture log;
  auto stopper = manager->CreateStopper(request, TreeSummary{0, false, 0});
  StopEstimates estimates;
  SearchProgress progress;
  progress.tree_visits = 10;
  // Both limits are reached here: the clock at 0 ms against −100, and the nodes with 10 visits
  // against 5.
  EXPECT_TRUE(stopper->ReachedLimit(progress, &estimates));
  const std::vector<std::string> lines = log.Take();
  // One line for the budget and one for the stop. The node stopper behind the clock logs nothing,
  // which shows that the clock was asked first and settled the matter.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "src/mcts/stoppers/stoppers:122] Stopping search: Ran out of time.");
  // "go infinite" keeps the node limit but not the clock.
  request.infinite = true;
  // The child returns null this time, so no budget line appears and the node limit, now alone,
  // reports the stop.
  auto held = manager->CreateStopper(request, TreeSummary{0, false, 0});
  EXPECT_TRUE(held->ReachedLimit(progress, &estimates));
  EXPECT_THAT(log.Take(), ElementsAre("src/mcts/stoppers/stoppers:64] Stopped search: Reached "
                                      "visits limit: 10>=5"));
}

TEST_F(TimeManagerTest, SmoothFirstMoveTable) {
  struct Case {
    int64_t own, inc;
    int movestogo, ply;
    int64_t reused;
    float allocated;
    int64_t deadline;
  };
  // Without a cap the allocation starts from an even share of the time: 59800 / 51.5 = 1161.17 ms.
  // Dividing by 1 − 0.5 for tree reuse and by 0.5 for time use gives 4644.66. Visits already in
  // the tree are taken off first: 10000 at 20000 per second are 500 ms, or 1000 ms after the time
  // use. A large enough tree makes the result negative, as with 1000000 visits, and the search
  // stops at once. The cap in the fourth row is 0.3 of the full 5000 ms, overhead included.
  const Case cases[] = {
      {60000, 0, 0, 0, 0, 4644.66015625f, 4644},
      {60000, 0, 0, 0, 10000, 3644.66015625f, 3644},
      {60000, 1000, 0, 0, 0, 8566.9921875f, 8566},
      {5000, 0, 1, 0, 0, 1500.0f, 1500},  // the 0.3 budget cap
      {250, 0, 0, 0, 0, 3.883495330810547f, 3},
      {100000, 0, 0, 60, 1000000, -81712.0390625f, -81712},
      {250, 1000, 0, 0, 0, 50.0f, 50},  // the clock cap: own time less the overhead
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index++);
    SmoothTimeManager manager(200, OptionsDict());
    GoRequest request;
    request.wtime = c.own;
    request.winc = c.inc;
    if (c.movestogo) request.movestogo = c.movestogo;
    LogCapture log;
    auto stopper = manager.CreateStopper(request, TreeSummary{c.ply, false, c.reused});
    ASSERT_NE(stopper, nullptr);
    const std::vector<std::string> lines = log.Take();
    ASSERT_EQ(lines.size(), 1u);
    std::ostringstream allocated;
    // The smooth manager logs six fixed decimals, unlike the legacy one, so the expected number
    // has to be formatted the same way.
    allocated << std::fixed << std::setprecision(6) << c.allocated;
    EXPECT_THAT(lines[0], HasSubstr("src/mcts/stoppers/smooth:256] allocated_move_time=" +
                                    allocated.str() + "ms, expected_move_time="));
    StopEstimates estimates;
    EXPECT_FALSE(stopper->ReachedLimit(Elapsed(c.deadline - 1), &estimates));
    EXPECT_TRUE(stopper->ReachedLimit(Elapsed(c.deadline), &estimates));
    EXPECT_EQ(estimates.speed, 20000.0f);  // no batch yet: the initial speed
  }
}

TEST_F(TimeManagerTest, SmoothLogLineOfTheFirstMove) {
  SmoothTimeManager manager(200, OptionsDict());
  GoRequest request;
  request.wtime = 60000;
  LogCapture log;
  manager.CreateStopper(request, TreeSummary{0, false, 0});
  // The fields can be followed in nodes: 59.8 s at 20000 per second are 1196000, over 51.5 moves
  // 23223.3 fresh ones, and doubled by the reuse rate 46446.6. Those take 2322.33 ms, the expected
  // time, and the time use of 0.5 doubles that into the allocation.
  EXPECT_THAT(log.Take(),
              ElementsAre("src/mcts/stoppers/smooth:256] allocated_move_time=4644.660156ms, "
                          "expected_move_time=2322.330078ms, timeuse=0.500000, "
                          "expected_total_nodes=46446.601562(new=46446.601562 + reused=0), "
                          "avg_total_nodes_per_move=46446.601562(fresh=23223.300781, "
                          "reuse_rate=0.500000), remaining_game_nodes=1196000.000000, "
                          "remaining_moves=51.500000, total_remaining_ms=59800.000000, "
                          "nps=20000.000000"));
}

// The steps depend on each other. The first stopper has to be asked and then ended before the
// second request, because that request compares its visits with the final tree of the first
// search.
TEST_F(TimeManagerTest, SmoothEstimatesFollowTheSearches) {
  SmoothTimeManager manager(200, OptionsDict());
  GoRequest request;
  request.wtime = 60000;
  auto stopper = manager.CreateStopper(request, TreeSummary{0, false, 0});
  StopEstimates estimates;
  // During the first search the speed is the latest measurement.
  stopper->ReachedLimit(Measured(1000, 1000, 5000, 5000), &estimates);
  EXPECT_EQ(estimates.speed, 5000.0f);
  stopper->ReachedLimit(Measured(2000, 2000, 20000, 20000), &estimates);
  // The second measurement, 20000 playouts in 2000 ms, replaces the earlier 5000 instead of being
  // averaged with it.
  EXPECT_EQ(manager.speed(), 10000.0f);
  EXPECT_EQ(manager.UpdateNps(0, 7), 10000.0f);  // no time, no measurement
  // Used exactly its allocation (4644.66 ms over an average of 1161.17 ms): time use moves
  // toward 1 with weight 4644/1161.17/3.
  LogCapture log;
  stopper->SearchEnded(Measured(4644, 4644, 46440, 46440));
  // The weight is the time used, counted in average moves, here about 4. Each 3 average moves
  // halve the distance to the new ratio, so 0.5^(4 / 3), about 0.397, of the old gap remains and
  // the time use goes from 0.5 to about 0.80.
  const float weight = 4644.0f / (59800.0f / 51.5f);
  EXPECT_NEAR(
      manager.time_use(),
      4644.0f / 4644.66015625f - (4644.0f / 4644.66015625f - 0.5f) * std::pow(0.5f, weight / 3.0f),
      1e-6f);
  EXPECT_THAT(log.Take()[0], HasSubstr("src/mcts/stoppers/smooth:184] Updating endmove stats. "
                                       "actual_move_time=4644ms, allocated_move_time=4644.660156ms "
                                       "(ratio=0.999858), expected_move_time=2322.330078ms. New "
                                       "time_use="));

  // The next request measures the reuse: 30000 of 46440 nodes, capped at 0.8 by default.
  request.wtime = 55000;
  // Ply 2 is the same side's next move. Its 30000 visits over the 46440 that the last search ended
  // with give the ratio 0.645995 in the log.
  manager.CreateStopper(request, TreeSummary{2, false, 30000});
  const std::vector<std::string> lines = log.Take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("src/mcts/stoppers/smooth:284] Updating tree reuse. "
                                  "last_move_nodes=46440, this_move_nodes=30000 (tree_reuse="
                                  "0.645995). avg_tree_reuse="));
  // The 2000 ms are those of the last ReachedLimit call above, not the 4644 at which the search
  // ended. They are divided by the average of the previous request, not of the new one, and bring
  // the reuse from 0.5 to about 0.55.
  const float reuse_weight = 2000.0f / (59800.0f / 51.5f);
  EXPECT_NEAR(manager.tree_reuse(),
              0.645995f - (0.645995f - 0.5f) * std::pow(0.5f, reuse_weight / 3.0f), 1e-5f);

  // A search that stopped at a tenth of its time drags the time use down, never below 0.2.
  OptionsDict fast;
  // So small a rate makes each search replace the estimate almost entirely: 400 ms are about 0.38
  // of an average move, which means some 38 halvings. The ratio of roughly 0.09 would then become
  // the time use if the lower limit did not hold it at 0.2.
  fast.MergeFromText("timeuse-update-rate=0.01");
  SmoothTimeManager quick(200, fast);
  for (int move = 0; move < 3; ++move) {
    auto s = quick.CreateStopper(request, TreeSummary{2 * move, false, 0});
    s->SearchEnded(Measured(400, 400, 4000, 4000));
  }
  EXPECT_EQ(quick.time_use(), 0.2f);

  // A reuse above the maximum leaves the estimate at the maximum.
  SmoothTimeManager reuse(200, OptionsDict());
  // The search is asked and ended at 3000 ms with a tree of only 1000 visits. The next request
  // claims 100000, a ratio of 100, which would carry the average far above 1 and so make 1 − reuse
  // negative in the budget.
  auto first = reuse.CreateStopper(request, TreeSummary{0, false, 0});
  first->ReachedLimit(Measured(3000, 3000, 3000, 3000), &estimates);
  first->SearchEnded(Measured(3000, 3000, 3000, 1000));
  reuse.CreateStopper(request, TreeSummary{2, false, 100000});
  EXPECT_EQ(reuse.tree_reuse(), 0.8f);
}

TEST_F(TimeManagerTest, SmoothEstimatorReadsItsSubgroup) {
  GoRequest request;
  request.wtime = 60000;
  // Each call builds its own manager, so nothing learned under one text can leak into the next.
  const auto allocated_line = [&](const std::string& text) {
    OptionsDict parsed;
    parsed.MergeFromText(text);
    SmoothTimeManager manager(200, parsed.FindSubdictionary("smooth-experimental"));
    LogCapture log;
    manager.CreateStopper(request, TreeSummary{0, false, 0});
    return log.Take()[0];
  };
  // At ply 0 the estimate equals the midpoint exactly, so the logged number of moves shows
  // directly which midpoint was read.
  EXPECT_THAT(allocated_line("smooth-experimental"), HasSubstr("remaining_moves=51.500000"));
  EXPECT_THAT(allocated_line("smooth-experimental(mle-legacy(midpoint=40.0))"),
              HasSubstr("remaining_moves=40.000000"));
  EXPECT_THAT(allocated_line("smooth-experimental(midpoint=30.0)"),
              HasSubstr("remaining_moves=30.000000"));
}

// A whole game on a short clock: the deadline never passes the clock less the overhead, and
// no estimate becomes NaN or infinite (the smooth manager logs them all at every move), with
// either manager, also with parameters at odd extremes.
TEST_F(TimeManagerTest, SimulatedGamesOnAShortClock) {
  struct Game {
    const char* manager;
    int64_t start_ms, increment_ms;
  };
  // Beside plain games the rows push one bound each. A steepness of 0.01 drives the estimate up to
  // a million moves and 1e8 down to a single one. A slowmover of 50 or a move budget of 5.0 asks
  // for more than the clock holds, so only the cap by the clock keeps the move in time. Starting
  // at 0, 200 or 250 ms leaves little or nothing above the overhead.
  const Game games[] = {
      {"legacy", 1000, 0},
      {"legacy", 1000, 100},
      {"legacy", 0, 0},
      {"smooth-experimental", 1000, 0},
      {"smooth-experimental", 1000, 100},
      {"smooth-experimental", 0, 0},
      {"smooth-experimental", 250, 0},
      {"smooth-experimental", 1000, 1000},
      {"legacy(steepness=0.01)", 1000, 100},
      {"legacy(steepness=1e8)", 1000, 100},
      {"legacy(slowmover=50.0)", 1000, 0},
      {"legacy(slowmover=50.0)", 1000, 100},
      {"smooth-experimental", 200, 0},  // own time equal to the overhead: nothing to allocate
      {"legacy(immediate-use=1000.0)", 1000, 100},
      {"smooth-experimental(steepness=0.01)", 1000, 100},
      {"smooth-experimental(steepness=1e8)", 1000, 100},
      {"smooth-experimental(max-move-budget=5.0,min-timeuse=0.001)", 1000, 100},
  };
  for (const Game& game : games) {
    SCOPED_TRACE(::testing::Message()
                 << game.manager << " " << game.start_ms << "+" << game.increment_ms);
    auto manager = Build(game.manager);
    LogCapture log;
    // One manager plays both sides, so its pool or averages are fed by both clocks in turn.
    int64_t clock[2] = {game.start_ms, game.start_ms};
    int64_t visits = 0;
    for (int ply = 0; ply < 200; ++ply) {
      const int side = ply % 2;
      GoRequest request;
      request.wtime = clock[0];
      request.btime = clock[1];
      request.winc = game.increment_ms;
      request.binc = game.increment_ms;
      // A third of the last tree is taken as reused, and the progress below starts from the same
      // number.
      auto stopper = manager->CreateStopper(request, TreeSummary{ply, side == 1, visits / 3});
      ASSERT_NE(stopper, nullptr);
      // Run the search in 5 ms steps at 10 playouts per ms until the stopper says stop; the
      // first question comes after the first playout, 1 ms in.
      StopEstimates estimates;
      int64_t elapsed = 1;
      for (;; elapsed += 5) {
        // Reset before each question, so that the speed checked below comes from this answer and
        // not from an earlier one.
        estimates = StopEstimates();
        SearchProgress progress =
            Measured(elapsed, elapsed, elapsed * 10, visits / 3 + elapsed * 10);
        progress.root_child_visits = {1, 2, 3};
        if (stopper->ReachedLimit(progress, &estimates)) break;
        // Also bounds the loop: a stopper that never stops fails here as soon as the clock is used
        // up. On an empty clock it must therefore stop at the very first question.
        ASSERT_LE(elapsed, clock[side]) << "ply " << ply;
        ASSERT_TRUE(!estimates.speed || std::isfinite(*estimates.speed));
      }
      // The stop comes at the deadline, which never passes the clock less the overhead.
      EXPECT_LE(elapsed, std::max<int64_t>(0, clock[side] - 200) + 5) << "ply " << ply;
      // `elapsed` still holds the time of the question that stopped the search. Questions come 5
      // ms apart, so it may lie up to 5 ms past the deadline.
      visits = visits / 3 + elapsed * 10;
      stopper->SearchEnded(Measured(elapsed, elapsed, elapsed * 10, visits));
      // With more than the overhead left the move must be made in time; with less, the first
      // question (1 ms in) is as early as any search can stop.
      const int64_t left = clock[side] + game.increment_ms - elapsed;
      if (clock[side] > 200) {
        // Keeping at least the increment means that the move was paid for by the clock alone,
        // since the increment arrives only after it.
        ASSERT_GE(left, game.increment_ms) << "lost on time at ply " << ply;
      }
      // A side that runs out plays on with 0 ms instead of ending the game, so the managers also
      // meet empty clocks for many plies.
      clock[side] = std::max<int64_t>(0, left);
    }
    for (const std::string& line : log.Lines()) {
      // Plain substrings are searched, so any new log text that contains "nan" or "inf" inside a
      // word would fail too.
      ASSERT_THAT(line, Not(AnyOf(HasSubstr("nan"), HasSubstr("inf")))) << line;
    }
  }
}

TEST_F(TimeManagerTest, ReadsTheTreeItIsGiven) {
  NodeTree tree;
  MoveVector moves;
  moves.push_back(Move::FromUciLiteral("e2e4"));
  moves.push_back(Move::FromUciLiteral("e7e5"));
  moves.push_back(Move::FromUciLiteral("g1f3"));
  // Move 20 with White to play is ply 38, and the three moves bring it to 41 with Black to play.
  tree.SetPosition("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 20", moves);
  // Set by hand after the position, since no search runs here; the head is the node reached after
  // the moves.
  tree.head()->n = 1234;
  const TreeSummary summary = SummarizeTree(tree);
  EXPECT_EQ(summary.game_ply, 41);
  EXPECT_TRUE(summary.black_to_move);
  EXPECT_EQ(summary.head_visits, 1234);

  // Black's clock is the one that counts; the budget uses ply 41.
  std::unique_ptr<TimeManager> manager = Build("legacy");
  // White's 1 ms would give a zero budget, so mixing up the clocks cannot go unnoticed.
  GoRequest request;
  request.wtime = 1;
  request.btime = 60000;
  LogCapture log;
  // Goes through the overload that takes the tree itself, which summarizes it before calling the
  // virtual one.
  ASSERT_NE(manager->CreateStopper(request, tree), nullptr);
  std::ostringstream budget;
  // Ply 41 is move 20.5, which leaves about 31.02 moves and a budget near 1928 ms. The stream's
  // default format matches the one in the log.
  budget << 59800.0f / EstimateMovesLeft(41, 51.5f, 7.0f);
  EXPECT_THAT(log.Take(), ElementsAre(BudgetLine(budget.str(), 0, 60000, 200)));
}

}  // namespace
}  // namespace tamrik
