/*
 * Checks how the lines of a configuration file become arguments, how these combine with the
 * command line in OptionsParser, and then the command line store itself. Stored fixtures supply
 * most file contents, temporary directories the special files. The command line, the list of read
 * arguments and the log sink are process-wide, so tests that change the command line put an empty
 * one back, and a list read in one step is still there in the next. Messages are compared through
 * captured standard error, which makes their exact wording part of what is checked.
 */
#include "utils/configfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "utils/commandline.h"
#include "utils/logging.h"
#include "utils/optionsparser.h"

namespace tamrik {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kFixtures = VARDEL_SOURCE_DIR "/src/utils/testdata/configfile";

// Replaces the process-wide command line with the program's own path and `args`.
void SetCommandLine(std::vector<const char*> args) {
  // Initialize stores the arguments after argv[0], so a program name has to stand in front;
  // without it the first real argument would be lost.
  args.insert(args.begin(), "vardel_tests");
  CommandLineArgs::Initialize(static_cast<int>(args.size()), args.data());
}

// A fixture's path relative to the program directory, as --config takes it.
std::string FromProgramDirectory(const std::string& name) {
  // Load puts the program directory in front of whatever name it gets, so an absolute fixture path
  // would not be found; the relative one leads from there to the sources.
  return fs::relative(kFixtures + "/" + name, CommandLineArgs::ProgramDirectory()).string();
}

class ConfigFileTest : public ::testing::Test {
 protected:
  // GoogleTest runs this after a failed assertion too, so a "--config" set by one test does not
  // reach the next.
  void TearDown() override { SetCommandLine({}); }

