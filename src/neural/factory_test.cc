/*
 * Checks the order and lookup of registered backends, and the path from three stored option texts
 * through OpenNetwork to a working network or an exact error message. Registry tests use either a
 * registry of their own or the one shared by the process. The OpenNetwork tests share a fixture
 * whose parser already holds the declared options, so each stores its values and then opens. A
 * probe backend copies the weights it receives into a global, which has to be reset before a test
 * can conclude from it that no backend ran.
 */
#include "neural/factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "testlib/weights_writer.h"
#include "utils/exception.h"
#include "utils/optionsparser.h"

namespace tamrik {
namespace {

using ::testing::ElementsAre;
using ::testing::ThrowsMessage;

// The ordering test reads only names and never makes a network, so a null result is enough.
std::unique_ptr<Network> NoNetwork(const std::optional<pbtamrik::Net>&, const OptionsDict&) {
  return nullptr;
}

TEST(BackendRegistry, OrdersByPriorityThenName) {
  BackendRegistry registry;
  for (const auto& [name, priority] : std::vector<std::pair<std::string, int>>{
           {"b", 5}, {"ab", 5}, {"low", -1}, {"a", 5}, {"zz", 10}, {"B", 5}}) {
    registry.Add(name, NoNetwork, priority);
  }
  // Higher priority comes first, so "zz" with 10 leads and "low" with -1 ends the list. The four
  // names at priority 5 tie and fall back to byte order: "B" (0x42) precedes "a" (0x61), and "a"
  // precedes the longer "ab".
  EXPECT_THAT(registry.Names(), ElementsAre("zz", "B", "a", "ab", "b", "low"));
}

// The backends linked into the program, in registry order. Backends whose names begin with
// "test-" exist only in the test binary.
TEST(BackendRegistry, ListsTheLinkedBackends) {
  std::vector<std::string> names;
  for (const std::string& name : BackendRegistry::Instance().Names()) {
    // Searching backwards from position 0 can match only at the start, so a name with "test-"
    // further in would stay in the list.
    if (name.rfind("test-", 0) != 0) names.push_back(name);
  }
  // Names and order must match exactly, so linking another backend or changing a priority means
  // updating this list.
  EXPECT_THAT(names, ElementsAre("blas", "eigen", "random", "check", "roundrobin", "multiplexing",
                                 "demux"));
}

TEST(BackendRegistry, UnknownNameFailsWithoutCaseFolding) {
  const OptionsDict options;
  // A plain string given to ThrowsMessage must equal the whole message. "random" is registered, so
  // the capital letter alone makes this lookup fail.
  EXPECT_THAT([&] { BackendRegistry::Instance().Make("Random", std::nullopt, options); },
              ThrowsMessage<Exception>("Unknown backend: Random"));
  EXPECT_THAT([&] { BackendRegistry::Instance().Make("", std::nullopt, options); },
              ThrowsMessage<Exception>("Unknown backend: "));
}

class OpenNetworkTest : public ::testing::Test {
 protected:
  OpenNetworkTest() {
    BackendRegistry::DeclareOptions(parser_);
    // Stored over the declared defaults, so that a test sets only the options it is about.
    values().Store<std::string>(BackendRegistry::kWeightsOption, "");
    values().Store<std::string>(BackendRegistry::kBackendOption, "random");
  }
  // Hands out a reference into the parser, so what a test stores here is what its next
  // OpenNetwork(values()) reads.
  OptionsDict& values() { return parser_.MutableValuesFor(""); }
  void SetBackendOptions(const std::string& text) {
    values().Store<std::string>(BackendRegistry::kBackendOptionsOption, text);
  }

