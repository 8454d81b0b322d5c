// The meta-backends, driven through a recording fake backend registered as "test-recording".
#include "neural/meta_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "chess/board_testing.h"
#include "neural/factory.h"
#include "testlib/weights_writer.h"
#include "utils/exception.h"
#include "utils/logging.h"

namespace tamrik {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using ::testing::UnorderedElementsAreArray;

// One evaluation of the fake: which child ran it, the tags of its samples, on which thread.
struct Evaluation {
  int child;
  // In the order the samples were pushed, so the size of this vector is the batch size the child
  // saw.
  std::vector<int> tags;
  std::thread::id thread;
  const std::atomic<bool>* cancel = nullptr;  // the flag the computation was given
};

// What the fake backend saw, and a gate that holds its gated evaluations.
class Recorder {
 public:
  // One recorder serves the whole process, because the fake networks are made by the registry and
  // have no path back to the test that opened them.
  static Recorder& Instance() {
    static Recorder recorder;
    return recorder;
  }
  // Call this while no evaluation stands at the gate: with waiting_ back at 0, the later decrement
  // in PassGate would take it to -1. It opens the gate without a notification, so it does not
  // release threads that already wait.
  void Reset() {
    std::lock_guard lock(mutex_);
    evaluations_.clear();
    gate_open_ = true;
    waiting_ = 0;
  }
  void Record(Evaluation evaluation) {
    std::lock_guard lock(mutex_);
    evaluations_.push_back(std::move(evaluation));
  }
  // Returns a copy made under the lock, so a test can walk the list while workers go on recording.
  std::vector<Evaluation> evaluations() {
    std::lock_guard lock(mutex_);
    return evaluations_;
  }
  // Needs no notification, since closing the gate cannot satisfy either of the two waits.
  // Evaluations that have already passed are not called back.
  void CloseGate() {
    std::lock_guard lock(mutex_);
    gate_open_ = false;
  }
  void OpenGate() {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
    signal_.notify_all();
  }
  // Counts the caller in before it waits, which is what lets AwaitWaiters see it. One condition
  // variable serves both directions, gate opened and waiter arrived, so notify_all is needed:
  // notify_one could wake a thread whose condition still fails. With the gate open the wait
  // returns at once.
  void PassGate() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    signal_.notify_all();
    signal_.wait(lock, [&] { return gate_open_; });
    --waiting_;
  }
  // Returns once `count` threads stand inside PassGate. With the gate closed they stay there, so a
  // test then knows that the worker is busy and that whatever it submits next has to queue.
  void AwaitWaiters(int count) {
    std::unique_lock lock(mutex_);
    signal_.wait(lock, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  std::vector<Evaluation> evaluations_;  // guarded by mutex_
  bool gate_open_ = true;                // guarded by mutex_
  int waiting_ = 0;                      // guarded by mutex_
};

// Sample tags travel in plane 0's mask. Q and P are derived from the tag, so a result read
// from the wrong sample shows; "q" and "p" offset them, for the check backend.
class RecordingComputation : public NetworkComputation {
 public:
  RecordingComputation(int child, float q, float p) : child_(child), q_(q), p_(p) {}
  // Keeps just the tag from plane 0 and drops the other planes; Fill is the counterpart that
  // writes it.
  void PushInput(BitPlanes&& input) override { tags_.push_back(static_cast<int>(input[0].mask)); }
  // Passes the gate before it records, so an evaluation held at the gate is not yet in the list,
  // and the list shows the order in which evaluations got through.
  void Evaluate() override {
    Recorder::Instance().PassGate();
    Recorder::Instance().Record({child_, tags_, std::this_thread::get_id(), cancel_});
  }
  void SetCancelFlag(const std::atomic<bool>* cancel) override { cancel_ = cancel; }
  int32_t InputCount() const override { return static_cast<int32_t>(tags_.size()); }
  float Q(int32_t sample) const override { return q_ + tags_[sample] * 1e-3f; }
  // Carries the child as well as the sample: child 2 with tag 100 gives 0.02 + 0.001 = 0.021.
  float D(int32_t sample) const override { return child_ * 0.01f + tags_[sample] * 1e-5f; }
  // Slot 17 stands out by 1, so a mixed-up slot shows as well as a mixed-up sample. With p 0.5 and
  // tag 9, 9 % 7 = 2 gives 0.75 in the other slots and 1.75 in slot 17.
  float P(int32_t sample, int32_t slot) const override {
    return p_ + (tags_[sample] % 7) * 0.125f + (slot == 17 ? 1.0f : 0.0f);
  }
  float M(int32_t sample) const override { return static_cast<float>(tags_[sample]); }

 private:
  const int child_;
  const float q_, p_;
  std::vector<int> tags_;
  const std::atomic<bool>* cancel_ = nullptr;
};

class RecordingNetwork : public Network {
 public:
  // The child's option group sets its identity, its result offsets and the format it reports. The
  // defaults, input format 1 with q 0 and p 0.5, are the ones ExpectResultsOf counts on.
  explicit RecordingNetwork(const OptionsDict& options)
      : child_(options.ReadOr<int>("id", 0)),
        q_(options.ReadOr<float>("q", 0.0f)),
        p_(options.ReadOr<float>("p", 0.5f)),
        io_format_{options.ReadOr<int>("input_mode", 1), options.ReadOr<int>("moves_left", 0)} {}
  const NetworkIoFormat& IoFormat() const override { return io_format_; }
  std::unique_ptr<NetworkComputation> CreateComputation() override {
    return std::make_unique<RecordingComputation>(child_, q_, p_);
  }

 private:
  const int child_;
  const float q_, p_;
  const NetworkIoFormat io_format_;
};

// As a namespace-scope object it is constructed before main runs the tests, so they can name this
// backend in their options. The factory ignores the weights argument, which frees most tests from
// needing a network file.
const BackendRegistration kRecording(
    "test-recording",
    [](const std::optional<pbtamrik::Net>&, const OptionsDict& options) {
      return std::unique_ptr<Network>(std::make_unique<RecordingNetwork>(options));
    },
    -5000);

class MetaBackendTest : public ::testing::Test {
 protected:
  // The recorder outlives a single test, so evaluations and gate state left by an earlier one are
  // cleared before this one starts.
  MetaBackendTest() {
    Recorder::Instance().Reset();
    BackendRegistry::DeclareOptions(parser_);
    values().Store<std::string>(BackendRegistry::kWeightsOption, "");
  }
  // Unlike Reset, this notifies, so a thread still held at the gate is let go when the test ends.
  ~MetaBackendTest() override { Recorder::Instance().OpenGate(); }

  OptionsDict& values() { return parser_.MutableValuesFor(""); }
  // Writes both settings into the parser's values and opens the network from them. A second call
  // replaces the settings of the first, and construction errors reach the caller as exceptions.
  std::unique_ptr<Network> Open(const std::string& backend, const std::string& options) {
    values().Store<std::string>(BackendRegistry::kBackendOption, backend);
    values().Store<std::string>(BackendRegistry::kBackendOptionsOption, options);
    return OpenNetwork(values());
  }

  OptionsParser parser_;
};

// A computation with samples tagged first, first + 1, ...
std::unique_ptr<NetworkComputation> Fill(Network& network, int first, int count) {
  auto computation = network.CreateComputation();
  for (int i = 0; i < count; ++i) {
    BitPlanes planes = MakeEmptyPlanes();
    planes[0].mask = static_cast<SquareSet>(first + i);
    computation->PushInput(std::move(planes));
  }
  return computation;
}

// Every sample reads the results of its own tag.
void ExpectResultsOf(const NetworkComputation& computation, int first) {
  for (int i = 0; i < computation.InputCount(); ++i) {
    const int tag = first + i;
    // Exact comparison works because the fake computes the same float expression with q at 0.
    // ASSERT leaves this helper at the first mismatch but not the test that called it.
    ASSERT_EQ(computation.Q(i), tag * 1e-3f) << tag;
    ASSERT_EQ(computation.M(i), static_cast<float>(tag)) << tag;
    // 1.5 is the default p of 0.5 plus the 1.0 of slot 17. The terms are multiples of 0.125, which
    // floats hold exactly, so the order of the additions does not matter.
    ASSERT_EQ(computation.P(i, 17), 1.5f + (tag % 7) * 0.125f) << tag;
  }
}

std::vector<size_t> BatchSizes(const std::vector<Evaluation>& evaluations) {
  std::vector<size_t> sizes;
  for (const Evaluation& e : evaluations) sizes.push_back(e.tags.size());
  return sizes;
}

TEST(MetaBackend, ChildrenAndInputFormats) {
  OptionsDict options;
  // The groups are written b before a, so finding "a" first below shows that the order is by name
  // and not by position.
  options.MergeFromText("b(x=1),a(y=2)");
  const auto children = ChildrenOf(options);
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0].first, "a");
  // Comparing addresses proves that the child's options are the nested dictionary itself and not a
  // copy.
  EXPECT_EQ(children[0].second, &options.FindSubdictionary("a"));
  const OptionsDict plain;
  const auto one = ChildrenOf(plain);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first, BackendRegistry::Instance().Names().front());
  EXPECT_EQ(one[0].second, &plain);

  // The two formats differ in their second number alone, the moves-left format, which must not be
  // refused.
  EXPECT_NO_THROW(RequireSameInputFormat({1, 0}, {1, 1}));
  EXPECT_THAT(
      [] {
        RequireSameInputFormat({1, 0}, {3, 0});
      },
      ThrowsMessage<Exception>("Incompatible input formats, 1 vs 3"));
}

