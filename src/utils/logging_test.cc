/*
 * Tests the log sink through the LOGFILE and CERR macros, then the two formatting helpers
 * directly. The sink is shared by the whole process, so the fixture detaches it from its file
 * around each test, and the tests read back real files or captured standard error. A macro's
 * temporary message is committed at the end of its statement, so a file can be read right after
 * the logging line.
 */
#include "utils/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "utils/exception.h"

namespace tamrik {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::MatchesRegex;

// Blank lines are kept as entries, so the two that precede each banner count in the indices used
// below.
std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets fresh log files and leaves the sink buffering, as at start-up.
class LogSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty name closes the current file but does not clear the buffer, so lines not yet
    // replayed carry over.
    LogSink::Instance().SetLogFile("");
    dir_ = std::filesystem::temp_directory_path() /
           ("vardel_log_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A directory left by an earlier process with the same id would otherwise add old lines to the
    // appended logs.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    LogSink::Instance().SetLogFile("");
    std::filesystem::remove_all(dir_);
  }
  std::string File(const std::string& name) const { return (dir_ / name).string(); }

  std::filesystem::path dir_;
};

constexpr const char* kBanner = "============= Log started. =============";

TEST_F(LogSinkTest, ReplaysTheLast200BufferedLinesAfterTheBanner) {
  for (int i = 0; i < 250; ++i) LOGFILE << "line " << i;
  LogSink::Instance().SetLogFile(File("a.log"));
  const auto lines = ReadLines(File("a.log"));
  ASSERT_EQ(lines.size(), 203u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], kBanner);
  EXPECT_THAT(lines[3], EndsWith("] line 50"));
  EXPECT_THAT(lines[202], EndsWith("] line 249"));
}

TEST_F(LogSinkTest, DestinationChanges) {
  const std::string a = File("a.log");
  const std::string b = File("b.log");
  {
    std::ofstream existing(a);
    existing << "kept\n";
  }
  LogSink::Instance().SetLogFile(a);
  LOGFILE << "to a";
  LogSink::Instance().SetLogFile(a);  // Same name: no second banner, no reopening.
  LOGFILE << "still a";
  LogSink::Instance().SetLogFile(b);
  LOGFILE << "to b";
  LogSink::Instance().SetLogFile("");
  LOGFILE << "buffered";
  LogSink::Instance().SetLogFile(a);

  const auto in_a = ReadLines(a);
  // One existing line, then two blanks, a banner and two messages, then two blanks, a banner and
  // the replayed line: 1 + 5 + 4 = 10.
  ASSERT_EQ(in_a.size(), 10u);
  EXPECT_EQ(in_a[0], "kept");  // Appended to, never truncated.
  EXPECT_EQ(in_a[3], kBanner);
  EXPECT_THAT(in_a[4], EndsWith("] to a"));
  EXPECT_THAT(in_a[5], EndsWith("] still a"));
  EXPECT_EQ(in_a[8], kBanner);
  EXPECT_THAT(in_a[9], EndsWith("] buffered"));
  const auto in_b = ReadLines(b);
  // The line logged under the empty name must not appear here, since b was already closed.
  ASSERT_EQ(in_b.size(), 4u);
  EXPECT_THAT(in_b[3], EndsWith("] to b"));
}

TEST_F(LogSinkTest, StderrDestinationShowsBannerAndBuffer) {
  LOGFILE << "before";
  ::testing::internal::CaptureStderr();
  LogSink::Instance().SetLogFile(LogSink::kStderrName);
  LOGFILE << "after";
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, MatchesRegex("\n\n=+ Log started. =+\n.*\\] before\n.*\\] after\n"));
}

TEST_F(LogSinkTest, UnopenableFileIsReportedAndKeepsTheBuffer) {
  const std::string bad = File("missing-dir/x.log");
  const std::string good = File("good.log");
  LOGFILE << "kept for later";
  ::testing::internal::CaptureStderr();
  LogSink::Instance().SetLogFile(bad);
  LogSink::Instance().SetLogFile(bad);  // Reported once.
  LOGFILE << "while failed";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Cannot open log file: " + bad + "\n");
  LogSink::Instance().SetLogFile(good);
  const auto lines = ReadLines(good);
  // Counted from the end, because the replay may begin with lines buffered before this test.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_THAT(lines[lines.size() - 2], EndsWith("] kept for later"));
  EXPECT_THAT(lines.back(), EndsWith("] while failed"));
}

