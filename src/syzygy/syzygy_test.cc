// Table names, registration, the path list, failure handling and the probes' edge cases.
#include "syzygy/syzygy.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "chess/board_testing.h"
#include "syzygy/syzygy_testing.h"
#include "syzygy/tablebase_state.h"
#include "utils/logging.h"

namespace tamrik::syzygy {
namespace {

namespace fs = std::filesystem;
using testing::TestTablesPath;

// A fresh directory, removed with everything in it at the end of the test.
class TempDirectory {
 public:
  // mkdtemp() overwrites the X's in place, so the pattern must be a writable array on the stack
  // and not a string literal. The returned pointer refers to that same array, and the assignment
  // to path_ copies the final name out before the array goes away.
  TempDirectory() {
    char pattern[] = "/tmp/vardel-syzygy-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // In these tests the directory is declared before the tables that read from it, so it is
  // destroyed after them, with whatever else the test left inside.
  ~TempDirectory() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

  // Binary mode keeps the bytes as they are. The stream is a temporary that closes at the end of
  // the statement, so the complete file is on disk when this returns. Empty `bytes` still creates
  // a file, and an existing one of that name is replaced.
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ + "/" + name, std::ios::binary) << bytes;
  }
  // copy_file() throws when the source is missing, so callers check HaveTables() first.
  void Copy(const std::string& name) const {
    fs::copy_file(TestTablesPath() + "/" + name, path_ + "/" + name);
  }