  OptionsParser parser_;
};

TEST_F(OpenNetworkTest, DeclaresTheThreeOptions) {
  // Defaults are kept apart from stored values: the "random" stored by the constructor does not
  // show up here.
  const OptionsDict& defaults = parser_.defaults();
  EXPECT_EQ(defaults.Read<std::string>(BackendRegistry::kWeightsOption), "<autodiscover>");
  // The default is whichever name comes first in registry order, so it follows the priorities.
  EXPECT_EQ(defaults.Read<std::string>(BackendRegistry::kBackendOption),
            BackendRegistry::Instance().Names().front());
  EXPECT_EQ(defaults.Read<std::string>(BackendRegistry::kBackendOptionsOption), "");
  EXPECT_THAT([&] { parser_.SetFromUci("Backend", "nonesuch", ""); },
              ThrowsMessage<Exception>(
                  ::testing::StartsWith("Flag '--backend' must be one of the following values: ")));
}

TEST_F(OpenNetworkTest, OpensTheBackendWithItsOptions) {
  // Each option has its own visible effect: input_mode becomes the reported input format, and
  // delay the least time in milliseconds that Evaluate takes.
  SetBackendOptions("input_mode=2,delay=30");
  const std::unique_ptr<Network> network = OpenNetwork(values());
  EXPECT_EQ(network->IoFormat().input_format, 2);
  EXPECT_EQ(network->IoFormat().moves_left_format, 0);
  const auto computation = network->CreateComputation();
  computation->PushInput(MakeEmptyPlanes());
  const auto start = std::chrono::steady_clock::now();
  computation->Evaluate();
  // Only a lower bound is checked, since a busy machine can stretch the call by any amount.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
}

TEST_F(OpenNetworkTest, NoWeightsFileGoesOnToTheBackend) {
  for (const char* weights : {"", "<autodiscover>"}) {
    values().Store<std::string>(BackendRegistry::kWeightsOption, weights);
    EXPECT_NE(OpenNetwork(values()), nullptr) << weights;
  }
}

TEST_F(OpenNetworkTest, RefusesUnreadOptionsAndUnknownInputFormats) {
  // An option that the backend does not read is an error, reported with its type and its full
  // path: "extra(seed=1)" nests seed under extra, giving random.extra.seed. In the second case
  // delay is a known option, so the message is about colour alone.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"foo=1", "Unknown integer option: random.foo"},
      {"delay=1,colour=red", "Unknown string option: random.colour"},
      {"extra(seed=1)", "Unknown integer option: random.extra.seed"},
      {"input_mode=4", "Unsupported input plane encoding 4"},
      {"input_mode=0", "Unsupported input plane encoding 0"},
  };
  for (const auto& c : cases) {
    SetBackendOptions(c.text);
    EXPECT_THAT([&] { OpenNetwork(values()); }, ThrowsMessage<Exception>(c.error)) << c.text;
  }
}

// The weights that the last "test-weights-probe" network was made with.
std::optional<pbtamrik::Net> probed_weights;

// Registered while the program's globals are initialised, before any test runs. The very low
// priority keeps it from becoming the first name, which is the default backend.
const BackendRegistration kWeightsProbe(
    "test-weights-probe",
    [](const std::optional<pbtamrik::Net>& weights, const OptionsDict& options) {
      // Copied, so that the test can look at the weights after OpenNetwork has returned.
      probed_weights = weights;
      // The real work goes to "random" without the weights, so the tiny test network does not have
      // to suit a computing backend.
      return BackendRegistry::Instance().Make("random", std::nullopt, options);
    },
    -5000);

// A fresh directory for weights files, removed by the caller.
std::string MakeWeightsDirectory() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char pattern[] = "/tmp/vardel-factory-XXXXXX";
  // The ASSERT macros return without a value and so cannot be used in a function that returns a
  // string.
  EXPECT_NE(::mkdtemp(pattern), nullptr);
  return pattern;
}

