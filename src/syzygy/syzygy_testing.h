// Test helpers: random legal positions of a table's material, and the libfathom oracle's view
// of a board. Test-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "chess/board.h"
#include "syzygy/material.h"
#include "utils/files.h"

namespace tamrik::syzygy::testing {

// Every 3- and 4-piece table; the project carries them, so every clone can probe them.
inline std::string TestTablesPath() { return VARDEL_SOURCE_DIR "/tests/data/syzygy"; }

// A few 5-piece tables are too large to carry: they are looked for in the directory that
// VARDEL_SYZYGY5 names, else in ../shared/testdata/syzygy5 beside the project. Empty when
// neither holds a table.
inline std::string FivePieceTablesPath() {
  const char* named = std::getenv("VARDEL_SYZYGY5");
  const std::string directory =
      named != nullptr && *named != '\0' ? named : VARDEL_SOURCE_DIR "/../shared/testdata/syzygy5";
  for (const std::string& file : ListDirectoryFiles(directory)) {
    if (file.ends_with(".rtbw")) return directory;
  }
  return {};
}

// The one line a test that needs the 5-piece tables skips with. CI fails on a skip whose test
// suite name holds "FivePiece" when the tables are there.
inline constexpr char kNoFivePieceTables[] =
    "skipped: no 5-piece tables in $VARDEL_SYZYGY5 or ../shared/testdata/syzygy5";

// The board as absolute bitboards, as an independent prober takes it.
struct AbsoluteBoard {
  uint64_t white = 0, black = 0, kings = 0, queens = 0, rooks = 0, bishops = 0, knights = 0,
           pawns = 0;
  // The en-passant target square, or 0.
  unsigned ep = 0;
  bool white_to_move = true;
};

inline AbsoluteBoard ToAbsolute(const Board& board) {
  auto absolute = [&](SquareSet set) { return board.black_to_move ? __builtin_bswap64(set) : set; };
  AbsoluteBoard out;
  out.white = absolute(board.black_to_move ? board.enemy : board.own);
  out.black = absolute(board.black_to_move ? board.own : board.enemy);
  out.kings = absolute(board.Kings());
  out.queens = absolute(board.Queens());
  out.rooks = absolute(board.Rooks());
  out.bishops = absolute(board.Bishops());
  out.knights = absolute(board.Knights());
  out.pawns = absolute(board.Pawns());
  const SquareSet mark = board.pawn_marks & kRank8;
  if (mark != 0) {
    const int target = 40 + FileOf(LowestSquare(mark));
    out.ep = static_cast<unsigned>(board.black_to_move ? target ^ 56 : target);
  }
  out.white_to_move = !board.black_to_move;
  return out;
}

// A random legal placement of a material name such as "KRPvKR": the colours are exchanged at
// random, either side may move, and with pawns on both sides an en-passant capture is often
// set up. Empty when no legal placement was drawn.
inline std::string RandomFen(const std::string& material, std::mt19937_64& random) {
  PieceCounts counts;
  if (!PieceCountsFromName(material, counts)) return {};
  const bool swap = random() & 1;
  const bool black_to_move = random() & 1;
  static constexpr char kLetters[] = " PNBRQK";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char grid[64];
    std::fill(grid, grid + 64, '.');
    std::string ep = "-";
    bool ok = true;
    // A double-stepped pawn of the side not to move beside a pawn of the side to move.
    const int mover_pawn_code = black_to_move != swap ? 9 : 1;
    const bool both_pawns = counts[1] > 0 && counts[9] > 0;
    PieceCounts left = counts;
    if (both_pawns && random() % 2 == 0) {
      const int file = static_cast<int>(random() % 8);
      const int beside = file == 0 ? 1 : file == 7 ? 6 : file + (random() % 2 ? 1 : -1);
      const int rank = black_to_move ? 3 : 4;
      const int behind = black_to_move ? -1 : 1;
      const bool mover_white = !black_to_move;
      grid[file + 8 * rank] = mover_white ? 'p' : 'P';
      grid[beside + 8 * rank] = mover_white ? 'P' : 'p';
      // Both squares the pawn crossed stay empty.
      grid[file + 8 * (rank + behind)] = '_';
      grid[file + 8 * (rank + 2 * behind)] = '_';
      ep = std::string(1, static_cast<char>('a' + file)) + static_cast<char>('1' + rank + behind);
      --left[mover_pawn_code];
      --left[mover_pawn_code ^ 8];
    }
    for (int code = 1; code <= 14 && ok; ++code) {
      for (int k = 0; k < left[code]; ++k) {
        const bool white = (code < 8) != swap;
        const int kind = code & 7;
        Square square;
        int tries = 0;
        do {
          square = static_cast<Square>(random() % 64);
          if (++tries > 200) break;
        } while (grid[square] != '.' ||
                 (kind == 1 && (RankOf(square) == 0 || RankOf(square) == 7)));
        if (tries > 200) {
          ok = false;
          break;
        }
        grid[square] = white ? kLetters[kind] : static_cast<char>(kLetters[kind] + 32);
      }
    }
    if (!ok) continue;
    std::string fen;
    for (int rank = 7; rank >= 0; --rank) {
      int empty = 0;
      for (int file = 0; file < 8; ++file) {
        const char c = grid[file + 8 * rank];
        if (c == '.' || c == '_') {
          ++empty;
          continue;
        }
        if (empty) fen += static_cast<char>('0' + empty);
        empty = 0;
        fen += c;
      }
      if (empty) fen += static_cast<char>('0' + empty);
      if (rank) fen += '/';
    }
    fen += black_to_move ? " b - " : " w - ";
    fen += ep + " 0 1";
    Board board;
    try {
      board.ParseFen(fen);
    } catch (...) {
      continue;
    }
    // The side that just moved must not stand in check.
    Board other = board;
    other.FlipSides();
    if (other.AttackedByThem(other.own_king)) continue;
    return fen;
  }
  return {};
}

// The materials of the WDL files in a directory, sorted.
inline std::vector<std::string> MaterialsIn(const std::string& directory) {
  std::vector<std::string> materials;
  for (const std::string& file : ListDirectoryFiles(directory)) {
    if (file.size() > 5 && file.ends_with(".rtbw"))
      materials.push_back(file.substr(0, file.size() - 5));
  }
  std::sort(materials.begin(), materials.end());
  return materials;
}

}  // namespace tamrik::syzygy::testing