 private:
  std::string path_;
};

// Stream-buffer iterators copy every byte, where formatted input would skip whitespace. A file
// that cannot be opened gives an empty string, which callers that go on to edit the bytes can
// assert against.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Tests that need real table contents skip themselves when this is false; those about names,
// registration and paths run without any.
bool HaveTables() { return !testing::MaterialsIn(TestTablesPath()).empty(); }

Position PositionOf(const std::string& fen) {
  int rule50 = 0;
  const Board board = FromFen(fen, &rule50);
  return Position::FromBoard(board, rule50, 0);
}

struct Probe {
  int value;
  LookupStatus status;
};

// Presets the status to kOk for every call, as LookupWdl requires. A kOk in the result therefore
// means that the probe left it alone.
Probe Wdl(SyzygyTablebase& tables, const std::string& fen) {
  LookupStatus status = kOk;
  const int value = tables.LookupWdl(PositionOf(fen), &status);
  return {value, status};
}

TEST(SyzygyNames, EveryTemplateAndPieceCount) {
  struct Case {
    int max_pieces;
    // Totals over all sizes up to max_pieces, with five kinds besides the king. Three pieces give
    // 5. Four add 5*6/2 = 15 pairs on one side and 15 split one each, so 35. Five add 15*5 = 75
    // and 35 triples, so 145. Six add 70 + 175 + 120 = 365, so 510. Seven add 126 + 350 + 525 =
    // 1001, so 1511.
    size_t names;
  };
  // Three pieces: KxvK; four: KxvKy, KxyvK; five: KxyvKz, KxyzvK; and so on.
  for (const Case& c : {Case{3, 5}, Case{4, 35}, Case{5, 145}, Case{6, 510}, Case{7, 1511}}) {
    const std::vector<std::string> names = TableNames(c.max_pieces);
    EXPECT_EQ(names.size(), c.names) << c.max_pieces;
    // A set drops duplicates, so equal sizes mean that no name is generated twice.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  }
  int pawnless = 0;
  int pawned = 0;
  // Holds both colourings of each material seen so far. A failed insertion means that two names
  // would claim the same hash key, and FindTable would then return just the one inserted first.
  std::set<uint64_t> keys;
  for (const std::string& name : TableNames(7)) {
    PieceCounts counts;
    ASSERT_TRUE(PieceCountsFromName(name, counts)) << name;
    (counts[1] + counts[9] > 0 ? pawned : pawnless)++;
    // No two names are one material with the colours exchanged.
    EXPECT_TRUE(keys.insert(MaterialKeyFromCounts(counts, false)).second) << name;
    // A symmetric material such as KRvKR has the same key both ways. Inserting it a second time
    // would fail for no fault of the names, so only a differing key is added.
    const uint64_t swapped = MaterialKeyFromCounts(counts, true);
    if (swapped != MaterialKeyFromCounts(counts, false)) {
      EXPECT_TRUE(keys.insert(swapped).second) << name;
    }
  }
  // The capacities must match the name counts exactly, 650 without pawns and 861 with them.
  // RegisterTable returns without a word once an array is full, so a capacity too small would lose
  // tables silently.
  EXPECT_EQ(pawnless, TablebaseState::kPawnlessCapacity);
  EXPECT_EQ(pawned, TablebaseState::kPawnCapacity);
}

TEST(SyzygyNames, MaterialOfBoards) {
  struct Case {
    const char* fen;
    // White's pieces come first, whoever is to move: the third board has Black to move with the
    // queen and is still KvKQ.
    const char* name;
    const char* flipped;
    // The spelling under which the material is looked for on disk. It equals either `name` or
    // `flipped`, since one file serves both colourings.
    const char* registered;
  };
  const Case cases[] = {
      {"8/8/8/8/8/8/8/KQ5k w - - 0 1", "KQvK", "KvKQ", "KQvK"},
      {"8/8/8/8/8/8/8/K6k b - - 0 1", "KvK", "KvK", "KvK"},
      {"q7/8/8/8/8/8/8/K6k b - - 0 1", "KvKQ", "KQvK", "KQvK"},
      {"r7/7P/8/8/8/8/8/KR5k w - - 0 1", "KRPvKR", "KRvKRP", "KRPvKR"},
      {"r7/7p/8/8/8/8/8/KR5k b - - 0 1", "KRvKRP", "KRPvKR", "KRPvKR"},
  };
  for (const Case& c : cases) {
    const Board board = FromFen(c.fen);
    EXPECT_EQ(MaterialNameOf(board, false), c.name);
    EXPECT_EQ(MaterialNameOf(board, true), c.flipped);
    PieceCounts counts;
    ASSERT_TRUE(PieceCountsFromName(c.registered, counts));
    // The board's key is the registered name's key or its colour-swapped one.
    const uint64_t key = MaterialKeyOf(board);
    // This is what lets InsertHash file a table under two keys and FindTable reach it from a board
    // of either colouring.
    EXPECT_TRUE(key == MaterialKeyFromCounts(counts, false) ||
                key == MaterialKeyFromCounts(counts, true))
        << c.fen;
    // Says which of the two keys it must be. For the KRvKRP board, registered as KRPvKR, the
    // colours are exchanged, so the key has to differ from the unswapped one. OrientToTable relies
    // on this comparison to decide whether to flip the board.
    EXPECT_EQ(key == MaterialKeyFromCounts(counts, false),
              std::string(c.name) == c.registered || std::string(c.name) == "KvK")
        << c.fen;
  }
  EXPECT_EQ(MaterialKeys()[1][0], 0u);
  EXPECT_EQ(MaterialKeys()[0][5], 0u);
}

TEST(SyzygyNames, BadNamesAreRejected) {
  PieceCounts counts;
  // In order: nothing at all, no separator, two separators, an unknown letter, a first side
  // without its king, a second side without its king, and a lower-case letter.
  for (const char* name : {"", "KQK", "KQvKvK", "KXvK", "QvK", "KQvQ", "KqvK"}) {
    EXPECT_FALSE(PieceCountsFromName(name, counts)) << name;
  }
}

TEST(SyzygySetUp, NoPathsMeansNoTables) {
  // The first two return from the TablebaseState constructor before any scan. A lone separator
  // yields an empty directory list and the last a directory without files, so both scan and
  // register nothing.
  for (const char* paths : {"", "<empty>", ":", "/nonexistent-directory"}) {
    SyzygyTablebase tables;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(tables.LoadPaths(paths)) << paths;
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(tables.MaxPieces(), 0);
    // LoadPaths keeps the new state only if it found a table of more than two pieces. Otherwise it
    // drops the state and reports 0 pieces, so probes have to cope with a null state.
    EXPECT_EQ(tables.state(), nullptr);
    // Probes without tables fail instead of crashing.
    EXPECT_EQ(Wdl(tables, "8/8/8/8/8/8/8/KQ5k w - - 0 1").status, kFailed);
  }
}

TEST(SyzygySetUp, RegistersWhatTheDirectoriesHold) {
  // The names are chosen so that each rule of RegisterTable shows: KBvK has a DTZ file but no WDL
  // file and is ignored, KRvKR is symmetric, KQvKR alone has a DTM file, and KQRBvKQ and KQRBNPvK
  // exceed five pieces.
  TempDirectory first;
  TempDirectory second;
  // Registration looks at names only: empty files stand for tables.
  for (const char* name : {"KQvK.rtbw", "KRvKR.rtbw", "KRvKR.rtbz", "KQvKR.rtbw", "KQvKR.rtbm",
                           "KBvK.rtbz", "KQRBvKQ.rtbw"}) {
    first.Write(name, "");
  }
  second.Write("KQRBNPvK.rtbw", "");
  second.Write("KQRBNPvK.rtbz", "");
  // A directory named like a table is no table.
  fs::create_directory(second.path() + "/KNvK.rtbw");

  SyzygyTablebase tables;
  ::testing::internal::CaptureStderr();
  // The doubled, leading and trailing separators add empty entries, which must neither stop the
  // scan nor count as directories.
  ASSERT_TRUE(tables.LoadPaths("::" + first.path() + "::" + second.path() + ":"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The 32-bit build looks for tables of up to five pieces only.
  const bool wide = sizeof(void*) == 8;
  const std::string found = wide ? "Found 5 WDL, 1 DTM and 2 DTZ tablebase files."
                                 : "Found 3 WDL, 1 DTM and 1 DTZ tablebase files.";
  EXPECT_NE(log.find(found), std::string::npos) << log;
  EXPECT_EQ(tables.MaxPieces(), wide ? 7 : 4);
  const TablebaseState& state = *tables.state();
  EXPECT_EQ(state.pawnless_count, wide ? 4 : 3);
  EXPECT_EQ(state.pawn_count, wide ? 1 : 0);
  // KQvKR has the one DTM file. The maximum is kept apart from max_pieces and, at four pieces, is
  // the same in both builds.
  EXPECT_EQ(state.max_dtm_pieces, 4);

  struct Case {
    const char* name;
    bool symmetric;
    bool has_dtz;
    // Set for materials of more than five pieces, which includes the six of KQRBvKQ. The 32-bit
    // build does not ask for their names, so there FindTable must come back empty.
    bool seven_pieces;
  };
  for (const Case& c : {Case{"KQvK", false, false, false}, Case{"KRvKR", true, true, false},
                        Case{"KQvKR", false, false, false}, Case{"KQRBvKQ", false, false, true},
                        Case{"KQRBNPvK", false, true, true}}) {
    PieceCounts counts;
    ASSERT_TRUE(PieceCountsFromName(c.name, counts));
    const MaterialTable* table = state.FindTable(MaterialKeyFromCounts(counts, false));
    if (c.seven_pieces && !wide) {
      EXPECT_EQ(table, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(table, nullptr) << c.name;
    EXPECT_EQ(table->name, c.name);
    EXPECT_EQ(table->symmetric, c.symmetric) << c.name;
    EXPECT_EQ(table->has_dtz, c.has_dtz) << c.name;
    // One record serves both colourings.
    EXPECT_EQ(state.FindTable(MaterialKeyFromCounts(counts, true)), table) << c.name;
  }
  // A symmetric material takes one hash slot, every other one two.
  EXPECT_EQ(state.UsedHashSlots(), wide ? 9 : 5);
  // KBvK has only a .rtbz file here. Registration returns as soon as the .rtbw file is not found,
  // so the DTZ file is neither recorded nor counted. KNvK fails the same check because its .rtbw
  // entry is a directory.
  PieceCounts counts;
  ASSERT_TRUE(PieceCountsFromName("KBvK", counts));
  EXPECT_EQ(state.FindTable(MaterialKeyFromCounts(counts, false)), nullptr);
  ASSERT_TRUE(PieceCountsFromName("KNvK", counts));
  EXPECT_EQ(state.FindTable(MaterialKeyFromCounts(counts, false)), nullptr);
}

TEST(SyzygySetUp, PawnCountsAndKingPairs) {
  TempDirectory dir;
  for (const char* name :
       {"KPPvKP.rtbw", "KPvKP.rtbw", "KRRvK.rtbw", "KRRvKR.rtbw", "KQvKP.rtbw", "KPPvK.rtbw"}) {
    dir.Write(name, "");
  }
  SyzygyTablebase tables;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tables.LoadPaths(dir.path()));
  ::testing::internal::GetCapturedStderr();
  struct Case {
    const char* name;
    // The leading pawns belong to the side with fewer of them, as long as it has any. KPPvKP has 2
    // against 1, so the second side leads with 1 and 2 are left as `other`. At equal counts the
    // first side leads. In KQvKP the first side has no pawn, so the second leads.
    int lead;
    int other;
    // Worked out for tables without pawns only: true when exactly two piece groups consist of a
    // single piece. In KRRvK those are the two kings. In KRRvKR the lone rook makes a third, so it
    // is false. KPPvK has two as well, but its pawns keep it false.
    bool king_pair;
  };
  for (const Case& c :
       {Case{"KPPvKP", 1, 2, false}, Case{"KPvKP", 1, 1, false}, Case{"KRRvK", 0, 0, true},
        Case{"KRRvKR", 0, 0, false}, Case{"KQvKP", 1, 0, false}, Case{"KPPvK", 2, 0, false}}) {
    PieceCounts counts;
    ASSERT_TRUE(PieceCountsFromName(c.name, counts));
    const MaterialTable* table = tables.state()->FindTable(MaterialKeyFromCounts(counts, false));
    ASSERT_NE(table, nullptr) << c.name;
    EXPECT_EQ(table->lead_pawns, c.lead) << c.name;
    EXPECT_EQ(table->other_pawns, c.other) << c.name;
    EXPECT_EQ(table->king_pair, c.king_pair) << c.name;
  }
}

TEST(SyzygySetUp, PathListSkipsEmptyEntries) {
  using List = std::vector<std::string>;
  // In "a::b" the second search starts at index 2 and finds the separator right there, so end
  // equals start and nothing is added. In "a:" the scan runs once more with start at the string's
  // size and again adds nothing. A space is an ordinary character in a directory name.
  const std::pair<const char*, List> cases[] = {
      {"a", {"a"}},
      {"a:b", {"a", "b"}},
      {"a::b", {"a", "b"}},
      {":a", {"a"}},
      {"a:", {"a"}},
      {":", {}},
      {"::", {}},
      {"", {}},
      {"/x y:./z", {"/x y", "./z"}},
  };
  for (const auto& [paths, directories] : cases) {
    EXPECT_EQ(SplitPathList(paths), directories) << paths;
  }
}

TEST(SyzygySetUp, FirstDirectoryWins) {
  if (!HaveTables()) GTEST_SKIP() << "no tables";
  TempDirectory bad;
  // The size check rejects this file before its contents matter: 1000 % 64 is 40, not 16.
  bad.Write("KQvK.rtbw", std::string(1000, 'x'));
  const std::string fen = "8/8/8/3k4/8/8/8/KQ6 w - - 0 1";
  {
    SyzygyTablebase tables;
    ::testing::internal::CaptureStderr();
    // With the good directory first, FindFile stops at its file, so the broken one is not loaded.
    ASSERT_TRUE(tables.LoadPaths(TestTablesPath() + ":" + bad.path()));
    const Probe probe = Wdl(tables, fen);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(probe.value, kWin);
    EXPECT_EQ(probe.status, kOk);
  }
  SyzygyTablebase tables;
  ::testing::internal::CaptureStderr();
  // Registration still succeeds, since it only needs the file to exist. The contents are first
  // read by the probe, which must then fail and not move on to the intact file in the second
  // directory.
  ASSERT_TRUE(tables.LoadPaths(bad.path() + ":" + TestTablesPath()));
  EXPECT_EQ(Wdl(tables, fen).status, kFailed);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Corrupt tablebase file " + bad.path() + "/KQvK.rtbw"), std::string::npos)
      << log;
}

// A broken file fails its own kind of its material, for both colourings, and is reported once.
TEST(SyzygyFailures, BrokenFilesFailCleanlyAndOnce) {
  if (!HaveTables()) GTEST_SKIP() << "no tables";
  const std::string original = ReadFile(TestTablesPath() + "/KQvKR.rtbw");
  struct Case {
    const char* what;
    std::string bytes;
    // The text that comes right before the path in the report. It tells apart the check that
    // caught the file.
    const char* message;
  };
  // Bytes 0 to 3 and the size stay intact, so the file gets past the checks for those and is
  // caught while its layout is being read.
  std::string flipped_header = original;
  flipped_header[5] ^= 0x5A;
  flipped_header[6] ^= 0xFF;
  std::string wrong_magic = original;
  wrong_magic[0] ^= 1;
  // 1000 bytes and an empty file fail the size rule with remainders 40 and 0. The cut file keeps
  // 64 * 3 + 16 = 208 bytes, remainder 16, so it passes that rule and has to be caught later, as
  // do the cases that keep the original size.
  const Case cases[] = {
      {"1000 bytes", std::string(1000, '\0'), "Corrupt tablebase file "},
      {"empty", std::string(), "Corrupt tablebase file "},
      {"zero-filled", std::string(original.size(), '\0'), "Corrupted table: "},
      {"wrong magic", wrong_magic, "Corrupted table: "},
      {"cut to a plausible size", original.substr(0, 64 * 3 + 16), "Corrupt tablebase file "},
      {"header flipped", flipped_header, "Corrupt tablebase file "},
  };
  for (const Case& c : cases) {
    TempDirectory dir;
    dir.Write("KQvKR.rtbw", c.bytes);
    SyzygyTablebase tables;
    ::testing::internal::CaptureStderr();
    // The broken file shadows the intact one of the same name, while every other material,
    // including those reached by captures, comes from the test tables.
    ASSERT_TRUE(tables.LoadPaths(dir.path() + ":" + TestTablesPath()));
    // Both colourings, each twice.
    const Probe white = Wdl(tables, "3r4/8/8/3k4/8/8/8/KQ6 w - - 0 1");
    // Reaches the same MaterialTable through its second hash key, so the failure stored by the
    // first probe must hold here too.
    const Probe black = Wdl(tables, "3R4/8/8/3K4/8/8/8/kq6 b - - 0 1");
    // Repeats both colourings with the other side to move. The load state is already kFailed, so
    // LoadOnce is not entered again and no second report appears.
    Wdl(tables, "3r4/8/8/3k4/8/8/8/KQ6 b - - 0 1");
    Wdl(tables, "3R4/8/8/3K4/8/8/8/kq6 w - - 0 1");
    // Another material still works.
    const Probe other = Wdl(tables, "8/8/8/3k4/8/8/8/KQ6 w - - 0 1");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(white.status, kFailed) << c.what;
    EXPECT_EQ(black.status, kFailed) << c.what;
    EXPECT_EQ(other.status, kOk) << c.what;
    // Every message names the file.
    const size_t first = log.find(c.message + dir.path() + "/KQvKR.rtbw");
    EXPECT_NE(first, std::string::npos) << c.what << ": " << log;
    // Searches for the bare prefix without a path, so a second report of this sort about any file
    // would be found.
    EXPECT_EQ(log.find(c.message, first + 1), std::string::npos) << c.what << ": " << log;
  }
}

// Where the decoder headers of a pawnless WDL table end and its sparse indexes begin.
size_t EndOfPawnlessWdlHeaders(const std::string& bytes, int pieces) {
  // at() throws when an offset runs past the end, so a wrong walk ends the test and does not read
  // stray memory. The cast keeps bytes of 0x80 and above from turning negative.
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(bytes.at(at)); };
  const int sides = (byte(4) & 1) ? 2 : 1;
  // Five bytes up to and including the flags byte, one more, then one per piece. With 4 pieces
  // that is 10, which is already even; an odd offset is rounded up next because the headers start
  // on even offsets.
  size_t at = 5 + 1 + static_cast<size_t>(pieces);
  at += at % 2;
  for (int side = 0; side < sides; ++side) {
    // A side with the top bit set has a header of two bytes and no code lengths or symbols to step
    // over.
    if (byte(at) & 0x80) {
      at += 2;
      continue;
    }
    // Bytes 8 and 9 hold the largest and smallest code length, and each length in that range has a
    // two-byte entry. With 12 and 3 there are 10 entries, so the step is 10 + 20 = 30 bytes.
    const int lengths = byte(at + 8) - byte(at + 9) + 1;
    at += 10 + 2 * static_cast<size_t>(lengths);
    // The symbol count is stored low byte first. Three bytes follow per symbol, plus a padding
    // byte when the count is odd: 5 symbols take 2 + 15 + 1 = 18 bytes, which keeps the offset
    // even.
    const size_t symbols = byte(at) | size_t{byte(at + 1)} << 8;
    at += 2 + 3 * symbols + (symbols & 1);
  }
  return at;
}

// A table whose headers are sound but whose values cannot be decoded is found out only by
// probes: the first says so, naming the file, on standard error and in the log.
TEST(SyzygyFailures, CorruptValuesAreReportedOnceWithTheFile) {
  if (!HaveTables()) GTEST_SKIP() << "no tables";
  std::string bytes = ReadFile(TestTablesPath() + "/KQvKR.rtbw");
  ASSERT_FALSE(bytes.empty());
  // Sparse index entries that name blocks beyond the last one.
  const size_t sparse = EndOfPawnlessWdlHeaders(bytes, 4);
  ASSERT_LT(sparse, bytes.size());
  // Leaves the headers and the 16 checksum bytes at the end untouched. The size does not change
  // either, so loading succeeds and the damage shows only when a value is decoded.
  std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(sparse), bytes.end() - 16, '\xFF');
  TempDirectory dir;
  dir.Write("KQvKR.rtbw", bytes);
  const std::string log_path = dir.path() + "/log.txt";
  LogSink::Instance().SetLogFile(log_path);

  SyzygyTablebase tables;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tables.LoadPaths(dir.path() + ":" + TestTablesPath()));
  std::vector<LookupStatus> statuses;
  // Both sides to move, the exchanged colouring and a second position all lead to the same table
  // data. Each must fail by itself, but they share the one corruption_reported flag, so only the
  // first prints.
  for (const char* fen : {"3r4/8/8/3k4/8/8/8/KQ6 w - - 0 1", "3r4/8/8/3k4/8/8/8/KQ6 b - - 0 1",
                          "3R4/8/8/3K4/8/8/8/kq6 b - - 0 1", "r7/8/8/4k3/8/8/8/1KQ5 w - - 0 1"}) {
    statuses.push_back(Wdl(tables, fen).status);
  }
  const std::string shown = ::testing::internal::GetCapturedStderr();
  LogSink::Instance().SetLogFile("");
  EXPECT_EQ(statuses, std::vector<LookupStatus>(4, kFailed));
  const std::string message = "Corrupt tablebase file " + dir.path() + "/KQvKR.rtbw";
  const size_t first = shown.find(message);
  EXPECT_NE(first, std::string::npos) << shown;
  EXPECT_EQ(shown.find(message, first + 1), std::string::npos) << shown;
  // The report has to reach the log file as well as standard error.
  EXPECT_NE(ReadFile(log_path).find(message), std::string::npos);
}

// A FIFO in the path would block an ordinary open for ever; it is no table.
TEST(SyzygySetUp, FifoIsNoTable) {
  TempDirectory dir;
  ASSERT_EQ(::mkfifo((dir.path() + "/KQvK.rtbw").c_str(), 0600), 0);
  SyzygyTablebase tables;
  ::alarm(60);
  ::testing::internal::CaptureStderr();
  // Should opening the FIFO block, the pending alarm ends the process after 60 seconds, so the run
  // cannot hang here.
  EXPECT_FALSE(tables.LoadPaths(dir.path()));
  ::testing::internal::GetCapturedStderr();
  ::alarm(0);
}

TEST(SyzygyFailures, BadDtzFileLeavesWdlWorking) {
  if (!HaveTables()) GTEST_SKIP() << "no tables";
  TempDirectory dir;
  dir.Copy("KQvK.rtbw");
  // Registration sees the name and sets has_dtz, so the DTZ probe really tries this file and meets
  // the size check. The load state is kept per kind, which is why the WDL table of the same
  // material stays usable.
  dir.Write("KQvK.rtbz", std::string(1000, '\0'));
  SyzygyTablebase tables;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tables.LoadPaths(dir.path()));
  const Position position = PositionOf("8/8/8/3k4/8/8/8/KQ6 w - - 0 1");
  LookupStatus status = kOk;
  EXPECT_EQ(tables.LookupDtz(position, &status), 0);
  EXPECT_EQ(status, kFailed);
  // The status still holds kFailed from the DTZ probe and must be preset again before the next
  // call.
  status = kOk;
  EXPECT_EQ(tables.LookupWdl(position, &status), kWin);
  EXPECT_EQ(status, kOk);
  ::testing::internal::GetCapturedStderr();
}

// A file that cannot be mapped ends the process with one line naming the file and the reason.
// The address-space limit makes mmap fail; the sanitizers reserve too much address space for it.
TEST(SyzygyFailures, MappingFailureNamesFileAndReason) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "address-space limits do not work under the sanitizers";
#else
  TempDirectory dir;
  const std::string path = dir.path() + "/KQvK.rtbw";
  dir.Write("KQvK.rtbw", "");
  // Sparse: the size passes the 64-byte check without using the disk.
  fs::resize_file(path, (uint64_t{1} << 30) + 16);
  // Runs inside the child process of the death test, so the lowered limit does not touch the tests
  // that follow.
  const auto map_within_limit = [&] {
    long pages = 0;
    // The first field of statm is the total size of the process in pages.
    std::ifstream("/proc/self/statm") >> pages;
    // The present size plus 64 MiB leaves room to open the file and print the message, but not to
    // map a file of 1 GiB.
    const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t{64} << 20);
    const rlimit bound{limit, limit};
    ::setrlimit(RLIMIT_AS, &bound);
    MapTablebaseFile(path);
  };
  // The pattern is anchored at both ends, so the message must be the child's entire standard
  // error. If mapping succeeded, the function would return and the death test would fail, because
  // nothing would exit with code 1.
  EXPECT_EXIT(map_within_limit(), ::testing::ExitedWithCode(1),
              "^mmap\\(\\) failed, name = " + path + ", error = Cannot allocate memory\n$");
