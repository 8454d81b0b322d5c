/*
 * Checks the stoppers against hand-made progress records, without running a search. A test builds
 * a stopper or a chain, asks ReachedLimit and compares the answer, and often also the estimates
 * left behind and the log lines caught by a LogCapture. Some stoppers remember earlier questions,
 * so the order of the calls within a test is part of what it checks. The fixture near the end
 * works one level higher: it sets options, lets AddGoLimitStoppers build the chain and tells from
 * the answers which stoppers are in it.
 */
#include "mcts/stoppers/stoppers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcts/stoppers/log_capture_testing.h"
#include "neural/cache.h"

namespace tamrik {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The values are not checked against each other, so a test may pass child visits that do not add
// up to the tree visits. The time since the first batch and the proven mate keep their defaults; a
// test that needs a mate sets it afterwards.
SearchProgress Progress(int64_t elapsed_ms, int64_t tree_visits, int64_t playouts,
                        int64_t batches = 0, int32_t depth = 0,
                        std::vector<uint32_t> root_child_visits = {}) {
  SearchProgress progress;
  progress.elapsed_ms = elapsed_ms;
  progress.tree_visits = tree_visits;
  progress.playouts = playouts;
  progress.batches = batches;
  progress.average_depth = depth;
  progress.root_child_visits = std::move(root_child_visits);
  return progress;
}

TEST(StopEstimates, StartUnboundedAndOnlyGoDown) {
  StopEstimates estimates;
  // Written as literals and not through the constants, so that a change to either bound shows up
  // here.
  EXPECT_EQ(estimates.remaining_time_ms, 100000000000);
  EXPECT_EQ(estimates.remaining_playouts, 4000000000);
  EXPECT_FALSE(estimates.speed);
  estimates.LowerRemainingPlayouts(10);
  // The larger value comes second and must not raise the estimate again.
  estimates.LowerRemainingPlayouts(20);
  EXPECT_EQ(estimates.remaining_playouts, 10);
}

TEST(LimitStoppers, LimitsEstimatesAndLogLines) {
  struct Case {
    // A factory instead of a stopper: building the vector from a braced list copies the rows,
    // which a unique_ptr member would forbid.
    std::function<std::unique_ptr<SearchStopper>()> make;
    SearchProgress progress;
    bool stops;
    // The estimates expected after the question. The one a stopper does not handle must still hold
    // its unbounded start value.
    int64_t remaining_time, remaining_playouts;
    std::vector<std::string> log;
  };
  const int64_t kTime = StopEstimates::kUnboundedTimeMs;
  const int64_t kPlayouts = StopEstimates::kUnboundedPlayouts;
  const auto time = [](int64_t ms) {
    // The limit is captured by value, because the inner lambda is called long after this one has
    // returned.
    return [ms] { return std::make_unique<TimeLimitStopper>(ms); };
  };
  const auto visits = [](int64_t n) { return [n] { return std::make_unique<VisitsStopper>(n); }; };
  const auto playouts = [](int64_t n) {
    return [n] { return std::make_unique<PlayoutsStopper>(n); };
  };
  const auto depth = [](int32_t d) { return [d] { return std::make_unique<DepthStopper>(d); }; };
  // The rows come in groups for one kind of limit, with progress below it and then at or past it:
  // at 799 of 800 ms it goes on with 1 ms left, at 800 it stops with 0. A limit of 0 or less stops
  // at the first question and leaves a negative estimate, as 0 - 3 = -3 does for the visits.
  const std::vector<Case> cases = {
      {time(800), Progress(799, 0, 0), false, 1, kPlayouts, {}},
      {time(800),
       Progress(800, 0, 0),
       true,
       0,
       kPlayouts,
       {"src/mcts/stoppers/stoppers:122] Stopping search: Ran out of time."}},
      {time(-100),
       Progress(0, 1, 1),
       true,
       -100,
       kPlayouts,
       {"src/mcts/stoppers/stoppers:122] Stopping search: Ran out of time."}},
      // "go nodes 1000" on a tree that held 400 visits: 600 playouts reach it.
      {visits(1000), Progress(5, 999, 599), false, kTime, 1, {}},
      {visits(1000),
       Progress(5, 1000, 600),
       true,
       kTime,
       0,
       {"src/mcts/stoppers/stoppers:64] Stopped search: Reached visits limit: 1000>=1000"}},
      {visits(0),
       Progress(5, 3, 1),
       true,
       kTime,
       -3,
       {"src/mcts/stoppers/stoppers:64] Stopped search: Reached visits limit: 3>=0"}},
      {playouts(1000), Progress(5, 1000, 600), false, kTime, 400, {}},
      {playouts(1000),
       Progress(5, 1401, 1001),
       true,
       kTime,
       -1,
       {"src/mcts/stoppers/stoppers:80] Stopped search: Reached playouts limit: 1001>=1000"}},
      {depth(5), Progress(5, 10, 10, 1, 4), false, kTime, kPlayouts, {}},
      {depth(5),
       Progress(5, 10, 10, 1, 5),
       true,
       kTime,
       kPlayouts,
       {"src/mcts/stoppers/stoppers:135] Stopped search: Reached depth."}},
  };
  int index = 0;
  for (const Case& c : cases) {
    // The rows have no names, so a failure is reported with the position of its row.
    SCOPED_TRACE(index++);
    LogCapture log;
    StopEstimates estimates;
    // Each row gets a new stopper and new estimates, so no row depends on the one before it.
    EXPECT_EQ(c.make()->ReachedLimit(c.progress, &estimates), c.stops);
    EXPECT_EQ(estimates.remaining_time_ms, c.remaining_time);
    EXPECT_EQ(estimates.remaining_playouts, c.remaining_playouts);
    EXPECT_EQ(log.Lines(), c.log);
  }
}

// Once a root move is proven to mate, the playouts end at that proof: neither the depth nor a
// shorter mate would come by searching on, so "go depth" and "go mate" answer then.
TEST(LimitStoppers, AProvenMateEndsDepthAndMateSearches) {
  // A null log means that the stopper must stay silent. The two lengths in the MateStopper rows
  // differ on purpose: a proven mate ends the search whether it is shorter or longer than the one
  // asked for, and only the wording changes.
  const struct {
    std::function<std::unique_ptr<SearchStopper>()> make;
    std::optional<int32_t> proven_mate_moves;
    bool stops;
    const char* log;
  } cases[] = {
      {[] { return std::make_unique<DepthStopper>(20); }, std::nullopt, false, nullptr},
      {[] { return std::make_unique<DepthStopper>(20); }, 3, true, "Found a mate in 3."},
      {[] { return std::make_unique<MateStopper>(2); }, std::nullopt, false, nullptr},
      {[] { return std::make_unique<MateStopper>(3); }, 2, true, "Found a mate in 2."},
      {[] { return std::make_unique<MateStopper>(2); }, 3, true,
       "Found a mate in 3, and no shorter one will be proven."},
  };
  for (const auto& c : cases) {
    LogCapture log;
    // The average depth of 2 is far below the limit of 20, so in the DepthStopper rows only the
    // proven mate can cause the stop.
    SearchProgress progress = Progress(5, 100, 100, 10, 2);
    progress.proven_mate_moves = c.proven_mate_moves;
    StopEstimates estimates;
    EXPECT_EQ(c.make()->ReachedLimit(progress, &estimates), c.stops);
    if (c.log) {
      // Only the end of the line is compared, because the mate messages are logged with __LINE__,
      // and that number moves whenever code above them changes.
      EXPECT_THAT(log.Lines(), ElementsAre(::testing::EndsWith(c.log)));
    } else {
      EXPECT_THAT(log.Lines(), IsEmpty());
    }
  }
}

// Records the calls it gets and answers as told.
class ScriptedStopper : public SearchStopper {
 public:
  ScriptedStopper(bool stop, int64_t playouts, std::vector<std::string>* calls, std::string name)
      : stop_(stop), playouts_(playouts), calls_(calls), name_(std::move(name)) {}
  bool ReachedLimit(const SearchProgress&, StopEstimates* estimates) override {
    // The stoppers of one chain write to the same list, which makes the order of calls across the
    // chain visible. The list has to outlive them.
    calls_->push_back(name_);
    estimates->LowerRemainingPlayouts(playouts_);
    return stop_;
  }
  void SearchEnded(const SearchProgress&) override { calls_->push_back(name_ + " ended"); }

