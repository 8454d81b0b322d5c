/*
 * Checks the stored byte layout and the files written from it. The first test compares serialized
 * bytes with hand-written ones; the others write gzip files through TrainingRecordWriter and read
 * them back with zlib, or look at the names left in the data directory. The directory name is
 * drawn once per process, so the file tests share one path: TearDown deletes it, and the next
 * writer creates it again.
 */
#include "selfplay/training_record.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "selfplay/training_writer.h"
#include "utils/commandline.h"
#include "utils/exception.h"

namespace tamrik {
namespace {

namespace fs = std::filesystem;

// Puts the value together from the lowest byte up, so the host's byte order does not matter. The
// top byte is cast before the shift because 0x80 or more, shifted by 24, does not fit an int.
uint32_t U32At(const uint8_t* bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

float F32At(const uint8_t* bytes, size_t offset) {
  const uint32_t bits = U32At(bytes, offset);
  float value;
  // Copies the bits unchanged; a cast would convert the number instead.
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// The fields next to each other get different values, so two that changed places would be noticed,
// and the slots and planes set are the first and last ones, which pins both ends of each array.
TEST(SerializeTrainingRecord, FieldsAtTheirOffsetsLittleEndian) {
  TrainingRecord record;
  record.input_format = 3;
  record.policy.fill(-1.0f);
  record.policy[0] = 0.25f;
  // The last slot: 8 + 4 * 1857 = 7436, right before the planes at 7440.
  record.policy[1857] = 1.0f;
  // Eight different bytes, so the order within a plane shows: the lowest, 0x08, must come first.
  record.planes[0] = 0x0102030405060708ULL;
  // The last plane: 7440 + 8 * 103 = 8264. Its two set bits lie in the first and the last stored
  // byte.
  record.planes[103] = 0x8000000000000001ULL;
  record.castle_own_queenside = 0x01;
  record.castle_own_kingside = 0x80;
  record.castle_enemy_queenside = 0x02;
  record.castle_enemy_kingside = 0x40;
  record.mover_or_en_passant = 0x20;
  record.plies_since_reset = 99;
  record.transform_flags = 0x85;
  record.result = -1;
  record.root_value = -0.5f;
  record.best_value = 0.75f;
  record.root_draw = 0.125f;
  record.best_draw = 2.0f;
  record.root_moves_left = 30.5f;
  record.best_moves_left = 29.5f;
  record.plies_remaining = 4.5f;

  const TrainingRecordBytes bytes = SerializeTrainingRecord(record);
  // Hand-written: the byte values of the IEEE-754 numbers, lowest byte first.
  const std::vector<std::pair<size_t, std::vector<uint8_t>>> expected = {
      {0, {0x05, 0x00, 0x00, 0x00}},
      {4, {0x03, 0x00, 0x00, 0x00}},
      {8, {0x00, 0x00, 0x80, 0x3E}},     // policy[0] = 0.25
      {12, {0x00, 0x00, 0x80, 0xBF}},    // policy[1] = -1
      {7436, {0x00, 0x00, 0x80, 0x3F}},  // policy[1857] = 1
      {7440, {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {7448, {0, 0, 0, 0, 0, 0, 0, 0}},
      {8264, {0x01, 0, 0, 0, 0, 0, 0, 0x80}},
      {8272, {0x01, 0x80, 0x02, 0x40, 0x20, 99, 0x85, 0xFF}},
      {8280, {0x00, 0x00, 0x00, 0xBF}},  // -0.5
      {8284, {0x00, 0x00, 0x40, 0x3F}},  // 0.75
      {8288, {0x00, 0x00, 0x00, 0x3E}},  // 0.125
      {8292, {0x00, 0x00, 0x00, 0x40}},  // 2
      {8296, {0x00, 0x00, 0xF4, 0x41}},  // 30.5
      {8300, {0x00, 0x00, 0xEC, 0x41}},  // 29.5
      {8304, {0x00, 0x00, 0x90, 0x40}},  // 4.5
  };
  for (const auto& [offset, want] : expected) {
    // Compares only as many bytes as the entry lists; the eight at 8272 cover the single-byte
    // fields in one go.
    const std::vector<uint8_t> got(bytes.begin() + offset, bytes.begin() + offset + want.size());
    EXPECT_EQ(got, want) << "offset " << offset;
  }
}

// The training files of the test go below the test program; the directory is removed after.
class TrainingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program name has no directory part; the data directory is placed below whatever
    // ProgramDirectory makes of it.
    const char* argv[] = {"vardel_tests"};
    CommandLineArgs::Initialize(1, argv);
  }
  void TearDown() override { fs::remove_all(TrainingDataDirectory()); }

  // The uncompressed content of a gzip file.
  static std::string Inflate(const std::string& path) {
    gzFile file = gzopen(path.c_str(), "rb");
    // A text that matches neither an expected size nor the empty content, so a missing file is not
    // taken for one without records.
    if (file == nullptr) return "<cannot open>";
    std::string content;
    char buffer[4096];
    int count;
    while ((count = gzread(file, buffer, sizeof(buffer))) > 0) content.append(buffer, count);
    gzclose(file);
    return content;
  }

  // The names in the data directory.
  static std::set<std::string> FileNames() {
    // A sorted set, as directory_iterator gives the entries in no fixed order.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(TrainingDataDirectory())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // Fills in just the fields SaveTrainingRecords reads; the rest keep their defaults, among them
  // result and plies_remaining at 0, which the test relies on later.
  static TrainingRecord RecordFor(int input_format, bool black_to_move, float best_moves_left) {
    TrainingRecord record;
    record.input_format = input_format;
    if (input_format == 3) {
      // Bit 0x01 is a transform bit that is set for both sides, so only a test of 0x80 tells them
      // apart.
      record.transform_flags = black_to_move ? 0x81 : 0x01;
      // An en-passant mask must not be taken for the side to move.
      record.mover_or_en_passant = 0x04;
    } else {
      record.mover_or_en_passant = black_to_move ? 1 : 0;
    }
    record.best_moves_left = best_moves_left;
    return record;
  }
};

TEST_F(TrainingFileTest, FileNamesInOneDirectoryPerRun) {
  const std::string& directory = TrainingDataDirectory();
  const std::string base = fs::path(directory).filename().string();
  // The five characters of "data-" and twelve letters.
  ASSERT_EQ(base.size(), 17u);
  EXPECT_TRUE(base.starts_with("data-"));
  EXPECT_EQ(base.find_first_not_of("abcdefghijklmnopqrstuvwxyz", 5), std::string::npos) << base;
  EXPECT_EQ(fs::path(directory).parent_path().string(), CommandLineArgs::ProgramDirectory());
  // Comparing addresses shows that a later call returns the same string and does not draw a new
  // name.
  EXPECT_EQ(&TrainingDataDirectory(), &directory);

  // Numbers are padded to six digits and never cut: 7 becomes 000007, while 1234567 keeps its
  // seven digits.
  EXPECT_EQ(TrainingFileName("d", 0), "d/game_000000.gz");
  EXPECT_EQ(TrainingFileName("d", 7), "d/game_000007.gz");
  EXPECT_EQ(TrainingFileName("d", 999999), "d/game_999999.gz");
  EXPECT_EQ(TrainingFileName("d", 1234567), "d/game_1234567.gz");
  EXPECT_EQ(PartialTrainingFileName("d", 7), "d/.game_000007.part");
  EXPECT_EQ(PartialTrainingFileName("d", 1234567), "d/.game_1234567.part");

  // Two writers are open at the same time in one directory; their files must not get in each
  // other's way.
  TrainingRecordWriter seven(7);
  TrainingRecordWriter big(1234567);
  EXPECT_EQ(seven.file_name(), directory + "/game_000007.gz");
  EXPECT_EQ(big.file_name(), directory + "/game_1234567.gz");
  // Until it is closed whole, a file is only there under its partial name.
  seven.WriteRecord(TrainingRecord());
  // The second file is there without a record written, since the constructor already creates it.
  EXPECT_EQ(FileNames(), (std::set<std::string>{".game_000007.part", ".game_1234567.part"}));
  seven.Close();
  big.Close();
  EXPECT_EQ(FileNames(), (std::set<std::string>{"game_000007.gz", "game_1234567.gz"}));
  // The content is one record and nothing else: there is no file header or separator around the
  // records.
  EXPECT_EQ(Inflate(seven.file_name()).size(), kTrainingRecordSize);
  // Closing without a record still leaves a finished file, a valid gzip stream with no content.
  EXPECT_EQ(Inflate(big.file_name()), "");
}

TEST_F(TrainingFileTest, SaveCompletesCopiesWithResultAndPliesLeft) {
  struct Case {
    int input_format;
    GameOutcome outcome;
    // Results of records with white, black, white to move.
    std::vector<int> results;
  };
  const Case cases[] = {
      {1, GameOutcome::kWhiteWon, {1, -1, 1}}, {2, GameOutcome::kBlackWon, {-1, 1, -1}},
      {3, GameOutcome::kWhiteWon, {1, -1, 1}}, {3, GameOutcome::kBlackWon, {-1, 1, -1}},
      {1, GameOutcome::kDraw, {0, 0, 0}},      {3, GameOutcome::kUndecided, {0, 0, 0}},
  };
  // Gives each case a file number of its own.
  int game = 0;
  for (const auto& c : cases) {
    // Only the last record's estimate may count: 3 + 2.5 - 1 = 4.5 plies for the first. The 40 and
    // 7 would show up in the result if the earlier estimates were used.
    const std::vector<TrainingRecord> records = {RecordFor(c.input_format, false, 40.0f),
                                                 RecordFor(c.input_format, true, 7.0f),
                                                 RecordFor(c.input_format, false, 2.5f)};
    TrainingRecordWriter writer(game++);
    SaveTrainingRecords(records, c.outcome, writer);
    writer.Close();
    const std::string content = Inflate(writer.file_name());
    // Has to stop the test on failure, as the loop below reads at fixed offsets up to the end of
    // the third record.
    ASSERT_EQ(content.size(), 3 * kTrainingRecordSize);
    const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
    const float plies[] = {4.5f, 3.5f, 2.5f};
    for (size_t i = 0; i < 3; ++i) {
      const uint8_t* record = bytes + i * kTrainingRecordSize;
      // The stored byte 0xFF is -1 only when read as signed.
      EXPECT_EQ(static_cast<int8_t>(record[8279]), c.results[i])
          << "format " << c.input_format << " record " << i;
      EXPECT_EQ(F32At(record, 8304), plies[i]) << "record " << i;
    }
    // The kept records are not changed.
    for (const TrainingRecord& record : records) {
      EXPECT_EQ(record.result, 0);
      EXPECT_EQ(record.plies_remaining, 0.0f);
    }
  }

  // A game without records writes nothing.
  TrainingRecordWriter writer(game);
  // An empty list returns before its last record is asked for; the writer stays open and is closed
  // by the caller, as with the other cases.
  SaveTrainingRecords({}, GameOutcome::kWhiteWon, writer);
  writer.Close();
  EXPECT_EQ(Inflate(writer.file_name()), "");
}

// Each failure names the file and the reason, and leaves neither a finished nor a partial file.
TEST_F(TrainingFileTest, FailuresRaiseAndLeaveNoFile) {
  const std::string directory = TrainingDataDirectory();
  // No writer has made the directory yet in this test, and the obstacles below are placed in it by
  // hand.
  fs::create_directories(directory);
  // A directory under the partial name makes gzopen fail with a reason known beforehand.
  fs::create_directory(PartialTrainingFileName(directory, 5));
  try {
    TrainingRecordWriter writer(5);
    ADD_FAILURE() << "opened a directory as the file";
  } catch (const Exception& e) {
    // The message carries the finished name although opening the partial one failed.
    EXPECT_EQ(std::string(e.what()),
              "Cannot create gzip file " + TrainingFileName(directory, 5) + ": Is a directory");
  }
  // The constructor threw, so no destructor ran and the obstacle is still there; it would spoil
  // the name checks below.
  fs::remove(PartialTrainingFileName(directory, 5));

  // A full disk: the compressed bytes reach the file only when the stream is closed.
  const std::string full = TrainingFileName(directory, 6);
  // Writes to /dev/full fail with "No space left on device". Removing the partial name deletes the
  // link and not the device.
  fs::create_symlink("/dev/full", PartialTrainingFileName(directory, 6));
  {
    TrainingRecordWriter writer(6);
    // Outside the try block, so it must succeed: one record compresses to so little that zlib
    // keeps it in its buffer.
    writer.WriteRecord(TrainingRecord());
    try {
      writer.Close();
      ADD_FAILURE() << "a failed close was taken for success";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()),
                "Unable to write into " + full + ": No space left on device");
    }
    try {
      // The failed Close has let go of the file handle, so WriteRecord stops at its first check
      // and does not touch zlib.
      writer.WriteRecord(TrainingRecord());
      ADD_FAILURE() << "wrote into a closed file";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), "Unable to write into " + full + ": file closed");
    }
  }
  // The failed Close removed the partial file and never got to the rename; the destructor then had
  // nothing left to do.
  EXPECT_EQ(FileNames(), std::set<std::string>());

  // A file still open when its writer goes (an exception on its way) was not written whole.
  {
    // Leaves the block without Close, so the destructor ends the stream and deletes the partial
    // file.
    TrainingRecordWriter writer(8);
    writer.WriteRecord(TrainingRecord());
  }
  EXPECT_EQ(FileNames(), std::set<std::string>());
}

}  // namespace
}  // namespace tamrik
