/*
 * Pins the search options and everything computed from them: the registered UCI lines and help,
 * the ranges, the derived fields and the formulas used at each node. In most tests, name/value
 * text goes into an OptionsParser as a UCI client would send it, ValuesFor("") yields the
 * dictionary, and a SearchSettings is built from that. Options must be registered before a value
 * is set, and a settings object reflects just the values set before it was built. Expected floats
 * are compared with EXPECT_EQ, bit-close results are not enough, so a reordered formula or a step
 * done in double can fail here.
 */
#include "mcts/search_settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "utils/exception.h"

namespace tamrik {
namespace {

// Reads from the source tree, so the tests do not depend on the working directory. A missing file
// is a non-fatal failure and yields no lines, after which the comparison fails too. A newline at
// the end of the file adds no empty last line.
std::vector<std::string> ReadLines(const std::string& name) {
  std::ifstream file(std::string(VARDEL_SOURCE_DIR) + "/src/mcts/testdata/" + name);
  EXPECT_TRUE(file) << name;
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Walks the common prefix before comparing the sizes, so an inserted line is reported where it
// appears and not as a bare difference in count. With 3 lines against 4 that begin alike, the loop
// passes and the size check fails. ASSERT leaves this helper only; the calling test goes on.
void ExpectSameLines(const std::vector<std::string>& actual,
                     const std::vector<std::string>& expected) {
  for (size_t i = 0; i < std::min(actual.size(), expected.size()); ++i) {
    ASSERT_EQ(actual[i], expected[i]) << "first difference at line " << i + 1;
  }
  ASSERT_EQ(actual.size(), expected.size());
}

// GoogleTest builds a new fixture for each test, so values set in one test never reach another.
class SearchSettingsTest : public ::testing::Test {
 protected:
  SearchSettingsTest() { SearchSettings::RegisterOptions(parser_); }

  void Set(const std::string& uci_name, const std::string& value) {
    // Throws Exception for a value that the option rejects; the range test depends on that.
    parser_.SetFromUci(uci_name, value, "");
  }
  // Each call builds a new object from the current values, so where a test calls this relative to
  // Set matters.
  SearchSettings Settings() const { return SearchSettings(parser_.ValuesFor("")); }

  OptionsParser parser_;
};

// The order counts as well as the text: adding, moving or hiding an option means updating the
// expected file.
TEST_F(SearchSettingsTest, UciOptionLinesInRegistrationOrder) {
  ExpectSameLines(parser_.UciOptionLines(), ReadLines("search_uci_options.txt"));
}

TEST_F(SearchSettingsTest, HelpEntriesOfTheVisibleOptions) {
  std::string help;
  for (const std::string& line : parser_.UciOptionLines()) {
    // "option name " is 12 characters long and the name runs to the next space. For "option name
    // MultiPV type spin" the space is at 19, so 7 characters are taken. This works because no
    // option name here contains a space.
    const std::string uci_name = line.substr(12, line.find(' ', 12) - 12);
    const OptionsParser::Option* option = parser_.LookupUciName(uci_name);
    ASSERT_NE(option, nullptr) << uci_name;
    // The entries are joined first and cut at newlines below, so the comparison goes line by line
    // however many lines one entry takes.
    help += option->HelpEntry(parser_.defaults());
  }
  std::vector<std::string> lines;
  std::istringstream stream(help);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  ExpectSameLines(lines, ReadLines("search_help.txt"));
}

TEST_F(SearchSettingsTest, HiddenOptionsStaySettable) {
  for (const char* name :
       {"RootHasOwnCpuctParams", "Temperature", "TempDecayMoves", "TempDecayDelayMoves",
        "TempCutoffMove", "TempEndgame", "TempValueCutoff", "TempVisitOffset",
        "DirichletNoiseEpsilon", "DirichletNoiseAlpha", "LogLiveStats", "MovesLeftConstantFactor",
        "MovesLeftScaledFactor", "MovesLeftQuadraticFactor", "DisplayCacheUsage"}) {
    const OptionsParser::Option* option = parser_.LookupUciName(name);
    ASSERT_NE(option, nullptr) << name;
    EXPECT_TRUE(option->hidden()) << name;
  }
  // Hiding must not disconnect an option from the settings: the value still has to arrive in the
  // field built from it.
  Set("DirichletNoiseEpsilon", "0.25");
  EXPECT_EQ(Settings().noise_epsilon, 0.25f);
  // The short command-line flag must reach the same option that the verbose statistics setting is
  // read from.
  EXPECT_TRUE(parser_.ApplyFlags({"-v"}));
  EXPECT_TRUE(parser_.ValuesFor("").Read<bool>(SearchSettings::kVerboseMoveStatsOption));
}

// The f suffix matters: 2.147f and the double 2.147 are different numbers, so these checks hold
// only if each default ends up as the nearest float.
TEST_F(SearchSettingsTest, DefaultsAreTheSinglePrecisionValues) {
  const SearchSettings s = Settings();
  EXPECT_EQ(s.cpuct, 2.147f);
  EXPECT_EQ(s.cpuct_base, 18368.0f);
  EXPECT_EQ(s.cpuct_factor_at_root, 2.815f);
  EXPECT_EQ(s.fpu_value, 0.443f);
  EXPECT_FALSE(s.fpu_absolute);
  EXPECT_FALSE(s.fpu_absolute_at_root);
  EXPECT_EQ(s.fpu_value_at_root, 0.443f);  // "same" copies the non-root value too
  EXPECT_EQ(s.policy_softmax_temperature, 1.607f);
  EXPECT_EQ(s.history_fill, HistorySynthesis::kFenOnly);
  EXPECT_EQ(s.max_out_of_order_evals, 256);
  EXPECT_EQ(s.draw_score_sidetomove, 0.0f);
}

TEST_F(SearchSettingsTest, RejectsValuesOutsideTheRangesAndNonFiniteFloats) {
  // The message is compared in full, so the flag name, the bounds and their number format (1e+09)
  // are all fixed. Non-finite input has a message of its own, since NaN compares false against
  // both bounds and a plain range comparison could let it through.
  struct Case {
    const char* name;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"CPuctBase", "0", "Flag '--cpuct-base' must be between 1 and 1e+09."},
      {"PolicyTemperature", "0.05", "Flag '--policy-softmax-temp' must be between 0.1 and 10."},
      {"DirichletNoiseAlpha", "2e7", "Flag '--noise-alpha' must be between 0 and 1e+07."},
      {"CPuct", "nan", "invalid value nan"},
      {"FpuValue", "inf", "invalid value inf"},
      {"MinibatchSize", "0", "Flag '--minibatch-size' must be between 1 and 1024."},
  };
  for (const Case& c : cases) {
    try {
      Set(c.name, c.value);
      // Reached only when Set did not throw; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << c.name << " accepted " << c.value;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// Settings from fresh options with the given UCI name/value pairs applied.
SearchSettings SettingsWith(const std::vector<std::pair<std::string, std::string>>& values) {
  // The parser is local and is gone when the function returns, so the settings must own their
  // values, strings included. A new parser per call also keeps table rows independent of each
  // other.
  OptionsParser parser;
  SearchSettings::RegisterOptions(parser);
  for (const auto& [name, value] : values) parser.SetFromUci(name, value, "");
  return SearchSettings(parser.ValuesFor(""));
}

// Takes whole percents, as the options do, while the fields hold units of 1: 60 becomes 0.6.
// Throws when the combination is out of bounds.
SearchSettings DrawScores(int sidetomove, int opponent, int white, int black) {
  return SettingsWith({{"DrawScoreSideToMove", std::to_string(sidetomove)},
                       {"DrawScoreOpponent", std::to_string(opponent)},
                       {"DrawScoreWhite", std::to_string(white)},
                       {"DrawScoreBlack", std::to_string(black)}});
}

TEST(SearchSettingsFields, DerivedFromTheOptions) {
  // Rows are filled by position, so a new member must be added to every row in the same place.
  struct Case {
    std::vector<std::pair<std::string, std::string>> set;
    bool fpu_absolute, fpu_absolute_at_root;
    float fpu_value, fpu_value_at_root;
    float cpuct_at_root, cpuct_base_at_root, cpuct_factor_at_root;
    int max_out_of_order_evals;
    HistorySynthesis history_fill;
  };
  const auto kFen = HistorySynthesis::kFenOnly;
  // clang-format off
  const Case cases[] = {
      // "same" at the root copies both the strategy and the value.
      {{{"FpuStrategy", "absolute"}, {"FpuValue", "-0.5"}, {"FpuValueAtRoot", "0.7"}},
       true, true, -0.5f, -0.5f, 2.147f, 18368.0f, 2.815f, 256, kFen},
      {{{"FpuStrategyAtRoot", "absolute"}},
       false, true, 0.443f, 1.0f, 2.147f, 18368.0f, 2.815f, 256, kFen},
      {{{"FpuStrategy", "absolute"}, {"FpuStrategyAtRoot", "reduction"}, {"FpuValueAtRoot", "0.2"}},
       true, false, 0.443f, 0.2f, 2.147f, 18368.0f, 2.815f, 256, kFen},
      // Without own root parameters the three "-at-root" options are ignored.
      {{{"RootHasOwnCpuctParams", "false"}, {"CPuct", "1.5"}, {"CPuctAtRoot", "9"},
        {"CPuctBase", "100"}, {"CPuctBaseAtRoot", "5"}, {"CPuctFactor", "0"},
        {"CPuctFactorAtRoot", "7"}, {"HistoryFill", "no"}},
       false, false, 0.443f, 0.443f, 1.5f, 100.0f, 0.0f, 256, HistorySynthesis::kNever},
      {{{"MaxOutOfOrderEvalsFactor", "0"}, {"HistoryFill", "always"}},
       false, false, 0.443f, 0.443f, 2.147f, 18368.0f, 2.815f, 1, HistorySynthesis::kAlways},
      {{{"MaxOutOfOrderEvalsFactor", "0.5"}},
       false, false, 0.443f, 0.443f, 2.147f, 18368.0f, 2.815f, 128, kFen},
      // 3 × 0.3 is 0.9, cut to 0, raised to 1.
      {{{"MinibatchSize", "3"}, {"MaxOutOfOrderEvalsFactor", "0.3"}},
       false, false, 0.443f, 0.443f, 2.147f, 18368.0f, 2.815f, 1, kFen},
      {{{"MinibatchSize", "1024"}, {"MaxOutOfOrderEvalsFactor", "100"}},
       false, false, 0.443f, 0.443f, 2.147f, 18368.0f, 2.815f, 102400, kFen},
  };
  // clang-format on
  int index = 0;
  for (const Case& c : cases) {
    // Rows have no names, so a failure is traced by its row number, counted from 0.
    SCOPED_TRACE(index++);
    const SearchSettings s = SettingsWith(c.set);
    EXPECT_EQ(s.fpu_absolute, c.fpu_absolute);
    EXPECT_EQ(s.fpu_absolute_at_root, c.fpu_absolute_at_root);
    EXPECT_EQ(s.fpu_value, c.fpu_value);
    // The root value option counts only when the root strategy is not "same": the first row sets
    // it to 0.7 yet expects -0.5, while the second leaves it alone and gets its own default, 1.
    EXPECT_EQ(s.fpu_value_at_root, c.fpu_value_at_root);
    EXPECT_EQ(s.cpuct_at_root, c.cpuct_at_root);
    EXPECT_EQ(s.cpuct_base_at_root, c.cpuct_base_at_root);
    EXPECT_EQ(s.cpuct_factor_at_root, c.cpuct_factor_at_root);
    // The limit is the minibatch size times the factor, cut to an integer and never below 1: 256 ×
    // 0.5 gives 128, and 256 × 0 gives 0, which becomes 1.
    EXPECT_EQ(s.max_out_of_order_evals, c.max_out_of_order_evals);
    EXPECT_EQ(s.history_fill, c.history_fill);
  }
}

TEST(ParseHistoryFill, NamedModesAndAnythingElse) {
  EXPECT_EQ(ParseHistoryFill("no"), HistorySynthesis::kNever);
  EXPECT_EQ(ParseHistoryFill("fen_only"), HistorySynthesis::kFenOnly);
  EXPECT_EQ(ParseHistoryFill("always"), HistorySynthesis::kAlways);
  // Matching is case-sensitive, so a capital letter falls through to never.
  EXPECT_EQ(ParseHistoryFill("Always"), HistorySynthesis::kNever);
  // Fixes the enumerator's number too, so reordering the enum fails here.
  EXPECT_EQ(static_cast<int>(HistorySynthesis::kAlways), 2);
}

TEST(SearchSettingsFields, DrawScoreBoundsMatrix) {
  // What counts is the larger magnitude of each pair, added together: -50, 50, 50, -50 gives 50 +
  // 50 = 100 and passes, while 51 in place of 50 gives 101 and is refused. DrawScoreAt adds one
  // score from each pair, so this bound keeps its result within -1 and 1.
  struct Case {
    int sidetomove, opponent, white, black;
    bool accepted;
  };
  // clang-format off
  const Case cases[] = {
      {60, 0, 40, 0, true},     {60, 0, 41, 0, false},    {0, -70, 0, 30, true},
      {0, -70, 0, 31, false},   {100, 0, 0, 0, true},     {0, 0, -100, 0, true},
      {100, 0, 0, 1, false},    {-50, 50, 50, -50, true}, {-50, 51, 50, -50, false},
      {0, 0, 0, 0, true},       {-100, 100, 0, 0, true},  {30, -30, 70, -70, true},
      {30, -30, 70, -71, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.sidetomove << " " << c.opponent << " " << c.white << " " << c.black);
    try {
      // The result is dropped because constructing it is the test.
      DrawScores(c.sidetomove, c.opponent, c.white, c.black);
      EXPECT_TRUE(c.accepted);
    } catch (const Exception& e) {
      EXPECT_FALSE(c.accepted);
      EXPECT_EQ(std::string(e.what()),
                "max{|sidetomove|+|opponent|} + max{|white|+|black|} draw score must be <= 100");
    }
  }
  // Every split of exactly 100 is accepted: the check is done in single precision.
  for (int own = 0; own <= 100; ++own) {
    // For own = 37 the two lines try 37 with -63 and -37 with 63. Between them they cover both
    // members of each pair and both signs.
    EXPECT_NO_THROW(DrawScores(own, 0, 0, own - 100)) << own;
    EXPECT_NO_THROW(DrawScores(0, -own, 100 - own, 0)) << own;
  }
}

// Expected values from tools/search_formulas_reference.py (float32 at every step).
TEST(SearchSettingsFormulas, ReferenceTable) {
  const SearchSettings defaults = SettingsWith({});
  // At 18368 visits the ratio is (18368 + 18368) / 18368 = 2, giving 2.147 + 2.815 × ln 2, about
  // 4.098. The largest uint32_t count shows that the sum is formed in float and does not wrap.
  const std::pair<uint32_t, float> default_cpuct[] = {
      {0, 2.1470000743865967f},      {1, 2.147148847579956f},          {100, 2.1612911224365234f},
      {1000, 2.2880351543426514f},   {18368, 4.098209381103516f},      {100000, 7.40244197845459f},
      {1000000, 13.46492862701416f}, {4294967295u, 36.9617919921875f},
  };
  for (const auto& [n, expected] : default_cpuct) {
    EXPECT_EQ(defaults.Cpuct(n, false), expected) << n;
    EXPECT_EQ(defaults.Cpuct(n, true), expected) << n;
  }

  // Root and non-root parameters apart; a zero factor gives init for any N.
  const SearchSettings custom = SettingsWith({{"CPuctAtRoot", "1.5"},
                                              {"CPuctBaseAtRoot", "1"},
                                              {"CPuctFactorAtRoot", "3"},
                                              {"CPuct", "0.75"},
                                              {"CPuctFactor", "0"}});
  // With base 1 the formula is 1.5 + 3 × ln(1 + N), so 7 visits give 1.5 + 3 × ln 8, about 7.738.
  const std::pair<uint32_t, float> root_cpuct[] = {
      {0, 1.5f}, {1, 3.579441547393799f}, {7, 7.7383246421813965f}, {1000, 22.231924057006836f}};
  for (const auto& [n, expected] : root_cpuct) {
    EXPECT_EQ(custom.Cpuct(n, true), expected) << n;
    EXPECT_EQ(custom.Cpuct(n, false), 0.75f) << n;
  }

  struct Fpu {
    float draw, d, wl, value, visited_policy, expected;
  };
  // Second row: 0.3 × 0.5 + 0.4 = 0.55, less 0.443 × sqrt(0.7), about 0.371, leaves 0.179. The
  // last row has no visited policy, so nothing is subtracted.
  const Fpu reductions[] = {
      {0.0f, 0.2f, 0.1f, 0.443f, 0.25f, -0.3215000033378601f},
      {0.3f, 0.5f, -0.4f, 0.443f, 0.7f, 0.17935961484909058f},
      {-0.2f, 0.1f, 0.6f, 1.0f, 1.0f, -1.6200000047683716f},
      {0.0f, 0.0f, 0.0f, 0.443f, 0.0f, 0.0f},
  };
  for (const Fpu& f : reductions) {
    // std::to_string writes six decimals, enough for the values in this table to parse back to the
    // same float; a finer value would not survive.
    const SearchSettings s =
        SettingsWith({{"FpuValue", std::to_string(f.value)}, {"FpuStrategyAtRoot", "absolute"}});
    EXPECT_EQ(s.FirstPlayValue(f.wl, f.d, f.visited_policy, false, f.draw), f.expected);
    // The overload taking a Node must give the same result as the one taking separate numbers.
    Node node;
    node.wl = f.wl;
    node.d = f.d;
    node.visited_policy = f.visited_policy;
    EXPECT_EQ(s.FirstPlayValue(node, false, f.draw), f.expected);
    // Root children get exactly "fpu-value-at-root" under "absolute".
    EXPECT_EQ(s.FirstPlayValue(f.wl, f.d, f.visited_policy, true, f.draw), 1.0f);
  }

  struct Child {
    float wl, d, draw;
    bool logit;
    float expected;
  };
  // Without the logit the value is wl + draw × d, as in 0.25 + 0.2 × 0.5 = 0.35. With it, values
  // at ±1 must come out as a finite ±8.3178 rather than infinity.
  const Child children[] = {
      {0.25f, 0.5f, 0.0f, false, 0.25f},
      {0.25f, 0.5f, 0.2f, false, 0.3499999940395355f},
      {0.25f, 0.5f, 0.2f, true, 0.36434489488601685f},
      {1.0f, 0.0f, 0.0f, true, 8.317766189575195f},
      {-1.0f, 0.0f, 0.0f, true, -8.317766189575195f},
      // Drifted past -1 (wl and d are separate averages): still a clear loss.
      {-0.5f, 0.5f, -1.0f, true, -8.317766189575195f},
      {0.0f, 1.0f, 1.0f, true, 8.317766189575195f},
  };
  const Edge edge;
  for (const Child& c : children) {
    Node node;
    node.wl = c.wl;
    node.d = c.d;
    node.n = 1;
    // The default -7 matches no expected value in the table, so a result shows whether it was
    // computed or passed through.
    EXPECT_EQ(ChildView(&edge, &node).Value(-7.0f, c.draw, c.logit), c.expected);
    // No logit for the default of an unvisited child, spawned or not.
    node.n = 0;
    EXPECT_EQ(ChildView(&edge, &node).Value(-7.0f, c.draw, c.logit), -7.0f);
    EXPECT_EQ(ChildView(&edge, nullptr).Value(-7.0f, c.draw, c.logit), -7.0f);
  }
}

TEST(SearchSettingsFormulas, DrawScoreAtPerParityAndColour) {
  EXPECT_EQ(SettingsWith({}).DrawScoreAt(false, false), 0.0f);
  EXPECT_EQ(SettingsWith({}).DrawScoreAt(true, true), 0.0f);
  struct Case {
    int sidetomove, opponent, white, black;
    bool odd, root_black;
    float expected;
  };
  // The parity picks the side-to-move or opponent score, and parity together with the root colour
  // picks White's or Black's. For 13, -27, 5, -9 with odd set and White to move at the root, Black
  // chooses: -27 - 9 = -36, so -0.36.
  const Case cases[] = {
      {60, 0, 40, 0, false, false, 1.0f},
      {60, 0, 40, 0, false, true, 0.6000000238418579f},
      {60, 0, 40, 0, true, false, 0.0f},
      {60, 0, 40, 0, true, true, 0.4000000059604645f},
      {0, -70, 0, 30, false, false, 0.0f},
      {0, -70, 0, 30, false, true, 0.30000001192092896f},
      {0, -70, 0, 30, true, false, -0.3999999761581421f},
      {0, -70, 0, 30, true, true, -0.699999988079071f},
      {13, -27, 5, -9, false, false, 0.17999999225139618f},
      {13, -27, 5, -9, false, true, 0.03999999165534973f},
      {13, -27, 5, -9, true, false, -0.36000001430511475f},
      {13, -27, 5, -9, true, true, -0.2200000137090683f},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        DrawScores(c.sidetomove, c.opponent, c.white, c.black).DrawScoreAt(c.odd, c.root_black),
        c.expected)
        << c.sidetomove << " " << c.opponent << " " << c.white << " " << c.black << " " << c.odd
        << c.root_black;
  }
}

TEST_F(SearchSettingsTest, SettingsAreNotChangedByLaterSetoption) {
  Set("MultiPV", "3");
  const SearchSettings s = Settings();
  Set("MultiPV", "7");
  Set("CPuct", "1");
  EXPECT_EQ(s.multipv, 3);
  EXPECT_EQ(s.cpuct, 2.147f);
  // Values left at their defaults are read as well.
  EXPECT_EQ(s.score_type, "centipawn");
  // Shows that the later change did land in the parser, so the unchanged values above are not due
  // to a Set that had no effect.
  EXPECT_EQ(Settings().multipv, 7);
}

// The search threads read their settings while "setoption" writes the live dictionary (the
// first change of an option inserts it there); the sanitizer runs check that they never meet.
TEST_F(SearchSettingsTest, SetoptionDuringASearchDoesNotReachItsThreads) {
  Set("MultiPV", "2");
  // Built before the first reader starts and never written again, which is why the threads can
  // share it by reference without a lock.
  const SearchSettings settings = Settings();
  std::vector<std::thread> readers;
  // Readers count mismatches instead of asserting, and three threads may increment at once, hence
  // the atomic.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (settings.multipv != 2 || settings.score_type != "centipawn" ||
            settings.temperature != 0.0f) {
          ++wrong;
        }
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    Set("MultiPV", std::to_string(i % 500 + 1));
    // Neither value is the "centipawn" the readers expect, so a read of the live options would be
    // counted as wrong.
    Set("ScoreType", i % 2 ? "Q" : "W-L");
    Set("Temperature", "1.5");
  }
  // Must come before the count is checked and before the locals captured by reference go out of
  // scope.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(Settings().temperature, 1.5f);
}

}  // namespace
}  // namespace tamrik