#endif
}

// Random byte changes anywhere in a table never make a probe read outside its file (run under
// AddressSanitizer to make that visible) or hang.
TEST(SyzygyFailures, MutatedTablesNeverCrash) {
  if (!HaveTables()) GTEST_SKIP() << "no tables";
  // A fixed seed gives the same sequence of mutants and positions on every run, so a failure can
  // be repeated.
  std::mt19937_64 random(11);
  for (const char* name : {"KQvKR.rtbw", "KPPvK.rtbw", "KQPvK.rtbz", "KRvKP.rtbz"}) {
    const std::string original = ReadFile(TestTablesPath() + "/" + name);
    ASSERT_FALSE(original.empty()) << name;
    const std::string material = std::string(name).substr(0, std::string(name).find('.'));
    for (int mutant = 0; mutant < 40; ++mutant) {
      std::string bytes = original;
      const int changes = 1 + static_cast<int>(random() % 8);
      // Most changes go to the headers, where the layout is described.
      for (int k = 0; k < changes; ++k) {
        // About half of the changes are confined to the first 128 bytes, and the others can land
        // anywhere, those bytes included. Two changes may hit the same byte, or write the value it
        // already had.
        const size_t limit = random() % 2 ? std::min<size_t>(bytes.size(), 128) : bytes.size();
        bytes[random() % limit] = static_cast<char>(random());
      }
      TempDirectory dir;
      dir.Write(name, bytes);
      // Built anew for each mutant, because a load state, once set, stays for the life of the
      // tables.
      SyzygyTablebase tables;
      ::testing::internal::CaptureStderr();
      // The mutant shadows only its own file. For a mutated .rtbz the WDL table is the intact one
      // from the test directory, so DTZ probes get far enough to read the damaged data.
      ASSERT_TRUE(tables.LoadPaths(dir.path() + ":" + TestTablesPath()));
      for (int n = 0; n < 30; ++n) {
        const std::string fen = testing::RandomFen(material, random);
        if (fen.empty()) continue;
        const Position position = PositionOf(fen);
        LookupStatus status = kOk;
        const int wdl = tables.LookupWdl(position, &status);
        // A changed table may decode to a wrong outcome without any sign of it, so the value is
        // only required to lie within the five outcomes, not to be right.
        EXPECT_TRUE(status == kFailed || (wdl >= kLoss && wdl <= kWin));
        status = kOk;
        // The result is not looked at: this call only has to return.
        tables.LookupDtz(position, &status);
      }
      ::testing::internal::GetCapturedStderr();
    }
  }
}