TEST_F(MetaBackendTest, ConstructionErrors) {
  // A group without a name goes by its index, such as "[0]". In the first case that child has no
  // "backend" entry, its name is used instead, and "[0]" is not a registered backend. In the
  // format cases the first number in the message comes from the first child, so swapping the
  // children swaps the numbers.
  const struct {
    const char* backend;
    const char* options;
    const char* error;
  } cases[] = {
      {"multiplexing", "(threads=2),(backend=test-recording)", "Unknown backend: [0]"},
      {"demux", "a(backend=test-recording),b(backend=Test-recording)",
       "Unknown backend: Test-recording"},
      {"roundrobin", "a(backend=test-recording),b(backend=test-recording,input_mode=3)",
       "Incompatible input formats, 1 vs 3"},
      {"multiplexing", "a(backend=test-recording,input_mode=2),b(backend=test-recording)",
       "Incompatible input formats, 2 vs 1"},
      {"check", "", "Unknown backend: opencl"},
      {"check", "(backend=test-recording,input_mode=3),(backend=test-recording)",
       "Incompatible input formats, 3 vs 1"},
      {"multiplexing", "(backend=test-recording,threads=0)",
       "Backend [0]: threads must be between 1 and 256, not 0."},
      {"demux", "x(backend=test-recording,threads=257)",
       "Backend x: threads must be between 1 and 256, not 257."},
      {"demux", "x(backend=test-recording,threads=-3)",
       "Backend x: threads must be between 1 and 256, not -3."},
      {"roundrobin", "(backend=test-recording,colour=red)",
       "Unknown string option: roundrobin.[0].colour"},
  };
  for (const auto& c : cases) {
    // The matcher gets a plain string, so the whole message has to match, not a part of it.
    EXPECT_THAT([&] { Open(c.backend, c.options); }, ThrowsMessage<Exception>(c.error))
        << c.backend << " " << c.options;
  }
}

