/*
 * Checks the options parser from the outside: texts go in as flags or "setoption" values, and
 * stored values, exception messages, standard error and help output are compared. FixtureParser
 * registers one set of options; test cases use it as the base of the test class or create a new
 * one for each table row, because values stay in a parser from call to call. Its Apply wraps
 * ApplyFlags and captures standard error. The full help texts are compared with golden files, so a
 * change to a descriptor, a mode or the layout needs those files changed too. The command line is
 * shared by the whole process and is filled once.
 */
#include "utils/optionsparser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "utils/commandline.h"

namespace tamrik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::ThrowsMessage;

// One option of each kind, with and without letters and UCI names.
const OptionDescriptor kThreads{"threads", "Threads", "Number of (CPU) worker threads to use.",
                                't'};
// Has no letter, so only the long flag and the UCI name reach it.
const OptionDescriptor kPonder{"ponder", "Ponder",
                               "This option is ignored. Here to please chess GUIs."};
const OptionDescriptor kCpuct{
    "cpuct", "CPuct",
    "cpuct_init constant from \"UCT search\" algorithm. Higher values promote more "
    "exploration/wider search, lower values promote more confidence/deeper search."};
const OptionDescriptor kWeights{
    "weights", "WeightsFile",
    "Path from which to load network weights.\nSetting it to <autodiscover> makes it search in "
    "./ and ./networks/ subdirectories for the latest (by file date) file which looks like "
    "weights.",
    'w'};
const OptionDescriptor kLogFile{
    "logfile", "LogFile",
    "Write log to that file. Special value <stderr> to output the log to the console.", 'l'};
// The empty UCI name keeps this option out of the UCI list and out of reach of "setoption"; the
// tests set it by flag.
const OptionDescriptor kOpenings{"openings-mode", "",
                                 "A choice of how openings are taken: in order, shuffled, or at "
                                 "random."};
// The reverse case: no flag name and no letter, so no argument can set it and the help calls it a
// UCI parameter.
const OptionDescriptor kChess960{"", "UCI_Chess960",
                                 "Castling moves are encoded as \"king takes rook\"."};
const OptionDescriptor kVerbose{"verbose", "", "Print more.", 'v'};
// Registered last and hidden, so it shows up at the end of the lists once "--show-hidden" has been
// applied.
const OptionDescriptor kSecret{"secret-knob", "SecretKnob", "Not for everyone.", 'k'};

// The fixture's parser with the options above registered.
struct FixtureParser {
  // The order of registration is the order of the UCI list and of the help, which the tests rely
  // on. AddOption returns the entry in the defaults, so each assignment sets a default and not a
  // current value.
  FixtureParser() {
    parser_.AddOption<IntOption>(kThreads, 1, 128) = 2;
    parser_.AddOption<BoolOption>(kPonder) = false;
    parser_.AddOption<FloatOption>(kCpuct, 0.0f, 100.0f) = 2.147f;
    parser_.AddOption<StringOption>(kWeights) = "<autodiscover>";
    parser_.AddOption<StringOption>(kLogFile) = "";
    // The braced list selects the AddOption overload that takes a vector; the general template
    // cannot deduce a type from braces.
    parser_.AddOption<ChoiceOption>(kOpenings, {"sequential", "shuffled", "random"}) = "sequential";
    parser_.AddOption<BoolOption>(kChess960) = false;
    parser_.AddOption<BoolOption>(kVerbose) = true;
    parser_.AddOption<IntOption>(kSecret, 0, 10) = 3;
    // Must follow the registration, since MarkHidden does nothing for an option it cannot find.
    parser_.MarkHidden(kSecret);
  }

  // Kept out of the constructor because some tests need a parser without contexts: for the unknown
  // context error and for help without the context paragraph.
  void AddContexts() {
    parser_.MutableValuesFor("").CreateSubdictionary("player1");
    parser_.MutableValuesFor("").CreateSubdictionary("player2");
  }