TEST(SyzygyProbes, DecidedWithoutTheOwnTable) {
  if (!HaveTables()) GTEST_SKIP() << "no tables";
  // Only KNvK is there; the king's one legal move takes the rook.
  TempDirectory dir;
  dir.Copy("KNvK.rtbw");
  SyzygyTablebase tables;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tables.LoadPaths(dir.path()));
  ::testing::internal::GetCapturedStderr();
  // The rook covers a2 and b1 and stands unprotected on b2, so Kxb2 is the only move. It leads to
  // the KNvK draw. With no quiet move there is nothing to ask the KRNvK table, which is missing
  // here, and the value comes from the search alone.
  const Probe only_captures = Wdl(tables, "7n/8/7k/8/8/8/1r6/K7 w - - 0 1");
  EXPECT_EQ(only_captures.value, kDraw);
  EXPECT_EQ(only_captures.status, kZeroingBestMove);
  // With a quiet move too, the KRNvK table is needed.
  EXPECT_EQ(Wdl(tables, "7n/8/7k/8/8/8/1r6/1K6 w - - 0 1").status, kFailed);
}

TEST(SyzygyProbes, CapturesAgainstTheTable) {
  if (!HaveTables()) GTEST_SKIP() << "no tables";
  SyzygyTablebase tables;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tables.LoadPaths(TestTablesPath()));
  ::testing::internal::GetCapturedStderr();
  struct Case {
    const char* what;
    const char* fen;
    int value;
    // kZeroingBestMove when a capture decides the value, even if the table would also win, and kOk
    // when the table's value or the lack of moves does.
    LookupStatus status;
  };
  // In the capture that only draws, Qxd5 Kxd5 leaves bare kings, so the table's win stands. The
  // two en-passant rows have the same pieces on the same squares: the stored value is a loss, and
  // only the search sees that the capture wins. Bare kings need no table at all.
  const Case cases[] = {
      {"bare kings", "8/8/8/3k4/8/8/8/K7 w - - 0 1", kDraw, kOk},
      {"winning capture where the table wins too", "3r4/8/8/8/8/8/k7/3Q3K w - - 0 1", kWin,
       kZeroingBestMove},
      {"table win, capture only draws", "8/8/4k3/3r4/3Q4/8/8/7K w - - 0 1", kWin, kOk},
      {"table draw, winning capture", "8/8/8/8/4p2K/3k4/3P4/8 b - - 0 1", kWin, kZeroingBestMove},
      {"table loss, winning en-passant capture", "3k4/8/8/6Pp/K7/8/8/8 w - h6 0 1", kWin,
       kZeroingBestMove},
      {"the same without the en-passant right", "3k4/8/8/6Pp/K7/8/8/8 w - - 0 1", kLoss, kOk},
      {"checkmated", "k7/1Q6/1K6/8/8/8/8/8 b - - 0 1", kLoss, kOk},
      {"stalemated", "k7/8/1QK5/8/8/8/8/8 b - - 0 1", kDraw, kOk},
  };
  for (const Case& c : cases) {
    const Probe probe = Wdl(tables, c.fen);
    EXPECT_EQ(probe.value, c.value) << c.what;
    EXPECT_EQ(probe.status, c.status) << c.what;
  }
}