  // Runs `f`; returns its result and what it wrote to standard error.
  template <typename F>
  static std::pair<bool, std::string> WithStderr(F&& f) {
    ::testing::internal::CaptureStderr();
    // GoogleTest allows one capture of standard error at a time, so `f` must not call WithStderr
    // itself.
    const bool result = f();
    return {result, ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(ConfigFileTest, FileNameFromArgs) {
  using Args = std::vector<std::string>;
  // The long form needs its "=": "--config" and "--configx=a" leave the default name with `named`
  // false, while "--config=" does name a file, the empty string. A "-c" in last place has no name
  // to take and changes nothing.
  const struct {
    Args args;
    std::string name;
    bool named;
  } kCases[] = {
      {{}, "vardel.config", false},
      {{"--threads=2", "uci"}, "vardel.config", false},
      {{"--config=other.cfg"}, "other.cfg", true},
      {{"--config="}, "", true},
      {{"--config=a=b"}, "a=b", true},
      {{"--config"}, "vardel.config", false},
      {{"--configx=a"}, "vardel.config", false},
      {{"-config=a"}, "vardel.config", false},
      {{"-c", "x.cfg"}, "x.cfg", true},
      {{"-c"}, "vardel.config", false},
      {{"--config=a", "-c", "b"}, "b", true},
      {{"-c", "b", "--config=a"}, "a", true},
      // The argument after -c is the name, whatever it looks like.
      {{"-c", "--config=a"}, "--config=a", true},
  };
  // EXPECT_EQ goes on after a mismatch, so the arguments are printed to tell which row failed.
  for (const auto& c : kCases) {
    const ConfigFileReader::FileName file = ConfigFileReader::FileNameFromArgs(c.args);
    EXPECT_EQ(file.name, c.name) << testing::PrintToString(c.args);
    EXPECT_EQ(file.named, c.named) << testing::PrintToString(c.args);
  }
}

TEST_F(ConfigFileTest, ReadFileTurnsLinesIntoArguments) {
  const std::string path = kFixtures + "/good.config";
  const auto [result, stderr_text] =
      WithStderr([&] { return ConfigFileReader::ReadFile(path, false); });
  EXPECT_TRUE(result);
  // Success writes to standard error as well, and the message does not depend on `named`.
  EXPECT_EQ(stderr_text, "Found configuration file: " + path + "\n");
  // A line is one argument, whatever blanks it holds: the path keeps its blank, and "--threads 4"
  // is neither split nor turned into "--threads=4".
  EXPECT_THAT(ConfigFileReader::Arguments(),
              ElementsAre("--threads=4", "--weights=/path/with spaces/net.pb", "--ponder",
                          "--threads 4", "--logfile=x.log", "--no-verbose"));

  // A file without a single accepted line is a success even when named, and the six arguments of
  // the read before are gone.
  EXPECT_TRUE(ConfigFileReader::ReadFile(kFixtures + "/empty.config", true));
  EXPECT_THAT(ConfigFileReader::Arguments(), IsEmpty());
}

TEST_F(ConfigFileTest, ByteOrderMarkAtTheStartIsNoText) {
  const std::string path = kFixtures + "/byte_order_mark.config";
  const auto [result, stderr_text] =
      WithStderr([&] { return ConfigFileReader::ReadFile(path, true); });
  EXPECT_TRUE(result);
  EXPECT_EQ(stderr_text, "Found configuration file: " + path + "\n");
  EXPECT_THAT(ConfigFileReader::Arguments(), ElementsAre("--threads=3", "--ponder"));

  // The first line takes effect as an option, as it would without the mark.
  const OptionDescriptor threads{"threads", "Threads", "Threads."};
  const OptionDescriptor ponder{"ponder", "Ponder", "Ponder."};
  OptionsParser parser;
  // The defaults differ from the file's 3 and true, so the reads at the end pass only if the
  // file's arguments were applied.
  parser.AddOption<IntOption>(threads, 1, 128) = 1;
  parser.AddOption<BoolOption>(ponder) = false;
  // With no command line arguments, the list that ReadFile left behind is the only source of
  // values for the parser.
  SetCommandLine({});
  EXPECT_TRUE(WithStderr([&] { return parser.ApplyAllFlags(); }).first);
  EXPECT_EQ(parser.ValuesFor("").Read<int>(threads), 3);
  EXPECT_TRUE(parser.ValuesFor("").Read<bool>(ponder));
}

TEST_F(ConfigFileTest, ReadFileStopsAtASingleMinusLine) {
  const std::string path = kFixtures + "/stops.config";
  const auto [result, stderr_text] =
      WithStderr([&] { return ConfigFileReader::ReadFile(path, false); });
  // A `named` of false excuses only a file that cannot be opened; a bad line in a file that was
  // opened fails either way.
  EXPECT_FALSE(result);
  EXPECT_EQ(stderr_text, "Found configuration file: " + path +
                             "\nOnly '--' arguments are supported in the configuration file " +
                             path + ": '-t 4'.\n");
  // The line accepted before the stop is kept, so a caller has to go by the result and not by
  // whether the list is empty.
  EXPECT_THAT(ConfigFileReader::Arguments(), ElementsAre("--threads=4"));
}

TEST_F(ConfigFileTest, MissingFileIsAnErrorOnlyWhenNamed) {
  const std::string missing = kFixtures + "/missing.config";
  const auto named = WithStderr([&] { return ConfigFileReader::ReadFile(missing, true); });
  EXPECT_FALSE(named.first);
  EXPECT_EQ(named.second, "Could not open configuration file: " + missing + "\n");
  // The path is the same as above and only the flag differs: a start without the default file
  // passes without a word.
  const auto by_default = WithStderr([&] { return ConfigFileReader::ReadFile(missing, false); });
  EXPECT_TRUE(by_default.first);
  EXPECT_EQ(by_default.second, "");
  // A directory is no readable file either.
  const auto directory = WithStderr([&] { return ConfigFileReader::ReadFile(kFixtures, true); });
  EXPECT_FALSE(directory.first);
  EXPECT_EQ(directory.second, "Could not open configuration file: " + kFixtures + "\n");
}

// What is at the path and is no readable file: an error when named, said and skipped when it
// is only the default. A FIFO must not block the start for ever.
TEST_F(ConfigFileTest, UnreadableFilesAreReported) {
  char pattern[] = "/tmp/vardel-config-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string fifo = dir + "/fifo.config";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::alarm(60);
  // Both paths exist, so the default case gives its reason instead of staying silent as for an
  // absent file. If opening the FIFO waited for a writer, the alarm's signal would end the process
  // after 60 seconds.
  for (const std::string& path : {fifo, dir}) {
    const auto named = WithStderr([&] { return ConfigFileReader::ReadFile(path, true); });
    EXPECT_EQ(named, std::make_pair(false, "Could not open configuration file: " + path + "\n"));
    const auto by_default = WithStderr([&] { return ConfigFileReader::ReadFile(path, false); });
    EXPECT_EQ(by_default, std::make_pair(true, "Ignoring the configuration file " + path +
                                                   ": not a regular file\n"));
  }
  ::alarm(0);

  // A NUL byte is no part of any flag; the lines before it stay read, as for other stops.
  const std::string nul = dir + "/nul.config";
  // The explicit length is needed because a string built from the bare literal would end at the
  // NUL. The temporary stream closes at the end of the statement, so the text is on disk before
  // ReadFile opens the file.
  std::ofstream(nul, std::ios::binary) << std::string("threads=2\nponder\0\n", 19);
  const auto stopped = WithStderr([&] { return ConfigFileReader::ReadFile(nul, false); });
  EXPECT_EQ(stopped,
            std::make_pair(false, "Found configuration file: " + nul + "\nLine 2 of " +
                                      "configuration file " + nul + " holds a NUL byte.\n"));
  // The file says "threads=2"; the two minus signs were added in reading.
  EXPECT_THAT(ConfigFileReader::Arguments(), ElementsAre("--threads=2"));
  fs::remove_all(dir);
}

TEST_F(ConfigFileTest, LoadReadsBesideTheProgram) {
  const std::string good = FromProgramDirectory("good.config");
  // Two names are given and the last one wins, so "x" is never looked for.
  SetCommandLine({"--config=x", "-c", good.c_str()});
  const auto loaded = WithStderr([] { return ConfigFileReader::Load(); });
  EXPECT_TRUE(loaded.first);
  EXPECT_EQ(loaded.second,
            "Found configuration file: " + CommandLineArgs::ProgramDirectory() + "/" + good + "\n");
  // These are the six arguments that ReadFileTurnsLinesIntoArguments lists one by one.
  EXPECT_EQ(ConfigFileReader::Arguments().size(), 6u);

  // An empty name reads nothing and clears what an earlier load read.
  SetCommandLine({"--config="});
  // Load returns before it opens a file, so there is no message; its own clearing has emptied the
  // list.
  EXPECT_EQ(WithStderr([] { return ConfigFileReader::Load(); }),
            std::make_pair(true, std::string()));
  EXPECT_THAT(ConfigFileReader::Arguments(), IsEmpty());

  // The default name, absent beside the test program, is no error.
  SetCommandLine({});
  // A vardel.config placed in the test program's directory would break this expectation, as
  // finding it is reported.
  EXPECT_EQ(WithStderr([] { return ConfigFileReader::Load(); }),
            std::make_pair(true, std::string()));

  // Even an absolute name is taken below the program directory.
  SetCommandLine({"--config=/no/such.cfg"});
  const auto absolute = WithStderr([] { return ConfigFileReader::Load(); });
  EXPECT_FALSE(absolute.first);
  // The double slash is the separator that Load adds, followed by the one that the name begins
  // with.
  EXPECT_EQ(absolute.second, "Could not open configuration file: " +
                                 CommandLineArgs::ProgramDirectory() + "//no/such.cfg\n");
}

TEST_F(ConfigFileTest, CommandLineWinsOverTheFile) {
  const OptionDescriptor threads{"threads", "Threads", "Threads.", 't'};
  const OptionDescriptor weights{"weights", "WeightsFile", "Weights."};
  const OptionDescriptor ponder{"ponder", "Ponder", "Ponder."};
  const OptionDescriptor logfile{"logfile", "LogFile", "Log."};
  const OptionDescriptor verbose{"verbose", "", "Verbose."};
  OptionsParser parser;
  parser.AddOption<StringOption>(ConfigFileReader::kConfigFileOption) = "vardel.config";
  parser.AddOption<IntOption>(threads, 1, 128) = 2;
  parser.AddOption<StringOption>(weights) = "";
  parser.AddOption<BoolOption>(ponder) = false;
  parser.AddOption<StringOption>(logfile) = "";
  parser.AddOption<BoolOption>(verbose) = true;

  // The read fails at "-t 4" but leaves "--threads=4" in the list. The parser applies that first,
  // and the 6 from the command line then replaces it.
  EXPECT_FALSE(WithStderr([] {
                 return ConfigFileReader::ReadFile(kFixtures + "/stops.config", false);
               }).first);
  SetCommandLine({"--threads=6"});
  EXPECT_TRUE(parser.ApplyAllFlags());
  EXPECT_EQ(parser.ValuesFor("").Read<int>(threads), 6);

  // The file's "--threads 4" is one argument, an unknown flag: the command line is not applied.
  WithStderr([] { return ConfigFileReader::ReadFile(kFixtures + "/good.config", false); });
  SetCommandLine({"--threads=7", "-c", "good.config"});
  const auto applied = WithStderr([&] { return parser.ApplyAllFlags(); });
  EXPECT_FALSE(applied.first);
  EXPECT_TRUE(parser.FlagsRejected());
  EXPECT_THAT(applied.second, ::testing::StartsWith("Unknown command line flag: --threads 4.\n"));
  // The 4 comes from the file's first line, applied before the unknown flag stopped the parser;
  // the 7 from the command line was never reached. The weights and ponder lines also stand before
  // that flag, so their values hold too.
  EXPECT_EQ(parser.ValuesFor("").Read<int>(threads), 4);
  EXPECT_EQ(parser.ValuesFor("").Read<std::string>(weights), "/path/with spaces/net.pb");
  EXPECT_TRUE(parser.ValuesFor("").Read<bool>(ponder));
}

TEST(CommandLineArgs, ProgramPathArgumentsAndModeWord) {
  SetCommandLine({"uci", "--threads=2", "uci"});
  // On Linux this link leads to the running executable, so the path is the real one and not the
  // "vardel_tests" passed as argv[0].
  EXPECT_EQ(CommandLineArgs::ProgramPath(), fs::canonical("/proc/self/exe").string());
  EXPECT_THAT(CommandLineArgs::Arguments(), ElementsAre("uci", "--threads=2", "uci"));
  EXPECT_FALSE(CommandLineArgs::TakeModeWord("selfplay"));
  // The comparison respects case, and a word that does not match leaves the arguments as they
  // were.
  EXPECT_FALSE(CommandLineArgs::TakeModeWord("UCI"));
  // Taking the word removes it, which puts "--threads=2" in front of the second "uci".
  EXPECT_TRUE(CommandLineArgs::TakeModeWord("uci"));
  // Only from the front.
  EXPECT_FALSE(CommandLineArgs::TakeModeWord("uci"));
  EXPECT_THAT(CommandLineArgs::Arguments(), ElementsAre("--threads=2", "uci"));
  SetCommandLine({});
  // With no arguments at all there is no first one to compare, and the answer is simply false.
  EXPECT_FALSE(CommandLineArgs::TakeModeWord("uci"));
}

TEST(CommandLineArgs, LogsTheCommandLine) {
  char pattern[] = "/tmp/vardel-log-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string log = std::string(pattern) + "/log.txt";
  // The log file must be set before the command line, because Initialize writes its line during
  // the call.
  LogSink::Instance().SetLogFile(log);
  SetCommandLine({"uci", "--weights=a b"});
  LogSink::Instance().SetLogFile("");
  std::ifstream file(log);
  std::string line;
  std::string found;
  while (std::getline(file, line)) {
    // Other lines may be in the log, so the wanted one is picked by its text; the last match
    // counts.
    if (line.find("] Command line: ") != std::string::npos) found = line;
  }
  EXPECT_THAT(found, ::testing::HasSubstr(" src/utils/commandline:"));
  // The arguments are joined by single blanks without quotes, so "--weights=a b" looks like two
  // arguments in the log.
  EXPECT_THAT(found, ::testing::EndsWith("] Command line: " + CommandLineArgs::ProgramPath() +
                                         " uci --weights=a b"));
  fs::remove_all(pattern);
  SetCommandLine({});
}

TEST(CommandLineArgs, DirectoryOf) {
  // Whichever separator comes last counts: "a/b\c" is cut at the backslash and "a\b/c" at the
  // slash. For "/x" the part before the slash is empty, which differs from the "." of a bare name:
  // adding "/" and a file name to it still gives a path at the root.
  const struct {
    std::string path;
    std::string directory;
  } kCases[] = {
      {"/opt/vardel/vardel", "/opt/vardel"},
      {"C:\\engines\\prog.exe", "C:\\engines"},
      {"a/b\\c", "a/b"},
      {"a\\b/c", "a\\b"},
      {"prog", "."},
      {"", "."},
      {"/x", ""},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(CommandLineArgs::DirectoryOf(c.path), c.directory) << c.path;
}

}  // namespace
}  // namespace tamrik