  // The help texts name the program by its path; the goldens say <program>.
  static std::string WithoutProgramPath(std::string text) {
    const std::string path = CommandLineArgs::ProgramPath();
    // An empty path would be found at every position, and the loop below would insert "<program>"
    // without end.
    if (path.empty()) return text;
    for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at)) {
      text.replace(at, path.size(), "<program>");
    }
    return text;
  }

  static std::string Golden(const std::string& name) {
    // VARDEL_SOURCE_DIR must be a string literal, as it is joined with the next one at compile
    // time. A file that cannot be opened gives an empty text, which then fails the comparison.
    std::ifstream file(std::string(VARDEL_SOURCE_DIR "/src/utils/testdata/") + name);
    std::stringstream contents;
    contents << file.rdbuf();
    return contents.str();
  }

  // Applies the flags; returns what ApplyFlags returned and what it wrote to standard error.
  std::pair<bool, std::string> Apply(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStderr();
    bool result = false;
    // The capture must end on this path too: GoogleTest allows only one capture of standard error
    // at a time, so the next Apply would abort. The text is thrown away and the exception goes on
    // to the test.
    try {
      result = parser_.ApplyFlags(args);
    } catch (...) {
      ::testing::internal::GetCapturedStderr();
      throw;
    }
    return {result, WithoutProgramPath(::testing::internal::GetCapturedStderr())};
  }

  const OptionsDict& values() const { return parser_.ValuesFor(""); }

  // Public, so that tests can also reach the parser of a FixtureParser that they create
  // themselves.
  OptionsParser parser_;
};

// GoogleTest constructs this anew for every test, so flags applied in one test do not reach the
// next.
class OptionsParserTest : public ::testing::Test, public FixtureParser {
 protected:
  static void SetUpTestSuite() {
    // The command line is process-wide: fill it once for every test of the binary.
    static std::once_flag once;
    // SetUpTestSuite can run more than once in a process, for instance with --gtest_repeat, and
    // would then add the modes again.
    std::call_once(once, [] {
      const char* argv[] = {"vardel"};
      CommandLineArgs::Initialize(1, argv);
      // The help text lists these modes, so their words and descriptions are part of what the
      // golden file is compared with.
      CommandLineArgs::AddMode("uci", "(default) Act as UCI engine");
      CommandLineArgs::AddMode("selfplay", "Play games with itself");
      CommandLineArgs::AddMode("benchmark", "Quick benchmark");
      CommandLineArgs::AddMode("backendbench", "Quick benchmark of backend only");
    });
  }
};

// Follows the order of the checks in ParseInt: format, int range, trailing characters, then the
// option's bounds of 1 to 128. "2147483647" still fits an int and so fails only at the bounds,
// while one more is out of range.
TEST_F(OptionsParserTest, IntValues) {
  const struct {
    std::string text;
    std::string error;  // empty: accepted
    int value;
  } kCases[] = {
      {"4", "", 4},
      {"1", "", 1},
      {"128", "", 128},
      {"0", "Flag '--threads' must be between 1 and 128.", 0},
      {"-0", "Flag '--threads' must be between 1 and 128.", 0},
      {"129", "Flag '--threads' must be between 1 and 128.", 0},
      {"2147483647", "Flag '--threads' must be between 1 and 128.", 0},
      {"", "Flag '--threads' has an invalid format.", 0},
      {"+4", "Flag '--threads' has an invalid format.", 0},
      {" 4", "Flag '--threads' has an invalid format.", 0},
      {"-", "Flag '--threads' has an invalid format.", 0},
      {"--4", "Flag '--threads' has an invalid format.", 0},
      {"x", "Flag '--threads' has an invalid format.", 0},
      {"4a", "Flag '--threads' has trailing characters.", 0},
      {"0x10", "Flag '--threads' has trailing characters.", 0},
      {"4 ", "Flag '--threads' has trailing characters.", 0},
      {"4.0", "Flag '--threads' has trailing characters.", 0},
      {"2147483648", "Flag '--threads' is out of range.", 0},
      {"-2147483649", "Flag '--threads' is out of range.", 0},
      {"99999999999", "Flag '--threads' is out of range.", 0},
      {"99999999999999999999999999", "Flag '--threads' is out of range.", 0},
      // The range is checked before what follows the digits.
      {"99999999999a", "Flag '--threads' is out of range.", 0},
  };
  for (const auto& c : kCases) {
    // 7 is neither the default nor a value of an accepted row, so finding it again shows that a
    // rejected text stored nothing.
    parser_.MutableValuesFor("").Store<int>(kThreads, 7);
    if (c.error.empty()) {
      parser_.SetFromUci("Threads", c.text, "");
      EXPECT_EQ(values().Read<int>(kThreads), c.value) << c.text;
    } else {
      // ThrowsMessage compares the whole message, so the punctuation counts as well.
      EXPECT_THAT([&] { parser_.SetFromUci("Threads", c.text, ""); },
                  ThrowsMessage<Exception>(c.error))
          << c.text;
      EXPECT_EQ(values().Read<int>(kThreads), 7) << c.text;
    }
  }
}