TEST(SyzygyProbes, DistanceToZeroing) {
  if (!HaveTables()) GTEST_SKIP() << "no tables";
  SyzygyTablebase tables;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tables.LoadPaths(TestTablesPath()));
  ::testing::internal::GetCapturedStderr();
  struct Case {
    const char* what;
    const char* fen;
    int dtz;
  };
  // With White to move the promotion is one ply away, hence 1. With Black to move a king move
  // comes first, hence -2, negative because the side to move loses. Checkmate has no move left to
  // count and is given as -1, which keeps it apart from the 0 of a draw.
  const Case cases[] = {
      {"winning promotion", "8/4P3/8/8/8/8/k7/4K3 w - - 0 1", 1},
      {"losing side to move before the promotion", "8/4P3/8/8/8/8/k7/4K3 b - - 0 1", -2},
      {"draw", "8/8/8/3k4/8/8/8/KN6 w - - 0 1", 0},
      {"checkmated", "k7/1Q6/1K6/8/8/8/8/8 b - - 0 1", -1},
  };
  for (const Case& c : cases) {
    LookupStatus status = kOk;
    EXPECT_EQ(tables.LookupDtz(PositionOf(c.fen), &status), c.dtz) << c.what;
    // A promotion is found by the search and may come back as kZeroingBestMove, so any status but
    // kFailed is accepted.
    EXPECT_NE(status, kFailed) << c.what;
  }
}