// Threads that the system refuses to start fail the command with an Exception, and the
// workers already running are stopped. Runs in a child process whose address space is capped
// just above what it uses, so thread stacks soon run out; it ends with _Exit, as the threads
// of other process-wide objects were not forked with it.
TEST_F(MetaBackendTest, RefusedWorkerThreadsAreAnError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
  // Runs in the forked child and does not return; the exit code carries the verdict. 0 is the
  // expected error, 2 an Exception with another message, and 1 means that the network opened in
  // spite of the cap.
  const auto open_beyond_memory = [&](const char* backend) {
    // The first field of statm is the size of the process's address space in pages.
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    // 64 << 20 adds 64 MiB of headroom. At 25600 pages of 4096 bytes, for example, the process
    // uses 100 MiB and the cap is 164 MiB. With stacks of 8 MiB about eight threads would fit, far
    // short of the 256 asked for.
    const rlim_t cap = pages * ::sysconf(_SC_PAGESIZE) + (rlim_t{64} << 20);
    const rlimit limit{cap, cap};
    ::setrlimit(RLIMIT_AS, &limit);
    try {
      Open(backend, "(backend=test-recording,threads=256),(backend=test-recording,threads=256)");
    } catch (const Exception& error) {
      std::_Exit(std::string(error.what()).starts_with("Backend [0]: cannot start worker thread ")
                     ? 0
                     : 2);
    }
    std::_Exit(1);
  };
  for (const char* backend : {"multiplexing", "demux"}) {
    // EXPECT_EXIT runs the statement in a separate process, so the lowered limit does not touch
    // the remaining tests.
    EXPECT_EXIT(open_beyond_memory(backend), ::testing::ExitedWithCode(0), "") << backend;
  }
#endif
}

TEST_F(MetaBackendTest, RoundRobinTakesTheChildrenInTurnStartingWithTheSecond) {
  const auto network = Open("roundrobin",
                            "a(backend=test-recording,id=0),b(backend=test-recording,id=1),"
                            "c(backend=test-recording,id=2)");
  std::vector<int> children;
  for (int i = 0; i < 6; ++i) {
    const auto computation = Fill(*network, i, 1);
    computation->Evaluate();
    ExpectResultsOf(*computation, i);
    // Evaluate has returned and nothing else is running, so the last record belongs to this
    // computation.
    children.push_back(Recorder::Instance().evaluations().back().child);
  }
  // With three children, computation n goes to child (n + 1) mod 3: n = 0 to child 1, n = 2 to
  // child 0, n = 3 to child 1 again.
  EXPECT_THAT(children, ElementsAre(1, 2, 0, 1, 2, 0));

  // With one child each turn falls on it, and the meta-backend reports that child's moves-left
  // format as its own.
  const auto single = Open("roundrobin", "(backend=test-recording,id=4,moves_left=1)");
  EXPECT_EQ(single->IoFormat().moves_left_format, 1);
  for (int i = 0; i < 2; ++i) {
    Fill(*single, 0, 1)->Evaluate();
    EXPECT_EQ(Recorder::Instance().evaluations().back().child, 4);
  }
}