// Unlike integers, floats may have blanks in front and other text behind. Too large and too small
// numbers share one message, and both differ from the message for a value outside 0 to 100.
TEST_F(OptionsParserTest, FloatValues) {
  const struct {
    std::string text;
    std::string error;
    float value;
  } kCases[] = {
      {"2.5", "", 2.5f},
      {"2.5x", "", 2.5f},
      {" \t3", "", 3.0f},
      {"1e1", "", 10.0f},
      {"100", "", 100.0f},
      {"0", "", 0.0f},
      {"x", "invalid value x", 0},
      {"", "invalid value ", 0},
      {".", "invalid value .", 0},
      {"1e99", "out of range value 1e99", 0},
      {"1e-50", "out of range value 1e-50", 0},
      {"100.5", "Flag '--cpuct' must be between 0 and 100.", 0},
      {"-1", "Flag '--cpuct' must be between 0 and 100.", 0},
      // Not-a-number would pass every range check; no setting can use it.
      {"nan", "invalid value nan", 0},
      {"-nan", "invalid value -nan", 0},
      {"NAN(1)", "invalid value NAN(1)", 0},
      {"inf", "invalid value inf", 0},
      {"-infinity", "invalid value -infinity", 0},
  };
  for (const auto& c : kCases) {
    // As with the integers, a 7 that survives shows that nothing was stored.
    parser_.MutableValuesFor("").Store<float>(kCpuct, 7.0f);
    if (c.error.empty()) {
      parser_.SetFromUci("CPuct", c.text, "");
      // Exact comparison works because the accepted numbers, such as 2.5 and 10, have an exact
      // float form.
      EXPECT_EQ(values().Read<float>(kCpuct), c.value) << c.text;
    } else {
      EXPECT_THAT([&] { parser_.SetFromUci("CPuct", c.text, ""); },
                  ThrowsMessage<Exception>(c.error))
          << c.text;
      EXPECT_EQ(values().Read<float>(kCpuct), 7.0f) << c.text;
    }
  }
}

// The bounds in the message have at most six significant digits and no trailing zeros, so 1e9
// reads "1e+09" and 0.05 stays "0.05".
TEST_F(OptionsParserTest, FloatBoundsUseTheStreamFormat) {
  // Declared before the parser, which keeps a reference to it and is destroyed first.
  const OptionDescriptor base{"cpuct-base", "CPuctBase", "Base."};
  OptionsParser parser;
  parser.AddOption<FloatOption>(base, 1.0f, 1e9f) = 38739.0f;
  // The same descriptor as in the fixture but with other bounds: they belong to the registered
  // option, not to the descriptor.
  parser.AddOption<FloatOption>(kCpuct, 0.05f, 0.125f) = 0.1f;
  EXPECT_THAT([&] { parser.SetFromUci("CPuctBase", "0.5", ""); },
              ThrowsMessage<Exception>("Flag '--cpuct-base' must be between 1 and 1e+09."));
  EXPECT_THAT([&] { parser.SetFromUci("CPuct", "1", ""); },
              ThrowsMessage<Exception>("Flag '--cpuct' must be between 0.05 and 0.125."));
}

TEST_F(OptionsParserTest, BoolStringAndChoiceValues) {
  parser_.SetFromUci("Ponder", "true", "");
  EXPECT_TRUE(values().Read<bool>(kPonder));
  parser_.SetFromUci("Ponder", "false", "");
  EXPECT_FALSE(values().Read<bool>(kPonder));
  // Only the exact lower case words count. An empty text is an error here, although the flag
  // "--ponder=" means true.
  for (const char* bad : {"True", "1", "", " true", "yes"}) {
    EXPECT_THAT([&] { parser_.SetFromUci("Ponder", bad, ""); },
                ThrowsMessage<Exception>("Flag '--ponder' must be either 'true' or 'false'."))
        << bad;
  }

  // Strings are stored as they come: empty, with outer blanks, or with backslashes.
  for (const char* text : {"", " spaced name ", "C:\\nets\\x.pb.gz"}) {
    parser_.SetFromUci("WeightsFile", text, "");
    EXPECT_EQ(values().Read<std::string>(kWeights), text);
  }

  const std::string choice_error =
      "Flag '--openings-mode' must be one of the following values: sequential shuffled random.";
  // Set by flag, as this option has no UCI name.
  EXPECT_TRUE(Apply({"--openings-mode=shuffled"}).first);
  EXPECT_EQ(values().Read<std::string>(kOpenings), "shuffled");
  for (const char* bad : {"Shuffled", "", "shuffled "}) {
    EXPECT_THAT([&] { Apply({std::string("--openings-mode=") + bad}); },
                ThrowsMessage<Exception>(choice_error))
        << bad;
  }
  // The three rejected texts left the last accepted choice in place.
  EXPECT_EQ(values().Read<std::string>(kOpenings), "shuffled");
}

