// Speed of the network seam's hot paths: encoding, the random backend and the NN cache.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "chess/bitboard.h"
#include "chess/position.h"
#include "neural/cache.h"
#include "neural/encoder.h"
#include "neural/factory.h"

namespace tamrik {
namespace {

// Times three paths one after another and prints the average cost of each: encoding a position, a
// full batch through the random backend, and storing then reading cache entries. The first two
// share one timing helper that divides the elapsed time by the number of calls, while the cache
// benchmark times its own worker threads. Results end up in this volatile variable, because the
// compiler must keep volatile stores and so cannot drop the work behind them. main fills the
// attack tables before any position is set up.
volatile float sink;

// The body receives the call index, and the loop around it is part of the measured time. `calls`
// must be above zero, since it divides the total.
template <typename Body>
double NanosecondsPerCall(int calls, Body body) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) body(i);
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count() / calls;
}

// The start position plus seven moves, so eight positions. Each move text is read for the side to
// move in the last position, so every push has to come before the next parse.
GameHistory SevenPlies() {
  Board board;
  board.ParseFen(kInitialFen);
  GameHistory history;
  history.Reset(Position::FromBoard(board, 0, 0));
  for (const char* move : {"e2e4", "e7e5", "g1f3", "b8c6", "f1b5", "a7a6", "b5a4"}) {
    history.Push(Move::FromUci(move, history.Last().mover.black_to_move));
  }
  return history;
}

void BenchEncoder() {
  const GameHistory history = SevenPlies();
  for (const int format : {1, 2, 3}) {
    const double ns = NanosecondsPerCall(2000000, [&](int) {
      const BitPlanes planes =
          EncodeHistory(format, history.Positions(), HistorySynthesis::kFenOnly);
      sink = planes[109].value;
    });
    std::printf("encode, format %d: %.1f ns per position\n", format, ns);
  }
}

void BenchRandomBackend() {
  OptionsDict options;
  const auto network = BackendRegistry::Instance().Make("random", std::nullopt, options);
  const BitPlanes planes = EncodeHistory(1, SevenPlies().Positions(), HistorySynthesis::kFenOnly);
  constexpr int kBatch = 256;
  constexpr int kBatches = 4000;
  const double ns = NanosecondsPerCall(kBatches, [&](int) {
    const auto computation = network->CreateComputation();
    // PushInput gets a fresh copy each time because the same planes serve all 256 samples; the
    // copy is therefore part of the reported time.
    for (int i = 0; i < kBatch; ++i) computation->PushInput(BitPlanes(planes));
    computation->Evaluate();
    float total = 0;
    for (int i = 0; i < kBatch; ++i) {
      total += computation->Q(i) + computation->D(i);
      // Thirty slots spread over the policy, from 0 to 29 * 61 = 1769, instead of neighbouring
      // ones.
      for (int slot = 0; slot < 30; ++slot) total += computation->P(i, slot * 61);
    }
    sink = total;
  });
  std::printf("random backend: %.1f ns per sample (planes copied, pushed, Q, D and 30 P read)\n",
              ns / kBatch);
}

void BenchCache(int threads) {
  NNCache cache(200000);
  constexpr int kPerThread = 1000000;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&cache, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The thread number sits above bit 40 and i stays below 2^20, so no two threads share a
        // key.
        const uint64_t key = static_cast<uint64_t>(t) << 40 | static_cast<uint64_t>(i);
        auto request = std::make_unique<CachedNNRequest>();
        request->prior_count = 30;
        request->priors = std::make_unique<CachedPrior[]>(30);
        cache.Store(key, std::move(request));
        // The pin lives until the end of the iteration, which puts its release inside the timing.
        // It can be empty, hence the fallback value.
        const NNCachePin pin(cache, key);
        sink = pin ? pin->q : 1.0f;
      }
    });
  }
  for (auto& worker : workers) worker.join();
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  // Positions per nanosecond times 1000 are millions per second: 8 threads taking 2e9 ns give 2000
  // ns per position per thread and 4.0 M positions/s.
  std::printf(
      "cache store+acquire+release, %d thread%s: %.1f ns per position per thread, "
      "%.1f M positions/s in all\n",
      threads, threads == 1 ? "" : "s", elapsed.count() / kPerThread,
      threads * kPerThread / elapsed.count() * 1e3);
}

}  // namespace
}  // namespace tamrik

int main() {
  tamrik::InitializeMagicAttackTables();
  tamrik::BenchEncoder();
  tamrik::BenchRandomBackend();
  tamrik::BenchCache(1);
  tamrik::BenchCache(8);
}