// Values libfathom gave for random positions of every table, so that builds without it (the
// 32-bit one) check real values too.
struct KnownValue {
  const char* fen;
  int wdl;
  // Has the sign of `wdl`, and is 0 for a draw. The row with -1 and -116 is a blessed loss: its
  // distance is beyond 100 plies, so the 50-move rule saves the side to move.
  int dtz;
};
constexpr KnownValue kKnownValues[] = {
    {"k7/5B2/8/8/B7/8/2K5/8 b - - 0 1", 0, 0},       {"8/8/8/8/8/1B6/6K1/1kB5 w - - 0 1", 2, 16},
    {"8/k7/7B/8/8/1K1B4/8/8 w - - 0 1", 2, 20},      {"8/8/8/2n5/5b2/2k5/8/K7 b - - 0 1", 2, 8},
    {"4N3/8/8/8/7K/4k1B1/8/8 w - - 0 1", 2, 54},     {"8/k7/8/7B/8/2N2K2/8/8 w - - 0 1", 2, 28},
    {"8/P3K3/6k1/4B3/8/8/8/8 w - - 0 1", 2, 1},      {"7k/8/4b3/8/8/7p/8/3K4 b - - 0 1", 2, 1},
    {"k7/2p5/8/8/8/8/5K2/3b4 b - - 0 1", 2, 1},      {"8/3K4/6B1/2k5/8/8/8/8 b - - 0 1", 0, 0},
    {"7B/4b3/8/8/8/8/8/1k4K1 b - - 0 1", 0, 0},      {"8/8/3n4/2B5/8/8/8/k6K w - - 0 1", 0, 0},
    {"8/2k5/6K1/8/8/8/5p2/6B1 w - - 0 1", 0, 0},     {"6B1/7k/8/1K6/8/2p5/8/8 b - - 0 1", 2, 1},
    {"7k/8/8/8/8/7p/7K/1B6 w - - 0 1", 0, 0},        {"k5n1/8/8/2K5/8/4n3/8/8 w - - 0 1", 0, 0},
    {"4n3/2p5/8/K7/8/7k/8/8 w - - 0 1", -2, -8},     {"8/4K3/8/8/5p2/8/5k1n/8 b - - 0 1", 2, 1},
    {"8/8/2kP3K/8/5N2/8/8/8 w - - 0 1", 0, 0},       {"k7/8/7n/8/8/4K3/8/8 b - - 0 1", 0, 0},
    {"8/8/8/k1K5/8/8/1n6/3N4 b - - 0 1", 0, 0},      {"2n5/3P4/8/8/8/3K4/8/6k1 w - - 0 1", 2, 1},
    {"8/2N1K3/8/8/8/8/2k1p3/8 b - - 0 1", 2, 1},     {"8/8/8/2n5/1P6/8/6k1/4K3 b - - 0 1", 0, 0},
    {"8/4K3/8/3p4/8/8/6p1/7k b - - 0 1", 2, 1},      {"8/7k/1P6/8/5P2/5K2/8/8 b - - 0 1", -2, -2},
    {"8/8/8/6K1/2k3P1/8/P7/8 w - - 0 1", 2, 1},      {"8/8/8/8/8/8/3kP3/6K1 w - - 0 1", 2, 1},
    {"3k4/8/5P2/8/7K/8/8/8 w - - 0 1", 2, 7},        {"4K3/8/8/8/5k2/2P5/8/8 b - - 0 1", 0, 0},
    {"8/8/K3k3/8/2pP4/8/8/8 b - d3 0 1", 2, 1},      {"4K3/8/8/4pP2/8/8/3k4/8 w - e6 0 1", 2, 1},
    {"8/4P3/8/K1k3p1/8/8/8/8 w - - 0 1", 2, 1},      {"8/8/8/7Q/3B4/k7/2K5/8 b - - 0 1", -2, -4},
    {"2K5/8/1BQ5/8/8/1k6/8/8 w - - 0 1", 2, 7},      {"K7/2q2b2/k7/8/8/8/8/8 b - - 0 1", 2, 1},
    {"6n1/8/K2k4/5q2/8/8/8/8 b - - 0 1", 2, 3},      {"8/8/8/8/6Q1/2N2K2/1k6/8 w - - 0 1", 2, 5},
    {"8/8/8/2k5/8/6N1/2K5/Q7 w - - 0 1", 2, 9},      {"5k2/3p1q2/8/8/8/8/8/7K w - - 0 1", -2, -2},
    {"8/8/8/2p5/8/4q3/2K4k/8 b - - 0 1", 2, 1},      {"q7/4k3/8/1p6/8/8/7K/8 b - - 0 1", 2, 1},
    {"8/8/3K4/8/5Q2/4Q3/8/k7 b - - 0 1", -2, -4},    {"8/8/q7/8/8/8/4q2k/1K6 w - - 0 1", -2, -2},
    {"8/1k4K1/8/q7/8/8/q7/8 w - - 0 1", -2, -4},     {"8/8/8/8/3r4/8/k2q4/7K w - - 0 1", -2, -2},
    {"5K2/3R4/8/8/8/8/6Q1/5k2 b - - 0 1", -2, -2},   {"8/8/8/7K/8/8/6q1/1r1k4 b - - 0 1", 2, 1},
    {"8/8/8/8/1qk5/6K1/8/8 w - - 0 1", -2, -14},     {"8/8/8/8/5Q2/k7/8/2K5 b - - 0 1", -2, -6},
    {"4qk2/8/8/8/5K2/8/8/8 b - - 0 1", 2, 11},       {"8/6B1/8/8/7k/8/7q/1K6 w - - 0 1", -2, -18},
    {"1q6/8/1k5B/8/8/8/8/6K1 b - - 0 1", 2, 5},      {"6Q1/8/8/8/1K6/7k/8/1b6 b - - 0 1", -2, -12},
    {"8/1K6/3k4/8/8/3n4/6Q1/8 b - - 0 1", -2, -32},  {"1k6/8/8/2Q5/7n/2K5/8/8 w - - 0 1", 2, 3},
    {"8/2N5/8/8/8/2qk4/8/4K3 w - - 0 1", -2, -2},    {"8/4k3/8/3P4/2K5/6q1/8/8 b - - 0 1", 2, 5},
    {"8/8/8/1K4Q1/5p2/8/8/7k w - - 0 1", 2, 1},      {"8/2k5/2P5/8/3q4/8/8/4K3 w - - 0 1", -2, -2},
    {"8/8/3k4/8/8/2K5/4q3/7Q w - - 0 1", 0, 0},      {"8/8/q3k3/1K6/8/8/8/6Q1 w - - 0 1", 2, 1},
    {"8/8/8/5q2/8/8/1k6/3K3Q b - - 0 1", 2, 3},      {"4q3/3R4/8/6k1/8/7K/8/8 w - - 0 1", -2, -26},
    {"5K2/3q4/8/4k3/8/8/8/5R2 w - - 0 1", -2, -48},  {"R7/7K/8/7k/8/6q1/8/8 b - - 0 1", 2, 5},
    {"8/1b6/5r2/8/8/8/8/1K1k4 b - - 0 1", 2, 7},     {"6R1/8/8/1k5B/8/8/8/3K4 b - - 0 1", -2, -20},
    {"8/8/8/4k3/1R6/8/3K4/1B6 b - - 0 1", -2, -18},  {"8/8/2R2k2/8/8/8/6N1/6K1 b - - 0 1", -2, -22},
    {"8/5R2/8/3N4/5k1K/8/8/8 b - - 0 1", -2, -16},   {"8/8/1K3r2/3n4/8/8/8/1k6 w - - 0 1", -2, -14},
    {"2k5/8/5R2/1P6/1K6/8/8/8 w - - 0 1", 2, 1},     {"8/8/K7/8/8/2p5/1r1k4/8 w - - 0 1", -2, -2},
    {"5R2/8/6P1/8/7K/8/6k1/8 b - - 0 1", -2, -2},    {"R7/8/7R/8/8/8/7K/k7 b - - 0 1", -2, -6},
    {"8/3k2K1/1r6/8/8/8/4r3/8 b - - 0 1", 2, 3},     {"5r2/8/1k4r1/8/8/8/2K5/8 b - - 0 1", 2, 5},
    {"8/8/5r2/8/k7/8/8/4K3 b - - 0 1", 2, 23},       {"2r5/8/K7/7k/8/8/8/8 b - - 0 1", 2, 23},
    {"8/k7/8/4K2R/8/8/8/8 w - - 0 1", 2, 11},        {"8/8/8/1K6/8/8/8/1k3B1r w - - 0 1", 0, 0},
    {"8/2r5/8/2B1K3/8/8/7k/8 b - - 0 1", 2, 1},      {"7K/8/7k/8/2r5/8/8/7B w - - 0 1", 0, 0},
    {"8/8/4n3/8/8/8/k7/4K1R1 w - - 0 1", 0, 0},      {"8/1K6/4k3/8/3n1R2/8/8/8 w - - 0 1", 2, 1},
    {"4n3/8/8/R7/5K2/7k/8/8 w - - 0 1", 2, 8},       {"8/8/2K1r3/8/8/3P4/8/3k4 w - - 0 1", -2, -8},
    {"8/8/8/8/1k1K4/r7/2P5/8 w - - 0 1", -2, -4},    {"8/7R/8/8/3p2k1/8/1K6/8 w - - 0 1", 2, 3},
    {"2K5/8/8/8/8/8/3R4/r3k3 b - - 0 1", 2, 1},      {"8/8/8/3k3K/8/1R1r4/8/8 w - - 0 1", 2, 1},
    {"8/2R5/1K5k/8/2r5/8/8/8 w - - 0 1", 2, 1},      {"8/8/b4k2/8/8/5K2/2b5/7N b - - 0 1", 0, 0},
    {"8/8/4K3/8/b2b4/8/7N/2k5 w - - 0 1", -1, -116}, {"8/5k2/8/8/7b/8/5b2/1N5K w - - 0 1", 0, 0},
    {"8/8/N7/8/3p4/4k2N/7K/8 b - - 0 1", 0, 0},      {"3N1k2/6N1/2p4K/8/8/8/8/8 w - - 0 1", 2, 46},
    {"7N/4p1k1/8/4K3/8/8/2N5/8 w - - 0 1", 0, 0},    {"8/8/3K4/5pP1/8/7p/8/6k1 w - f6 0 1", 0, 0},
    {"8/7p/8/P7/8/8/3K1Pk1/8 w - - 0 1", 2, 1},      {"8/8/6k1/pP6/8/3P3K/8/8 w - a6 0 1", 2, 1},
    {"7k/3r4/1P6/8/8/5R2/6K1/8 w - - 0 1", 2, 11},   {"K7/4r1p1/2k5/1R6/8/8/8/8 b - - 0 1", 2, 1},
    {"6R1/8/4pk2/8/1K6/8/2r5/8 w - - 0 1", -2, -10},
};