TEST_F(OptionsParserTest, UciNamesIgnoreCaseAndFindHiddenOptions) {
  parser_.SetFromUci("threads", "5", "");
  parser_.SetFromUci("THREADS", "6", "");
  // The second spelling overwrote the 5, so both reached the same option.
  EXPECT_EQ(values().Read<int>(kThreads), 6);
  parser_.SetFromUci("secretknob", "9", "");
  EXPECT_EQ(values().Read<int>(kSecret), 9);
  // Only case is ignored; a blank within the name still makes it unknown.
  EXPECT_THAT([&] { parser_.SetFromUci("Thread s", "1", ""); },
              ThrowsMessage<Exception>("Unknown option: Thread s"));
  // Two of the registered options have an empty UCI name, and an empty request must not match
  // them.
  EXPECT_THAT([&] { parser_.SetFromUci("", "1", ""); },
              ThrowsMessage<Exception>("Unknown option: "));
  // A value for an unknown context.
  EXPECT_THAT([&] { parser_.SetFromUci("Threads", "1", "player1"); },
              ThrowsMessage<Exception>("Subdictionary not found: player1"));
}

TEST_F(OptionsParserTest, UciOptionLinesShowCurrentValues) {
  EXPECT_TRUE(Apply({"--threads=4", "--cpuct=3.5"}).first);
  // Current values appear, 4 and 3.5 instead of the defaults 2 and 2.147. The two options without
  // a UCI name and the hidden one are missing. The LogFile line ends in a blank because its value
  // is empty.
  EXPECT_THAT(parser_.UciOptionLines(),
              ElementsAre("option name Threads type spin default 4 min 1 max 128",
                          "option name Ponder type check default false",
                          "option name CPuct type string default 3.500000",
                          "option name WeightsFile type string default <autodiscover>",
                          "option name LogFile type string default ",
                          "option name UCI_Chess960 type check default false"));
  // The flag acts on the parser itself, so the option stays visible in later calls.
  EXPECT_TRUE(Apply({"--show-hidden"}).first);
  EXPECT_EQ(parser_.UciOptionLines().back(),
            "option name SecretKnob type spin default 3 min 0 max 10");

  // The fixture's choice option has no UCI name, so the "combo" line needs an option of its own.
  const OptionDescriptor mode{"mode", "Mode", "Mode."};
  OptionsParser parser;
  parser.AddOption<ChoiceOption>(mode, {"reduction", "absolute"}) = "reduction";
  EXPECT_THAT(parser.UciOptionLines(),
              ElementsAre("option name Mode type combo default reduction var reduction var "
                          "absolute"));
}

TEST_F(OptionsParserTest, LookupLongFlag) {
  EXPECT_EQ(parser_.LookupLongFlag("threads")->FlagName(), "threads");
  // Found by the "no-" rule for every kind; only a bool then takes the flag.
  EXPECT_EQ(parser_.LookupLongFlag("no-threads")->FlagName(), "threads");
  EXPECT_EQ(parser_.LookupLongFlag("no-ponder")->FlagName(), "ponder");
  // Flags respect case, while UCI names do not.
  EXPECT_EQ(parser_.LookupLongFlag("Threads"), nullptr);
  // An option without a flag name has no long flag.
  EXPECT_EQ(parser_.LookupLongFlag(""), nullptr);
  EXPECT_EQ(parser_.LookupLongFlag("no-"), nullptr);
}

// Two descriptors with equal texts are different options to MarkHidden, because it compares
// addresses.
TEST_F(OptionsParserTest, MarkHiddenGoesByIdentity) {
  const OptionDescriptor twin{"threads", "Threads", "Number of (CPU) worker threads to use.", 't'};
  parser_.MarkHidden(twin);
  // Hiding the twin changed nothing: Threads still leads the list.
  EXPECT_EQ(parser_.UciOptionLines().front(),
            "option name Threads type spin default 2 min 1 max 128");
  parser_.MarkHidden(kThreads);
  // With Threads hidden, the next registered option moves to the front.
  EXPECT_EQ(parser_.UciOptionLines().front(), "option name Ponder type check default false");
}