 private:
  const bool stop_;
  const int64_t playouts_;
  std::vector<std::string>* const calls_;
  const std::string name_;
};

TEST(ChainedSearchStopper, AsksInOrderUntilTheFirstStopAndPassesSearchEndedToAll) {
  std::vector<std::string> calls;
  auto chain = MakeChainedSearchStopper();
  chain->Append(std::make_unique<ScriptedStopper>(false, 50, &calls, "a"));
  // This must leave no empty slot behind, since the chain calls its members without a null check.
  chain->Append(nullptr);
  chain->Append(std::make_unique<ScriptedStopper>(true, 70, &calls, "b"));
  // With 10, the lowest value of the three, "c" would show in the estimates if it were asked.
  chain->Append(std::make_unique<ScriptedStopper>(true, 10, &calls, "c"));
  StopEstimates estimates;
  EXPECT_TRUE(chain->ReachedLimit(Progress(0, 1, 1), &estimates));
  EXPECT_EQ(estimates.remaining_playouts, 50);  // "c" was not asked
  chain->SearchEnded(Progress(0, 1, 1));
  // "b" stopped the chain and "c" was never asked, yet both hear of the end.
  EXPECT_THAT(calls, ElementsAre("a", "b", "a ended", "b ended", "c ended"));

  StopEstimates untouched;
  // A chain without members has nobody to say stop, so its search goes on.
  EXPECT_FALSE(MakeChainedSearchStopper()->ReachedLimit(Progress(0, 1, 1), &untouched));
}

TEST(MemoryWatchingStopper, LimitFromTheBudgetLeftByTheCache) {
  const bool wide = sizeof(void*) == 8;
  // For 64 bits this is (1000000000 - 200000 * 320) / 200, for 32 bits (1000000000 - 200000 * 292)
  // / 176.
  EXPECT_EQ(MemoryWatchingStopper::NodeLimit(200000, 1000), wide ? 4680000 : 5350000);
  // The cache alone exceeds 10 MB, so the limit goes below 0 instead of being cut off there.
  EXPECT_EQ(MemoryWatchingStopper::NodeLimit(200000, 10), wide ? -270000 : -275000);
  // The largest option values stay inside 64 bits.
  EXPECT_EQ(MemoryWatchingStopper::NodeLimit(999999999, 100000000),
            wide ? (100000000000000 - 319999999680) / 200 : (100000000000000 - 291999999708) / 176);
  {
    LogCapture log;
    // The constructor itself writes the log line, before any question is asked. The sizes in it
    // are rounded down: 58.4 MB on a 32-bit build is shown as 58MB.
    MemoryWatchingStopper stopper(200000, 1000);
    EXPECT_THAT(log.Take(),
                ElementsAre(wide ? "src/mcts/stoppers/stoppers:104] RAM limit 1000MB. Cache takes "
                                   "64MB. Remaining memory is enough for 4680000 nodes."
                                 : "src/mcts/stoppers/stoppers:104] RAM limit 1000MB. Cache takes "
                                   "58MB. Remaining memory is enough for 5350000 nodes."));
    StopEstimates estimates;
    EXPECT_FALSE(stopper.ReachedLimit(Progress(0, 1000, 1000), &estimates));
  }
  MemoryWatchingStopper tiny(200000, 10);
  StopEstimates estimates;
  // A negative limit is met by the very first visit.
  EXPECT_TRUE(tiny.ReachedLimit(Progress(0, 1, 1), &estimates));
}

TEST(KldGainStopper, ChecksEveryIntervalAgainstTheMinimumGain) {
  // From root visits (50, 50) to (180, 20) over 100 visits the gain is 0.0051083 per visit.
  struct Case {
    float minimum;
    bool stops;
  };
  // The two minimums lie just below and just above the gain, so a small error in the formula would
  // flip one of the answers.
  for (const Case c : {Case{0.005f, false}, Case{0.0052f, true}}) {
    SCOPED_TRACE(c.minimum);
    LogCapture log;
    KldGainStopper stopper(c.minimum, 100);
    StopEstimates estimates;
    // Below the first interval nothing is recorded.
    EXPECT_FALSE(stopper.ReachedLimit(Progress(0, 100, 100, 1, 1, {99, 0}), &estimates));
    // The first check (101 tree visits = 100 child visits) only records.
    EXPECT_FALSE(stopper.ReachedLimit(Progress(0, 101, 101, 1, 1, {50, 50}), &estimates));
    // Not yet a further interval: ignored, even though it would gain nothing.
    EXPECT_FALSE(stopper.ReachedLimit(Progress(0, 200, 200, 1, 1, {50, 149}), &estimates));
    // The record is still (50, 50), so p is 0.5 and 0.5 while q is 0.9 and 0.1. That gives 0.5 *
    // ln(0.5 / 0.9) + 0.5 * ln(0.5 / 0.1) = 0.51083, spread over 100 visits. Had the question
    // before this one been recorded, this one would come too early to be checked.
    EXPECT_EQ(stopper.ReachedLimit(Progress(0, 201, 201, 1, 1, {180, 20}), &estimates), c.stops);
    EXPECT_EQ(log.Lines(), c.stops ? std::vector<std::string>{"src/mcts/stoppers/stoppers:162] "
                                                              "Stopping search: KLDGain per node "
                                                              "too small."}
                                   : std::vector<std::string>{});
    // This stopper leaves the estimates alone, even when it stops.
    EXPECT_EQ(estimates.remaining_playouts, StopEstimates::kUnboundedPlayouts);
  }
  // An unchanged distribution gains nothing; the comparison is always with the last record.
  KldGainStopper stopper(0.0001f, 100);
  StopEstimates estimates;
  EXPECT_FALSE(stopper.ReachedLimit(Progress(0, 101, 101, 1, 1, {25, 75}), &estimates));
  // The shares swap from 0.25 and 0.75 to 0.75 and 0.25, a gain of about 0.0055 per visit, so it
  // passes and becomes the new record.
  EXPECT_FALSE(stopper.ReachedLimit(Progress(0, 201, 201, 1, 1, {150, 50}), &estimates));
  // The shares are again 0.75 and 0.25. Against the latest record the gain is 0 and the search
  // stops; against the first record it would have gone on.
  EXPECT_TRUE(stopper.ReachedLimit(Progress(0, 301, 301, 1, 1, {225, 75}), &estimates));
  // A child that the previous record had not visited does not count.
  KldGainStopper unvisited(0.0001f, 10);
  EXPECT_FALSE(unvisited.ReachedLimit(Progress(0, 11, 11, 1, 1, {10, 0, 0}), &estimates));
  // Only the first child adds a term: 1 * ln(1 / 0.5) = 0.693, or about 0.069 per visit over 10
  // visits. Terms for the two new children would turn the sum into NaN.
  EXPECT_FALSE(unvisited.ReachedLimit(Progress(0, 21, 21, 1, 1, {10, 5, 5}), &estimates));
}

TEST(SmartPruningStopper, OnlyMoveStopsAtOnce) {
  LogCapture log;
  // The high minimum of batches shows that an only move does not wait for it, nor for a first
  // playout.
  SmartPruningStopper stopper(1.33f, 1000);
  StopEstimates estimates;
  EXPECT_TRUE(stopper.ReachedLimit(Progress(0, 0, 0, 0, 0, {0}), &estimates));
  EXPECT_THAT(log.Lines(), ElementsAre("src/mcts/stoppers/stoppers:190] Only one possible move. "
                                       "Moving immediately."));
  // A factor of 0 switches off this exit as well.
  SmartPruningStopper off(0.0f, 0);
  EXPECT_FALSE(off.ReachedLimit(Progress(0, 0, 0, 0, 0, {0}), &estimates));
}

TEST(SmartPruningStopper, WaitsForTheFirstPlayoutAnd200MsAfterIt) {
  LogCapture log;
  SmartPruningStopper stopper(1.0f, 0);
  const std::vector<uint32_t> lopsided = {1000, 0, 0};
  StopEstimates estimates;
  // With no time left, the remaining playouts come out as 0 and any lead would be enough to stop.
  // Whatever holds the stopper back below is therefore the waiting period.
  estimates.remaining_time_ms = 0;
  EXPECT_FALSE(stopper.ReachedLimit(Progress(50, 0, 0, 0, 0, lopsided), &estimates));
  EXPECT_FALSE(stopper.ReachedLimit(Progress(100, 5, 5, 1, 0, lopsided), &estimates));  // first
  // The clock started at 100 ms, so this is 199 ms later, just inside the wait.
  EXPECT_FALSE(stopper.ReachedLimit(Progress(299, 900, 900, 5, 0, lopsided), &estimates));
  // The waiting period also ends the question before the estimate is touched.
  EXPECT_EQ(estimates.remaining_playouts, StopEstimates::kUnboundedPlayouts);
  EXPECT_THAT(log.Lines(), IsEmpty());
  // Exactly 200 ms after the first playout the wait is over, and the lead of 1000 beats the 0
  // playouts that remain.
  EXPECT_TRUE(stopper.ReachedLimit(Progress(300, 1000, 1000, 9, 0, lopsided), &estimates));
  EXPECT_EQ(estimates.remaining_playouts, 0);
  EXPECT_THAT(log.Lines(),
              ElementsAre("src/mcts/stoppers/stoppers:232] 0 playouts remaining. Best move has "
                          "1000 visits, second best -- 0. Difference is 1000, so stopping the "
                          "search after 9 batches."));
}

TEST(SmartPruningStopper, RemainingPlayoutsTable) {
  struct Case {
    float factor;
    int64_t minimum_batches;
    // The estimates as earlier stoppers would have left them, before the question.
    int64_t remaining_time, remaining_playouts;
    // Without a value the stopper has to work out the speed from the playouts and the elapsed
    // time.
    std::optional<float> speed;
    int64_t elapsed, playouts, batches;
    std::vector<uint32_t> visits;
    bool stops;
    // The estimate after the question, cut to a whole number, while the log shows the value before
    // the cut: 400.2 in the log goes with 400 here.
    int64_t lowered_playouts;
    // Without the common prefix. An empty text means that no line may be written.
    std::string log;
  };
  const std::vector<Case> cases = {
      // Best 1000, second 400, 1000 ms at 500 per second: 500 remain and 600 > 500.
      {1.0f,
       0,
       1000,
       4000000000,
       500.0f,
       1200,
       1400,
       7,
       {1000, 400, 0},
       true,
       500,
       "500 playouts remaining. Best move has 1000 visits, second best -- 400. Difference is "
       "600, so stopping the search after 7 batches."},
      // A factor of 0.5 doubles what remains: 1000 and it goes on.
      {0.5f, 0, 1000, 4000000000, 500.0f, 1200, 1400, 7, {1000, 400, 0}, false, 1000, ""},
      // The remaining playouts of an earlier stopper bound it too.
      {1.0f,
       0,
       1000,
       300,
       500.0f,
       1200,
       1400,
       7,
       {1000, 400},
       true,
       300,
       "300 playouts remaining. Best move has 1000 visits, second best -- 400. Difference is "
       "600, so stopping the search after 7 batches."},
      // Without a speed from the time manager: (1700 + 300) × 1000 / 1000 + 1 = 2001 per second.
      {1.0f, 0, 1000, 4000000000, std::nullopt, 1200, 1700, 3, {1000, 700}, false, 2001, ""},
      {1.0f,
       0,
       200,
       4000000000,
       std::nullopt,
       1200,
       1700,
       3,
       {1000, 500},
       true,
       400,
       "400.2 playouts remaining. Best move has 1000 visits, second best -- 500. Difference is "
       "500, so stopping the search after 3 batches."},
      // Too few batches: it lowers the estimate but does not stop.
      {1.0f, 8, 1000, 4000000000, 500.0f, 1200, 1400, 7, {1000, 400, 0}, false, 500, ""},
      // Two moves with the most visits never differ.
      {1.0f, 0, 0, 4000000000, 500.0f, 1200, 1400, 7, {700, 700, 0}, false, 0, ""},
      // The playouts estimate counts at least 1; an overrun deadline gives a negative estimate.
      {2.0f,
       0,
       1000,
       0,
       500.0f,
       1200,
       1400,
       7,
       {5, 4},
       true,
       0,
       "0.5 playouts remaining. Best move has 5 visits, second best -- 4. Difference is 1, so "
       "stopping the search after 7 batches."},
      {1.0f,
       0,
       -500,
       4000000000,
       500.0f,
       1200,
       1400,
       7,
       {5, 4},
       true,
       -250,
       "-250 playouts remaining. Best move has 5 visits, second best -- 4. Difference is 1, so "
       "stopping the search after 7 batches."},
      // The rounding of the log number: six significant digits.
      {3.0f,
       0,
       1000,
       4000000000,
       1000.0f,
       1200,
       1400,
       7,
       {1000, 1},
       true,
       333,
       "333.333 playouts remaining. Best move has 1000 visits, second best -- 1. Difference is "
       "999, so stopping the search after 7 batches."},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(index++);
    LogCapture log;
    SmartPruningStopper stopper(c.factor, c.minimum_batches);
    StopEstimates first;
    // This question only starts the clock at 200 ms. The one that counts comes at 1200 ms in every
    // row, so 1000 ms lie between them, well past the wait and easy to divide by.
    ASSERT_FALSE(stopper.ReachedLimit(Progress(200, 1, 1, 1, 0, c.visits), &first));
    StopEstimates estimates;
    estimates.remaining_time_ms = c.remaining_time;
    estimates.remaining_playouts = c.remaining_playouts;
    estimates.speed = c.speed;
    EXPECT_EQ(stopper.ReachedLimit(
                  Progress(c.elapsed, c.playouts, c.playouts, c.batches, 0, c.visits), &estimates),
              c.stops);
    // Compared for the rows that go on as well, since the estimate is lowered before the decision
    // to stop.
    EXPECT_EQ(estimates.remaining_playouts, c.lowered_playouts);
    if (c.log.empty()) {
      EXPECT_THAT(log.Lines(), IsEmpty());
    } else {
      EXPECT_THAT(log.Lines(), ElementsAre("src/mcts/stoppers/stoppers:232] " + c.log));
    }
  }
}

// Each test gets its own fixture object and so its own parser, which means that options set in one
// test do not reach another.
class GoLimitStoppersTest : public ::testing::Test {
 protected:
  GoLimitStoppersTest() {
    AddStopperOptions(false, parser_);
    // AddStopperOptions does not register the cache size, but AddGoLimitStoppers reads it as soon
    // as a RAM limit is set.
    parser_.AddOption<IntOption>(kNNCacheSizeOption, 0, 999999999) = 200000;
  }
  std::unique_ptr<ChainedSearchStopper> Chain(const GoRequest& request, int64_t overhead = 200) {
    auto chain = MakeChainedSearchStopper();
    // The options are read at each call, so a Set between two calls takes effect in the second
    // chain. Every chain is also new, with no first playout and no visits recorded yet.
    AddGoLimitStoppers(chain.get(), parser_.ValuesFor(""), request, overhead);
    return chain;
  }
  // Takes the UCI name, such as RamLimitMb, and not the command line flag.
  void Set(const std::string& name, const std::string& value) {
    parser_.SetFromUci(name, value, "");
  }
  OptionsParser parser_;
};

TEST_F(GoLimitStoppersTest, OptionsLinesAndHiddenMark) {
  // NodesAsPlayouts does not appear in this list because it is marked hidden outside self-play.
  // The self-play list below shows it and has no RamLimitMb.
  EXPECT_THAT(parser_.UciOptionLines(),
              ElementsAre("option name KLDGainAverageInterval type spin default 100 min 1 max "
                          "10000000",
                          "option name MinimumKLDGainPerNode type string default 0.000000",
                          "option name SmartPruningFactor type string default 1.330000",
                          "option name SmartPruningMinimumBatches type spin default 0 min 0 max "
                          "10000",
                          "option name RamLimitMb type spin default 0 min 0 max 100000000",
                          "option name NNCacheSize type spin default 200000 min 0 max 999999999"));
  OptionsParser self_play;
  AddStopperOptions(true, self_play);
  EXPECT_THAT(self_play.UciOptionLines(),
              ElementsAre("option name KLDGainAverageInterval type spin default 100 min 1 max "
                          "10000000",
                          "option name MinimumKLDGainPerNode type string default 0.000000",
                          "option name SmartPruningFactor type string default 0.000000",
                          "option name SmartPruningMinimumBatches type spin default 0 min 0 max "
                          "10000",
                          "option name NodesAsPlayouts type check default false"));
  // The RAM limit is not merely hidden in self-play: the option does not exist there, so its flag
  // is not found either.
  EXPECT_EQ(self_play.LookupLongFlag("ramlimit-mb"), nullptr);
}

TEST_F(GoLimitStoppersTest, HelpEntries) {
  std::string help;
  // The order of the flags has to match the order of the entries in the expected text. The hidden
  // nodes-as-playouts is among them, as hiding it does not remove its flag.
  for (const char* flag :
       {"kldgain-average-interval", "minimum-kldgain-per-node", "smart-pruning-factor",
        "smart-pruning-minimum-batches", "nodes-as-playouts", "ramlimit-mb"}) {
    help += parser_.LookupLongFlag(flag)->HelpEntry(parser_.defaults());
  }
  // If the file cannot be opened, the expected text is empty and the comparison below fails.
  std::ifstream file(std::string(VARDEL_SOURCE_DIR) + "/src/mcts/testdata/stopper_help.txt");
  // The extra parentheses around the first argument keep the compiler from reading this line as a
  // function declaration.
  const std::string expected((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
  EXPECT_EQ(help, expected);
}

TEST_F(GoLimitStoppersTest, NodesAsVisitsOrPlayouts) {
  GoRequest request;
  request.nodes = 1000;
  {
    LogCapture log;
    StopEstimates estimates;
    // Two root moves, so that the smart pruning in the chain does not stop for an only move. As
    // this is the chain's first question, smart pruning would at most note the time.
    EXPECT_TRUE(Chain(request)->ReachedLimit(Progress(5, 1000, 600, 1, 0, {2, 1}), &estimates));
    EXPECT_THAT(log.Lines(), ElementsAre("src/mcts/stoppers/stoppers:64] Stopped search: "
                                         "Reached visits limit: 1000>=1000"));
  }
  Set("NodesAsPlayouts", "true");
  StopEstimates estimates;
  // The same progress now goes on: 600 of 1000 playouts are done and 400 remain, although the tree
  // already has 1000 visits.
  EXPECT_FALSE(Chain(request)->ReachedLimit(Progress(5, 1000, 600, 1, 0, {2, 1}), &estimates));
  EXPECT_EQ(estimates.remaining_playouts, 400);
  EXPECT_TRUE(Chain(request)->ReachedLimit(Progress(5, 1400, 1000, 1, 0, {2, 1}), &estimates));
}

TEST_F(GoLimitStoppersTest, MovetimeLessOverheadUnlessHeld) {
  GoRequest request;
  request.movetime = 1000;
  StopEstimates estimates;
  // The deadline is 1000 - 200 = 800 ms, so 1 ms is left.
  EXPECT_FALSE(Chain(request)->ReachedLimit(Progress(799, 2, 1, 0, 0, {2, 1}), &estimates));
  EXPECT_EQ(estimates.remaining_time_ms, 1);
  EXPECT_TRUE(Chain(request)->ReachedLimit(Progress(800, 2, 1, 0, 0, {2, 1}), &estimates));
  // First "infinite", then "ponder": each of them alone must hold the answer back.
  for (const bool infinite : {true, false}) {
    GoRequest held = request;
    held.infinite = infinite;
    held.ponder = !infinite;
    // The depth limit shows that a held request drops only part of its stoppers and not the whole
    // chain.
    held.depth = 3;
    StopEstimates fresh;
    // No time stopper and no smart pruning (the only move would stop at once), but the depth.
    EXPECT_FALSE(Chain(held)->ReachedLimit(Progress(100000, 2, 1, 0, 2, {2}), &fresh));
    // A time stopper would have lowered this even on a question that does not stop.
    EXPECT_EQ(fresh.remaining_time_ms, StopEstimates::kUnboundedTimeMs);
    EXPECT_TRUE(Chain(held)->ReachedLimit(Progress(100000, 2, 1, 0, 3, {2}), &fresh));
  }
}

TEST_F(GoLimitStoppersTest, EarlyExitAndMemoryStoppersFromTheOptions) {
  const GoRequest plain;
  StopEstimates estimates;
  // Smart pruning is on by default: a single root move stops.
  EXPECT_TRUE(Chain(plain)->ReachedLimit(Progress(0, 1, 1, 0, 0, {1}), &estimates));
  Set("SmartPruningFactor", "0");
  // With smart pruning off and no limits in the request, the chain is empty.
  EXPECT_FALSE(Chain(plain)->ReachedLimit(Progress(0, 1, 1, 0, 0, {1}), &estimates));
  Set("MinimumKLDGainPerNode", "0.5");
  // An interval of 1 makes every new visit a check, so two questions are enough.
  Set("KLDGainAverageInterval", "1");
  // One chain is kept for both questions, because the first supplies the record that the second is
  // compared with.
  auto chain = Chain(plain);
  EXPECT_FALSE(chain->ReachedLimit(Progress(0, 2, 2, 1, 0, {1, 0}), &estimates));
  // All visits are still on the first move, so the gain is 0 and below the minimum of 0.5.
  EXPECT_TRUE(chain->ReachedLimit(Progress(0, 3, 3, 1, 0, {2, 0}), &estimates));
  // Switches the gain check off again, which leaves the memory limit as the only possible reason
  // to stop.
  Set("MinimumKLDGainPerNode", "0");
  Set("RamLimitMb", "10");
  LogCapture log;
  // The 200000 cache entries take more than 10 MB, so the node limit is negative and one visit is
  // enough.
  EXPECT_TRUE(Chain(plain)->ReachedLimit(Progress(0, 1, 1, 0, 0, {1, 0}), &estimates));
  EXPECT_EQ(log.Lines().size(), 2u);  // the limit, then the stop
}

TEST(EarlyExitStoppers, SelfPlayDefaultsAddNone) {
  OptionsParser parser;
  AddStopperOptions(true, parser);
  auto chain = MakeChainedSearchStopper();
  AddEarlyExitStoppers(chain.get(), parser.ValuesFor(""));
  StopEstimates estimates;
  // With a single root move smart pruning would stop at once, so going on shows that it was not
  // added.
  EXPECT_FALSE(chain->ReachedLimit(Progress(0, 1, 1, 0, 0, {1}), &estimates));
}

}  // namespace
}  // namespace tamrik
