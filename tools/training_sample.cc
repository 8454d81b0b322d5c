// Writes the training files of a few fixed games, one record per move from a hand-built search
// tree, for the independent reader in tests/training_data_test.py. Prints one line per game:
// file, outcome (white, black or draw), input format, start FEN and the moves, tab-separated.
//
//   training_sample

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "chess/bitboard.h"
#include "chess/board.h"
#include "chess/position.h"
#include "mcts/node.h"
#include "neural/encoder.h"
#include "selfplay/training_record_builder.h"
#include "selfplay/training_writer.h"
#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/strings.h"

namespace tamrik {
namespace {

struct SampleGame {
  int input_format;
  const char* fen;
  const char* moves;
  GameOutcome outcome;
};

// Castling in the king-takes-rook form, as games are stored.
const SampleGame kGames[] = {
    {1, kInitialFen, "f2f3 e7e5 g2g4 d8h4", GameOutcome::kBlackWon},
    {2, kInitialFen, "e2e4 e7e5 g1f3 b8c6 f1c4 g8f6 e1h1 f8c5 d2d4", GameOutcome::kDraw},
    {2, "r3k2r/pppppppp/8/8/8/8/PPPPPPPP/R3K2R w Kq - 3 9", "e1h1 a8d8 f1e1", GameOutcome::kDraw},
    {2, "bqnbrkrn/pppppppp/8/8/8/8/PPPPPPPP/BQNBRKRN w GEge - 0 1", "f1g1 g7g6 e2e3 f8g8",
     GameOutcome::kWhiteWon},
    // En passant after d2d4, and with the king on the queen's wing the files are mirrored.
    {3, "3k4/8/8/8/2p5/8/3P4/2K5 w - - 0 1", "d2d4 c4d3 c1d2 d8e7", GameOutcome::kDraw},
    {3, "8/8/8/8/8/2k5/8/K6Q w - - 0 1", "h1h8 c3b3 h8b8 b3c3 a1b1", GameOutcome::kWhiteWon},
    {3, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", "g1f3 d7d5",
     GameOutcome::kBlackWon},
    // The only legal move, stopped before any child was visited.
    {1, "k7/8/8/8/8/8/6q1/7K w - - 0 1", "h1g2", GameOutcome::kDraw},
};

const char* OutcomeName(GameOutcome outcome) {
  switch (outcome) {
    case GameOutcome::kWhiteWon:
      return "white";
    case GameOutcome::kBlackWon:
      return "black";
    default:
      return "draw";
  }
}

// A root after a search: every legal move an edge, a made-up spread of visits over them (some
// never visited), and values that differ from record to record.
std::unique_ptr<Node> SearchedRoot(const Board& board, int ply) {
  auto root = MakeNode(nullptr, 0);
  const MoveVector legal = board.EnumerateLegalMoves();
  root->TakeEdges(EdgeArray::FromMoves(legal));
  root->n = 1;
  if (legal.size() > 1) {
    int i = 0;
    for (EdgeCursor cursor(root.get()); !cursor.AtEnd(); cursor.Next(), ++i) {
      uint32_t visits = static_cast<uint32_t>((i * 7 + ply) % 5);
      if (i == 0) visits = std::max(visits, 1u);
      // Unvisited moves: some never spawned, some spawned without a completed visit.
      if (visits == 0 && i % 2 == 0) continue;
      cursor.GetOrSpawnNode(root.get())->n = visits;
      root->n += visits;
    }
  }
  root->wl = 0.05f * static_cast<float>(ply % 7) - 0.1f;
  root->d = 0.3f;
  root->m = 40.0f - static_cast<float>(ply);
  return root;
}

void WriteGame(int game_number, const SampleGame& game) {
  int rule50 = 0;
  int move_number = 1;
  Board board;
  board.ParseFen(game.fen, &rule50, &move_number);
  GameHistory history;
  history.Reset(
      Position::FromBoard(board, rule50, 2 * (move_number - 1) + (board.black_to_move ? 1 : 0)));
  std::vector<TrainingRecord> records;
  int ply = 0;
  for (const std::string& text : SplitWords(game.moves)) {
    const Board& mover = history.Last().mover;
    const std::unique_ptr<Node> root = SearchedRoot(mover, ply);
    records.push_back(BuildTrainingRecord(*root, history, HistorySynthesis::kFenOnly,
                                          game.input_format, 0.25f, 0.5f,
                                          39.0f - static_cast<float>(ply)));
    const Move move = mover.ToKingTakesRook(Move::FromUci(text, mover.black_to_move));
    history.Push(move);
    ++ply;
  }
  TrainingRecordWriter writer(game_number);
  SaveTrainingRecords(records, game.outcome, writer);
  writer.Close();
  std::cout << writer.file_name() << '\t' << OutcomeName(game.outcome) << '\t' << game.input_format
            << '\t' << game.fen << '\t' << game.moves << '\n';
}

}  // namespace
}  // namespace tamrik

int main(int argc, const char** argv) {
  tamrik::InitializeMagicAttackTables();
  tamrik::CommandLineArgs::Initialize(argc, argv);
  try {
    int number = 0;
    for (const auto& game : tamrik::kGames) tamrik::WriteGame(number++, game);
  } catch (const tamrik::Exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
