// WDL probes per second, ours against libfathom's tb_probe_wdl, on one list of random positions
// of every table in the given directories, with a warm page cache, on one thread.
//   syzygy_bench [path-list] [positions per material] [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "chess/bitboard.h"
#include "chess/position.h"
#include "syzygy/syzygy.h"
#include "syzygy/syzygy_testing.h"

#if VARDEL_HAVE_FATHOM
#include <tbprobe.h>
#endif

using namespace tamrik;

int main(int argc, char** argv) {
#if !VARDEL_HAVE_FATHOM
  (void)argc;
  (void)argv;
  std::fprintf(stderr, "built without libfathom\n");
  return 1;
#else
  InitializeMagicAttackTables();
  const std::string base = syzygy::testing::TestTablesPath();
  const std::string paths = argc > 1 ? argv[1] : base + ":" + base + "5";
  const int per_material = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;

  SyzygyTablebase tables;
  if (!tables.LoadPaths(paths) || !tb_init(paths.c_str())) {
    std::fprintf(stderr, "no tables in %s\n", paths.c_str());
    return 1;
  }
  std::vector<Position> positions;
  std::vector<syzygy::testing::AbsoluteBoard> boards;
  std::mt19937_64 random(7);
  size_t start = 0;
  while (start <= paths.size()) {
    size_t end = paths.find(':', start);
    if (end == std::string::npos) end = paths.size();
    for (const std::string& material :
         syzygy::testing::MaterialsIn(paths.substr(start, end - start))) {
      for (int i = 0; i < per_material; ++i) {
        const std::string fen = syzygy::testing::RandomFen(material, random);
        if (fen.empty()) continue;
        Board board;
        board.ParseFen(fen);
        positions.push_back(Position::FromBoard(board, 0, 0));
        boards.push_back(syzygy::testing::ToAbsolute(board));
      }
    }
    start = end + 1;
  }

  using Clock = std::chrono::steady_clock;
  long checksum = 0;
  auto time_ours = [&] {
    const auto t0 = Clock::now();
    for (const Position& position : positions) {
      LookupStatus status = kOk;
      checksum += tables.LookupWdl(position, &status) + static_cast<int>(status);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  auto time_theirs = [&] {
    const auto t0 = Clock::now();
    for (const auto& a : boards) {
      checksum += tb_probe_wdl(a.white, a.black, a.kings, a.queens, a.rooks, a.bishops, a.knights,
                               a.pawns, 0, 0, a.ep, a.white_to_move);
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // Warm-up: every table mapped and its pages read.
  time_ours();
  time_theirs();
  // Each round times both on the same list back to back; the median of the rounds' ratios is
  // robust against other load on the machine.
  double ours = 1e300;
  double theirs = 1e300;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    // Alternate who goes first, so that neither inherits the other's warm caches.
    double ours_round;
    double theirs_round;
    if (r % 2 == 0) {
      ours_round = time_ours();
      theirs_round = time_theirs();
    } else {
      theirs_round = time_theirs();
      ours_round = time_ours();
    }
    ratios.push_back(theirs_round / ours_round);
    ours = std::min(ours, ours_round);
    theirs = std::min(theirs, theirs_round);
  }
  std::sort(ratios.begin(), ratios.end());
  const double n = static_cast<double>(positions.size());
  std::printf("positions %zu, %d rounds\n", positions.size(), rounds);
  std::printf("ours      %.0f probes/s (best round)\n", n / ours);
  std::printf("libfathom %.0f probes/s (best round)\n", n / theirs);
  std::printf("ratio     %.2f (median of rounds; checksum %ld)\n", ratios[ratios.size() / 2],
              checksum);
  return 0;
#endif
}
