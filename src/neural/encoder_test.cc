/*
 * Tests the encoder against three kinds of reference: a second encoder that works on FEN strings,
 * masks written out by hand, and a transform that moves one square at a time. PlayGame turns a
 * start FEN and a move list into the history that EncodeHistory reads. The FEN model knows no
 * transforms, so the format 3 cases that need one are compared with the format 1 planes of the
 * same game instead.
 */
#include "neural/encoder.h"

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "chess/board_testing.h"
#include "chess/move.h"
#include "utils/exception.h"
#include "utils/strings.h"

namespace tamrik {
namespace {

constexpr SquareSet kAll = ~SquareSet{0};

// ---- An independent model of the planes, built from FEN texts alone. ----

struct FenFields {
  // A map, so that two positions can be compared with == when repetitions are counted.
  std::map<int, char> pieces;  // absolute square -> FEN letter
  bool black = false;
  std::string castling;
  std::string en_passant;
  int rule50 = 0;
};

// Needs at least the first five fields of a FEN; the full-move number is not read.
FenFields ParseFenFields(const std::string& fen) {
  const std::vector<std::string> fields = SplitWords(fen);
  FenFields out;
  // FEN lists rank 8 first, so the rank counts down from 7 while files count up.
  int rank = 7, file = 0;
  for (const char c : fields[0]) {
    if (c == '/') {
      --rank;
      file = 0;
    } else if (c >= '1' && c <= '8') {
      file += c - '0';
    } else {
      // In "4p3" on rank 5 the digit moves the file to 4, the pawn lands on 4 * 8 + 4 = 36 (e5),
      // and the last digit skips the rest of the rank.
      out.pieces[rank * 8 + file++] = c;
    }
  }
  out.black = fields[1] == "b";
  out.castling = fields[2];
  out.en_passant = fields[3];
  out.rule50 = std::stoi(fields[4]);
  return out;
}

// The position in the string is the plane offset within one side's six planes, so 'N' and 'n' both
// give 1. The letter must be one of these six.
int PieceIndex(char letter) {
  return std::string("pnbrqk").find(static_cast<char>(std::tolower(letter)));
}

// The planes that the layout describes for positions given as FENs (oldest first, one per
// ply), all seen from the side to move of the last one. Format 3 is modelled only for
// positions that need no transform.
BitPlanes ExpectedPlanes(const std::vector<std::string>& fens, int format, HistorySynthesis fill) {
  // The FENs hold absolute colours and squares. They are turned to our side only when planes are
  // written, so unlike the encoder this model has no view to flip from step to step.
  std::vector<FenFields> positions;
  for (const std::string& fen : fens) positions.push_back(ParseFenFields(fen));
  const FenFields& current = positions.back();
  const bool we_are_black = current.black;
  // XOR with 56 flips the rank and keeps the file: e4 (28) becomes e5 (36) for black.
  const auto frame = [&](int square) { return we_are_black ? square ^ 56 : square; };
  const auto has = [](const std::string& rights, char c) {
    return rights.find(c) != std::string::npos;
  };
  const char our_k = we_are_black ? 'k' : 'K', our_q = we_are_black ? 'q' : 'Q';
  const char their_k = we_are_black ? 'K' : 'k', their_q = we_are_black ? 'Q' : 'q';

  BitPlanes planes{};
  const int n = static_cast<int>(positions.size());
  for (int step = 0; step < 8; ++step) {
    const int index = n - 1 - step;
    const bool copy = index < 0;
    const FenFields& p = positions[copy ? 0 : index];
    if (format == 3) {
      // The texts name rights by colour, so they compare directly whichever side is to move.
      if (p.castling != current.castling) break;
      // This also stops copies of a marked current position, since those have step > 0.
      if (step > 0 && p.en_passant != "-") break;
    }
    if (copy) {
      if (fill == HistorySynthesis::kNever) break;
      if (fill == HistorySynthesis::kFenOnly && fens[0] == kInitialFen) break;
    }
    // Changed on a copy, because the repetition count below compares the original p.pieces.
    std::map<int, char> pieces = p.pieces;
    if (copy && p.en_passant != "-") {
      // Put the pawn that just made its double step back on its start square.
      const int file = p.en_passant[0] - 'a';
      // The mark is the square behind the pawn, so rank 3 means a white one: c3 takes the pawn
      // from c4 (26) back to c2 (10).
      const bool white_pawn = p.en_passant[1] == '3';
      const int landed = file + 8 * (white_pawn ? 3 : 4);
      pieces.erase(landed);
      pieces[file + 8 * (white_pawn ? 1 : 6)] = white_pawn ? 'P' : 'p';
    }
    for (const auto& [square, letter] : pieces) {
      const bool white_piece = std::isupper(static_cast<unsigned char>(letter)) != 0;
      // For black both sides of the test turn over: a black piece gives false != true, which is
      // ours.
      const bool ours = white_piece != we_are_black;
      planes[13 * step + PieceIndex(letter) + (ours ? 0 : 6)].mask |= SquareBit(frame(square));
    }
    int repeats = 0;
    // Only positions an even number of plies back have the same side to move. Copies count from
    // the oldest position, which has nothing before it, so they get no repetition plane.
    for (int earlier = (copy ? 0 : index) - 2; earlier >= 0; earlier -= 2) {
      const FenFields& e = positions[earlier];
      if (e.pieces == p.pieces && e.castling == p.castling && e.en_passant == p.en_passant) {
        ++repeats;
      }
    }
    if (repeats > 0) planes[13 * step + 12].mask = kAll;
    // The step with a zero count has been written by now; it is the last one that format 3 keeps.
    if (format == 3 && p.rule50 == 0) break;
  }

  const auto rook = [&](int file, bool ours, bool theirs) {
    return (ours ? SquareBit(file) : 0) | (theirs ? SquareBit(56 + file) : 0);
  };
  if (format == 1) {
    planes[104].mask = has(current.castling, our_q) ? kAll : 0;
    planes[105].mask = has(current.castling, our_k) ? kAll : 0;
    planes[106].mask = has(current.castling, their_q) ? kAll : 0;
    planes[107].mask = has(current.castling, their_k) ? kAll : 0;
  } else {
    // Files a and h are fixed here, so a case with castling rights must have its rooks in the
    // corners.
    planes[104].mask = rook(0, has(current.castling, our_q), has(current.castling, their_q));
    planes[105].mask = rook(7, has(current.castling, our_k), has(current.castling, their_k));
  }
  if (format == 3) {
    // The mark belongs to a pawn of the side that just moved, so in our view it is on the last
    // rank for both colours. The file needs no change, because the view flips ranks only.
    if (current.en_passant != "-") planes[108].mask = SquareBit(56 + current.en_passant[0] - 'a');
  } else {
    planes[108].mask = we_are_black ? kAll : 0;
  }
  // Plane 110 is left at its defaults, and the count goes into the value, not the mask.
  planes[109] = {kAll, static_cast<float>(current.rule50)};
  planes[111].mask = kAll;
  return planes;
}

// ---- Cases: the positions after each ply come from stockfish ("position ... moves ...", "d").

struct HistoryCase {
  // The name labels failures. PlayGame gets start_fen and moves, and fens must list one position
  // more than there are moves.
  const char* name;
  std::vector<std::string> fens;  // oldest first
  std::string start_fen;
  const char* moves;
};

// Eight positions fill the eight steps exactly, so no fill mode makes a copy. The list stands
// before kHistoryCases, which copies from it during initialization.
const std::vector<std::string> kSevenPlies = {
    kInitialFen,
    "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1",
    "rnbqkbnr/pppp1ppp/8/4p3/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 0 2",
    "rnbqkbnr/pppp1ppp/8/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R b KQkq - 1 2",
    "r1bqkbnr/pppp1ppp/2n5/4p3/4P3/5N2/PPPP1PPP/RNBQKB1R w KQkq - 2 3",
    "r1bqkbnr/pppp1ppp/2n5/1B2p3/4P3/5N2/PPPP1PPP/RNBQK2R b KQkq - 3 3",
    "r1bqkbnr/1ppp1ppp/p1n5/1B2p3/4P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 0 4",
    "r1bqkbnr/1ppp1ppp/p1n5/4p3/B3P3/5N2/PPPP1PPP/RNBQK2R b KQkq - 1 4"};

// Between them the cases reach the branches of the step loop: repeated positions, a castling right
// lost on the way, and a start other than the initial position, where kFenOnly does make copies.
// The two en-passant FENs are the ones whose copies need a pawn put back. The last case starts at
// count 7, so format 3 makes copies as well.
const std::vector<HistoryCase> kHistoryCases = {
    {"start", {kInitialFen}, kInitialFen, ""},
    {"after e4", {kSevenPlies[0], kSevenPlies[1]}, kInitialFen, "e2e4"},
    {"seven plies", kSevenPlies, kInitialFen, "e2e4 e7e5 g1f3 b8c6 f1b5 a7a6 b5a4"},
    {"knight dance",
     {kInitialFen, "rnbqkbnr/pppppppp/8/8/8/5N2/PPPPPPPP/RNBQKB1R b KQkq - 1 1",
      "rnbqkb1r/pppppppp/5n2/8/8/5N2/PPPPPPPP/RNBQKB1R w KQkq - 2 2",
      "rnbqkb1r/pppppppp/5n2/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 3 2",
      "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 4 3",
      "rnbqkbnr/pppppppp/8/8/8/5N2/PPPPPPPP/RNBQKB1R b KQkq - 5 3"},
     kInitialFen,
     "g1f3 g8f6 f3g1 f6g8 g1f3"},
    {"rook leaves its corner",
     {kInitialFen, "rnbqkbnr/pppppppp/8/8/8/5N2/PPPPPPPP/RNBQKB1R b KQkq - 1 1",
      "rnbqkb1r/pppppppp/5n2/8/8/5N2/PPPPPPPP/RNBQKB1R w KQkq - 2 2",
      "rnbqkb1r/pppppppp/5n2/8/8/5N2/PPPPPPPP/RNBQKBR1 b Qkq - 3 2",
      "r1bqkb1r/pppppppp/2n2n2/8/8/5N2/PPPPPPPP/RNBQKBR1 w Qkq - 4 3"},
     kInitialFen,
     "g1f3 g8f6 h1g1 b8c6"},
    {"en passant chance",
     {kInitialFen, "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1",
      "rnbqkb1r/pppppppp/5n2/8/4P3/8/PPPP1PPP/RNBQKBNR w KQkq - 1 2",
      "rnbqkb1r/pppppppp/5n2/4P3/8/8/PPPP1PPP/RNBQKBNR b KQkq - 0 2",
      "rnbqkb1r/ppp1pppp/5n2/3pP3/8/8/PPPP1PPP/RNBQKBNR w KQkq d6 0 3"},
     kInitialFen,
     "e2e4 g8f6 e4e5 d7d5"},
    {"FEN, white to move, en passant",
     {"rnbqkb1r/ppp1pppp/5n2/3pP3/8/8/PPPP1PPP/RNBQKBNR w KQkq d6 0 3"},
     "rnbqkb1r/ppp1pppp/5n2/3pP3/8/8/PPPP1PPP/RNBQKBNR w KQkq d6 0 3",
     ""},
    {"FEN, black to move, en passant",
     {"rnbqkbnr/ppp1pppp/8/8/2Pp4/4P3/PP1P1PPP/RNBQKBNR b KQkq c3 0 3"},
     "rnbqkbnr/ppp1pppp/8/8/2Pp4/4P3/PP1P1PPP/RNBQKBNR b KQkq c3 0 3",
     ""},
    {"FEN, no castling, moves played",
     {"4k3/8/8/8/8/8/8/R3K2R w - - 7 30", "4k3/8/8/8/8/8/R7/4K2R b - - 8 30",
      "8/4k3/8/8/8/8/R7/4K2R w - - 9 31"},
     "4k3/8/8/8/8/8/8/R3K2R w - - 7 30",
     "a1a2 e8e7"},
};

// Comparing text instead of masks makes a failure print the plane numbers and hex masks that
// differ.
std::string Describe(const BitPlanes& planes) {
  std::string out;
  for (size_t i = 0; i < planes.size(); ++i) {
    // Planes with default contents are left out on both sides, so an unexpected plane shows up as
    // an extra line.
    if (planes[i].mask == 0 && planes[i].value == 1.0f) continue;
    char line[64];
    snprintf(line, sizeof line, "%3zu: %016llx x %g\n", i,
             static_cast<unsigned long long>(planes[i].mask), planes[i].value);
    out += line;
  }
  return out;
}

TEST(EncodeHistory, MatchesThePlaneLayoutInEveryFormatAndFill) {
  for (const HistoryCase& c : kHistoryCases) {
    const GameHistory history = PlayGame(c.start_fen, c.moves);
    // A fatal check: with another number of positions the comparisons below would be about
    // different games.
    ASSERT_EQ(history.Length(), c.fens.size()) << c.name;
    for (const int format : {1, 2, 3}) {
      for (const HistorySynthesis fill :
           {HistorySynthesis::kNever, HistorySynthesis::kFenOnly, HistorySynthesis::kAlways}) {
        // No combination of the three flags gives 99, so a pass shows that the encoder wrote the
        // result.
        BoardTransform transform = 99;
        const BitPlanes planes = EncodeHistory(format, history.Positions(), fill, &transform);
        // Every case keeps a castling right or its king on e1, so format 3 needs no transform.
        EXPECT_EQ(transform, 0u) << c.name;
        EXPECT_EQ(Describe(planes), Describe(ExpectedPlanes(c.fens, format, fill)))
            << c.name << ", format " << format << ", fill " << static_cast<int>(fill);
      }
    }
  }
}

// The plane layout that the model above takes for granted, checked once in absolute squares.
TEST(EncodeHistory, StartPositionAndFirstMove) {
  const GameHistory start = PlayGame(kInitialFen, "");
  const BitPlanes fen_only = EncodeHistory(1, start.Positions(), HistorySynthesis::kFenOnly);
  // Bits 8 to 15, our pawns on rank 2; the next mask is bit 60, their king on e8.
  EXPECT_EQ(fen_only[0].mask, 0x000000000000FF00ULL);
  EXPECT_EQ(fen_only[11].mask, 0x1000000000000000ULL);
  // A game that starts from the initial position gets no copies under kFenOnly.
  for (int plane = 13; plane < 104; ++plane) EXPECT_EQ(fen_only[plane].mask, 0u) << plane;
  const BitPlanes always = EncodeHistory(1, start.Positions(), HistorySynthesis::kAlways);
  // Compares the repetition plane too, which copies take from the oldest position.
  for (int step = 1; step < 8; ++step) {
    for (int k = 0; k < 13; ++k) EXPECT_EQ(always[13 * step + k].mask, always[k].mask);
  }
  const BitPlanes castling_rooks = EncodeHistory(2, start.Positions(), HistorySynthesis::kNever);
  EXPECT_EQ(castling_rooks[104].mask, SquareBit(0) | SquareBit(56));  // a1, a8
  EXPECT_EQ(castling_rooks[105].mask, SquareBit(7) | SquareBit(63));  // h1, h8
  EXPECT_EQ(castling_rooks[106].mask | castling_rooks[107].mask, 0u);

  // Black to move: black's pawns are "own" and stand on the second rank of the view.
  const GameHistory e4 = PlayGame(kInitialFen, "e2e4");
  const BitPlanes planes = EncodeHistory(1, e4.Positions(), HistorySynthesis::kNever);
  EXPECT_EQ(planes[0].mask, 0x000000000000FF00ULL);
  EXPECT_EQ(planes[6].mask, 0x00EF001000000000ULL);  // e4 seen from black is e5
  // One step back the pawn is still on e2. White's pawns must appear on rank 7, because the older
  // position is also seen from black.
  EXPECT_EQ(planes[13 + 6].mask, 0x00FF000000000000ULL);
  EXPECT_EQ(planes[108].mask, kAll);
  // Two positions under kNever fill two steps, so the third begins with an empty plane.
  EXPECT_EQ(planes[2 * 13].mask, 0u);
}

// The FEN starts at 37 and the rook move adds one ply without resetting the count, giving 38.
TEST(EncodeHistory, RuleFiftyCountIsThePlaneValue) {
  const GameHistory history = PlayGame("4k3/8/8/8/8/8/8/R3K2R w - - 37 60", "a1a2");
  const BitPlanes planes = EncodeHistory(1, history.Positions(), HistorySynthesis::kNever);
  EXPECT_EQ(planes[109].mask, kAll);
  EXPECT_EQ(planes[109].value, 38.0f);
  for (int plane = 0; plane < 112; ++plane) {
    if (plane != 109) {
      EXPECT_EQ(planes[plane].value, 1.0f) << plane;
    }
  }
}

TEST(EncodeHistory, UnknownFormatIsRefused) {
  const GameHistory start = PlayGame(kInitialFen, "");
  // 0 and 4 are the neighbours of the accepted range 1 to 3.
  for (const int format : {0, 4, -1}) {
    try {
      EncodeHistory(format, start.Positions(), HistorySynthesis::kFenOnly);
      // Reached only when nothing was thrown; it is not fatal, so the remaining formats are still
      // tried.
      ADD_FAILURE() << format;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unsupported input plane encoding " + std::to_string(format));
    }
  }
}

// An en-passant mark with no pawn where the double step ended (only a hand-made board has
// one) leaves the copies as they are.
TEST(EncodeHistory, EnPassantCopyWithoutItsPawnChangesNothing) {
  Board board = FromFen("4k3/8/8/8/8/8/8/4K3 w - - 0 1");
  board.pawn_marks |= SquareBit(56 + 3);  // a mark on d, with no pawn on d5
  const std::vector<Position> history = {Position::FromBoard(board, 0, 0)};
  // Format 1, because format 3 would stop at the mark before it made a copy.
  const BitPlanes planes = EncodeHistory(1, history, HistorySynthesis::kAlways);
  for (int step = 1; step < 8; ++step) {
    for (int k = 0; k < 13; ++k) EXPECT_EQ(planes[13 * step + k].mask, planes[k].mask);
  }
}

// ---- Format 3: the transform, checked by its properties.

SquareSet TransformBySquares(SquareSet set, BoardTransform transform) {
  // Moves one bit at a time through TransformSquare, so it shares no shifts or masks with the
  // functions it checks.
  SquareSet out = 0;
  while (set != 0) out |= SquareBit(TransformSquare(PopLowestSquare(set), transform));
  return out;
}

TEST(BoardTransform, BitFunctionsAgreeWithTheSquareTransform) {
  for (Square square = 0; square < 64; ++square) {
    const SquareSet bit = SquareBit(square);
    EXPECT_EQ(MirrorFiles(bit), SquareBit(TransformSquare(square, 1))) << int(square);
    EXPECT_EQ(MirrorRanks(bit), SquareBit(TransformSquare(square, 2))) << int(square);
    EXPECT_EQ(FlipAntiDiagonal(bit), SquareBit(TransformSquare(square, 4))) << int(square);
  }
  // A fixed start and recurrence, wrapping in 64 bits, give the same 200 masks on each run.
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (int i = 0; i < 200; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    EXPECT_EQ(MirrorFiles(MirrorFiles(x)), x);
    EXPECT_EQ(MirrorRanks(MirrorRanks(x)), x);
    EXPECT_EQ(FlipAntiDiagonal(FlipAntiDiagonal(x)), x);
    // All eight flag combinations, because the order of application matters. With flags 5, a2 is
    // mirrored to h2 and then reflected to g1; the other way round it would end on b8.
    for (BoardTransform t = 0; t < 8; ++t)
      EXPECT_EQ(ApplyTransform(x, t), TransformBySquares(x, t));
  }
}

struct TransformCase {
  const char* fen;
  const char* moves;
  // -1: only the properties are checked.
  int transform;
};

// In the first case the mirror puts the kings on h1 and g3 (bit 22). The reflection keeps h1 and
// moves g3 to f2 (bit 13), a smaller mask, so the result is 1 | 4 = 5. Cases with castling rights
// or pawns test the early returns.
const TransformCase kTransformCases[] = {
    {"8/8/8/8/8/1k6/8/K7 w - - 0 1", "", 5},  // king to h1, the other king flipped below
    {"7k/8/8/8/8/8/8/K7 b - - 0 1", "", 0},   // kings on the diagonal: nothing changes
    {"4k3/8/8/8/8/8/4P3/2K5 w - - 0 1", "", 1},
    {"4k3/8/8/8/8/8/4P3/5K2 w - - 0 1", "", 0},
    {kInitialFen, "e2e4 e7e5", 0},
    {"r3k3/8/8/8/8/8/8/4K3 w q - 0 1", "", 0},
    {"8/8/3k4/8/8/8/1K6/8 w - - 10 40", "b2c2 d6d5 c2d3 d5e6 d3c3", -1},
    {"8/2q5/3k4/8/8/1N6/1K3B2/8 b - - 3 40", "c7c8 b2a2 d6e5 a2b1 c8h3", -1},
    {"2k5/8/8/3Q4/8/8/8/6K1 w - - 0 1", "d5e6 c8b8 g1h2", -1},
    {"8/8/8/4k3/8/8/8/R3K3 w - - 4 1", "e1d1 e5d5 d1c1", -1},
    {"8/5k2/8/2pP4/8/8/1K6/8 w - c6 0 2", "", -1},
    {"6k1/8/8/8/8/3K4/8/7B w - - 0 1", "", -1},
};

TEST(EncodeHistory, CanonicalTransformProperties) {
  for (const TransformCase& c : kTransformCases) {
    const GameHistory history = PlayGame(c.fen, c.moves);
    const Board& board = history.Last().mover;
    BoardTransform transform = 99;
    const BitPlanes canonical =
        EncodeHistory(3, history.Positions(), HistorySynthesis::kAlways, &transform);
    // Format 1 applies no transform, so its planes serve as the untransformed reference.
    const BitPlanes classical = EncodeHistory(1, history.Positions(), HistorySynthesis::kAlways);
    SCOPED_TRACE(std::string(c.fen) + " " + c.moves);
    if (c.transform >= 0) {
      EXPECT_EQ(transform, static_cast<BoardTransform>(c.transform));
    }
    EXPECT_EQ(transform, PickCanonicalTransform(board));
    if (board.castle_rights != 0) {
      EXPECT_EQ(transform, 0u);
    }
    // With pawns on the board neither the rank mirror (2) nor the reflection (4) may be used.
    if (board.Pawns() != 0) {
      EXPECT_LE(transform, 1u);
    }

    // Plane 5 is our king in the newest step.
    const SquareSet king = canonical[5].mask;
    EXPECT_EQ(king, TransformBySquares(SquareBit(board.own_king), transform));
    EXPECT_NE(king & 0xF0F0F0F0F0F0F0F0ULL, 0u) << "king not on files e-h";
    if (board.Pawns() == 0) {
      EXPECT_NE(king & 0x00000000FFFFFFFFULL, 0u) << "king not on ranks 1-4";
      EXPECT_EQ(king & 0xE0C08000ULL, 0u) << "king above the a8-h1 diagonal";
    }
    // Each step that format 3 keeps is the classical step moved square by square.
    const int kept = history.Last().plies_since_reset == 0
                         ? 1
                         : std::min<int>(8, history.Last().plies_since_reset + 1);
    // A count of 3 keeps four steps and a count of 15 is capped at eight. Steps past that are not
    // compared, because the classical planes may go on where format 3 stops.
    for (int plane = 0; plane < 13 * kept; ++plane) {
      // The repetition plane is empty or full, so it has no squares to move.
      const SquareSet expected = plane % 13 == 12
                                     ? classical[plane].mask
                                     : TransformBySquares(classical[plane].mask, transform);
      EXPECT_EQ(canonical[plane].mask, expected) << plane;
    }
    EXPECT_EQ(canonical[108].mask, TransformBySquares(board.pawn_marks & ~kPawnRanks, transform));
    EXPECT_EQ(canonical[109].value, classical[109].value);
  }
}

// Format 3 cuts the history at the last reset of the 50-move count and at a change of
// castling rights; the other formats do not.
TEST(EncodeHistory, CanonicalHistoryCutOffs) {
  // The capture sets the count to 0, so only the newest step remains.
  const GameHistory capture = PlayGame(kInitialFen, "e2e4 d7d5 e4d5");
  const BitPlanes planes = EncodeHistory(3, capture.Positions(), HistorySynthesis::kAlways);
  for (int plane = 13; plane < 104; ++plane) EXPECT_EQ(planes[plane].mask, 0u) << plane;
  const BitPlanes classical = EncodeHistory(1, capture.Positions(), HistorySynthesis::kAlways);
  EXPECT_NE(classical[13].mask, 0u);

  // The rook move gives up a white castling right. The positions after h1g1 and b8c6 share the
  // remaining rights and stay; the third step back still has the old ones and ends the history.
  const GameHistory rook = PlayGame(kInitialFen, "g1f3 g8f6 h1g1 b8c6");
  const BitPlanes cut = EncodeHistory(3, rook.Positions(), HistorySynthesis::kAlways);
  EXPECT_NE(cut[13].mask, 0u);
  for (int plane = 26; plane < 104; ++plane) EXPECT_EQ(cut[plane].mask, 0u) << plane;
}

}  // namespace
}  // namespace tamrik