// Probes the known values of the positions with `pieces` pieces or, for 5, more.
void CheckKnownValues(const std::string& paths, int pieces) {
  SyzygyTablebase tables;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tables.LoadPaths(paths));
  ::testing::internal::GetCapturedStderr();
  int checked = 0;
  for (const KnownValue& c : kKnownValues) {
    const std::string fen = c.fen;
    // Every letter before the first space of a FEN is one piece, kings included.
    // "8/k7/7B/8/8/1K1B4/8/8 w" has k, B, K and B, so it counts 4, and the side to move behind the
    // space is left out.
    const auto count = std::count_if(fen.begin(), fen.begin() + fen.find(' '), ::isalpha);
    if (pieces < 5 ? count > 4 : count < 5) continue;
    ++checked;
    const Position position = PositionOf(c.fen);
    LookupStatus status = kOk;
    EXPECT_EQ(tables.LookupWdl(position, &status), c.wdl) << c.fen;
    EXPECT_NE(status, kFailed) << c.fen;
    // The WDL probe may have changed the status, and LookupDtz needs it preset as well.
    status = kOk;
    EXPECT_EQ(tables.LookupDtz(position, &status), c.dtz) << c.fen;
    EXPECT_NE(status, kFailed) << c.fen;
  }
  // Guards the filter: if it let nothing through, the loop would pass without checking a single
  // value.
  EXPECT_GT(checked, 10);
}