TEST_F(LogSinkTest, PrefixNamesTimeThreadAndSource) {
  const std::string file = File("p.log");
  LogSink::Instance().SetLogFile(file);
  // The LOGFILE statement must stay on the very next line, or the expected line number is wrong.
  const int line = __LINE__ + 1;
  LOGFILE << "hello";
  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 4u);
  // The expression has to match the whole line, so __FILE__ must be the path from the top of the
  // tree.
  EXPECT_THAT(lines[3], MatchesRegex("[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} [1-9][0-9]* "
                                     "src/utils/logging_test:" +
                                     std::to_string(line) + "\\] hello"));
}

TEST_F(LogSinkTest, StderrMessageShowsBareTextAndLogsPrefixedLine) {
  const std::string file = File("e.log");
  LogSink::Instance().SetLogFile(file);
  ::testing::internal::CaptureStderr();
  CERR << "abc";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "abc\n");
  EXPECT_THAT(ReadLines(file).back(), MatchesRegex(".* src/utils/logging_test:[0-9]+\\] abc"));
}

TEST_F(LogSinkTest, CreatingAnExceptionLogsIt) {
  const std::string file = File("x.log");
  LogSink::Instance().SetLogFile(file);
  // Construction alone must write the line; nothing is thrown here.
  const Exception e("never thrown");
  EXPECT_STREQ(e.what(), "never thrown");
  EXPECT_THAT(ReadLines(file).back(),
              MatchesRegex(".* src/utils/exception:[0-9]+\\] Exception: never thrown"));
}

TEST_F(LogSinkTest, LinesFromManyThreadsArriveWhole) {
  const std::string file = File("t.log");
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LOGFILE << "thread " << t << " line " << i;
    });
    // Switch destinations while the threads write.
    if (t == kThreads / 2) LogSink::Instance().SetLogFile(file);
  }
  for (auto& thread : threads) thread.join();
  // Closes the file before it is read; the threads have all been joined by now.
  LogSink::Instance().SetLogFile("");
  int count = 0;
  for (const auto& line : ReadLines(file)) {
    if (line.empty() || line == kBanner) continue;
    EXPECT_THAT(line, MatchesRegex(".*\\] thread [0-9] line [0-9]+"));
    ++count;
  }
  // The exact number depends on timing: lines logged before the switch survive only if they are
  // among the last 200 buffered. The threads started after it write straight to the file, so the
  // count cannot be zero.
  EXPECT_GT(count, 0);
  EXPECT_LE(count, kThreads * kLines);
}

TEST(FormatLogTimestamp, MicrosecondsHaveSixDigits) {
  using namespace std::chrono;
  // Seven microseconds must be padded to .000007. The date and hour are matched only by shape, as
  // they depend on the local time zone.
  const auto t = system_clock::time_point(seconds(1'700'000'000)) + microseconds(7);
  const std::string text = FormatLogTimestamp(t);
  EXPECT_THAT(text, MatchesRegex("[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.000007"));
  // 7 + 41193 = 41200 microseconds, which needs one leading zero and keeps its trailing ones.
  EXPECT_THAT(FormatLogTimestamp(t + microseconds(41193)), EndsWith(".041200"));
}

TEST(LogSourceName, DropsOnlyTheExtension) {
  EXPECT_EQ(LogSourceName("src/utils/configfile.cc"), "src/utils/configfile");
  EXPECT_EQ(LogSourceName("src/mcts/search.h"), "src/mcts/search");
  // The only dot here is in a directory name, so nothing is cut.
  EXPECT_EQ(LogSourceName("src/v1.2/main"), "src/v1.2/main");
}

}  // namespace
}  // namespace tamrik