TEST_F(OptionsParserTest, SetHelpTextRewordsOneModeByIdentity) {
  const OptionDescriptor twin{"threads", "Threads", "Number of (CPU) worker threads to use.", 't'};
  // The twin is not registered, so this text must not turn up anywhere.
  parser_.SetHelpText(twin, "Never shown.");
  parser_.SetHelpText(kThreads, "Threads of every game.");
  ::testing::internal::CaptureStdout();
  // Apply captures only standard error; the help goes to standard output, which is why that is
  // captured separately around the call. A help request returns false.
  EXPECT_FALSE(Apply({"--help"}).first);
  const std::string help = ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Apply({"--help-md"}).first);
  const std::string markdown = ::testing::internal::GetCapturedStdout();

  // The flag column "--threads=1..128" has 16 characters, too many to share its line with the
  // description.
  EXPECT_THAT(help, HasSubstr("  -t,  --threads=1..128\n               Threads of every game.\n"));
  EXPECT_THAT(help, Not(HasSubstr("worker threads")));
  EXPECT_THAT(help, Not(HasSubstr("Never shown.")));
  // Stops at "<br/>", where the part with the default value begins.
  EXPECT_THAT(markdown, HasSubstr("**--threads**, **-t**|**Threads**|Threads of every game.<br/>"));
  // The descriptor itself is shared with the other modes and keeps its own text.
  EXPECT_EQ(kThreads.help_text(), "Number of (CPU) worker threads to use.");
}

// Each row gives the arguments, the result of ApplyFlags and the four values afterwards. The
// values are checked for the false rows too, as flags before the bad argument keep their effect
// and those after it have none.
TEST_F(OptionsParserTest, Flags) {
  const struct {
    std::vector<std::string> args;
    bool result;
    int threads;
    bool ponder;
    bool verbose;
    std::string weights;
  } kCases[] = {
      {{}, true, 2, false, true, "<autodiscover>"},
      {{"--threads=4"}, true, 4, false, true, "<autodiscover>"},
      {{"-t", "4"}, true, 4, false, true, "<autodiscover>"},
      {{"-t", "4", "--ponder"}, true, 4, true, true, "<autodiscover>"},
      {{"--threads=3", "--threads=5"}, true, 5, false, true, "<autodiscover>"},
      {{"--ponder"}, true, 2, true, true, "<autodiscover>"},
      {{"--ponder="}, true, 2, true, true, "<autodiscover>"},
      {{"--ponder=true"}, true, 2, true, true, "<autodiscover>"},
      {{"--ponder", "--ponder=false"}, true, 2, false, true, "<autodiscover>"},
      {{"--ponder", "--no-ponder=true"}, true, 2, false, true, "<autodiscover>"},
      {{"--ponder", "--no-ponder"}, true, 2, false, true, "<autodiscover>"},
      // A short bool flag flips the current value and never takes the next argument.
      {{"-v"}, true, 2, false, false, "<autodiscover>"},
      {{"-v", "-v"}, true, 2, false, true, "<autodiscover>"},
      {{"--no-verbose", "-v"}, true, 2, false, true, "<autodiscover>"},
      {{"-v", "--threads=3"}, true, 3, false, false, "<autodiscover>"},
      {{"--weights"}, true, 2, false, true, ""},
      {{"--weights=a=b.pb"}, true, 2, false, true, "a=b.pb"},
      {{"-w", "net.pb"}, true, 2, false, true, "net.pb"},
      {{"-w", "net.pb", "-t", "9"}, true, 9, false, true, "net.pb"},
      // What was applied before a bad argument stays.
      {{"--threads=5", "--bogus"}, false, 5, false, true, "<autodiscover>"},
      {{"--threads=5", "selfplay", "--threads=6"}, false, 5, false, true, "<autodiscover>"},
  };
  for (const auto& c : kCases) {
    // A new parser for each row: values persist, and a "-v" from the row before would turn the
    // next one around.
    FixtureParser fresh;
    EXPECT_EQ(fresh.Apply(c.args).first, c.result) << testing::PrintToString(c.args);
    EXPECT_EQ(fresh.values().Read<int>(kThreads), c.threads) << testing::PrintToString(c.args);
    EXPECT_EQ(fresh.values().Read<bool>(kPonder), c.ponder) << testing::PrintToString(c.args);
    EXPECT_EQ(fresh.values().Read<bool>(kVerbose), c.verbose) << testing::PrintToString(c.args);
    EXPECT_EQ(fresh.values().Read<std::string>(kWeights), c.weights)
        << testing::PrintToString(c.args);
  }
}