// Computations queued while the worker is busy are joined oldest first, up to max_batch,
// and one larger than max_batch is evaluated whole.
TEST_F(MetaBackendTest, MultiplexingGathersQueuedComputations) {
  const auto network = Open("multiplexing", "(backend=test-recording,max_batch=256)");
  // The gate closes before the first Evaluate, so the single worker takes a batch of one sample
  // and is held there while the others queue.
  Recorder::Instance().CloseGate();
  auto blocker = Fill(*network, 0, 1);
  std::thread first([&] { blocker->Evaluate(); });
  // Without this wait the worker might not have picked up the blocker yet, and the later
  // computations could be joined with it.
  Recorder::Instance().AwaitWaiters(1);
  std::vector<std::unique_ptr<NetworkComputation>> queued;
  // Two computations make 200 samples; a third would make 300, above 256, so it is left for the
  // next batch. Equal sizes keep the expected 200 and 100 independent of which caller queues
  // first.
  for (int i = 0; i < 3; ++i) queued.push_back(Fill(*network, 1000 * (i + 1), 100));
  std::vector<std::thread> callers;
  // The capture refers to the element inside `queued`, not to a loop copy, so it stays valid after
  // the iteration; `queued` must not grow while the threads run.
  for (auto& computation : queued) callers.emplace_back([&] { computation->Evaluate(); });
  // The callers queue their computations at once; give them ample time to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Recorder::Instance().OpenGate();
  first.join();
  for (auto& caller : callers) caller.join();
  EXPECT_THAT(BatchSizes(Recorder::Instance().evaluations()), ElementsAre(1, 200, 100));
  // Each computation must find its own slice of the joined batch, whatever position it had there.
  for (int i = 0; i < 3; ++i) ExpectResultsOf(*queued[i], 1000 * (i + 1));

  const auto large = Fill(*network, 0, 300);
  large->Evaluate();
  EXPECT_EQ(Recorder::Instance().evaluations().back().tags.size(), 300u);
  ExpectResultsOf(*large, 0);
  // An empty computation still reaches the child here as a batch of 0, unlike in the demux
  // backend, where it runs nothing.
  const auto empty = Fill(*network, 0, 0);
  empty->Evaluate();
  EXPECT_EQ(Recorder::Instance().evaluations().back().tags.size(), 0u);
}

// One demux setup with the part sizes expected from a single evaluation. A part takes the sample
// count divided by the children, rounded up, but at least the minimum: 10 samples over 4 children
// give 3, 3, 3 and 1; with 2 children and a minimum of 8 they give 8 and 2.
struct SplitCase {
  int children;
  int samples;
  int minimum_split_size;
  std::vector<size_t> parts;
};

TEST_F(MetaBackendTest, DemuxSplitsIntoPartsForTheChildrenInTurn) {
  const SplitCase cases[] = {
      {2, 10, 0, {5, 5}}, {4, 10, 0, {3, 3, 3, 1}}, {2, 10, 8, {8, 2}},
      {2, 10, 16, {10}},  {1, 10, 0, {10}},         {3, 2, 0, {1, 1}},
  };
  for (const SplitCase& c : cases) {
    Recorder::Instance().Reset();
    std::string options = "minimum-split-size=" + std::to_string(c.minimum_split_size);
    // Builds one group per child. For two children the text becomes
    // "minimum-split-size=0,c0(backend=test-recording,id=0),c1(backend=test-recording,id=1)",
    // where the first entry belongs to demux itself and the id tells the recorder who ran a part.
    for (int i = 0; i < c.children; ++i) {
      options += ",c" + std::to_string(i) + "(backend=test-recording,id=" + std::to_string(i) + ")";
    }
    const auto network = Open("demux", options);
    // The second round shows that the turn carries on between computations. With 2 children and a
    // minimum of 16, the one part of round 0 goes to child 1 and that of round 1 to child 0.
    for (int round = 0; round < 2; ++round) {
      const auto computation = Fill(*network, 100 * round, c.samples);
      computation->Evaluate();
      ExpectResultsOf(*computation, 100 * round);
    }
    const std::vector<Evaluation> evaluations = Recorder::Instance().evaluations();
    ASSERT_EQ(evaluations.size(), 2 * c.parts.size()) << options;
    // Parts run on different workers and are recorded in whatever order they finish, so both size
    // lists are sorted before they are compared.
    std::vector<size_t> sizes = BatchSizes(evaluations);
    std::sort(sizes.begin(), sizes.end());
    std::vector<size_t> expected_sizes = c.parts;
    expected_sizes.insert(expected_sizes.end(), c.parts.begin(), c.parts.end());
    std::sort(expected_sizes.begin(), expected_sizes.end());
    EXPECT_EQ(sizes, expected_sizes) << options;
    // The shared counter hands part n (over both rounds) to child (n + 1) mod k.
    std::vector<int> children, expected_children;
    for (size_t n = 0; n < evaluations.size(); ++n) {
      children.push_back(evaluations[n].child);
      // Here n just counts through the evaluations and does not identify the part at that index,
      // hence the unordered comparison below. For 3 children and 2 parts a round, the four parts
      // go to children 1, 2, 0 and 1.
      expected_children.push_back(static_cast<int>((n + 1) % c.children));
      // The parts must run on the children's workers and not on the thread that called Evaluate.
      EXPECT_NE(evaluations[n].thread, std::this_thread::get_id());
    }
    EXPECT_THAT(children, UnorderedElementsAreArray(expected_children)) << options;
  }
}

