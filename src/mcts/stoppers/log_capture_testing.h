// Collects the log lines written while it lives, without their time and thread prefix.
#pragma once

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "utils/logging.h"

namespace tamrik {

class LogCapture {
 public:
  LogCapture()
      : path_(std::filesystem::temp_directory_path() /
              ("vardel_capture_" + std::to_string(::getpid()) + ".log")) {
    std::filesystem::remove(path_);
    LogSink::Instance().SetLogFile(path_.string());
    skip_ = ReadAll().size();
  }
  ~LogCapture() {
    LogSink::Instance().SetLogFile("");
    std::filesystem::remove(path_);
  }

  // Each new line from its source file on: "src/mcts/stoppers/stoppers:122] Stopping ...".
  std::vector<std::string> Lines() const {
    std::vector<std::string> all = ReadAll();
    std::vector<std::string> lines;
    for (size_t i = skip_; i < all.size(); ++i) {
      const size_t source = all[i].find(" src/");
      lines.push_back(source == std::string::npos ? all[i] : all[i].substr(source + 1));
    }
    return lines;
  }
  // The new lines since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> lines = Lines();
    skip_ += lines.size();
    return lines;
  }

 private:
  std::vector<std::string> ReadAll() const {
    std::ifstream file(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  const std::filesystem::path path_;
  size_t skip_ = 0;
};

}  // namespace tamrik