// A known flag with a bad value throws, whereas an unknown flag makes ApplyFlags return false.
// "--threads" and a final "-t" both hand over an empty text, which is no integer. The last row
// fails because this parser has no contexts.
TEST_F(OptionsParserTest, FlagValueErrorsPassThrough) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } kCases[] = {
      {{"--threads"}, "Flag '--threads' has an invalid format."},
      {{"-t"}, "Flag '--threads' has an invalid format."},
      {{"--threads="}, "Flag '--threads' has an invalid format."},
      {{"--threads=0"}, "Flag '--threads' must be between 1 and 128."},
      {{"--ponder=yes"}, "Flag '--ponder' must be either 'true' or 'false'."},
      {{"--cpuct=abc"}, "invalid value abc"},
      {{"--player1.threads=4"}, "Subdictionary not found: player1"},
  };
  for (const auto& c : kCases) {
    FixtureParser fresh;
    EXPECT_THAT([&] { fresh.Apply(c.args); }, ThrowsMessage<Exception>(c.error))
        << testing::PrintToString(c.args);
  }
}

TEST_F(OptionsParserTest, UnknownFlagsAndArguments) {
  // Matches with the program's path already replaced by Apply.
  const std::string hint = "For help run:\n  <program> --help\n";
  // The text is compared whole, so a second message would fail the row: parsing ends at the first
  // bad argument. "--no-threads=4" finds its option, but an integer option does not take the "no-"
  // form.
  const struct {
    std::vector<std::string> args;
    std::string stderr_text;
  } kCases[] = {
      {{"--bogus"}, "Unknown command line flag: --bogus.\n" + hint},
      {{"--bogus=1"}, "Unknown command line flag: --bogus=1.\n" + hint},
      {{"--no-threads=4"}, "Unknown command line flag: --no-threads=4.\n" + hint},
      {{"--Threads=4"}, "Unknown command line flag: --Threads=4.\n" + hint},
      {{"--"}, "Unknown command line flag: --.\n" + hint},
      {{"--no-"}, "Unknown command line flag: --no-.\n" + hint},
      {{"--=1"}, "Unknown command line flag: --=1.\n" + hint},
      {{"-x"}, "Unknown command line flag: -x.\n" + hint},
      {{"-x", "-t", "4"}, "Unknown command line flag: -x.\n" + hint},
      // The flag is looked up before its context, so no context error for an unknown flag.
      {{"--a.b.c=1"}, "Unknown command line flag: --a.b.c=1.\n" + hint},
      {{"-"}, "Unknown command line argument: -.\n\n" + hint},
      {{"-ab"}, "Unknown command line argument: -ab.\n\n" + hint},
      {{"selfplay"}, "Unknown command line argument: selfplay.\n\n" + hint},
      {{"-t", "4", "4"}, "Unknown command line argument: 4.\n\n" + hint},
      // An empty value is not taken with the letter, so it is left over.
      {{"-w", ""}, "Unknown command line argument: .\n\n" + hint},
  };
  for (const auto& c : kCases) {
    FixtureParser fresh;
    const auto [result, stderr_text] = fresh.Apply(c.args);
    EXPECT_FALSE(result) << testing::PrintToString(c.args);
    // Tells these cases from a help request, which returns false as well.
    EXPECT_TRUE(fresh.parser_.FlagsRejected()) << testing::PrintToString(c.args);
    EXPECT_EQ(stderr_text, c.stderr_text) << testing::PrintToString(c.args);
  }
}

