// The gzip file of one self-play game's training records, in the run's data directory.
#pragma once

#include <cstdint>
#include <string>

#include "selfplay/training_record.h"

// zlib's gzip file handle.
struct gzFile_s;

namespace tamrik {

// The directory of every training file of this process: "data-" and twelve random lower-case
// letters, beside the program. Drawn once; the same for the rest of the process.
const std::string& TrainingDataDirectory();

// `directory` + "/game_" + the game number, at least six digits, + ".gz".
std::string TrainingFileName(const std::string& directory, int32_t game_number);
// The name a game's file has while it is written: hidden and without the ".gz" of a finished
// file, so that no reader of the directory takes a file cut short for a whole one.
std::string PartialTrainingFileName(const std::string& directory, int32_t game_number);

// Owned by the thread that writes one game's records. The file gets its finished name only
// when Close has written all of it; until then it has its partial name.
class TrainingRecordWriter {
 public:
  // Makes the data directory when needed and opens the game's partial file, replacing one of
  // that name. Throws Exception "Cannot create gzip file " + name + ": " + reason.
  explicit TrainingRecordWriter(int32_t game_number);
  // A file that was not closed whole is removed (an exception is already on its way).
  ~TrainingRecordWriter();
  TrainingRecordWriter(const TrainingRecordWriter&) = delete;
  TrainingRecordWriter& operator=(const TrainingRecordWriter&) = delete;

  // Throws Exception "Unable to write into " + name + ": " + reason when the file is closed or
  // the write fails.
  void WriteRecord(const TrainingRecord& record);
  // Flushes the stream, writes the gzip trailer and gives the file its finished name. A failure
  // removes the file and throws "Unable to write into " + name + ": " + reason, as a write does.
  void Close();

  // The finished name.
  const std::string& file_name() const { return file_name_; }

 private:
  [[noreturn]] void Fail(const std::string& reason);

  const std::string file_name_;
  const std::string partial_name_;
  // Null once closed.
  gzFile_s* file_ = nullptr;
};

}  // namespace tamrik
