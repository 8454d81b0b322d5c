/*
 * Checks that the "random" backend is a pure function of input planes and seed, with outputs
 * inside fixed ranges. The tests build networks from option text through the backend registry,
 * push planes into a computation, call Evaluate and then read the outputs. That order matters:
 * inputs are hashed in groups of four, and those left over have no hash to read until Evaluate.
 * Exact float comparison is used for repeated results, since equal hashes go through identical
 * arithmetic.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "chess/board_testing.h"
#include "neural/factory.h"
#include "utils/deadline_testing.h"

namespace tamrik {
namespace {

// VerifyAllRead has to follow Make, because it is the RandomNetwork constructor that reads the
// options.
std::unique_ptr<Network> MakeRandom(const std::string& options_text) {
  OptionsDict options;
  options.MergeFromText(options_text);
  auto network = BackendRegistry::Instance().Make("random", std::nullopt, options);
  options.VerifyAllRead("random");
  return network;
}

BitPlanes StartPlanes() {
  return EncodeHistory(1, PlayGame(kInitialFen, "").Positions(), HistorySynthesis::kFenOnly);
}

// Expected values from an independent script of the hash and output formulas.
TEST(RandomBackend, GoldenValuesOfTheStartPosition) {
  // The first row can be traced by hand: the hash modulo 200000 is 42476, and 42476 - 100000 =
  // -57524 gives Q = -0.57524. D draws 6588 of 10000, so it is 0.6588 * (1 - 0.57524) = 0.27983. P
  // for slot 322 draws 6892, times 0.0003 = 2.0676. In the uniform row the seed has no effect,
  // since each output returns before it looks at a hash.
  const struct {
    const char* options;
    float q, d, p322, p159, p0, p1857;
  } cases[] = {
      {"", -0.5752400159835815f, 0.2798318862915039f, 2.0676000118255615f, 0.08490000665187836f,
       2.1054000854492188f, 1.2615000009536743f},
      {"seed=1", 0.7190099954605103f, 0.27877017855644226f, 2.3475000858306885f, 2.338200092315674f,
       1.0521000623703003f, 0.8496000170707703f},
      {"seed=-1", -0.06505999714136124f, 0.48252251744270325f, 0.4683000147342682f,
       2.21940016746521f, 0.5829000473022461f, 0.2184000164270401f},
      {"uniform=true,seed=5", 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f},
  };
  for (const auto& c : cases) {
    const auto network = MakeRandom(c.options);
    const auto computation = network->CreateComputation();
    computation->PushInput(StartPlanes());
    computation->Evaluate();
    ASSERT_EQ(computation->InputCount(), 1);
    EXPECT_EQ(computation->Q(0), c.q) << c.options;
    EXPECT_EQ(computation->D(0), c.d) << c.options;
    EXPECT_EQ(computation->P(0, 322), c.p322) << c.options;
    EXPECT_EQ(computation->P(0, 159), c.p159) << c.options;
    EXPECT_EQ(computation->P(0, 0), c.p0) << c.options;
    EXPECT_EQ(computation->P(0, 1857), c.p1857) << c.options;
    EXPECT_EQ(computation->M(0), 0.0f) << c.options;
  }
}

TEST(RandomBackend, InputModeIsTheReportedFormat) {
  EXPECT_EQ(MakeRandom("")->IoFormat().input_format, 1);
  for (const int mode : {1, 2, 3}) {
    const auto network = MakeRandom("input_mode=" + std::to_string(mode));
    EXPECT_EQ(network->IoFormat().input_format, mode);
    EXPECT_EQ(network->IoFormat().moves_left_format, 0);
  }
}

// Every plane's mask and value enters the hash; equal planes give equal results in any
// computation, on any thread.
TEST(RandomBackend, DeterministicAndSensitiveToEveryPlane) {
  const auto network = MakeRandom("seed=7");
  std::vector<BitPlanes> inputs;
  for (int rule50 = 0; rule50 < 3; ++rule50) {
    const GameHistory history =
        PlayGame("4k3/8/8/8/8/8/8/R3K3 w - - " + std::to_string(rule50) + " 1", "");
    inputs.push_back(EncodeHistory(1, history.Positions(), HistorySynthesis::kNever));
  }
  // The copy differs from input 0 in one plane's value alone, which must change the results
  // because the value is hashed even when the mask is empty.
  inputs.push_back(inputs[0]);
  inputs.back()[110].value = 0.5f;  // an empty plane, but another value
  const auto evaluate = [&](std::vector<float>& out) {
    const auto computation = network->CreateComputation();
    // Taken by value, so the move empties a copy and `inputs` stays intact for the threads that
    // read it at the same time.
    for (BitPlanes planes : inputs) computation->PushInput(std::move(planes));
    // This is the fifth input. The four before it are hashed side by side in HashLanes, while this
    // one waits and is hashed alone by HashOf in Evaluate, so its equality with sample 0 also
    // shows that both paths agree.
    computation->PushInput(BitPlanes(inputs[0]));
    computation->Evaluate();
    for (int i = 0; i < computation->InputCount(); ++i) {
      out.push_back(computation->Q(i));
      out.push_back(computation->D(i));
      for (int slot = 0; slot < 1858; slot += 97) out.push_back(computation->P(i, slot));
    }
  };
  std::vector<float> reference;
  evaluate(reference);
  // Five samples of 22 floats each: Q, D and the 20 slots 0, 97, ..., 1843.
  const size_t per_sample = reference.size() / (inputs.size() + 1);
  const auto sample = [&](size_t i) {
    return std::vector<float>(reference.begin() + i * per_sample,
                              reference.begin() + (i + 1) * per_sample);
  };
  for (size_t i = 1; i < inputs.size(); ++i) EXPECT_NE(sample(i), sample(0)) << i;
  EXPECT_EQ(sample(inputs.size()), sample(0));

  // Sized before the threads start, so the references they hold stay valid and each thread writes
  // to its own vector.
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) threads.emplace_back([&] { evaluate(result); });
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, reference);

  // The network is a temporary that dies at the end of this statement; the computation lives on
  // because it shares ownership of the input pool.
  const auto other_seed = MakeRandom("seed=8")->CreateComputation();
  other_seed->PushInput(BitPlanes(inputs[0]));
  other_seed->Evaluate();
  EXPECT_NE(other_seed->Q(0), reference[0]);
}

// Q, D and the loss probability 1 - Q - D stay valid, and the ranges hold.
TEST(RandomBackend, OutputsAreValidProbabilities) {
  const auto network = MakeRandom("");
  const auto computation = network->CreateComputation();
  for (int i = 0; i < 2000; ++i) {
    BitPlanes planes = MakeEmptyPlanes();
    // Multiplying by an odd constant modulo 2^64 maps different i to different masks, and i = 0
    // keeps the empty one.
    planes[0].mask = static_cast<SquareSet>(i) * 0x9E3779B97F4A7C15ULL;
    computation->PushInput(std::move(planes));
  }
  computation->Evaluate();
  for (int i = 0; i < computation->InputCount(); ++i) {
    const float q = computation->Q(i), d = computation->D(i);
    EXPECT_GE(q, -1.0f);
    // The remainder is at most 199999, so Q tops out at 99999 / 100000, while remainder 0 gives
    // exactly -1. Likewise a policy draw is at most 9999, and 9999 * 0.0003 = 2.9997.
    EXPECT_LE(q, 0.99999f);
    EXPECT_GE(d, 0.0f);
    EXPECT_LE(d, 1.0f - std::fabs(q));
    for (const int slot : {0, 1000, 1857}) {
      EXPECT_GE(computation->P(i, slot), 0.0f);
      EXPECT_LE(computation->P(i, slot), 2.9997f);
    }
  }
}

// The delay only waits: no delay, or a negative one, returns at once, and every delay gives
// the outputs of the network without one.
TEST(RandomBackend, DelayWaitsInEvaluate) {
  const auto plain = MakeRandom("")->CreateComputation();
  plain->PushInput(StartPlanes());
  plain->Evaluate();
  for (const int delay : {0, -5, 25}) {
    SCOPED_TRACE(delay);
    const auto network = MakeRandom("delay=" + std::to_string(delay));
    const auto computation = network->CreateComputation();
    computation->PushInput(StartPlanes());
    // Started after PushInput, so the measured time covers Evaluate, where the sleep happens.
    const auto start = std::chrono::steady_clock::now();
    RunWithDeadline(std::chrono::seconds(30), [&] { computation->Evaluate(); });
    if (delay > 0) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(delay));
    }
    EXPECT_EQ(computation->Q(0), plain->Q(0));
    EXPECT_EQ(computation->D(0), plain->D(0));
    EXPECT_EQ(computation->P(0, 322), plain->P(0, 322));
  }
}

}  // namespace
}  // namespace tamrik