TEST_F(OptionsParserTest, Contexts) {
  // Must come first, as flags do not create the contexts they name.
  AddContexts();
  EXPECT_TRUE(Apply({"--threads=3", "--player1.threads=4", "--player2.no-ponder"}).first);
  EXPECT_EQ(parser_.ValuesFor("player1").Read<int>(kThreads), 4);
  // player2 has no thread count of its own and reads the 3 of the default context.
  EXPECT_EQ(parser_.ValuesFor("player2").Read<int>(kThreads), 3);
  EXPECT_EQ(parser_.ValuesFor("").Read<int>(kThreads), 3);
  // Neither the context nor the default context holds this value, so it comes from the registered
  // defaults, two levels up.
  EXPECT_EQ(parser_.ValuesFor("player1").Read<std::string>(kWeights), "<autodiscover>");
  EXPECT_FALSE(parser_.ValuesFor("player2").Read<bool>(kPonder));
  parser_.SetFromUci("Threads", "7", "player2");
  EXPECT_EQ(parser_.ValuesFor("player2").Read<int>(kThreads), 7);
  // Short flags always go to the default context.
  EXPECT_TRUE(Apply({"-t", "8"}).first);
  // player1 has its own 4, so the new value of the default context does not show through.
  EXPECT_EQ(parser_.ValuesFor("player1").Read<int>(kThreads), 4);
  EXPECT_EQ(parser_.ValuesFor("").Read<int>(kThreads), 8);
  EXPECT_THAT([&] { parser_.ValuesFor("player3"); },
              ThrowsMessage<Exception>("Subdictionary not found: player3"));

  // The flag name after the first point may itself hold points.
  const OptionDescriptor dotted{"b.c", "", "Dotted."};
  OptionsParser parser;
  parser.AddOption<IntOption>(dotted, 0, 9) = 0;
  parser.MutableValuesFor("").CreateSubdictionary("a");
  // Split at the first point only: context "a", flag "b.c". Without such an option, the same
  // argument is an unknown flag.
  EXPECT_TRUE(parser.ApplyFlags({"--a.b.c=1"}));
  EXPECT_EQ(parser.ValuesFor("a").Read<int>(dotted), 1);
  // The value went to the context alone; the default context still reads the registered 0.
  EXPECT_EQ(parser.ValuesFor("").Read<int>(dotted), 0);
}

// Hiding affects only the listings: the long flag and the letter work without "--show-hidden".
TEST_F(OptionsParserTest, HiddenOptionsTakeFlags) {
  EXPECT_TRUE(Apply({"--secret-knob=5"}).first);
  EXPECT_EQ(values().Read<int>(kSecret), 5);
  EXPECT_TRUE(Apply({"-k", "6"}).first);
  EXPECT_EQ(values().Read<int>(kSecret), 6);
}

TEST_F(OptionsParserTest, Help) {
  AddContexts();
  // Help shows the registered defaults, not the values that flags set, and nothing after the
  // help flag is looked at.
  ::testing::internal::CaptureStdout();
  // The first flag is applied, the second prints and stops, and the unknown third is never
  // reached, so it leaves no message on standard error.
  const auto [result, stderr_text] = Apply({"--threads=9", "--help", "--bogus"});
  const std::string help = WithoutProgramPath(::testing::internal::GetCapturedStdout());
  EXPECT_FALSE(result);
  // False from ApplyFlags does not mean rejected: a help request is no failure.
  EXPECT_FALSE(parser_.FlagsRejected());
  EXPECT_EQ(stderr_text, "");
  EXPECT_EQ(help, Golden("help.txt"));

  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Apply({"-h"}).first);
  // The same parser still holds the 9 threads from before, yet the text is identical, because the
  // help reads only the defaults.
  EXPECT_EQ(WithoutProgramPath(::testing::internal::GetCapturedStdout()), help);
}

TEST_F(OptionsParserTest, HelpShowsModeDefaultsAndRevealedOptions) {
  // Stored over the registered 2, the way a mode sets a default of its own.
  parser_.defaults().Store<int>(kThreads, 6);
  ::testing::internal::CaptureStdout();
  // The order matters: the help is printed as soon as its flag is met, so the options must be
  // revealed before it.
  EXPECT_FALSE(Apply({"--show-hidden", "--help"}).first);
  const std::string help = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(help, HasSubstr("[UCI: Threads  DEFAULT: 6  MIN: 1  MAX: 128]"));
  EXPECT_THAT(help, HasSubstr("  -k,  --secret-knob=0..10\n"));
  // No contexts, no context paragraph.
  EXPECT_THAT(help, Not(HasSubstr("per context")));
}

TEST_F(OptionsParserTest, MarkdownHelp) {
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Apply({"--help-md"}).first);
  EXPECT_FALSE(parser_.FlagsRejected());
  // Compared without WithoutProgramPath, since the Markdown text does not name the program.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), Golden("help.md"));
}

