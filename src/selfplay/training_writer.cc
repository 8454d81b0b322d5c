#include "selfplay/training_writer.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/files.h"
#include "utils/random.h"

namespace tamrik {
namespace {

std::string GameNumberText(int32_t game_number) {
  std::string number = std::to_string(game_number);
  if (number.size() < 6) number.insert(0, 6 - number.size(), '0');
  return number;
}

// The system's reason for the failure of the last call, which set errno; zlib's own failures
// (such as running out of memory) leave it 0.
std::string FailureReason() { return errno != 0 ? std::strerror(errno) : "compression failed"; }

}  // namespace

const std::string& TrainingDataDirectory() {
  // Each run writes into a directory of its own; concurrent first callers wait for one draw.
  static const std::string directory =
      CommandLineArgs::ProgramDirectory() + "/data-" + RandomSource::Instance().LowercaseLetters();
  return directory;
}

std::string TrainingFileName(const std::string& directory, int32_t game_number) {
  return directory + "/game_" + GameNumberText(game_number) + ".gz";
}

std::string PartialTrainingFileName(const std::string& directory, int32_t game_number) {
  return directory + "/.game_" + GameNumberText(game_number) + ".part";
}

TrainingRecordWriter::TrainingRecordWriter(int32_t game_number)
    : file_name_(TrainingFileName(TrainingDataDirectory(), game_number)),
      partial_name_(PartialTrainingFileName(TrainingDataDirectory(), game_number)) {
  MakeDirectory(TrainingDataDirectory());
  errno = 0;
  file_ = gzopen(partial_name_.c_str(), "wb");
  if (file_ == nullptr) {
    throw Exception("Cannot create gzip file " + file_name_ + ": " + FailureReason());
  }
}

TrainingRecordWriter::~TrainingRecordWriter() {
  if (file_ == nullptr) return;
  gzclose(file_);
  std::remove(partial_name_.c_str());
}

void TrainingRecordWriter::WriteRecord(const TrainingRecord& record) {
  if (file_ == nullptr) throw Exception("Unable to write into " + file_name_ + ": file closed");
  const TrainingRecordBytes bytes = SerializeTrainingRecord(record);
  errno = 0;
  if (gzwrite(file_, bytes.data(), static_cast<unsigned>(bytes.size())) !=
      static_cast<int>(bytes.size())) {
    Fail(FailureReason());
  }
}

void TrainingRecordWriter::Close() {
  if (file_ == nullptr) return;
  errno = 0;
  const int status = gzclose(file_);
  file_ = nullptr;
  // The last compressed bytes and the trailer are written only now.
  if (status != Z_OK) Fail(FailureReason());
  // Renaming within one directory replaces the name at once: a reader sees no file or all of it.
  errno = 0;
  if (std::rename(partial_name_.c_str(), file_name_.c_str()) != 0) Fail(FailureReason());
}

void TrainingRecordWriter::Fail(const std::string& reason) {
  if (file_ != nullptr) gzclose(file_);
  file_ = nullptr;
  std::remove(partial_name_.c_str());
  throw Exception("Unable to write into " + file_name_ + ": " + reason);
}

}  // namespace tamrik
