/*
 * Checks BuildTrainingRecord on small hand-made search trees instead of real searches. Root builds
 * a tree with chosen visit counts, PlayGame supplies the matching history, and Build runs the
 * function with fixed best-move values where a test does not look at them. The tests cover the
 * visit shares, the roots without child visits, the bytes that depend on the input format, and the
 * copied values and counters.
 */
#include "selfplay/training_record_builder.h"

#include <gtest/gtest.h>

#include "chess/board_testing.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

// A searched root over `moves` (mover's frame): child i gets visits[i], and a negative count
// leaves that child unspawned. The root's own visit comes on top.
std::unique_ptr<Node> Root(const MoveVector& moves, const std::vector<int>& visits) {
  auto root = MakeNode(nullptr, 0);
  root->TakeEdges(EdgeArray::FromMoves(moves));
  // The builder subtracts this visit again, so the shares are taken over the sum of the child
  // visits alone.
  root->n = 1;
  size_t i = 0;
  for (EdgeCursor cursor(root.get()); !cursor.AtEnd(); cursor.Next(), ++i) {
    // A list shorter than the moves leaves the remaining children unspawned too: {} spawns none,
    // {1} just the first.
    if (i >= visits.size() || visits[i] < 0) continue;
    cursor.GetOrSpawnNode(root.get())->n = visits[i];
    root->n += visits[i];
  }
  return root;
}

// The moves keep the order of the texts, which is also the order of the visit counts given to
// Root. FromUci needs the side to move because the texts name real squares while the edges are in
// the mover's frame.
MoveVector Moves(const Board& board, std::initializer_list<const char*> texts) {
  MoveVector moves;
  for (const char* text : texts) moves.push_back(Move::FromUci(text, board.black_to_move));
  return moves;
}

TrainingRecord Build(const Node& root, const GameHistory& history, int input_format) {
  return BuildTrainingRecord(root, history, HistorySynthesis::kFenOnly, input_format, 0.25f, 0.5f,
                             12.0f);
}

TEST(BuildTrainingRecord, PolicyIsTheShareOfTheChildVisits) {
  const GameHistory history = PlayGame("7k/8/8/8/8/8/P7/K7 w - - 0 1", "");
  const Board& board = history.Last().mover;
  // The four moves below have to be the complete legal list, or the slot count at the end would
  // mean something else.
  ASSERT_EQ(board.EnumerateLegalMoves().size(), 4u);
  const MoveVector moves = Moves(board, {"a2a3", "a2a4", "a1b1", "a1b2"});
  struct Case {
    std::vector<int> visits;
    std::vector<float> shares;
  };
  // In the second case the root has 1 + 0 + 5 + 15 = 21 visits, so the shares are over 20: 5 / 20
  // = 0.25 and 15 / 20 = 0.75.
  const Case cases[] = {
      {{60, 30, 10, -1}, {0.6f, 0.3f, 0.1f, 0.0f}},
      // Spawned without a completed visit is no visit either.
      {{0, 5, -1, 15}, {0.0f, 0.25f, 0.0f, 0.75f}},
      {{7, -1, -1, -1}, {1.0f, 0.0f, 0.0f, 0.0f}},
  };
  for (const auto& c : cases) {
    const TrainingRecord record = Build(*Root(moves, c.visits), history, 1);
    int legal_slots = 0;
    for (size_t i = 0; i < moves.size(); ++i) {
      // Exact comparison works because both counts are exact as floats and the division rounds to
      // the nearest float, the same one as the literal.
      EXPECT_EQ(record.policy[moves[i].PolicyIndex(0)], c.shares[i]) << moves[i].ToUci();
    }
    // Counts the slots that differ from -1, so a share written to a slot of no legal move would
    // show as a fifth.
    for (const float share : record.policy) legal_slots += share != -1.0f;
    EXPECT_EQ(legal_slots, 4);
  }
}

TEST(BuildTrainingRecord, NoChildVisitsOnlyWithASingleMove) {
  // Only Kxg2 is legal.
  const GameHistory single = PlayGame("k7/8/8/8/8/8/6q1/7K w - - 0 1", "");
  const Board& board = single.Last().mover;
  ASSERT_EQ(board.EnumerateLegalMoves().size(), 1u);
  // Both counts leave 0 child visits: 1 is the root's own visit, and 0 must not wrap around to a
  // huge total.
  for (const uint32_t root_visits : {0u, 1u}) {
    auto root = Root(Moves(board, {"h1g2"}), {});
    root->n = root_visits;
    const TrainingRecord record = Build(*root, single, 1);
    int minus_ones = 0;
    for (const float share : record.policy) minus_ones += share == -1.0f;
    // Exactly one slot is written, and the next check makes sure it is that of the only move.
    EXPECT_EQ(minus_ones, kPolicySlots - 1);
    EXPECT_EQ(record.policy[Move::FromUciLiteral("h1g2").PolicyIndex(0)], 1.0f);
  }

  const GameHistory two = PlayGame("7k/8/8/8/8/8/8/K7 w - - 0 1", "");
  // The first root has no child nodes at all, the second has two without a visit; either way the
  // total is 0 with two edges.
  for (const std::vector<int>& visits : std::vector<std::vector<int>>{{}, {0, 0}}) {
    auto root = Root(Moves(two.Last().mover, {"a1a2", "a1b1"}), visits);
    try {
      Build(*root, two, 1);
      // Reached only when Build returns; without it a missing exception would let the test pass.
      ADD_FAILURE() << "no error for a root without child visits";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Search generated invalid data!");
    }
  }
}

// One position, reached by playing `moves` from `fen`, and the bytes expected for it. The castling
// bytes are as seen by the side to move after those moves, not by white.
struct BytesCase {
  const char* fen;
  const char* moves;
  int input_format;
  // Castling: own queenside, own kingside, enemy queenside, enemy kingside.
  std::array<uint8_t, 4> castling;
  uint8_t mover_or_en_passant;
  uint8_t transform_flags;
};