// Gives the exact text of single entries, including the blank line after each one. The rows vary
// letter, flag, UCI name and default, because each empty part changes the separators or the
// bracket line. The last row has 91 characters of description and so is wrapped between its two
// words.
TEST(FormatHelpEntry, Layout) {
  // The column where descriptions start: 7 characters for the letter part and 8 for a short flag.
  const std::string indent(15, ' ');
  const struct {
    char letter;
    std::string flag_text;
    std::string description;
    std::string uci_name;
    std::string default_text;
    std::string entry;
  } kCases[] = {
      {'t', "threads=1..128", "Number of (CPU) worker threads to use.", "Threads",
       "2  MIN: 1  MAX: 128",
       "  -t,  --threads=1..128\n" + indent + "Number of (CPU) worker threads to use.\n" + indent +
           "[UCI: Threads  DEFAULT: 2  MIN: 1  MAX: 128]\n\n"},
      // A flag column of 7 characters keeps the description on the first line; 8 do not.
      {'\0', "quiet", "Say less.", "", "", "       --quiet Say less.\n\n"},
      {'\0', "silent", "Say less.", "", "", "       --silent\n" + indent + "Say less.\n\n"},
      {'q', "", "Say less.", "", "", "  -q           Say less.\n\n"},
      {'\0', "", "Chess960.", "UCI_Chess960", "false",
       "       (uci parameter)\n" + indent + "Chess960.\n" + indent +
           "[UCI: UCI_Chess960  DEFAULT: false]\n\n"},
      {'\0', "x", "Only a name.", "X", "",
       "       --x     Only a name.\n" + indent + "[UCI: X]\n\n"},
      {'\0', "x", "Only a default.", "", "7",
       "       --x     Only a default.\n" + indent + "[DEFAULT: 7]\n\n"},
      {'\0', "x", "Two\nparagraphs.", "", "", "       --x     Two\n" + indent + "paragraphs.\n\n"},
      {'\0', "x", std::string(70, 'a') + " " + std::string(20, 'b'), "", "",
       "       --x     " + std::string(70, 'a') + "\n" + indent + std::string(20, 'b') + "\n\n"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(FormatHelpEntry(c.letter, c.flag_text, c.description, c.uci_name, c.default_text),
              c.entry)
        << c.flag_text;
  }
}

// Checks the bracket line of each kind: the integer and the float show their bounds, the float
// with two decimals, and the choice lists its values without blanks.
TEST(OptionHelpEntry, OptionsWithoutFlagNameAreUciParameters) {
  const OptionDescriptor b{"", "B", "A bool."};
  const OptionDescriptor i{"", "I", "An int."};
  const OptionDescriptor f{"", "F", "A float."};
  const OptionDescriptor s{"", "S", "A text."};
  const OptionDescriptor c{"", "C", "A choice."};
  OptionsParser parser;
  parser.AddOption<BoolOption>(b) = true;
  parser.AddOption<IntOption>(i, 0, 9) = 1;
  parser.AddOption<FloatOption>(f, 0, 1) = 0.5f;
  parser.AddOption<StringOption>(s) = "x";
  parser.AddOption<ChoiceOption>(c, {"p", "q"}) = "q";
  ::testing::internal::CaptureStdout();
  // Called directly, so neither an argument list nor the command line set up for the other tests
  // is needed.
  parser.PrintHelp();
  const std::string help = ::testing::internal::GetCapturedStdout();
  const std::string indent(15, ' ');
  for (const std::string& entry :
       {"A bool.\n" + indent + "[UCI: B  DEFAULT: true]",
        "An int.\n" + indent + "[UCI: I  DEFAULT: 1  MIN: 0  MAX: 9]",
        "A float.\n" + indent + "[UCI: F  DEFAULT: 0.50  MIN: 0.00  MAX: 1.00]",
        "A text.\n" + indent + "[UCI: S  DEFAULT: x]",
        "A choice.\n" + indent + "[UCI: C  DEFAULT: q  VALUES: p,q]"}) {
    // The column is the same for all five, as none has a flag name or a letter. Its 15 characters
    // push the description to the next line.
    EXPECT_THAT(help, HasSubstr("       (uci parameter)\n" + indent + entry)) << entry;
  }
}

// Parentheses, quotes, commas and full stops pass unchanged. In "&lt;" the inserted '&' is not
// escaped again, and "\r\n" gives a single "<br/>".
TEST(EscapeMarkdown, Table) {
  const struct {
    std::string text;
    std::string escaped;
  } kCases[] = {
      {"plain text, (parens) and 'quotes'.", "plain text, (parens) and 'quotes'."},
      {"~#*_\\[]+-`|:", "\\~\\#\\*\\_\\\\\\[\\]\\+\\-\\`\\|\\:"},
      {"<stderr> & co", "&lt;stderr&gt; &amp; co"},
      {"line\r\nnext\n", "line<br/>next<br/>"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(EscapeMarkdown(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace tamrik