TEST(SyzygyProbes, KnownValuesOfEveryTable) { CheckKnownValues(TestTablesPath(), 4); }

TEST(SyzygyFivePieceProbes, KnownValues) {
  const std::string five = testing::FivePieceTablesPath();
  if (five.empty()) GTEST_SKIP() << testing::kNoFivePieceTables;
  // The smaller tables are needed too, since a capture in a five-piece position leads to a
  // material of four.
  CheckKnownValues(TestTablesPath() + ":" + five, 5);
}

TEST(SyzygyRanking, RootRanks) {
  struct Case {
    int value;
    int rule50;
    bool repeated;
    // Wins that fit the 50-move count share 1000: 79 plies after 20 make 99 and fit, but 80 make
    // 100 and rank 1000 - 100 = 900. After a repetition the distance is taken off regardless, so
    // 20 gives 980. Losses mirror this: -10 at count 80 gives -1000 + 10 + 80 = -910, and a slower
    // loss ranks above a quick one. A draw is 0 whatever the count.
    int rank;
  };
  const Case cases[] = {
      {20, 0, false, 1000},   {20, 0, true, 980},     {20, 90, false, 890},   {79, 20, false, 1000},
      {80, 20, false, 900},   {1, 0, false, 1000},    {101, 0, false, 899},   {-60, 0, false, -940},
      {-10, 0, false, -1000}, {-10, 80, false, -910}, {-101, 0, false, -899}, {0, 50, true, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DtzRootRank(c.value, c.rule50, c.repeated), c.rank)
        << c.value << " " << c.rule50 << " " << c.repeated;
  }
}

TEST(SyzygyRanking, MissingDtzFallsBackToWdl) {
  if (!HaveTables()) GTEST_SKIP() << "no tables";
  TempDirectory dir;
  dir.Copy("KQvK.rtbw");
  SyzygyTablebase tables;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tables.LoadPaths(dir.path()));
  ::testing::internal::GetCapturedStderr();
  const Position root = PositionOf("8/8/8/3k4/8/8/8/KQ6 w - - 0 1");
  // An arbitrary entry that shows whether the failed ranking left the list alone, as it promises
  // to.
  MoveVector moves = {Move(0, 1)};
  EXPECT_FALSE(tables.RankRootByDtz(root, false, &moves));
  EXPECT_EQ(moves.size(), 1u);
  moves.clear();
  ASSERT_TRUE(tables.RankRootByWdl(root, &moves));
  // Every move but the queen's loss keeps the win.
  EXPECT_GT(moves.size(), 10u);
  for (const Move move : moves) {
    LookupStatus status = kOk;
    // After the move the opponent is to move, so a win that was kept reads as a loss from that
    // side.
    EXPECT_EQ(tables.LookupWdl(Position::FromParent(root, move), &status), kLoss);
  }
}

// Many threads probing tables that are not yet set up agree with one thread.
TEST(SyzygyConcurrency, FirstProbesFromManyThreads) {
  if (!HaveTables()) GTEST_SKIP() << "no tables";
  std::vector<Position> positions;
  std::mt19937_64 random(3);
  for (const std::string& material : testing::MaterialsIn(TestTablesPath())) {
    for (int n = 0; n < 20; ++n) {
      const std::string fen = testing::RandomFen(material, random);
      if (!fen.empty()) positions.push_back(PositionOf(fen));
    }
  }
  // Fills a list owned by the caller, so threads share the positions and the tables but no output.
  // Failures are entered as 99, outside the range -2 to 2, and thus cannot pass for a real
  // outcome.
  auto probe_all = [&](SyzygyTablebase& tables, std::vector<int>& out) {
    for (const Position& position : positions) {
      LookupStatus status = kOk;
      const int value = tables.LookupWdl(position, &status);
      out.push_back(status == kFailed ? 99 : value);
    }
  };
  // A separate object does the single-threaded run. Probing it loads its own tables only, so the
  // object used by the threads still has everything unloaded when they start and they race through
  // LoadOnce.
  SyzygyTablebase reference_tables;
  ::testing::internal::CaptureStderr();
  reference_tables.LoadPaths(TestTablesPath());
  std::vector<int> reference;
  probe_all(reference_tables, reference);

  SyzygyTablebase tables;
  tables.LoadPaths(TestTablesPath());
  ::testing::internal::GetCapturedStderr();
  constexpr int kThreads = 6;
  // Sized before the first thread starts: each thread holds a reference to its own element, which
  // growing the outer vector would move.
  std::vector<std::vector<int>> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] { probe_all(tables, results[t]); });
  }
  // Joining before the comparison makes every thread's writes visible here, and keeps the lists
  // alive for as long as they are being filled.
  for (std::thread& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, reference);
}

}  // namespace
}  // namespace tamrik::syzygy