TEST(BuildTrainingRecord, CastlingSideAndTransformBytes) {
  const BytesCase cases[] = {
      {kInitialFen, "", 1, {1, 1, 1, 1}, 0, 0},
      {kInitialFen, "", 2, {0x01, 0x80, 0x01, 0x80}, 0, 0},
      {kInitialFen, "", 3, {0x01, 0x80, 0x01, 0x80}, 0, 0},
      {kInitialFen, "e2e4", 2, {0x01, 0x80, 0x01, 0x80}, 1, 0},
      // The rights of each side; the rook files as the board has them.
      {"r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w Kq - 0 1", "", 1, {0, 1, 1, 0}, 0, 0},
      {"r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w Kq - 0 1", "e1h1", 2, {0x01, 0, 0, 0}, 1, 0},
      {"1r2k1r1/pppppppp/8/8/8/8/PPPPPPPP/1R2K1R1 w GBgb - 0 1",
       "",
       3,
       {0x02, 0x40, 0x02, 0x40},
       0,
       0},
      // Black to move, king on a7: files mirrored and the reflection, transform 5.
      {"8/k7/8/8/8/8/8/4K2R b - - 0 1", "", 3, {0, 0, 0, 0}, 0, 0x85},
      {"8/k7/8/8/8/8/8/4K2R b - - 0 1", "", 1, {0, 0, 0, 0}, 1, 0},
      // White's double step beside black's b-pawn marks file c; the king on d8 mirrors it.
      {"3k4/8/8/8/1p6/8/2P5/4K3 w - - 0 1", "c2c4", 3, {0, 0, 0, 0}, 0x20, 0x81},
      {"4k3/8/8/8/1p6/8/2P5/4K3 w - - 0 1", "c2c4", 3, {0, 0, 0, 0}, 0x04, 0x80},
      {"3k4/8/8/8/1p6/8/2P5/4K3 w - - 0 1", "c2c4", 2, {0, 0, 0, 0}, 1, 0},
  };
  for (const auto& c : cases) {
    const GameHistory history = PlayGame(c.fen, c.moves);
    const Board& board = history.Last().mover;
    const MoveVector legal = board.EnumerateLegalMoves();
    // One visit on the first legal move is enough to get past the check for child visits; the
    // other moves get share 0, which still differs from -1.
    const TrainingRecord record = Build(*Root(legal, {1}), history, c.input_format);
    const std::string name =
        std::string(c.fen) + " " + c.moves + " format " + std::to_string(c.input_format);
    EXPECT_EQ(record.version, 5u) << name;
    EXPECT_EQ(record.input_format, static_cast<uint32_t>(c.input_format)) << name;
    const std::array<uint8_t, 4> castling = {
        record.castle_own_queenside, record.castle_own_kingside, record.castle_enemy_queenside,
        record.castle_enemy_kingside};
    EXPECT_EQ(castling, c.castling) << name;
    EXPECT_EQ(record.mover_or_en_passant, c.mover_or_en_passant) << name;
    EXPECT_EQ(record.transform_flags, c.transform_flags) << name;
    // The policy slots follow the transform: each legal move has its slot.
    const int transform = c.input_format == 3 ? (c.transform_flags & 7) : 0;
    for (const Move move : legal) {
      EXPECT_NE(record.policy[move.PolicyIndex(transform)], -1.0f) << name << move.ToUci();
    }
  }
}

TEST(BuildTrainingRecord, ValuesAndCounters) {
  GameHistory history;
  // The count of 300 does not fit a byte, so the stored value shows how it is cut: 300 & 0xFF is
  // 44.
  history.Reset(Position::FromBoard(FromFen("7k/8/8/8/8/8/8/K7 w - - 0 1"), 300, 0));
  auto root = Root(Moves(history.Last().mover, {"a1a2", "a1b1"}), {2, 1});
  // Values that floats hold exactly and that differ from each other, so a swapped pair of fields
  // or a lost sign shows in the checks below.
  root->wl = 0.375f;
  root->d = 0.25f;
  root->m = 17.5f;
  const TrainingRecord record =
      BuildTrainingRecord(*root, history, HistorySynthesis::kAlways, 2, -0.125f, 0.625f, 16.5f);
  EXPECT_EQ(record.plies_since_reset, 300 & 0xFF);
  EXPECT_EQ(record.result, 0);
  // The only one of the six evaluations that changes its sign on the way into the record.
  EXPECT_EQ(record.root_value, -0.375f);
  EXPECT_EQ(record.best_value, -0.125f);
  EXPECT_EQ(record.root_draw, 0.25f);
  EXPECT_EQ(record.best_draw, 0.625f);
  EXPECT_EQ(record.root_moves_left, 17.5f);
  EXPECT_EQ(record.best_moves_left, 16.5f);
  EXPECT_EQ(record.plies_remaining, 0.0f);
  // Stored planes are the encoder's with every byte's bits reversed: own king on a1 is bit 7.
  EXPECT_EQ(record.planes[5], 0x80u);
  // The enemy king on h8 is bit 63 for the encoder; reversing the top byte turns 0x80 into 0x01,
  // which is bit 56.
  EXPECT_EQ(record.planes[11], 0x0100000000000000ULL);

  try {
    // This root has child visits, so the error can't come from the visit check; the encoder raises
    // it before the policy is read.
    BuildTrainingRecord(*root, history, HistorySynthesis::kAlways, 4, 0, 0, 0);
    ADD_FAILURE() << "no error for input format 4";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unsupported input plane encoding 4");
  }
}

}  // namespace
}  // namespace tamrik