TEST_F(OpenNetworkTest, HandsTheReadWeightsToTheBackend) {
  const std::string dir = MakeWeightsDirectory();
  netgen::NetShape shape;
  shape.filters = 2;
  shape.blocks = 3;
  netgen::WriteFile(dir + "/net.gz", netgen::Gzip(netgen::Encode(netgen::RandomNet(shape, 1))));
  netgen::NetFile bad_magic;
  // Differs from kWeightsMagic, so decoding stops at the header check.
  bad_magic.magic = 1;
  netgen::WriteFile(dir + "/bad.pb", netgen::Encode(bad_magic));

  values().Store<std::string>(BackendRegistry::kBackendOption, "test-weights-probe");
  values().Store<std::string>(BackendRegistry::kWeightsOption, dir + "/net.gz");
  EXPECT_NE(OpenNetwork(values()), nullptr);
  ASSERT_TRUE(probed_weights.has_value());
  // The three blocks written above serve as the mark that this very file was unzipped, decoded and
  // passed on.
  EXPECT_EQ(probed_weights->weights.residual.size(), 3u);

  // Reading errors leave OpenNetwork before any backend is made.
  probed_weights.reset();
  const struct {
    std::string weights;
    std::string error;
  } cases[] = {
      {dir + "/bad.pb", dir + "/bad.pb: Invalid weight file: bad header."},
      {dir + "/missing", "Cannot read weights from " + dir + "/missing"},
  };
  for (const auto& c : cases) {
    values().Store<std::string>(BackendRegistry::kWeightsOption, c.weights);
    EXPECT_THAT([&] { OpenNetwork(values()); }, ThrowsMessage<Exception>(c.error)) << c.weights;
  }
  // Still empty after the reset, so the probe did not run in either failing case.
  EXPECT_FALSE(probed_weights.has_value());
  std::filesystem::remove_all(dir);
}

// What a backend finds wrong with a file's content names the file too; its option errors do not.
TEST_F(OpenNetworkTest, BackendErrorsAboutTheWeightsNameTheFile) {
  const std::string dir = MakeWeightsDirectory();
  netgen::NetShape shape;
  shape.filters = 2;
  shape.blocks = 1;
  netgen::NetFile network_format = netgen::RandomNet(shape, 1);
  // Decoding rewrites only the network codes 1 and 2, so 7 passes through it and is left for the
  // backend to refuse.
  network_format.network_format->network = 7;
  netgen::WriteFile(dir + "/network7.pb", netgen::Encode(network_format));
  netgen::WriteFile(dir + "/net.pb", netgen::Encode(netgen::RandomNet(shape, 1)));
  // Changed only after net.pb was written, so that file keeps a usable input format for the option
  // error case.
  shape.input_format = 7;
  netgen::WriteFile(dir + "/input7.pb", netgen::Encode(netgen::RandomNet(shape, 1)));

  values().Store<std::string>(BackendRegistry::kBackendOption, "blas");
  const struct {
    std::string weights;
    std::string backend_options;
    std::string error;
  } cases[] = {
      {dir + "/network7.pb", "",
       dir + "/network7.pb: Network format 7 is not supported by BLAS backend."},
      {dir + "/input7.pb", "", dir + "/input7.pb: Unsupported input plane encoding 7"},
      {dir + "/net.pb", "foo=1", "Unknown integer option: blas.foo"},
  };
  for (const auto& c : cases) {
    values().Store<std::string>(BackendRegistry::kWeightsOption, c.weights);
    SetBackendOptions(c.backend_options);
    EXPECT_THAT([&] { OpenNetwork(values()); }, ThrowsMessage<Exception>(c.error)) << c.weights;
  }
  std::filesystem::remove_all(dir);
}

TEST(BackendSelection, EqualOnlyWhenAllThreeTextsAre) {
  const BackendSelection a("<autodiscover>", "random", "seed=1");
  EXPECT_EQ(a, BackendSelection("<autodiscover>", "random", "seed=1"));
  EXPECT_NE(a, BackendSelection("<autodiscover>", "random", "seed=2"));
  // The texts themselves are compared: these two differ although neither names a file.
  EXPECT_NE(a, BackendSelection("", "random", "seed=1"));
  EXPECT_NE(a, BackendSelection("<autodiscover>", "blas", "seed=1"));
}

}  // namespace
}  // namespace tamrik
