/*
 * Drives the backend benchmark through its own option parser, so defaults, flag parsing and the
 * run are tested together. Some tests use a counting backend registered here, which computes
 * nothing and records what it is given; others use the "random" backend to examine printed lines
 * and error messages. The benchmark opens the network itself, so a test cannot reach the
 * computations, and the counting backend reports through one record shared by the process. A test
 * that uses it must fill in the expected planes before the run and read the record afterwards.
 */
#include "benchmark/backend_benchmark.h"

// GCC 12 reports std::regex's own internals as maybe uninitialized under the address sanitizer.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "chess/board.h"
#include "chess/position.h"
#include "neural/encoder.h"
#include "neural/factory.h"
#include "neural/network.h"
#include "utils/exception.h"
#include "utils/optionsparser.h"

namespace tamrik {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// What the counting backend saw: the size of every batch it evaluated, and whether every input
// equalled the expected planes.
struct Seen {
  BitPlanes expected;
  std::vector<size_t> batch_sizes;
  bool inputs_as_expected = true;
};

// Built on first use and kept until the process ends, so results of one case stay visible to the
// next unless the record is overwritten. It has no lock: the benchmark calls the backend from the
// test's own thread.
Seen& SeenByBackend() {
  static Seen seen;
  return seen;
}

// Sizes are compared first, which keeps the loop from reading past the end of `b`. Masks and
// values must be equal exactly, with no tolerance, since both sides come from the same encoder.
bool SamePlanes(const BitPlanes& a, const BitPlanes& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].mask != b[i].mask || a[i].value != b[i].value) return false;
  }
  return true;
}

class CountingComputation : public NetworkComputation {
 public:
  void PushInput(BitPlanes&& input) override {
    // One mismatch keeps the flag false for the rest of the run, because later matching inputs
    // cannot set it again.
    SeenByBackend().inputs_as_expected &= SamePlanes(input, SeenByBackend().expected);
    ++inputs_;
  }
  // The size is recorded at evaluation, so a computation that is filled but never evaluated leaves
  // no entry.
  void Evaluate() override { SeenByBackend().batch_sizes.push_back(inputs_); }
  int32_t InputCount() const override { return inputs_; }
  float Q(int32_t) const override { return 0.0f; }
  float D(int32_t) const override { return 0.0f; }
  float P(int32_t, int32_t) const override { return 0.0f; }
  float M(int32_t) const override { return 0.0f; }

 private:
  int32_t inputs_ = 0;
};

class CountingNetwork : public Network {
 public:
  explicit CountingNetwork(int input_format) : io_format_{input_format, 0} {}
  const NetworkIoFormat& IoFormat() const override { return io_format_; }
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<CountingComputation>();
  }

 private:
  const NetworkIoFormat io_format_;
};

// Registration happens in the constructor of this static object, before any test runs. The
// "format" backend option picks the encoding that the network asks for, and 1 applies when it is
// absent, which is why the cases without it expect format 1.
const BackendRegistration kCounting(
    "test-counting",
    [](const std::optional<pbtamrik::Net>&, const OptionsDict& options) {
      return std::unique_ptr<Network>(
          std::make_unique<CountingNetwork>(options.ReadOr<int>("format", 1)));
    },
    -5001);

struct RunResult {
  bool ok;
  std::string out;
  std::string err;
};