TEST_F(MetaBackendTest, EmptyDemuxComputationReturnsAtOnce) {
  const auto network = Open("demux", "(backend=test-recording),(backend=test-recording)");
  // No samples means no parts, so a caller that waited for one to finish would hang here.
  Fill(*network, 0, 0)->Evaluate();
  EXPECT_TRUE(Recorder::Instance().evaluations().empty());
}

// Many search threads share one meta-backend: each reads its own results.
TEST_F(MetaBackendTest, ConcurrentCallersReadTheirOwnResults) {
  // The sizes are chosen to mix callers: with at most 9 samples a computation, max_batch=20 leaves
  // room for two or more in one batch, and threads=2 lets two workers take from the same queue.
  const char* const cases[][2] = {
      {"multiplexing",
       "a(backend=test-recording,threads=2,max_batch=20),b(backend=test-recording)"},
      {"demux", "a(backend=test-recording,threads=2),b(backend=test-recording)"},
      {"roundrobin", "a(backend=test-recording),b(backend=test-recording)"},
      {"check", "freq=0.5,a(backend=test-recording),b(backend=test-recording)"},
  };
  for (const auto& [backend, options] : cases) {
    const auto network = Open(backend, options);
    std::vector<std::thread> callers;
    // Atomic because the six callers count mismatches at the same time; the verdict is given once,
    // after they have been joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < 6; ++t) {
      // `t` is copied because the loop goes on changing it while the thread runs; the rest is
      // captured by reference and outlives the joins below.
      callers.emplace_back([&, t] {
        for (int round = 0; round < 30; ++round) {
          // Keeps the tags of different computations apart: a round spans at most 9 of its 10
          // tags, and 30 rounds stay within 300 of a caller's 1000. A result taken from another
          // computation therefore has the wrong Q.
          const int first = 1000 * t + 10 * round;
          const auto computation = Fill(*network, first, 1 + (t + round) % 9);
          computation->Evaluate();
          for (int i = 0; i < computation->InputCount(); ++i) {
            if (computation->Q(i) != (first + i) * 1e-3f) ++failures;
          }
        }
      });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(failures.load(), 0) << backend;
  }
}

