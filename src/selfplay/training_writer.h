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

// Owned by the thread that writes one game's records.
class TrainingRecordWriter {
 public:
  // Makes the data directory when needed and opens the game's file, replacing one of that
  // name. Throws Exception "Cannot create gzip file " + name when it cannot be opened.
  explicit TrainingRecordWriter(int32_t game_number);
  // Closes a file that is still open, ignoring any error (an exception is already on its way).
  ~TrainingRecordWriter();
  TrainingRecordWriter(const TrainingRecordWriter&) = delete;
  TrainingRecordWriter& operator=(const TrainingRecordWriter&) = delete;

  // Throws Exception "Unable to write into " + name when the file is closed or the write fails.
  void WriteRecord(const TrainingRecord& record);
  // Flushes the stream and writes the gzip trailer. A failure there would leave a truncated
  // file that looks finished, so it throws "Unable to write into " + name as a write does.
  void Close();

  const std::string& file_name() const { return file_name_; }

 private:
  const std::string file_name_;
  // Null once closed.
  gzFile_s* file_ = nullptr;
};

}  // namespace tamrik