// Flags are applied over the registered defaults. Normal and error output go to separate strings,
// so a test can tell which stream a message reached.
RunResult RunWithFlags(const std::vector<std::string>& flags) {
  OptionsParser parser;
  RegisterBackendBenchmarkOptions(parser);
  EXPECT_TRUE(parser.ApplyFlags(flags));
  std::ostringstream out, err;
  const bool ok = RunBackendBenchmark(parser.ValuesFor(""), out, err);
  return {ok, out.str(), err.str()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line end and yields nothing after the last one, so text ending in a newline
  // gives no extra empty line.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

BitPlanes PlanesOf(const std::string& fen, int input_format) {
  Board board;
  int rule50 = 0, move_number = 0;
  board.ParseFen(fen, &rule50, &move_number);
  // The last argument is the number of half-moves since the game began: black to move at move 20
  // gives 2 * 19 + 1 = 39.
  const Position position =
      Position::FromBoard(board, rule50, 2 * (move_number - 1) + (board.black_to_move ? 1 : 0));
  // The benchmark sets its position without moves, so the expected history is this one position.
  // The synthesis mode must be the one the benchmark uses, or the planes would differ.
  return EncodeHistory(input_format, std::span<const Position>(&position, 1),
                       HistorySynthesis::kAlways);
}

// The fields after `flags` repeat what the flags, or the defaults where a flag is left out, should
// lead to. Change both together.
struct BatchCase {
  std::vector<std::string> flags;
  std::string fen;
  int format;
  int max_batch_size;
  int batches;
};

// Runs the case on the counting backend: one untimed and `batches` timed computations of every
// size from 1 to the maximum, in that order, each input the encoding of the FEN position.
void ExpectBatches(const BatchCase& c) {
  SCOPED_TRACE(c.fen + " max " + std::to_string(c.max_batch_size));
  // Replacing the whole record drops the sizes left by an earlier case and sets the planes that
  // PushInput compares with.
  SeenByBackend() = {PlanesOf(c.fen, c.format), {}, true};
  std::vector<std::string> flags = c.flags;
  flags.push_back("--backend=test-counting");
  const RunResult run = RunWithFlags(flags);
  // A failed assertion leaves only this helper, so a caller's loop still goes on to its next case.
  ASSERT_TRUE(run.ok) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Lines(run.out).size(), static_cast<size_t>(c.max_batch_size));

  std::vector<size_t> expected_sizes;
  // With a maximum of 4 and 3 batches this gives four 1s, four 2s, four 3s and four 4s: 16
  // computations.
  for (int b = 1; b <= c.max_batch_size; ++b) {
    // One untimed batch first, for the backend's start-up.
    expected_sizes.insert(expected_sizes.end(), c.batches + 1, b);
  }
  EXPECT_THAT(SeenByBackend().batch_sizes, ElementsAreArray(expected_sizes));
  EXPECT_TRUE(SeenByBackend().inputs_as_expected);
}

TEST(BackendBenchmark, EvaluatesBatchesOfEverySizeFromTheEncodedPosition) {
  // The second case has black to move and a nonzero fifty-move count. The third also passes
  // "--threads=128", which must leave the number of computations unchanged.
  const BatchCase cases[] = {
      {{"--max-batch-size=1", "--batches=1"}, kInitialFen, 1, 1, 1},
      {{"--max-batch-size=4", "--batches=3", "--backend-opts=format=3",
        "--fen=r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 3 20"},
       "r3k2r/8/8/8/8/8/8/R3K2R b KQkq - 3 20",
       3,
       4,
       3},
      {{"--max-batch-size=2", "--batches=2", "--backend-opts=format=2", "--threads=128",
        "--fen=8/8/8/3k4/8/3K4/8/8 w - - 0 1"},
       "8/8/8/3k4/8/3K4/8/8 w - - 0 1",
       2,
       2,
       2},
  };
  for (const BatchCase& c : cases) ExpectBatches(c);
}

// Only the backend is chosen by flag, so the registered defaults decide the rest: 256 sizes with
// 101 computations each, 25856 in all.
TEST(BackendBenchmarkSlow, DefaultsRunAHundredBatchesOfEverySizeTo256) {
  ExpectBatches({{}, kInitialFen, 1, 256, 100});
}

TEST(BackendBenchmark, PrintsOneLinePerBatchSizeInTheStreamsGeneralFormat) {
  const RunResult run = RunWithFlags({"--backend=random", "--max-batch-size=5", "--batches=7"});
  ASSERT_TRUE(run.ok) << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  ASSERT_EQ(lines.size(), 5u);
  // The time group excludes "m" so that it ends before "ms". The throughput group takes all but
  // spaces, which lets through exponent forms such as 1.5e+06.
  const std::regex line(
      "Benchmark batch size ([0-9]+) with inference average time ([^m ]+)ms - throughput "
      "([^ ]+) nps\\.");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, line)) << lines[i];
    EXPECT_EQ(match[1], std::to_string(i + 1));
    // Each number is exactly what the default format (six significant digits) makes of it.
    for (const int group : {2, 3}) {
      const double value = std::stod(match[group]);
      std::ostringstream reprinted;
      reprinted << value;
      EXPECT_EQ(reprinted.str(), match[group]);
      EXPECT_GT(value, 0.0);
    }
    // Throughput and average time describe the same measurement: b / (ms / 1000).
    const double ms = std::stod(match[2]);
    const double nps = std::stod(match[3]);
    // Rounding to six digits moves each number by at most 5 parts in a million, about 1e-5 for
    // both together, so 2e-5 leaves room. For example, a batch of 4 in 2 ms must show 2000 nps.
    EXPECT_NEAR(nps, (i + 1) / (ms / 1000), nps * 2e-5);
  }
}

TEST(BackendBenchmark, FailuresGoToTheErrorStreamAndNothingIsPrinted) {
  const std::string junk = ::testing::TempDir() + "backend_benchmark_junk.pb";
  {
    // The enclosing block closes the stream, so the bytes are in the file before the benchmark
    // opens it.
    std::ofstream file(junk, std::ios::binary);
    file << "not a weights file at all";
  }
  // Messages are matched as substrings. The first includes the newline, which also checks that the
  // message ends its line.
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  } cases[] = {
      {{"--weights=" + junk, "--backend=random"}, "The file seems to be unparseable.\n"},
      {{"--backend=random", "--fen=rnbqkbnr/pppppppp/8/8 w KQkq - 0 1"}, "Bad fen string"},
      {{"--weights=/nonexistent/weights.pb.gz", "--backend=random"}, "/nonexistent/weights.pb.gz"},
      {{"--backend=random", "--backend-opts=no_such_option=1"}, "no_such_option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags.front());
    const RunResult run = RunWithFlags(c.flags);
    EXPECT_FALSE(run.ok);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(c.message));
  }
}

// Values just outside the limits must make ApplyFlags throw, before any network is opened.
TEST(BackendBenchmark, FlagsOutsideTheirRangesAreRefused) {
  struct Case {
    std::string flag;
    std::string message;
  } cases[] = {
      {"--threads=0", "Flag '--threads' must be between 1 and 128."},
      {"--threads=129", "Flag '--threads' must be between 1 and 128."},
      {"--batches=0", "Flag '--batches' must be between 1 and 999999999."},
      {"--max-batch-size=0", "Flag '--max-batch-size' must be between 1 and 1024."},
      {"--max-batch-size=1025", "Flag '--max-batch-size' must be between 1 and 1024."},
  };
  for (const Case& c : cases) {
    OptionsParser parser;
    RegisterBackendBenchmarkOptions(parser);
    try {
      parser.ApplyFlags({c.flag});
      // Reached only if nothing was thrown. It records the failure without leaving the test, so
      // the remaining flags are still tried.
      ADD_FAILURE() << c.flag << " was accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace tamrik
