#include "selfplay/training_writer.h"

#include <zlib.h>

#include <string>

#include "utils/commandline.h"
#include "utils/exception.h"
#include "utils/files.h"
#include "utils/random.h"

namespace tamrik {

const std::string& TrainingDataDirectory() {
  // Each run writes into a directory of its own; concurrent first callers wait for one draw.
  static const std::string directory =
      CommandLineArgs::ProgramDirectory() + "/data-" + RandomSource::Instance().LowercaseLetters();
  return directory;
}

std::string TrainingFileName(const std::string& directory, int32_t game_number) {
  std::string number = std::to_string(game_number);
  if (number.size() < 6) number.insert(0, 6 - number.size(), '0');
  return directory + "/game_" + number + ".gz";
}

TrainingRecordWriter::TrainingRecordWriter(int32_t game_number)
    : file_name_(TrainingFileName(TrainingDataDirectory(), game_number)) {
  MakeDirectory(TrainingDataDirectory());
  file_ = gzopen(file_name_.c_str(), "wb");
  if (file_ == nullptr) throw Exception("Cannot create gzip file " + file_name_);
}

TrainingRecordWriter::~TrainingRecordWriter() {
  if (file_ != nullptr) gzclose(file_);
}

void TrainingRecordWriter::WriteRecord(const TrainingRecord& record) {
  const TrainingRecordBytes bytes = SerializeTrainingRecord(record);
  if (file_ == nullptr || gzwrite(file_, bytes.data(), static_cast<unsigned>(bytes.size())) !=
                              static_cast<int>(bytes.size())) {
    throw Exception("Unable to write into " + file_name_);
  }
}

void TrainingRecordWriter::Close() {
  if (file_ == nullptr) return;
  const int status = gzclose(file_);
  file_ = nullptr;
  if (status != Z_OK) throw Exception("Unable to write into " + file_name_);
}

}  // namespace tamrik
