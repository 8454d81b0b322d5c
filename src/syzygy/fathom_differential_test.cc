// Our probes against libfathom, an independent prober, on random positions of every table.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <tuple>

#include "chess/position.h"
#include "syzygy/syzygy.h"
#include "syzygy/syzygy_testing.h"

#if VARDEL_HAVE_FATHOM
#include <tbprobe.h>
#endif

namespace tamrik::syzygy {
namespace {

#if VARDEL_HAVE_FATHOM

using testing::AbsoluteBoard;

// The 5-piece tables join when they are there.
std::string BothDirectories() {
  // Both probers load this same colon-separated list, so a difference between them does not come
  // from different sets of tables.
  const std::string five = testing::FivePieceTablesPath();
  return testing::TestTablesPath() + (five.empty() ? "" : ":" + five);
}

SyzygyTablebase& Tables() {
  // Loaded on first use and shared by the tests of the process; it is never deleted, so no
  // destructor runs at exit.
  static SyzygyTablebase* const tables = [] {
    auto* loaded = new SyzygyTablebase();
    loaded->LoadPaths(BothDirectories());
    return loaded;
  }();
  return *tables;
}

bool FathomReady() {
  // libfathom keeps its tables in global state, so it is initialised once and the outcome
  // remembered. TB_LARGEST has a meaning only after tb_init, hence the order of the two
  // conditions.
  static const bool ready = tb_init(BothDirectories().c_str()) && TB_LARGEST >= 4;
  return ready;
}

using MoveKey = std::tuple<int, int, int>;

MoveKey KeyOf(const Board& board, Move move) {
  // Our moves are in the mover's frame, libfathom's in White's. Flipping Black's moves makes the
  // keys comparable.
  const Move absolute = Move::FlipIf(move, board.black_to_move);
  return {absolute.from(), absolute.to(), static_cast<int>(absolute.promotion())};
}

// The two probers may list equal moves in different orders; sorted lists compare as sets.
std::vector<MoveKey> Sorted(std::vector<MoveKey> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The moves of the best rank, or false when libfathom's ranking failed.
bool FathomBest(const AbsoluteBoard& a, int rule50, bool dtz, bool repeated,
                std::vector<MoveKey>& best) {
  // One buffer serves each call and is overwritten by the next, so the results are copied into
  // `best` before returning.
  static auto* const results = new TbRootMoves;
  // The 0 after rule50 says that there are no castling rights, and the `true` before the results
  // turns the 50-move rule on. Only the DTZ ranking takes the repetition flag.
  const int ok =
      dtz ? tb_probe_root_dtz(a.white, a.black, a.kings, a.queens, a.rooks, a.bishops, a.knights,
                              a.pawns, rule50, 0, a.ep, a.white_to_move, repeated, true, results)
          : tb_probe_root_wdl(a.white, a.black, a.kings, a.queens, a.rooks, a.bishops, a.knights,
                              a.pawns, rule50, 0, a.ep, a.white_to_move, true, results);
  if (!ok) return false;
  // Ranks of lost moves are negative, so a start at 0 would leave `best` empty in a lost position.
  int top = INT32_MIN;
  for (unsigned i = 0; i < results->size; ++i) top = std::max(top, results->moves[i].tbRank);
  best.clear();
  for (unsigned i = 0; i < results->size; ++i) {
    const TbMove move = results->moves[i].move;
    if (results->moves[i].tbRank == top) {
      best.emplace_back(TB_MOVE_FROM(move), TB_MOVE_TO(move), TB_MOVE_PROMOTES(move));
    }
  }
  best = Sorted(best);
  return true;
}

// `compared` counts positions where both probers gave a WDL value, whether or not the values
// agree; `en_passant` counts generated positions with an en-passant square, even when the probes
// then fail.
struct Tally {
  int compared = 0;
  int both_failed = 0;
  int en_passant = 0;
  int dtz_failed = 0;
  int mismatches = 0;
};

// Compares every probe on `count` random positions of one material; `full` adds DTZ and the
// root rankings, which cost a probe per move.
Tally CompareMaterial(const std::string& material, int count, bool full, uint64_t seed) {
  SyzygyTablebase& tables = Tables();
  // Mixing the material into the seed gives each table its own sequence of positions, which a
  // rerun with the same standard library repeats.
  std::mt19937_64 random(seed ^ std::hash<std::string>()(material));
  Tally tally;
  auto report = [&](const std::string& fen, const std::string& what) {
    // Only the first five mismatches of a material are printed, so that one broken table does not
    // flood the log; counting goes on.
    if (++tally.mismatches <= 5) ADD_FAILURE() << material << " " << fen << ": " << what;
  };
  for (int n = 0; n < count; ++n) {
    const std::string fen = testing::RandomFen(material, random);
    // A draw that yields no position still uses up one of the `count` rounds, which is why
    // CompareAll asks for only half of them to be compared.
    if (fen.empty()) continue;
    Board board;
    board.ParseFen(fen);
    const AbsoluteBoard a = testing::ToAbsolute(board);
    tally.en_passant += a.ep != 0;
    const Position position = Position::FromBoard(board, 0, 0);

    LookupStatus status = kOk;
    const int ours = tables.LookupWdl(position, &status);
    const unsigned theirs = tb_probe_wdl(a.white, a.black, a.kings, a.queens, a.rooks, a.bishops,
                                         a.knights, a.pawns, 0, 0, a.ep, a.white_to_move);
    // Whether both failed is settled first, because the value that comes with a failure means
    // nothing.
    if ((status == kFailed) != (theirs == TB_RESULT_FAILED)) {
      report(fen, "WDL failure differs: ours " + std::to_string(status));
      continue;
    }
    if (status == kFailed) {
      ++tally.both_failed;
      continue;
    }
    ++tally.compared;
    // libfathom counts WDL from 0 for a loss to 4 for a win, ours runs from -2 to 2: its 3, a
    // cursed win, is our 1.
    if (ours != static_cast<int>(theirs) - 2) {
      report(fen, "WDL ours " + std::to_string(ours) + " theirs " +
                      std::to_string(static_cast<int>(theirs) - 2));
      continue;
    }
    if (!full) continue;

    const unsigned root = tb_probe_root(a.white, a.black, a.kings, a.queens, a.rooks, a.bishops,
                                        a.knights, a.pawns, 0, 0, a.ep, a.white_to_move, nullptr);
    status = kOk;
    const int dtz = tables.LookupDtz(position, &status);
    if (root == TB_RESULT_FAILED || status == kFailed) {
      // libfathom's root probe values every move, so with five pieces it can reach a missing
      // table where our lookup does not; with every table there, neither may fail.
      if (material.size() <= 5) report(fen, "DTZ failure differs");
      ++tally.dtz_failed;
      continue;
    }
    if (root == TB_RESULT_CHECKMATE) {
      // libfathom reports mate and stalemate as special results without a distance; our lookup
      // gives -1 and 0 for them.
      if (dtz != -1) report(fen, "mated, DTZ " + std::to_string(dtz));
    } else if (root == TB_RESULT_STALEMATE) {
      if (dtz != 0) report(fen, "stalemate, DTZ " + std::to_string(dtz));
    } else {
      const int wdl = static_cast<int>(TB_GET_WDL(root)) - 2;
      const int magnitude = static_cast<int>(TB_GET_DTZ(root));
      // The DTZ field of the root result has no sign, so the WDL field supplies it: a WDL of 0
      // with distance 7 is a loss, expected as -7.
      const int expected = wdl > 0 ? magnitude : wdl < 0 ? -magnitude : 0;
      if (dtz != expected) {
        report(fen, "DTZ ours " + std::to_string(dtz) + " theirs " + std::to_string(expected));
      }
    }

    // About half the rankings start from a fresh 50-move count, the others from a random one of 0
    // to 99, where the count can change which moves rank best.
    const int rule50 = static_cast<int>(random() % 2 ? 0 : random() % 100);
    const Position root_position = Position::FromBoard(board, rule50, 0);
    // Kind 0 ranks by DTZ, kind 1 by DTZ with a repetition in the game, kind 2 by WDL.
    for (const int kind : {0, 1, 2}) {
      const bool by_dtz = kind < 2;
      const bool repeated = kind == 1;
      MoveVector moves;
      const bool ranked = by_dtz ? tables.RankRootByDtz(root_position, repeated, &moves)
                                 : tables.RankRootByWdl(root_position, &moves);
      std::vector<MoveKey> theirs_best;
      const bool fathom_ranked = FathomBest(a, rule50, by_dtz, repeated, theirs_best);
      if (ranked != fathom_ranked) {
        // The name's length includes the "v": "KQvKR" has 5 characters and 4 pieces. Longer names
        // are five-piece tables, where a failure on one side alone is tolerated.
        if (material.size() <= 5) {
          report(fen, "ranking failure differs, kind " + std::to_string(kind));
        }
        continue;
      }
      if (!ranked) continue;
      std::vector<MoveKey> ours_best;
      // Our ranking returns just the moves that share the best rank, so they are compared with
      // libfathom's best moves, not with its whole list.
      for (const Move move : moves) ours_best.push_back(KeyOf(board, move));
      if (Sorted(ours_best) != theirs_best) {
        report(fen, "best moves differ, kind " + std::to_string(kind) + " rule50 " +
                        std::to_string(rule50) + ": ours " + std::to_string(ours_best.size()) +
                        " theirs " + std::to_string(theirs_best.size()));
      }
    }
  }
  return tally;
}

void CompareAll(const std::vector<std::string>& materials, int wdl_count, int full_count) {
  if (!FathomReady() || Tables().MaxPieces() < 4) GTEST_SKIP() << "no tables or no libfathom";
  for (const std::string& material : materials) {
    // Different seeds make the full comparison draw its own positions instead of repeating the
    // first ones of the WDL run.
    const Tally wdl = CompareMaterial(material, wdl_count, false, 1);
    const Tally full = CompareMaterial(material, full_count, true, 2);
    // Every table of three and four pieces is there, so nothing may fail; a few five-piece
    // positions lead to tables that are not.
    if (material.size() <= 5) {
      EXPECT_EQ(wdl.both_failed + full.both_failed, 0) << material;
    }
    // Guards against a run that passes because hardly anything was compared.
    EXPECT_GT(wdl.compared, wdl_count / 2) << material;
    // With pawns on both sides, en-passant captures are part of what is compared.
    const size_t versus = material.find('v');
    // In "KPvKP" the first P is before the "v" and the second search, from the "v" on, finds the
    // other. Without pawns on the first side the condition fails, as npos is not below `versus`.
    if (material.find('P') < versus && material.find('P', versus) != std::string::npos) {
      EXPECT_GT(wdl.en_passant, wdl_count / 10) << material;
    }
  }
}

void CompareFivePieceTables(int wdl_count, int full_count) {
  const std::string five = testing::FivePieceTablesPath();
  // A skip or a fatal assertion leaves only this helper, so the tests that call it do nothing
  // afterwards.
  if (five.empty()) GTEST_SKIP() << testing::kNoFivePieceTables;
  const std::vector<std::string> materials = testing::MaterialsIn(five);
  ASSERT_FALSE(materials.empty());
  CompareAll(materials, wdl_count, full_count);
}

TEST(FathomDifferential, ProbesAndRankingsAgreeOnEveryTable) {
  CompareAll(testing::MaterialsIn(testing::TestTablesPath()), 200, 20);
}

// The same comparison with 25 times the WDL positions and 20 times the full ones.
TEST(FathomDifferentialSlow, ProbesAndRankingsAgreeOnManyPositions) {
  CompareAll(testing::MaterialsIn(testing::TestTablesPath()), 5000, 400);
}

TEST(FathomDifferentialFivePiece, ProbesAndRankingsAgree) { CompareFivePieceTables(200, 20); }

TEST(FathomDifferentialFivePieceSlow, ProbesAndRankingsAgreeOnManyPositions) {
  CompareFivePieceTables(5000, 400);
}

#endif

}  // namespace
}  // namespace tamrik::syzygy