// Closing the network while callers wait: "multiplexing" fails the callers still queued
// with an error rather than empty results; "demux" workers finish the parts already queued
// before they end, so its callers get their results.
TEST_F(MetaBackendTest, DestroyingTheNetworkWhileCallersWait) {
  for (const char* backend : {"multiplexing", "demux"}) {
    Recorder::Instance().Reset();
    auto network = Open(backend, "(backend=test-recording)");
    // With the gate closed, `served` occupies the only worker inside the child, and `waiting`,
    // started after AwaitWaiters, can get no further than the queue.
    Recorder::Instance().CloseGate();
    auto served = Fill(*network, 0, 1);
    auto waiting = Fill(*network, 100, 1);
    std::thread first([&] { served->Evaluate(); });
    Recorder::Instance().AwaitWaiters(1);
    // The async policy forces a thread at once; a deferred call would not run until get(), after
    // the network is gone. The outcome comes back as text, so the error is judged on the test's
    // own thread.
    auto outcome = std::async(std::launch::async, [&] {
      try {
        waiting->Evaluate();
        return std::string("no error");
      } catch (const Exception& e) {
        return std::string(e.what());
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Closing must run on its own thread: it waits for the worker held at the gate, and the gate
    // is opened further down by this thread.
    std::thread closing([&] { network.reset(); });
    // Gives the destructor time to announce the shutdown before the worker is let go. Otherwise
    // the worker could take up `waiting` as ordinary work.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Recorder::Instance().OpenGate();
    closing.join();
    first.join();
    // The evaluation already under way completes in both backends, and its results can still be
    // read after the network is destroyed.
    ExpectResultsOf(*served, 0);
    if (std::string(backend) == "multiplexing") {
      EXPECT_EQ(outcome.get(), "The network was closed before it evaluated the batch.");
    } else {
      EXPECT_EQ(outcome.get(), "no error");
      ExpectResultsOf(*waiting, 100);
    }
  }
}

// Returns what the action writes to stderr. Captures cannot be nested, and the action must not
// throw, since the capture would then stay open.
std::string CapturedLines(const std::function<void()>& action) {
  ::testing::internal::CaptureStderr();
  action();
  return ::testing::internal::GetCapturedStderr();
}

TEST_F(MetaBackendTest, CheckLogsItsSetUp) {
  std::unique_ptr<Network> network;
  // A bare word is a child too: "random" has no "backend" entry, so its name picks the backend.
  // "zz" comes third and draws the warning; it gets no "Creating backend" line and causes no
  // error.
  const std::string lines =
      CapturedLines([&] { network = Open("check", "(backend=test-recording,id=3),random,zz"); });
  EXPECT_EQ(lines,
            "Loading weights file from: \n"
            "Creating backend [check]...\n"
            "Warning, cannot check more than two backends\n"
            "Working backend set to test-recording.\n"
            "Reference backend set to random.\n"
            "Creating backend [test-recording]...\n"
            "Creating backend [random]...\n"
            "Check mode: check only with relative tolerance 1.0e-04, absolute tolerance 1.0e-05.\n"
            "Check rate: 20%.\n");
  // Mode names are matched with their case: "HISTO" is not "histo" and ends up in the check-only
  // mode, where atol and rtol count. A rate of 0.125 is 12.5 percent and prints as 12%.
  const struct {
    const char* options;
    const char* mode_line;
  } modes[] = {
      {"mode=display,freq=1.0", "Check mode: error display.\nCheck rate: 100%.\n"},
      {"mode=histo,freq=0.0", "Check mode: histogram.\nCheck rate: 0%.\n"},
      {"mode=HISTO,atol=0.5,rtol=0.25,freq=0.125",
       "Check mode: check only with relative tolerance 2.5e-01, absolute tolerance 5.0e-01.\n"
       "Check rate: 12%.\n"},
      // Whole numbers written without a point are the float settings too.
      {"freq=1,atol=2,rtol=0",
       "Check mode: check only with relative tolerance 0.0e+00, absolute tolerance 2.0e+00.\n"
       "Check rate: 100%.\n"},
  };
  for (const auto& m : modes) {
    const std::string text = CapturedLines(
        [&] { Open("check", std::string(m.options) + ",a(backend=random),b(backend=random)"); });
    EXPECT_THAT(text, HasSubstr("Reference backend set to random.\n"));
    // The mode and rate lines come last in the set-up output, so the comparison can ignore the
    // creation lines before them.
    EXPECT_THAT(text, ::testing::EndsWith(m.mode_line)) << m.options;
  }

  // Groups past the second are ignored after the warning, whatever they hold.
  const std::string text = CapturedLines([&] {
    network = Open("check", "a(backend=random),b(backend=random),c(backend=random,seed=2,x(y=1))");
  });
  EXPECT_THAT(text, HasSubstr("Warning, cannot check more than two backends\n"));
  EXPECT_THAT(text, ::testing::EndsWith("Check rate: 20%.\n"));
}

// The check compares Q and every policy slot within max(atol, rtol * magnitude), and always
// returns the working child's results.
TEST_F(MetaBackendTest, CheckVerdicts) {
  // `reference` holds extra options for the second child. With the default tolerances, p=0.5001 is
  // off by 1e-4 where max(1e-5, 1e-4 * 0.5) allows about 5e-5, so the policy fails. q=0.001
  // against 0 is off by 1e-3 where the limit is the absolute 1e-5, so the value fails.
  const struct {
    const char* reference;
    const char* line;
  } cases[] = {
      {"", "Check passed for a batch of 3."},
      {"p=0.50002", "Check passed for a batch of 3."},  // 2e-5 at 0.5 is within 5e-5
      {"p=0.5001", "*** ERROR check failed for a batch of 3 policy incorrect (but value ok)."},
      {"q=0.001", "*** ERROR check failed for a batch of 3 value incorrect (but policy ok)."},
      {"q=0.001,p=0.4", "*** ERROR check failed for a batch of 3 both value and policy incorrect."},
  };
  for (const auto& c : cases) {
    // freq=1.0 makes sure that the one evaluation is checked; at the default rate of 20% the
    // expected line could be absent.
    const auto network =
        Open("check", "freq=1.0,(backend=test-recording),(backend=test-recording," +
                          std::string(c.reference) + ")");
    const auto computation = Fill(*network, 0, 3);
    EXPECT_EQ(CapturedLines([&] { computation->Evaluate(); }), std::string(c.line) + "\n")
        << c.reference;
    ExpectResultsOf(*computation, 0);
  }

  // The tags are 0 and 1, so Q is 0 against 0.25 and 0.001 against 0.251. Both differ by 0.25;
  // relative to the larger magnitude that is 1.0 and about 0.996, and the maximum is printed.
  const auto display = Open(
      "check", "mode=display,freq=1.0,(backend=test-recording),(backend=test-recording,q=0.25)");
  const auto shown = Fill(*display, 0, 2);
  EXPECT_EQ(CapturedLines([&] { shown->Evaluate(); }),
            "maximum error for a batch of 2:\n"
            "  value: absolute: 2.5e-01, relative: 1.0e+00.\n"
            "  policy: absolute: 0.0e+00, relative: 0.0e+00.\n");

  const auto histogram =
      Open("check", "mode=histo,freq=1.0,(backend=test-recording),(backend=test-recording)");
  const auto counted = Fill(*histogram, 0, 1);
  EXPECT_THAT(CapturedLines([&] { counted->Evaluate(); }),
              ::testing::StartsWith("Absolute error histogram for a batch of 1\n"));
}

// The flags are compared by address, not by value, to show that a child was given the caller's own
// flag.
std::vector<const std::atomic<bool>*> CancelFlags(const std::vector<Evaluation>& evaluations) {
  std::vector<const std::atomic<bool>*> flags;
  for (const Evaluation& e : evaluations) flags.push_back(e.cancel);
  return flags;
}

// Each meta-backend hands a computation's cancel flag on to the computations that do its work,
// and one raised before the evaluation runs none of them; a joined batch of the multiplexing
// backend takes a flag only when every caller in it gave that one.
TEST_F(MetaBackendTest, CancelFlagsReachTheChildren) {
  const std::atomic<bool> lowered{false}, other{false}, raised{true};
  for (const char* backend : {"demux", "check"}) {
    SCOPED_TRACE(backend);
    Recorder::Instance().Reset();
    const std::string children = "(backend=test-recording),(backend=test-recording)";
    // The check backend needs freq=1.0 so that the reference child runs for certain; demux gets
    // the groups alone.
    const auto network =
        Open(backend, std::string(backend) == "check" ? "freq=1.0," + children : children);
    // Both backends run two evaluations for this: demux splits the 10 samples into 5 and 5, while
    // check runs the whole batch on each child.
    auto computation = Fill(*network, 0, 10);
    computation->SetCancelFlag(&lowered);
    computation->Evaluate();
    EXPECT_THAT(CancelFlags(Recorder::Instance().evaluations()), ElementsAre(&lowered, &lowered));
  }
  Recorder::Instance().Reset();
  const auto demux = Open("demux", "(backend=test-recording),(backend=test-recording)");
  auto given_up = Fill(*demux, 0, 10);
  given_up->SetCancelFlag(&raised);
  given_up->Evaluate();
  EXPECT_TRUE(Recorder::Instance().evaluations().empty());
  // The check backend's children ran before the flag was seen: nothing is compared.
  const auto check =
      Open("check", "freq=1.0,(backend=test-recording),(backend=test-recording,q=0.5)");
  auto unchecked = Fill(*check, 0, 3);
  unchecked->SetCancelFlag(&raised);
  // The children differ by 0.5 in Q, so a comparison would have logged an error; silence means
  // that none was made.
  EXPECT_EQ(CapturedLines([&] { unchecked->Evaluate(); }), "");

  const auto mux = Open("multiplexing", "(backend=test-recording,max_batch=256)");
  // Holds the worker with a blocker, queues two computations with the given flags, and returns the
  // flag that their joined batch was evaluated with.
  const auto joined = [&](const std::atomic<bool>* first, const std::atomic<bool>* second) {
    Recorder::Instance().Reset();
    // Must follow Reset, which opens the gate.
    Recorder::Instance().CloseGate();
    auto blocker = Fill(*mux, 0, 1);
    std::thread blocked([&] { blocker->Evaluate(); });
    Recorder::Instance().AwaitWaiters(1);
    auto a = Fill(*mux, 10, 2), b = Fill(*mux, 20, 2);
    a->SetCancelFlag(first);
    b->SetCancelFlag(second);
    std::thread caller_a([&] { a->Evaluate(); }), caller_b([&] { b->Evaluate(); });
    // The callers queue their computations at once; give them ample time to do so.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Recorder::Instance().OpenGate();
    blocked.join();
    caller_a.join();
    caller_b.join();
    const std::vector<Evaluation> evaluations = Recorder::Instance().evaluations();
    // The blocker runs alone and 2 + 2 samples follow as one batch. Without that join the returned
    // flag would say nothing about how two flags are combined.
    EXPECT_THAT(BatchSizes(evaluations), ElementsAre(1, 4));
    return evaluations.back().cancel;
  };
  EXPECT_EQ(joined(&lowered, &lowered), &lowered);
  // Neither flag may be handed on, because raising it would cancel the other caller's samples as
  // well. The same holds below for a caller that gave no flag.
  EXPECT_EQ(joined(&lowered, &other), nullptr);
  EXPECT_EQ(joined(&lowered, nullptr), nullptr);
  Recorder::Instance().Reset();
  auto skipped = Fill(*mux, 0, 2);
  // The flag is already raised when Evaluate is called, so the computation must end without
  // reaching the child.
  skipped->SetCancelFlag(&raised);
  skipped->Evaluate();
  EXPECT_TRUE(Recorder::Instance().evaluations().empty());
}

TEST_F(MetaBackendTest, CheckFrequencyZeroNeverChecks) {
  const auto network = Open("check", "freq=0.0,(backend=test-recording),(backend=test-recording)");
  for (int i = 0; i < 20; ++i) {
    const auto computation = Fill(*network, i, 1);
    EXPECT_EQ(CapturedLines([&] { computation->Evaluate(); }), "");
  }
  // 20 evaluations for 20 computations: the working child ran each one and the reference child was
  // not used. With checks there would be more.
  EXPECT_EQ(Recorder::Instance().evaluations().size(), 20u);
}

// The check backend over the CPU backends: children named by groups with entries pass the
// option check, and blas and eigen agree on a generated network within the default tolerances.
TEST_F(MetaBackendTest, CheckComparesTheCpuBackends) {
  // A writable array, because mkdtemp replaces the X's in place; afterwards `pattern` is the name
  // of the directory.
  char pattern[] = "/tmp/vardel-checkcpu-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string weights = std::string(pattern) + "/net.pb.gz";
  netgen::NetShape shape;
  shape.filters = 4;
  shape.se_channels = 2;
  netgen::WriteFile(weights, netgen::Gzip(netgen::Encode(netgen::RandomNet(shape, 5))));
  values().Store<std::string>(BackendRegistry::kWeightsOption, weights);

  // Just opens the network, to see that options inside the children's groups are accepted for two
  // different kinds of backend.
  EXPECT_NO_THROW(Open("check", "freq=0.0,(backend=random),(backend=eigen)"));
  // The DNNL runtime's threads are not instrumented for the thread sanitizer.
#if defined(__SANITIZE_THREAD__)
  const char* options = "freq=1.0,(backend=eigen),(backend=eigen)";
#else
  const char* options = "freq=1.0,(backend=eigen),(backend=blas,blas_cores=1)";
#endif
  // Opened outside the capture, so the set-up lines do not mix with the verdict, which is compared
  // as a whole.
  const auto network = Open("check", options);
  const auto computation = network->CreateComputation();
  // The batch joins a real position, reached after two moves, with planes that are entirely empty,
  // so the backends must agree on both kinds of input.
  computation->PushInput(
      EncodeHistory(1, PlayGame(kInitialFen, "e2e4 c7c5").Positions(), HistorySynthesis::kFenOnly));
  computation->PushInput(MakeEmptyPlanes());
  EXPECT_EQ(CapturedLines([&] { computation->Evaluate(); }), "Check passed for a batch of 2.\n");
  std::filesystem::remove_all(pattern);
}

// The log lines of the factory and the check backend carry their fixed source tags.
TEST_F(MetaBackendTest, LogLinesCarryTheirSourceTags) {
  char pattern[] = "/tmp/vardel-checklog-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string log = std::string(pattern) + "/log.txt";
  ::testing::internal::CaptureStderr();
  LogSink::Instance().SetLogFile(log);
  // The option sets are picked to reach the different log lines: a third group for the warning,
  // display and histogram modes, a passing check, and then failures of value, of policy and of
  // both.
  for (const char* options :
       {"freq=1.0,(backend=test-recording),(backend=test-recording),c",
        "mode=display,freq=1.0,(backend=test-recording),(backend=test-recording,q=0.5)",
        "mode=histo,freq=1.0,(backend=test-recording),(backend=test-recording)",
        "freq=1.0,(backend=test-recording),(backend=test-recording,q=0.5)",
        "freq=1.0,(backend=test-recording),(backend=test-recording,p=0.1)",
        "freq=1.0,(backend=test-recording),(backend=test-recording,q=0.5,p=0.1)"}) {
    const auto network = Open("check", options);
    Fill(*network, 0, 1)->Evaluate();
  }
  LogSink::Instance().SetLogFile("");
  ::testing::internal::GetCapturedStderr();

  std::ifstream file(log);
  std::set<std::string> tags;
  for (std::string line; std::getline(file, line);) {
    // Splits a line at its source tag. For a line holding " src/neural/factory:91] Creating
    // backend [check]...", `source` is the blank before the tag and `end` the bracket after it;
    // lines without both are skipped.
    const size_t source = line.find(" src/neural/");
    const size_t end = line.find("] ", source);
    if (source == std::string::npos || end == std::string::npos) continue;
    std::string text = line.substr(end + 2);
    // Cuts off what varies from run to run: "Creating backend [check]..." becomes "Creating
    // backend" and "Check rate: 100%." becomes "Check rate". The search starts at index 3 so that
    // the leading "***" of the error lines is kept. If neither pattern is found, the whole text
    // stays.
    text = text.substr(0, std::min(text.find(" ["), text.find_first_of(":.*", 3)));
    // A set, because the six networks repeat many of the lines.
    tags.insert(line.substr(source + 1, end - source - 1) + " " + text);
  }
  std::filesystem::remove_all(pattern);
  // A superset is enough, so further log lines under src/neural/ do not break the test.
  EXPECT_THAT(tags,
              ::testing::IsSupersetOf({
                  "src/neural/factory:124 Loading weights file from",
                  "src/neural/factory:91 Creating backend",
                  "src/neural/network_check:285 Warning, cannot check more than two backends",
                  "src/neural/network_check:288 Working backend set to test-recording",
                  "src/neural/network_check:289 Reference backend set to test-recording",
                  "src/neural/network_check:303 Check mode",
                  "src/neural/network_check:309 Check mode",
                  "src/neural/network_check:312 Check mode",
                  "src/neural/network_check:315 Check rate",
                  "src/neural/network_check:131 Check passed for a batch of 1",
                  "src/neural/network_check:136 *** ERROR check failed for a batch of 1 both "
                  "value and policy incorrect",
                  "src/neural/network_check:142 *** ERROR check failed for a batch of 1 value "
                  "incorrect (but policy ok)",
                  "src/neural/network_check:147 *** ERROR check failed for a batch of 1 "
                  "policy incorrect (but value ok)",
                  "src/neural/network_check:225 maximum error for a batch of 1",
                  "src/neural/network_check:192   value",
                  "src/neural/network_check:192   policy",
                  "src/neural/network_check:171 Absolute error histogram for a batch of 1",
              }));
}

}  // namespace
}  // namespace tamrik
